// SPDX-License-Identifier: MIT
#include "bmp/bmp_image.h"

#include <gtest/gtest.h>

#include "stream_support.h"

namespace bmpbinary {
namespace {

using bmpbinary_test::Bytes;
using bmpbinary_test::ContentsOf;
using bmpbinary_test::EmptyStream;
using bmpbinary_test::MakeBMP;
using bmpbinary_test::MakeHeaders;
using bmpbinary_test::PutLE32;
using bmpbinary_test::Rgb;
using bmpbinary_test::StreamOf;

// Owns the rows that Load allocates: the destructor frees them even when a failed ASSERT leaves
// the test early. The image starts value-initialised, so FreeRows has a defined state to work on
// if loading stops before the rows.
struct LoadedImage {
    BMPImage image{};
    ~LoadedImage() { FreeRows(&image); }
};

// Reads a whole image from bytes as the module does.
void Load(const Bytes& bytes, LoadedImage* loaded) {
    auto s = StreamOf(bytes);
    BMPImage* image = &loaded->image;
    // The calls must keep this order, since each reads on from where the last one left the stream.
    // A failed ASSERT returns from Load alone, not from the test that called it.
    ASSERT_TRUE(ReadFileHeader(image, s.get()));
    ASSERT_TRUE(ReadInfoHeader(image, s.get()));
    // The rows are sized by the stream's file, which holds exactly the bytes.
    ASSERT_EQ(AvailablePixelBytes(s.get()), bytes.size() > 54 ? bytes.size() - 54 : 0);
    // A file that ends early still gives kOk; the shortage shows only in rowCount and heldBytes.
    ASSERT_EQ(LoadPixelRows(image, s.get()), RowsStatus::kOk);
}

TEST(FieldIO, ReadsLittleEndianAndEndOfFileAsFF) {
    // Read in sequence as a word (34 12), a dword (78 56 34 12), a long (FE FF FF FF) and then the
    // single byte 01, which leaves the next dword three bytes short.
    auto s = StreamOf({0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0xFE, 0xFF, 0xFF, 0xFF, 0x01});
    EXPECT_EQ(ReadWord(s.get()), 0x1234);
    EXPECT_EQ(ReadDword(s.get()), 0x12345678u);
    EXPECT_EQ(ReadLong(s.get()), -2);
    // One real byte, then end of file in the high bytes.
    EXPECT_EQ(ReadDword(s.get()), 0xFFFFFF01u);
    EXPECT_EQ(ReadWord(s.get()), 0xFFFF);
    EXPECT_EQ(ReadLong(s.get()), -1);
}

TEST(FieldIO, WritesLittleEndian) {
    auto s = EmptyStream();
    WriteWord(0xBEEF, s.get());
    WriteDword(0x01020304u, s.get());
    WriteLong(-2, s.get());
    EXPECT_EQ(ContentsOf(s.get()),
              (Bytes{0xEF, 0xBE, 0x04, 0x03, 0x02, 0x01, 0xFE, 0xFF, 0xFF, 0xFF}));
}

TEST(Headers, RoundTripByteForByte) {
    // Arbitrary values in every field, including ones the module never examines.
    Bytes headers(54);
    for (std::size_t i = 0; i < headers.size(); ++i) {
        // The factor 37 is odd, so the 54 values modulo 256 are all different (i = 7 gives 270,
        // stored as 14), and any two exchanged bytes would show.
        headers[i] = static_cast<std::uint8_t>(i * 37 + 11);
    }
    auto in = StreamOf(headers);
    BMPImage image{};
    ASSERT_TRUE(ReadFileHeader(&image, in.get()));
    ASSERT_TRUE(ReadInfoHeader(&image, in.get()));
    auto out = EmptyStream();
    ASSERT_TRUE(WriteFileHeader(&image, out.get()));
    ASSERT_TRUE(WriteInfoHeader(&image, out.get()));
    EXPECT_EQ(ContentsOf(out.get()), headers);
}

TEST(Headers, FieldsComeFromTheirOffsets) {
    Bytes h = MakeHeaders(5, -3);
    // Offset 10 holds bfOffBits; 1078 replaces the 54 that MakeHeaders puts there, so the value
    // checked can only come from the file.
    PutLE32(h, 10, 1078);
    auto s = StreamOf(h);
    BMPImage image{};
    ASSERT_TRUE(ReadFileHeader(&image, s.get()));
    ASSERT_TRUE(ReadInfoHeader(&image, s.get()));
    EXPECT_EQ(image.fileHeader.bfType, 0x4D42);
    EXPECT_EQ(image.fileHeader.bfOffBits, 1078u);
    EXPECT_EQ(image.infoHeader.biSize, 40u);
    EXPECT_EQ(image.infoHeader.biWidth, 5);
    EXPECT_EQ(image.infoHeader.biHeight, -3);
    EXPECT_EQ(image.infoHeader.biBitCount, 24);
    EXPECT_EQ(image.infoHeader.biXPelsPerMeter, 2835);
}

TEST(Headers, FourteenByteFileReadsAllOnes) {
    LoadedImage loaded;
    // The 14 zero bytes satisfy the file header alone. Every info header field is then read past
    // the end, as 0xFF bytes, which makes both dimensions -1 and leaves no rows.
    Load(Bytes(14, 0), &loaded);
    EXPECT_EQ(loaded.image.infoHeader.biWidth, -1);
    EXPECT_EQ(loaded.image.infoHeader.biHeight, -1);
    EXPECT_EQ(loaded.image.infoHeader.biSize, 0xFFFFFFFFu);
    EXPECT_EQ(loaded.image.rowCount, 0u);
}

// A width and height with the geometry expected of them: paddedBytes is for one row with its
// padding, dataBytes for all rows together.
struct GeometryCase {
    std::int32_t width;
    std::int32_t height;
    std::uint32_t padding;
    std::uint64_t paddedBytes;
    std::uint64_t dataBytes;
};

// GoogleTest finds this by argument-dependent lookup and uses it to name the case in its output,
// in place of a dump of the struct's bytes.
void PrintTo(const GeometryCase& c, std::ostream* os) {
    *os << c.width << " x " << c.height;
}

class Geometry : public testing::TestWithParam<GeometryCase> {};

TEST_P(Geometry, PaddingAndSizes) {
    const GeometryCase c = GetParam();
    BMPInfoHeader h{};
    h.biWidth = c.width;
    h.biHeight = c.height;
    const RowGeometry g = ComputeRowGeometry(h);
    EXPECT_EQ(g.paddingBytes, c.padding);
    EXPECT_EQ(g.paddedBytes, c.paddedBytes);
    EXPECT_EQ(g.dataBytes, c.dataBytes);
}

// Rows are 3 bytes a pixel, rounded up to a multiple of 4: width 5 gives 15 + 1 = 16. A width of
// zero or less gives an empty row, while a height of zero or less keeps the row size and only
// makes dataBytes 0. In the largest case a row is 6442450941 + 3 bytes, and the total fits in an
// unsigned 64-bit integer but not in a signed one.
INSTANTIATE_TEST_SUITE_P(
    Widths, Geometry,
    testing::Values(GeometryCase{1, 2, 1, 4, 8}, GeometryCase{2, 1, 2, 8, 8},
                    GeometryCase{3, 1, 3, 12, 12}, GeometryCase{4, 1, 0, 12, 12},
                    GeometryCase{5, 1, 1, 16, 16}, GeometryCase{0, 9, 0, 0, 0},
                    GeometryCase{-5, 9, 0, 0, 0}, GeometryCase{5, 0, 1, 16, 0},
                    GeometryCase{5, -7, 1, 16, 0},
                    // The largest sizes must not wrap, even with a 32-bit size_t.
                    GeometryCase{INT32_MAX, INT32_MAX, 3, 6442450944ull, 13835058048839712768ull}));

TEST(FormatBound, AcceptsWhatBfSizeCanDescribe) {
    BMPInfoHeader h{};
    h.biWidth = 4;          // 12 bytes a row
    h.biHeight = 357913937; // 12 * h = 4294967244 = 0xFFFFFFFF - 51
    // The pixel data alone would fit in 32 bits; the 54 bytes of headers take the file to
    // 4294967298, 3 over the limit.
    EXPECT_FALSE(FitsInBMPFile(ComputeRowGeometry(h)));
    h.biHeight = 357913936; // 4294967232 + 54 <= 0xFFFFFFFF
    EXPECT_TRUE(FitsInBMPFile(ComputeRowGeometry(h)));
    h.biWidth = INT32_MAX;
    h.biHeight = 1;
    // One row of 6442450944 bytes is already too large.
    EXPECT_FALSE(FitsInBMPFile(ComputeRowGeometry(h)));
    h.biHeight = -1; // no rows, however wide
    EXPECT_TRUE(FitsInBMPFile(ComputeRowGeometry(h)));
}

TEST(PixelRows, ReadInFileOrderSkippingPadding) {
    // Each pixel encodes its own position, so a misplaced row, column or channel is caught. If the
    // padding byte were not skipped, the second row would start one byte off.
    const Bytes bmp = MakeBMP(5, 2, [](int x, int y) {
        return Rgb{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
                   static_cast<std::uint8_t>(10 * x + y)};
    });
    ASSERT_EQ(bmp.size(), 54u + 2 * 16);
    LoadedImage loaded;
    Load(bmp, &loaded);
    ASSERT_EQ(loaded.image.rowCount, 2u);
    for (int y = 0; y < 2; ++y) {
        const PixelRow& row = loaded.image.rows[y];
        // 5 pixels of 3 bytes; the 16th byte is padding and is not counted.
        ASSERT_EQ(row.heldBytes, 15u);
        for (int x = 0; x < 5; ++x) {
            EXPECT_EQ(row.pixels[3 * x], 10 * x + y) << "blue of " << x << "," << y;
            EXPECT_EQ(row.pixels[3 * x + 1], y);
            EXPECT_EQ(row.pixels[3 * x + 2], x);
        }
    }
}

TEST(PixelRows, TruncatedFileHoldsOnlyWhatItHas) {
    // 3 rows of 2 pixels (8 bytes each), cut 3 bytes into the second row.
    Bytes bmp = MakeBMP(2, 3, [](int, int) { return Rgb{1, 2, 3}; });
    // Leaves 65 bytes, while the third row would start at 54 + 16 = 70.
    bmp.resize(54 + 8 + 3);
    LoadedImage loaded;
    Load(bmp, &loaded);
    // Rows wholly past the end have no entry at all.
    ASSERT_EQ(loaded.image.rowCount, 2u);
    // The row is whole: 2 pixels of 3 bytes, without its 2 bytes of padding.
    EXPECT_EQ(loaded.image.rows[0].heldBytes, 6u);
    EXPECT_EQ(loaded.image.rows[1].heldBytes, 3u);
    EXPECT_EQ(loaded.image.rows[1].pixels[0], 3); // blue
    EXPECT_EQ(loaded.image.rows[1].pixels[2], 1); // red
}

TEST(PixelRows, NoRowsForEmptyDimensions) {
    for (auto [w, h] : {std::pair{0, 5}, std::pair{-3, 5}, std::pair{4, 0}, std::pair{4, -5}}) {
        Bytes bmp = MakeHeaders(w, h);
        // 146 bytes follow the headers, so the lack of rows comes from the dimensions and not from
        // a short file.
        bmp.resize(200, 0x42);
        LoadedImage loaded;
        Load(bmp, &loaded);
        EXPECT_EQ(loaded.image.rowCount, 0u) << w << " x " << h;
        EXPECT_EQ(loaded.image.rows, nullptr);
    }
}

TEST(PixelRows, HugeDeclaredImageCostsOnlyWhatTheFileHolds) {
    // 30000 x 30000 declared (2.7 GB), one row and a bit present.
    Bytes bmp = MakeHeaders(30000, 30000);
    // A row is 30000 * 3 = 90000 bytes, a multiple of 4, so it has no padding and the 10 extra
    // bytes belong to the second row.
    bmp.resize(54 + 90000 + 10, 7);
    LoadedImage loaded;
    Load(bmp, &loaded);
    // The row table follows the bytes present, with 2 entries and not the 30000 declared.
    ASSERT_EQ(loaded.image.rowCount, 2u);
    EXPECT_EQ(loaded.image.rows[0].heldBytes, 90000u);
    EXPECT_EQ(loaded.image.rows[1].heldBytes, 10u);
}

TEST(PixelRows, ReadErrorIsNotEndOfFile) {
    // A directory opens for reading on POSIX systems, but every read fails.
    bmpbinary_test::TempDir dir;
    bmpbinary_test::Stream s(std::fopen(dir.path().c_str(), "rb"));
    // Where fopen refuses a directory there is no stream to fail on, so the test is skipped.
    if (!s) {
        GTEST_SKIP() << "directories cannot be opened as streams here";
    }
    BMPImage image{};
    // Reading past the end yields 0xFF bytes and can still succeed, as in
    // FourteenByteFileReadsAllOnes; a failed read has to be reported as false, or an I/O error
    // would pass for a short file.
    EXPECT_FALSE(ReadFileHeader(&image, s.get()));
}

} // namespace
} // namespace bmpbinary
