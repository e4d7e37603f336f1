// SPDX-License-Identifier: MIT
// The 1-bit output and BMPBINARY_INVERT through every door, against the
// plain model of tests/bmp_fixtures.cpp; the options record's size rule.
#include <gtest/gtest.h>

#include <cstddef>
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
using bmpbinary_test::ExpectEveryDoor;
using bmpbinary_test::InPlace;
using bmpbinary_test::LayoutShape;
using bmpbinary_test::MakeRLEFile;
using bmpbinary_test::OneByteStream;
using bmpbinary_test::ReadFile;
using bmpbinary_test::ReadOneByte;
using bmpbinary_test::RLEFile;
using bmpbinary_test::SameBytes;
using bmpbinary_test::TempDir;
using bmpbinary_test::ThroughFile;
using bmpbinary_test::ThroughMemory;
using bmpbinary_test::ThroughStream;
using bmpbinary_test::WriteAll;
using bmpbinary_test::WriteFile;

// Value-initialising the record zeroes the fields not named here, max_pixels among them. The size
// is that of the whole record, which the library needs to know which fields the caller has;
// OptionsRecordSizes overwrites it to try other sizes.
bmpbinary_options OptionsFor(std::uint32_t output, bool invert) {
    bmpbinary_options o{};
    o.size = sizeof o;
    o.flags = invert ? BMPBINARY_INVERT : 0u;
    o.output = output;
    return o;
}

// The two plain records live at namespace scope because the doors take options by pointer, and
// several tests need nothing beyond them.
const bmpbinary_options kOneBit = OptionsFor(BMPBINARY_OUTPUT_1BIT, false);
const bmpbinary_options kSameLayout = OptionsFor(BMPBINARY_OUTPUT_SAME, false);

class Bilevel : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture object for each test, so each test has its own TempDir for
    // the doors that go through files.
    TempDir dir_;
};

TEST_F(Bilevel, EveryLayoutConvertsToOneBitThroughEveryDoor) {
    for (const LayoutShape& shape : bmpbinary_test::AllLayouts()) {
        SCOPED_TRACE(shape.name);
        const BuiltBMP built = BuildBMP(shape);
        // Threshold 0 turns each pixel white, since no gray is below it, and 255 leaves white to
        // the brightest gray alone. The two between split the random colours.
        for (int threshold : {0, 77, 128, 255}) {
            for (bool invert : {false, true}) {
                SCOPED_TRACE(::testing::Message() << threshold << (invert ? " inverted" : ""));
                // SIZE_MAX as the cut means none: the model takes the smaller of the cut and the
                // file size. The invert flag has to go to both the options and the model, or the
                // two would disagree on each pixel.
                ExpectEveryDoor(
                    dir_, built.bytes, threshold, OptionsFor(BMPBINARY_OUTPUT_1BIT, invert),
                    bmpbinary_test::ExpectedBilevel(shape, built, threshold, SIZE_MAX, invert));
            }
        }
    }
}

TEST_F(Bilevel, InvertTurnsEveryDecisionOfTheSameLayout) {
    for (const LayoutShape& shape : bmpbinary_test::AllLayouts()) {
        SCOPED_TRACE(shape.name);
        const BuiltBMP built = BuildBMP(shape);
        for (int threshold : {0, 128, 255}) {
            SCOPED_TRACE(threshold);
            // In the same layout the model inverts colour table entries for indexed files and
            // pixels for the others; padding, indices and bits outside the masks do not take part.
            ExpectEveryDoor(
                dir_, built.bytes, threshold, OptionsFor(BMPBINARY_OUTPUT_SAME, true),
                bmpbinary_test::ExpectedConversion(shape, built, threshold, SIZE_MAX, true));
        }
    }
}

// Inputs cut inside the colour table, inside the first row and inside the
// last: the bytes a short input lacks read as 0xFF, and count as filled as
// in the same-layout output.
TEST_F(Bilevel, CutInputsDecideTheirMissingBytesAsOxFF) {
    for (const LayoutShape& shape : bmpbinary_test::AllLayouts()) {
        SCOPED_TRACE(shape.name);
        const BuiltBMP built = BuildBMP(shape);
        // The first cut leaves a single byte of the pixel data. The second drops the last five
        // bytes before fixedEnd; in an RLE file fixedEnd equals the start of the data, so there it
        // falls inside the colour table. Where a row is just four bytes long, as with 13 pixels of
        // 1 bit, it takes the whole last row and one byte of the row before.
        std::vector<std::size_t> cuts = {built.dataStart + 1, built.fixedEnd - 5};
        if (built.tableEntries > 1) {
            // This cut keeps the first entry and one byte of the second, so the second entry is
            // decided from one real byte and two of 0xFF.
            cuts.push_back(built.tableStart + built.entrySize + 1);
        }
        for (std::size_t cut : cuts) {
            // A cut has to remove something and still leave more than the headers, so positions
            // outside that range are skipped for layouts where they arise.
            if (cut >= built.bytes.size() || cut <= built.HeadersEnd()) {
                continue;
            }
            SCOPED_TRACE(cut);
            const Bytes input(built.bytes.begin(), built.bytes.begin() + static_cast<long>(cut));
            const bmpbinary_options options = OptionsFor(BMPBINARY_OUTPUT_1BIT, false);
            // The model gets the full file and the cut position, and supplies the 0xFF bytes
            // itself, so it never sees the shortened input.
            const Bytes expected = bmpbinary_test::ExpectedBilevel(shape, built, 128, cut);
            const Converted memory = ThroughMemory(input, 128, &options);
            ASSERT_EQ(memory.result, BMPBINARY_OK) << memory.error.message;
            EXPECT_TRUE(SameBytes(memory.bytes, expected));
            const Converted stream = ThroughStream(input, 128, &options);
            ASSERT_EQ(stream.result, BMPBINARY_OK) << stream.error.message;
            EXPECT_TRUE(SameBytes(stream.bytes, expected));
            // This second conversion serves for its count alone: the number of bytes reported as
            // filled must not depend on which output was asked for.
            const Converted same = ThroughMemory(input, 128, &kSameLayout);
            ASSERT_EQ(same.result, BMPBINARY_OK);
            EXPECT_EQ(memory.error.filled_bytes, same.error.filled_bytes);
        }
    }
}

// Hand-written streams reach what EncodeRLERow never produces: deltas, ends inside a row, runs
// past the edge and cut codes. Model and library both decode the same stream here.
TEST_F(Bilevel, RLEStreamsWithDeltasAndEarlyEnds) {
    struct Case {
        const char* name;
        int bits;
        std::int32_t width;
        std::int32_t height;
        Bytes stream;
    };
    // Each stream is a list of byte pairs. In the first, 3, 7 sets three pixels to entry 7; 0, 2,
    // 5, 2 moves five right and two rows on, to x = 8 in row 2; 4, 9 sets pixels 8 to 11 there; 0,
    // 0 ends the line; 2, 1 sets two pixels of row 3; and 0, 1 ends the bitmap. Pixels no code
    // reaches show entry 0.
    const std::vector<Case> cases = {
        {"a delta right and up", 8, 20, 6, {3, 7, 0, 2, 5, 2, 4, 9, 0, 0, 2, 1, 0, 1}},
        {"a delta past the last row", 8, 9, 3, {2, 4, 0, 2, 1, 9, 5, 5}},
        {"end of bitmap in the first row", 8, 30, 4, {4, 11, 0, 1, 9, 9}},
        {"no end at all", 4, 17, 3, {5, 0x3C, 0, 0, 7, 0x21}},
        {"runs past the right edge", 8, 5, 3, {9, 3, 0, 0, 0, 7, 1, 2, 3, 4, 5, 6, 7, 0, 0, 1}},
        {"RLE4 absolute runs, odd and even",
         4,
         13,
         2,
         {0, 5, 0x12, 0x34, 0x50, 0, 0, 6, 0xAB, 0xCD, 0xEF, 0, 0, 0, 1}},
        {"RLE8 absolute run with padding", 8, 7, 2, {0, 3, 9, 8, 7, 0, 2, 6, 0, 0, 0, 1}},
        {"more lines than rows", 8, 4, 2, {4, 1, 0, 0, 4, 2, 0, 0, 4, 3, 0, 0, 0, 1}},
        {"cut inside a delta", 8, 6, 3, {2, 5, 0, 2, 1}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const RLEFile f = MakeRLEFile(k.bits, k.width, k.height, k.stream);
        for (bool invert : {false, true}) {
            ExpectEveryDoor(
                dir_, f.built.bytes, 128, OptionsFor(BMPBINARY_OUTPUT_1BIT, invert),
                bmpbinary_test::ExpectedBilevel(f.shape, f.built, 128, SIZE_MAX, invert));
        }
    }
}

// Rows wider than the engine's band come in pieces; top-down rows keep
// their order and the header says so.
TEST_F(Bilevel, WideRowsAndTopDownRows) {
    struct Case {
        const char* name;
        std::uint16_t bits;
        std::int32_t width;
        std::int32_t height;
    };
    // The stored rows follow from the padding to four bytes: 100003 pixels of 24 bits need 300009
    // bytes and take 300012, and 2400005 pixels of 1 bit take 300004. The last two cases are small
    // and are here for their negative heights.
    const Case cases[] = {
        {"24-bit, 300 KB rows, top-down", 24, 100003, -2},
        {"32-bit, 280 KB rows", 32, 70001, 2},
        {"1-bit indices, 300 KB rows", 1, 2400005, 2},
        {"4-bit indices, top-down", 4, 37, -5},
        {"16-bit, top-down", 16, 41, -3},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        LayoutShape shape;
        shape.bits = k.bits;
        shape.width = k.width;
        shape.height = k.height;
        const BuiltBMP built = BuildBMP(shape);
        const Bytes expected = bmpbinary_test::ExpectedBilevel(shape, built, 100);
        ExpectEveryDoor(dir_, built.bytes, 100, OptionsFor(BMPBINARY_OUTPUT_1BIT, false), expected);
        // Half the file and three bytes more. In the files of two rows this ends shortly before
        // the first row does, so the second row is missing altogether and has to be decided from
        // 0xFF bytes.
        const Bytes cutInput(built.bytes.begin(),
                             built.bytes.begin() + static_cast<long>(built.bytes.size() / 2 + 3));
        const Converted cut = ThroughStream(cutInput, 100, &kOneBit);
        ASSERT_EQ(cut.result, BMPBINARY_OK);
        EXPECT_TRUE(SameBytes(cut.bytes,
                              bmpbinary_test::ExpectedBilevel(shape, built, 100, cutInput.size())));
    }
}

// In place works where the output stays behind the input, and is refused,
// with the buffer left alone, where it could overtake it.
TEST_F(Bilevel, InPlaceIsRefusedWhereWritingCouldOvertakeReading) {
    // Both files have rows of 1000 bytes, but the output's begin 30 bytes later (62 against 32),
    // so writing stays ahead of reading from the first row to the last.
    LayoutShape os2;
    os2.infoSize = 12; // pixels at 32, before the 1-bit file's 62
    os2.bits = 1;
    os2.width = 8000;
    os2.height = 300; // 300 KB, more than the first read takes
    // An RLE row has no fixed length: an empty line can be two bytes, while its 1-bit row of 2000
    // pixels takes 252. The output could therefore run past the input, depending on the stream.
    LayoutShape rle;
    rle.bits = 8;
    rle.compression = 1;
    rle.width = 2000;
    rle.height = 300;
    // Each row shrinks from 3000 bytes to 128, so the output falls further behind the input with
    // each row.
    LayoutShape wide;
    wide.width = 1000;
    wide.height = 200; // 24-bit, 600 KB: the output stays far behind
    const LayoutShape shapes[] = {os2, rle, wide};
    for (const LayoutShape& shape : shapes) {
        const BuiltBMP built = BuildBMP(shape);
        // A file that fits in the first read would be in the library's hands before anything is
        // written, and the overlap would not matter. The size check keeps the test from passing
        // for that reason.
        ASSERT_GT(built.bytes.size(), 256u * 1024);
        const Bytes expected = bmpbinary_test::ExpectedBilevel(shape, built, 128);
        const bmpbinary_options options = OptionsFor(BMPBINARY_OUTPUT_1BIT, false);
        const Converted c = InPlace(built.bytes, expected.size(), 128, options);
        // The address tells which shape this is, which works because the loop runs by reference
        // over the array; looping by value would make the comparison false each time.
        if (&shape == &shapes[2]) {
            ASSERT_EQ(c.result, BMPBINARY_OK) << c.error.message;
            EXPECT_TRUE(SameBytes(c.bytes, expected));
            continue;
        }
        EXPECT_EQ(c.result, BMPBINARY_ERROR_BAD_ARGUMENT) << shape.bits;
        EXPECT_NE(std::strstr(c.error.message, "in place"), nullptr) << c.error.message;
        // The comparison covers the input's length, from the start of the buffer, and shows that
        // the refusal came before the first write.
        EXPECT_TRUE(std::equal(built.bytes.begin(), built.bytes.end(), c.bytes.begin()));
        // The same file and options succeed with separate buffers, so the refusal above is about
        // the overlap and not about the format.
        const Converted apart = ThroughMemory(built.bytes, 128, &options);
        ASSERT_EQ(apart.result, BMPBINARY_OK);
        EXPECT_TRUE(SameBytes(apart.bytes, expected));
    }
}

// A 1-bit input's rows are as long as the output's: in place they stay level
// with it, and a buffer that starts a few bytes later would overtake.
TEST_F(Bilevel, InPlaceCountsWhereTheOutputStarts) {
    LayoutShape shape;
    shape.bits = 1;
    shape.width = 8000;
    shape.height = 300;
    const BuiltBMP built = BuildBMP(shape);
    // 14 bytes of file header, 40 of info header and two entries of 4 make 62, which is also where
    // the 1-bit output's pixels begin. Without this the rows would not be level and the test would
    // prove something else.
    ASSERT_EQ(built.dataStart, 62u);
    const Bytes expected = bmpbinary_test::ExpectedBilevel(shape, built, 128);
    const bmpbinary_options options = OptionsFor(BMPBINARY_OUTPUT_1BIT, false);
    const Converted level = InPlace(built.bytes, expected.size(), 128, options);
    ASSERT_EQ(level.result, BMPBINARY_OK) << level.error.message;
    EXPECT_TRUE(SameBytes(level.bytes, expected));
    Bytes buffer = built.bytes;
    // The four extra bytes give the shifted output as much room as the input has, so a refusal
    // cannot come from a buffer that is too short.
    buffer.resize(buffer.size() + 4);
    std::size_t size = 0;
    bmpbinary_error e{};
    EXPECT_EQ(bmpbinary_convert_memory(buffer.data(), built.bytes.size(), 128, buffer.data() + 4,
                                       buffer.size() - 4, &size, &options, &e),
              BMPBINARY_ERROR_BAD_ARGUMENT);
    EXPECT_TRUE(std::equal(built.bytes.begin(), built.bytes.end(), buffer.begin()));
}

// The same layout puts every output byte where its input byte was: a buffer
// that starts a few bytes later overwrites input that is not read yet once
// the input is longer than the first read. Exactly in place, or behind the
// input, it works.
TEST_F(Bilevel, SameLayoutRefusesAnOutputThatStartsAheadOfTheInput) {
    LayoutShape shape;
    shape.width = 1000;
    shape.height = 200; // 24-bit, 600 KB
    const BuiltBMP built = BuildBMP(shape);
    ASSERT_GT(built.bytes.size(), 256u * 1024);
    // A conversion into a separate buffer gives the reference for the shifts that must work.
    const Converted apart = ThroughMemory(built.bytes, 128, &kSameLayout);
    ASSERT_EQ(apart.result, BMPBINARY_OK);
    // Negative shifts put the output behind the input, 0 puts it exactly in place, and 4 puts it
    // ahead.
    for (const std::ptrdiff_t shift : {-16, 0, 4}) {
        // The input sits 16 bytes in, with 16 more after it, so the output stays inside the buffer
        // for each shift: it begins at 0, 16 or 20.
        Bytes buffer(built.bytes.size() + 32);
        const std::size_t at = 16;
        std::copy(built.bytes.begin(), built.bytes.end(), buffer.begin() + at);
        std::uint8_t* const out = buffer.data() + at + shift;
        std::size_t size = 0;
        bmpbinary_error e{};
        const std::int32_t result =
            bmpbinary_convert_memory(buffer.data() + at, built.bytes.size(), 128, out,
                                     built.bytes.size(), &size, &kSameLayout, &e);
        if (shift > 0) {
            EXPECT_EQ(result, BMPBINARY_ERROR_BAD_ARGUMENT) << shift;
            EXPECT_NE(std::strstr(e.message, "in place"), nullptr) << e.message;
            // Output and input overlap almost wholly, so any early write would show as a changed
            // input byte.
            EXPECT_TRUE(std::equal(built.bytes.begin(), built.bytes.end(), buffer.begin() + at));
            continue;
        }
        ASSERT_EQ(result, BMPBINARY_OK) << shift << ": " << e.message;
        EXPECT_TRUE(std::equal(apart.bytes.begin(), apart.bytes.end(), out)) << shift;
    }
}

// The picture's claimed size is huge while its stream holds just the end-of-bitmap code, so no
// large buffer is needed to reach the limit.
TEST_F(Bilevel, AnRLEPictureWhoseOneBitFileCannotExistIsTooLarge) {
    RLEFile f = MakeRLEFile(8, 4, 4, {0, 1});
    // Offsets 18 and 22 hold width and height. A width of 2^31 - 1 needs 1-bit rows of 2^28 bytes,
    // and 2^27 - 1 such rows come to nearly 2^55 bytes, far more than the 32-bit size fields of a
    // BMP can state.
    bmpbinary_test::PutLE32(f.built.bytes, 18, 0x7FFFFFFF);
    bmpbinary_test::PutLE32(f.built.bytes, 22, 0x7FFFFFF);
    const Converted c = ThroughMemory(f.built.bytes, 128, &kOneBit);
    EXPECT_EQ(c.result, BMPBINARY_ERROR_IMAGE_TOO_LARGE);
    EXPECT_NE(std::strstr(c.error.message, "1-bit output"), nullptr) << c.error.message;
    // The same layout copies an RLE stream as it is and changes the colour table alone, so the
    // output is no longer than the input and the claimed size does no harm.
    EXPECT_EQ(ThroughMemory(f.built.bytes, 128, &kSameLayout).result, BMPBINARY_OK);
}

TEST_F(Bilevel, TwentyFourBitBitfieldsOnlyWithTheMasksOfBIRGB) {
    LayoutShape shape;
    shape.infoSize = 124;
    shape.compression = 3;
    // The first set has red and blue exchanged, the second has a blue mask one bit short. Either
    // way the pixels no longer mean what plain 24-bit pixels do, and the file is refused.
    for (auto [red, green, blue] :
         {std::tuple{0xFFu, 0xFF00u, 0xFF0000u}, std::tuple{0xFF0000u, 0xFF00u, 0xFEu}}) {
        shape.masks[0] = red, shape.masks[1] = green, shape.masks[2] = blue;
        const BuiltBMP built = BuildBMP(shape);
        const Converted c = ThroughMemory(built.bytes, 128, &kSameLayout);
        EXPECT_EQ(c.result, BMPBINARY_ERROR_UNSUPPORTED_FORMAT);
        EXPECT_NE(std::strstr(c.error.message, "0xFF0000, 0x00FF00 and 0x0000FF"), nullptr)
            << c.error.message;
    }
}

// The options record grows at its end: an older caller's shorter record
// takes the defaults for what it lacks, a newer caller's longer one is taken
// only when what this library does not know is zero.
TEST_F(Bilevel, OptionsRecordSizes) {
    LayoutShape shape;
    shape.width = 9;
    const BuiltBMP built = BuildBMP(shape);
    const Bytes same = bmpbinary_test::ExpectedConversion(shape, built, 128);
    const Bytes bilevel = bmpbinary_test::ExpectedBilevel(shape, built, 128);
    // This stands for a newer caller's record: the known fields first, then two words this library
    // has no names for.
    struct Longer {
        bmpbinary_options options;
        std::uint64_t more[2];
    };
    struct Case {
        const char* name;
        std::size_t size;
        std::uint64_t tail;
        std::uint32_t output;
        int32_t result;
        const Bytes* bytes;
    };
    // The cases that stop before output still have 1BIT in memory at that place; getting the same
    // layout back proves that nothing past the stated size is read. A size that ends two bytes
    // into output is refused, as half a field has no meaning.
    const Case cases[] = {
        {"before output: the same layout", offsetof(bmpbinary_options, output), 0,
         BMPBINARY_OUTPUT_1BIT, BMPBINARY_OK, &same},
        {"flags alone", offsetof(bmpbinary_options, max_pixels), 0, BMPBINARY_OUTPUT_1BIT,
         BMPBINARY_OK, &same},
        {"exact", sizeof(bmpbinary_options), 0, BMPBINARY_OUTPUT_1BIT, BMPBINARY_OK, &bilevel},
        {"longer, zero tail", sizeof(Longer), 0, BMPBINARY_OUTPUT_1BIT, BMPBINARY_OK, &bilevel},
        {"longer, nonzero tail", sizeof(Longer), 1, BMPBINARY_OUTPUT_1BIT,
         BMPBINARY_ERROR_BAD_ARGUMENT, nullptr},
        {"ends inside output", offsetof(bmpbinary_options, output) + 2, 0, BMPBINARY_OUTPUT_1BIT,
         BMPBINARY_ERROR_BAD_ARGUMENT, nullptr},
        {"zero", 0, 0, BMPBINARY_OUTPUT_SAME, BMPBINARY_ERROR_BAD_ARGUMENT, nullptr},
        {"an output this library does not know", sizeof(bmpbinary_options), 0, 2,
         BMPBINARY_ERROR_BAD_ARGUMENT, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Longer record{};
        record.options = OptionsFor(k.output, false);
        // OptionsFor has set the true size; the case's size replaces it, while the memory behind
        // the record stays large enough for the longest case.
        record.options.size = static_cast<std::uint32_t>(k.size);
        // The tail value goes into the last word, so a check that stopped at the first unknown
        // word would miss it.
        record.more[1] = k.tail;
        std::size_t size = 0;
        Bytes out(4096);
        bmpbinary_error e{};
        EXPECT_EQ(bmpbinary_convert_memory(built.bytes.data(), built.bytes.size(), 128, out.data(),
                                           out.size(), &size, &record.options, &e),
                  k.result)
            << e.message;
        // Both doors get the same record, so the size rule has to hold for streams as for memory.
        OneByteStream s{&built.bytes, 0, {}};
        bmpbinary_error streamError{};
        EXPECT_EQ(
            bmpbinary_convert_stream(ReadOneByte, WriteAll, &s, 128, &record.options, &streamError),
            k.result);
        if (k.bytes != nullptr) {
            // The buffer is larger than the result, and is cut to the reported size before the
            // comparison.
            out.resize(size);
            EXPECT_TRUE(SameBytes(out, *k.bytes));
            EXPECT_TRUE(SameBytes(s.output, *k.bytes));
        } else {
            // The message must point at the options, and a refused record must leave the stream
            // without a single byte written.
            EXPECT_NE(std::strstr(e.message, "options."), nullptr) << e.message;
            EXPECT_TRUE(s.output.empty());
        }
    }
}

} // namespace
