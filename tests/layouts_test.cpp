// SPDX-License-Identifier: MIT
// Every layout the module converts, through every door, against the plain
// model of tests/bmp_fixtures.cpp; and every input it refuses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "bmp_fixtures.h"
#include "bmpbinary.h"
#include "conversion_doors.h"
#include "test_support.h"

namespace {

using bmpbinary_test::BuildBMP;
using bmpbinary_test::BuiltBMP;
using bmpbinary_test::Bytes;
using bmpbinary_test::Converted;
using bmpbinary_test::LayoutShape;
using bmpbinary_test::OneByteStream;
using bmpbinary_test::ReadFile;
using bmpbinary_test::ReadOneByte;
using bmpbinary_test::SameBytes;
using bmpbinary_test::TempDir;
using bmpbinary_test::ThroughFile;
using bmpbinary_test::ThroughMemory;
using bmpbinary_test::ThroughStream;
using bmpbinary_test::WriteAll;
using bmpbinary_test::WriteFile;

Converted ThroughBMPBinary(const TempDir& dir, const Bytes& input, int threshold) {
    WriteFile(dir.File("in.bmp"), input);
    const std::filesystem::path in = dir.File("in.bmp");
    const std::filesystem::path out = dir.File("out-entry.bmp");
    Converted c{};
    bmpbinary_test::CaptureFd captured(1);
    c.result = BMPBinary(in.wstring().c_str(), out.wstring().c_str(), threshold);
    captured.Finish();
    if (bmpbinary_test::FileExists(out)) {
        c.bytes = ReadFile(out);
    }
    return c;
}

class Layouts : public ::testing::Test {
  protected:
    TempDir dir_;
};

TEST_F(Layouts, EveryLayoutConvertsByThePlainRuleThroughEveryDoor) {
    for (const LayoutShape& shape : bmpbinary_test::AllLayouts()) {
        SCOPED_TRACE(shape.name);
        const BuiltBMP built = BuildBMP(shape);
        for (int threshold : {0, 1, 77, 128, 200, 255}) {
            SCOPED_TRACE(threshold);
            const Bytes expected = bmpbinary_test::ExpectedConversion(shape, built, threshold);
            const Converted file = ThroughFile(dir_, built.bytes, threshold);
            ASSERT_EQ(file.result, BMPBINARY_OK) << file.error.message;
            EXPECT_TRUE(SameBytes(file.bytes, expected));
            EXPECT_EQ(file.error.filled_bytes, 0u);
            EXPECT_STREQ(file.error.message, "");
            if (threshold != 128) {
                continue;
            }
            const Converted memory = ThroughMemory(built.bytes, threshold);
            ASSERT_EQ(memory.result, BMPBINARY_OK) << memory.error.message;
            EXPECT_TRUE(SameBytes(memory.bytes, expected));
            const Converted stream = ThroughStream(built.bytes, threshold);
            ASSERT_EQ(stream.result, BMPBINARY_OK) << stream.error.message;
            EXPECT_TRUE(SameBytes(stream.bytes, expected));
            const Converted entry = ThroughBMPBinary(dir_, built.bytes, threshold);
            ASSERT_EQ(entry.result, BMPBINARY_OK);
            EXPECT_TRUE(SameBytes(entry.bytes, expected));
        }
    }
}

TEST_F(Layouts, MemoryConvertsInPlace) {
    for (const LayoutShape& shape : bmpbinary_test::AllLayouts()) {
        SCOPED_TRACE(shape.name);
        const BuiltBMP built = BuildBMP(shape);
        const Bytes expected = bmpbinary_test::ExpectedConversion(shape, built, 100);
        Bytes buffer = built.bytes;
        buffer.resize(std::max(buffer.size(), expected.size()));
        std::size_t size = 0;
        ASSERT_EQ(bmpbinary_convert_memory(buffer.data(), built.bytes.size(), 100, buffer.data(),
                                           buffer.size(), &size, nullptr, nullptr),
                  BMPBINARY_OK);
        buffer.resize(size);
        EXPECT_TRUE(SameBytes(buffer, expected));
    }
}

// Cut anywhere: in the colour table, in the gap, inside a pixel, between
// rows, in the padding. Missing bytes read as 0xFF, and are counted.
TEST_F(Layouts, ShortInputsAreFilledByTheFFRule) {
    for (const LayoutShape& shape : bmpbinary_test::AllLayouts()) {
        SCOPED_TRACE(shape.name);
        const BuiltBMP built = BuildBMP(shape);
        const std::size_t end = built.fixedEnd;
        const std::size_t headers = built.HeadersEnd();
        std::vector<std::size_t> cuts = {
            headers, built.dataStart,    built.dataStart + 1, built.dataStart + 7,
            end - 1, (headers + end) / 2};
        if (built.tableEntries > 0) {
            cuts.push_back(built.tableStart + built.entrySize + 1);
        }
        for (std::size_t cut : cuts) {
            if (cut < headers || cut >= built.bytes.size()) {
                continue;
            }
            SCOPED_TRACE("cut at " + std::to_string(cut));
            const Bytes input(built.bytes.begin(), built.bytes.begin() + static_cast<long>(cut));
            const Bytes expected = bmpbinary_test::ExpectedConversion(shape, built, 128, cut);
            const Converted file = ThroughFile(dir_, input, 128);
            ASSERT_EQ(file.result, BMPBINARY_OK) << file.error.message;
            EXPECT_TRUE(SameBytes(file.bytes, expected));
            EXPECT_EQ(file.error.filled_bytes, end > cut ? end - cut : 0);
            const Converted stream = ThroughStream(input, 128);
            EXPECT_TRUE(SameBytes(stream.bytes, expected));
        }
    }
}

// Rows wider than a band are cut into pieces of whole pixels: every byte
// lands in its place across the pieces, with a cut inside a wide row too.
TEST_F(Layouts, RowsWiderThanABand) {
    const std::vector<std::pair<std::uint16_t, std::int32_t>> formats = {
        {24, 100001}, {32, 70001}, {16, 150001}, {8, 300001}, {1, 2500001}};
    for (auto [bits, width] : formats) {
        SCOPED_TRACE(bits);
        LayoutShape shape;
        shape.bits = bits;
        shape.width = width;
        shape.height = -3;
        const BuiltBMP built = BuildBMP(shape);
        for (std::size_t cut :
             {built.bytes.size(), std::size_t{built.dataStart + built.dataBytes / 2 + 1}}) {
            const Bytes input(built.bytes.begin(), built.bytes.begin() + static_cast<long>(cut));
            const Converted c = ThroughFile(dir_, input, 140);
            ASSERT_EQ(c.result, BMPBINARY_OK) << c.error.message;
            EXPECT_TRUE(
                SameBytes(c.bytes, bmpbinary_test::ExpectedConversion(shape, built, 140, cut)));
        }
        WriteFile(dir_.File("in.bmp"), built.bytes);
        std::uint64_t histogram[256];
        ASSERT_EQ(
            bmpbinary_gray_histogram_file(dir_.File("in.bmp").c_str(), nullptr, histogram, nullptr),
            BMPBINARY_OK);
        EXPECT_EQ(std::vector<std::uint64_t>(histogram, histogram + 256),
                  bmpbinary_test::ExpectedHistogram(shape, built));
    }
}

TEST_F(Layouts, PixelOffsetPastTheEndFillsEverythingAfterTheFile) {
    LayoutShape shape;
    shape.gap = 1000;
    const BuiltBMP built = BuildBMP(shape);
    const Bytes input(built.bytes.begin(), built.bytes.begin() + 54 + 10);
    const Converted c = ThroughFile(dir_, input, 128);
    ASSERT_EQ(c.result, BMPBINARY_OK) << c.error.message;
    EXPECT_TRUE(
        SameBytes(c.bytes, bmpbinary_test::ExpectedConversion(shape, built, 128, input.size())));
    EXPECT_EQ(c.bytes.size(), built.dataStart + built.dataBytes);
    EXPECT_TRUE(std::all_of(c.bytes.begin() + 64, c.bytes.end(), [](auto b) { return b == 0xFF; }));
}

TEST_F(Layouts, HistogramCountsEveryPixelByTheSameRule) {
    for (const LayoutShape& shape : bmpbinary_test::AllLayouts()) {
        SCOPED_TRACE(shape.name);
        const BuiltBMP built = BuildBMP(shape);
        WriteFile(dir_.File("in.bmp"), built.bytes);
        std::uint64_t histogram[256];
        bmpbinary_error error{};
        ASSERT_EQ(
            bmpbinary_gray_histogram_file(dir_.File("in.bmp").c_str(), nullptr, histogram, &error),
            BMPBINARY_OK)
            << error.message;
        const std::vector<std::uint64_t> expected = bmpbinary_test::ExpectedHistogram(shape, built);
        EXPECT_EQ(std::vector<std::uint64_t>(histogram, histogram + 256), expected);
        std::fill(histogram, histogram + 256, std::uint64_t{7});
        ASSERT_EQ(bmpbinary_gray_histogram_memory(built.bytes.data(), built.bytes.size(), nullptr,
                                                  histogram, &error),
                  BMPBINARY_OK)
            << error.message;
        EXPECT_EQ(std::vector<std::uint64_t>(histogram, histogram + 256), expected);
    }
}

// A 24-bit header of the given size and fields, with a few pixel bytes.
Bytes Header(std::uint32_t infoSize, std::uint16_t bits, std::uint32_t compression,
             std::int32_t width = 4, std::int32_t height = 2, std::uint32_t offBits = 0) {
    Bytes b(14 + infoSize + 64, 0);
    b[0] = 'B';
    b[1] = 'M';
    bmpbinary_test::PutLE32(b, 10, offBits != 0 ? offBits : 14 + infoSize);
    bmpbinary_test::PutLE32(b, 14, infoSize);
    if (infoSize == 12) {
        b[18] = static_cast<std::uint8_t>(width), b[20] = static_cast<std::uint8_t>(height);
        b[22] = 1, b[24] = static_cast<std::uint8_t>(bits);
        return b;
    }
    bmpbinary_test::PutLE32(b, 18, static_cast<std::uint32_t>(width));
    bmpbinary_test::PutLE32(b, 22, static_cast<std::uint32_t>(height));
    b[26] = 1;
    b[28] = static_cast<std::uint8_t>(bits), b[29] = static_cast<std::uint8_t>(bits >> 8);
    bmpbinary_test::PutLE32(b, 30, compression);
    return b;
}

Bytes WithMasks(Bytes b, std::uint32_t r, std::uint32_t g, std::uint32_t bl) {
    bmpbinary_test::PutLE32(b, 54, r);
    bmpbinary_test::PutLE32(b, 58, g);
    bmpbinary_test::PutLE32(b, 62, bl);
    bmpbinary_test::PutLE32(b, 10, 66);
    return b;
}

Bytes Cut(Bytes b, std::size_t size) {
    b.resize(size);
    return b;
}

struct Refused {
    const char* name;
    Bytes input;
    const char* reason;
};

std::vector<Refused> RefusedInputs() {
    const Bytes text = {'h', 'e', 'l', 'l', 'o', '\n'};
    return {
        {"a text file", text, "not a BMP file"},
        {"an empty file", {}, "not a BMP file"},
        {"only BM", {'B', 'M'}, "shorter than its headers"},
        {"cut in the file header", Cut(Header(40, 24, 0), 10), "shorter than its headers"},
        {"cut in the info header", Cut(Header(40, 24, 0), 30), "shorter than its headers"},
        {"cut in the masks", Cut(WithMasks(Header(40, 32, 3), 0xFF0000, 0xFF00, 0xFF), 60),
         "shorter than its headers"},
        {"an unknown header size", Header(20, 24, 0),
         "an info header of 20 bytes is not supported"},
        {"0 bits", Header(40, 0, 0), "0 bits per pixel with BI_RGB compression is not supported"},
        {"64 bits", Header(40, 64, 0), "64 bits per pixel with BI_RGB compression"},
        {"JPEG", Header(40, 32, 4), "32 bits per pixel with BI_JPEG compression is not supported"},
        {"PNG", Header(124, 32, 5), "with BI_PNG compression"},
        {"CMYK", Header(40, 32, 11), "with BI_CMYK compression"},
        {"OS/2 Huffman 1-D", Header(64, 1, 3), "1 bits per pixel with Huffman 1-D compression"},
        {"OS/2 RLE24", Header(64, 24, 4), "24 bits per pixel with RLE24 compression"},
        {"RLE8 on 4 bits", Header(40, 4, 1), "4 bits per pixel with BI_RLE8 compression"},
        {"24-bit bit fields", Header(40, 24, 3), "24 bits per pixel with BI_BITFIELDS"},
        {"an unknown compression", Header(40, 24, 99), "with compression 99 is not supported"},
        {"OS/2 1.x 16-bit", Header(12, 16, 0), "16 bits per pixel"},
        {"width 0", Header(40, 24, 0, 0, 2), "its width is zero or less"},
        {"negative width", Header(40, 24, 0, -3, 2), "its width is zero or less"},
        {"height 0", Header(40, 24, 0, 4, 0), "its height is zero"},
        {"overlapping masks", WithMasks(Header(40, 32, 3), 0xFF0000, 0x1FF00, 0xFF),
         "bit-field masks overlap"},
        {"a mask with a hole", WithMasks(Header(40, 16, 3), 0xF800, 0x07E0, 0x0015),
         "a bit-field mask is not contiguous"},
        {"an empty mask", WithMasks(Header(40, 16, 3), 0xF800, 0, 0x001F),
         "a red, green or blue bit-field mask is empty"},
        {"a mask outside 16 bits", WithMasks(Header(40, 16, 3), 0xF8000, 0x07E0, 0x001F),
         "a bit-field mask lies outside the 16-bit pixel"},
        {"pixels inside the headers", Header(40, 24, 0, 4, 2, 40),
         "its pixel data offset 40 points inside its headers"},
        {"pixels inside the masks",
         [] {
             Bytes b = WithMasks(Header(40, 32, 3), 0xFF0000, 0xFF00, 0xFF);
             bmpbinary_test::PutLE32(b, 10, 60);
             return b;
         }(),
         "points inside its headers"},
        {"a colour table into the pixels", Header(40, 8, 0, 4, 2, 60),
         "its colour table runs into the pixel data"},
    };
}

TEST_F(Layouts, RefusedInputsWriteNothing) {
    for (const Refused& r : RefusedInputs()) {
        SCOPED_TRACE(r.name);
        // A new output is not created...
        std::filesystem::remove(dir_.File("out.bmp"));
        Converted c = ThroughFile(dir_, r.input, 128);
        EXPECT_EQ(c.result, BMPBINARY_ERROR_UNSUPPORTED_FORMAT);
        EXPECT_EQ(c.error.result, BMPBINARY_ERROR_UNSUPPORTED_FORMAT);
        EXPECT_NE(std::strstr(c.error.message, r.reason), nullptr) << c.error.message;
        EXPECT_NE(std::strstr(c.error.message, "in.bmp"), nullptr) << c.error.message;
        EXPECT_FALSE(bmpbinary_test::FileExists(dir_.File("out.bmp")));
        // ...an existing one is left alone, and the input too when it is the output.
        WriteFile(dir_.File("out.bmp"), {'o', 'l', 'd'});
        c = ThroughFile(dir_, r.input, 128);
        EXPECT_EQ(c.bytes, (Bytes{'o', 'l', 'd'}));
        EXPECT_EQ(bmpbinary_convert_file(dir_.File("in.bmp").c_str(), dir_.File("in.bmp").c_str(),
                                         128, nullptr, nullptr),
                  BMPBINARY_ERROR_UNSUPPORTED_FORMAT);
        EXPECT_EQ(ReadFile(dir_.File("in.bmp")), r.input);
        EXPECT_EQ(dir_.Entries(), (std::vector<std::string>{"in.bmp", "out.bmp"}));
        // The other doors refuse it as well, before writing anything.
        const Converted stream = ThroughStream(r.input, 128);
        EXPECT_EQ(stream.result, BMPBINARY_ERROR_UNSUPPORTED_FORMAT);
        EXPECT_TRUE(stream.bytes.empty());
        EXPECT_EQ(ThroughMemory(r.input, 128).result, BMPBINARY_ERROR_UNSUPPORTED_FORMAT);
    }
}

TEST_F(Layouts, MoreThanAFileCanHoldIsTooLarge) {
    for (auto [bits, width, height] : {std::tuple{24, 0x7FFFFFFF, 2}, std::tuple{32, 40000, 40000},
                                       std::tuple{1, 0x7FFFFFFF, 0x7FFFFFFF}}) {
        Bytes b =
            Header(40, static_cast<std::uint16_t>(bits), 0, width, height, bits == 1 ? 62 : 54);
        const Converted c = ThroughFile(dir_, b, 128);
        EXPECT_EQ(c.result, BMPBINARY_ERROR_IMAGE_TOO_LARGE) << bits;
        EXPECT_NE(std::strstr(c.error.message, "more pixel data than a BMP file can hold"), nullptr)
            << c.error.message;
    }
}

// With BMPBINARY_FIXTURE_DIR set, writes every layout's input and output for
// the independent check with Pillow (tests/pillow_check.py).
} // namespace
