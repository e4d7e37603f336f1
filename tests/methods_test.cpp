// SPDX-License-Identifier: MIT
// Sauvola's threshold and dithering through every door, on every fixture
// layout and both outputs, against the plain models of tests/method_models
// fed with the gray values of tests/bmp_fixtures' own model.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "bmp_fixtures.h"
#include "bmpbinary.h"
#include "conversion_doors.h"
#include "method_models.h"
#include "test_support.h"

namespace {

using bmpbinary_test::BilevelFile;
using bmpbinary_test::BuildBMP;
using bmpbinary_test::BuiltBMP;
using bmpbinary_test::Bytes;
using bmpbinary_test::Converted;
using bmpbinary_test::ExpectedConversion;
using bmpbinary_test::ExpectedWhites;
using bmpbinary_test::ExpectEveryDoor;
using bmpbinary_test::FileExists;
using bmpbinary_test::Gray;
using bmpbinary_test::LayoutShape;
using bmpbinary_test::Method;
using bmpbinary_test::MethodModel;
using bmpbinary_test::OptionsFor;
using bmpbinary_test::SameBytes;
using bmpbinary_test::TempDir;
using bmpbinary_test::ThroughFile;
using bmpbinary_test::ThroughMemory;
using bmpbinary_test::ThroughStream;

bool IsIndexed(const LayoutShape& s) {
    return s.bits <= 8;
}

// The gray value of each pixel, rows in the file's order, from the fixture
// model's decisions alone: a pixel of gray g is white at the thresholds 1
// to g and at no other of 1 to 255.
Gray ModelGray(const LayoutShape& s, const BuiltBMP& built, std::size_t cutAt) {
    const auto width = static_cast<std::uint32_t>(s.width);
    const auto height = static_cast<std::uint32_t>(s.height < 0 ? -s.height : s.height);
    Gray p{width, height, std::vector<std::uint8_t>(std::size_t{width} * height, 0)};
    for (int t = 1; t <= 255; ++t) {
        const std::vector<std::vector<bool>> whites = ExpectedWhites(s, built, t, cutAt);
        for (std::uint32_t y = 0; y < height; ++y) {
            for (std::uint32_t x = 0; x < width; ++x) {
                p.g[std::size_t{y} * width + x] = static_cast<std::uint8_t>(
                    p.g[std::size_t{y} * width + x] + (whites[y][x] ? 1 : 0));
            }
        }
    }
    return p;
}

// The model's decisions, turned round by invert, as rows.
std::vector<std::vector<bool>> ModelWhites(const Gray& p, const Method& m, bool invert) {
    const std::vector<std::uint8_t> flat = MethodModel(p, m, invert);
    std::vector<std::vector<bool>> rows(p.height, std::vector<bool>(p.width));
    for (std::uint32_t y = 0; y < p.height; ++y) {
        for (std::uint32_t x = 0; x < p.width; ++x) {
            rows[y][x] = flat[std::size_t{y} * p.width + x] != 0;
        }
    }
    return rows;
}

Bytes ModelBilevel(const LayoutShape& s, const std::vector<std::vector<bool>>& whites) {
    const bool hasResolution = s.infoSize != 12 && s.infoSize != 16;
    return BilevelFile(whites, s.width, s.height < 0, hasResolution ? 2835 : 0,
                       hasResolution ? 2835 : 0);
}

// The same layout: the fixture model's file at the call's threshold (its
// headers, colour table and what follows the pixels), each pixel's bytes
// taken from the model's all-white or all-black conversion.
Bytes ModelSameLayout(const LayoutShape& s, const BuiltBMP& built, const Method& m,
                      std::size_t cutAt, const std::vector<std::vector<bool>>& whites) {
    Bytes out = ExpectedConversion(s, built, m.threshold, cutAt);
    const Bytes white = ExpectedConversion(s, built, 0, cutAt, false);
    const Bytes black = ExpectedConversion(s, built, 0, cutAt, true);
    const std::size_t pixelBytes = s.bits / 8u;
    const std::size_t rowBytes =
        (std::size_t{static_cast<std::uint32_t>(s.width)} * s.bits + 31) / 32 * 4;
    for (std::size_t y = 0; y < whites.size(); ++y) {
        for (std::size_t x = 0; x < whites[y].size(); ++x) {
            const std::size_t at = built.dataStart + y * rowBytes + x * pixelBytes;
            std::memcpy(out.data() + at, (whites[y][x] ? white : black).data() + at, pixelBytes);
        }
    }
    return out;
}

Bytes CutInput(const BuiltBMP& built, std::size_t cutAt) {
    return Bytes(built.bytes.begin(), built.bytes.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                cutAt, built.bytes.size())));
}

// Both outputs (the same layout for direct colour only), with and without
// invert, through every door.
void ExpectMethodEverywhere(const TempDir& dir, const LayoutShape& s, const Method& m,
                            std::size_t cutAt = SIZE_MAX) {
    const BuiltBMP built = BuildBMP(s);
    const Bytes input = CutInput(built, cutAt);
    const Gray gray = ModelGray(s, built, cutAt);
    for (const bool invert : {false, true}) {
        SCOPED_TRACE(std::string(m.name) + (invert ? ", inverted" : ""));
        const std::vector<std::vector<bool>> whites = ModelWhites(gray, m, invert);
        ExpectEveryDoor(dir, input, m.threshold, OptionsFor(m, BMPBINARY_OUTPUT_1BIT, invert),
                        ModelBilevel(s, whites));
        if (!IsIndexed(s)) {
            SCOPED_TRACE("the same layout");
            ExpectEveryDoor(dir, input, m.threshold, OptionsFor(m, BMPBINARY_OUTPUT_SAME, invert),
                            ModelSameLayout(s, built, m, cutAt, whites));
        }
    }
}

const Method kSauvola3{"Sauvola, window 3", BMPBINARY_METHOD_SAUVOLA, 3, 0, 128};
const Method kSauvolaDefault{"Sauvola, the default window", BMPBINARY_METHOD_SAUVOLA, 0, 0, 128};
const Method kDither{"dithering at 129", BMPBINARY_METHOD_DITHER, 0, 0, 129};

class Methods : public ::testing::Test {
  protected:
    TempDir dir_;
};

TEST_F(Methods, EveryLayoutEqualsTheModels) {
    for (LayoutShape s : bmpbinary_test::AllLayouts()) {
        SCOPED_TRACE(s.name);
        s.height = s.height < 0 ? -9 : 9;
        for (const Method& m : {kSauvola3, kSauvolaDefault, kDither}) {
            ExpectMethodEverywhere(dir_, s, m);
        }
    }
}

// A short file: the bytes it lacks read as 0xFF, and are decided as the
// rest are.
TEST_F(Methods, CutInputsDecideTheMissingBytesAsWhiteGray) {
    for (LayoutShape s : bmpbinary_test::AllLayouts()) {
        SCOPED_TRACE(s.name);
        s.height = s.height < 0 ? -6 : 6;
        const BuiltBMP built = BuildBMP(s);
        const std::size_t cutAt = built.dataStart + built.dataBytes / 2 + 1;
        for (const Method& m : {kSauvola3, kDither}) {
            ExpectMethodEverywhere(dir_, s, m, cutAt);
        }
    }
}

struct WindowCase {
    const char* name;
    std::int32_t width;
    std::int32_t height;
    std::uint16_t bits;
    std::uint32_t compression;
    Method method;
};

// Windows far larger than the picture, and pictures of one row or column.
TEST_F(Methods, WindowsLargerThanThePicture) {
    const WindowCase cases[] = {
        {"window 3 on 2 x 2", 2, 2, 24, 0, {"w3", BMPBINARY_METHOD_SAUVOLA, 3, 0, 0}},
        {"window 3 on one row", 40, 1, 24, 0, {"w3", BMPBINARY_METHOD_SAUVOLA, 3, 0, 0}},
        {"window 31 on 20 x 12", 20, 12, 24, 0, {"w31", BMPBINARY_METHOD_SAUVOLA, 31, 0, 0}},
        {"window 31 on one column", 1, 40, 32, 0, {"w31", BMPBINARY_METHOD_SAUVOLA, 31, 0, 0}},
        {"window 31 on 16-bit, k 0.5",
         33,
         40,
         16,
         0,
         {"w31", BMPBINARY_METHOD_SAUVOLA, 31, 500, 0}},
        {"window 1023 on 70 x 30", 70, 30, 24, 0, {"w1023", BMPBINARY_METHOD_SAUVOLA, 1023, 0, 0}},
        {"window 1023 on 8-bit", 50, 40, 8, 0, {"w1023", BMPBINARY_METHOD_SAUVOLA, 1023, 0, 0}},
        {"dithering on one column", 1, 30, 24, 0, {"dither", BMPBINARY_METHOD_DITHER, 0, 0, 100}},
    };
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(c.name);
        LayoutShape s;
        s.name = c.name;
        s.width = c.width;
        s.height = c.height;
        s.bits = c.bits;
        s.compression = c.compression;
        ExpectMethodEverywhere(dir_, s, c.method);
    }
}

// A picture large enough for the dithering's worker thread (pixels/dither.h:
// kDitherWorkerPixels in rows of kDitherWorkerWidth), whose height leaves
// a last block of one row: the same bits as the model through the file
// and memory doors, to 1 bit and to the same layout (the byte-at-a-time
// stream would take long on so large a picture, and takes the same
// engine).
TEST_F(Methods, DitheringOfALargePictureWithItsWorker) {
    LayoutShape s;
    s.name = "a large 24-bit picture";
    s.width = 4096;
    s.height = 1025;
    s.bits = 24;
    s.compression = 0;
    const BuiltBMP built = BuildBMP(s);
    // ModelGray's 255 thresholds would take long on so many pixels.
    const Gray gray{4096, 1025, bmpbinary_test::ExpectedGrays24(s, built)};
    const std::vector<std::vector<bool>> whites = ModelWhites(gray, kDither, false);
    for (const std::uint32_t output : {BMPBINARY_OUTPUT_1BIT, BMPBINARY_OUTPUT_SAME}) {
        SCOPED_TRACE(output);
        const Bytes want = output == BMPBINARY_OUTPUT_1BIT
                               ? ModelBilevel(s, whites)
                               : ModelSameLayout(s, built, kDither, SIZE_MAX, whites);
        const bmpbinary_options options = OptionsFor(kDither, output, false);
        const Converted file = ThroughFile(dir_, built.bytes, kDither.threshold, &options);
        ASSERT_EQ(file.result, BMPBINARY_OK) << file.error.message;
        EXPECT_TRUE(SameBytes(file.bytes, want)) << "file";
        const Converted memory = ThroughMemory(built.bytes, kDither.threshold, &options);
        ASSERT_EQ(memory.result, BMPBINARY_OK) << memory.error.message;
        EXPECT_TRUE(SameBytes(memory.bytes, want)) << "memory";
    }
}

// The same layout of 16- and 32-bit pixels keeps each input row, for the
// bits beside its colour, until the dithering hands out its block: on
// pictures taller than two of the largest blocks (pixels/dither.h,
// kDitherMostBlockRows), none is overwritten by a later row before it is
// written.
TEST_F(Methods, DitheringToTheSameLayoutKeepsEveryRowOfItsBlock) {
    for (const std::uint16_t bits : {std::uint16_t{16}, std::uint16_t{32}}) {
        LayoutShape s;
        s.name = std::to_string(bits) + "-bit, 70 rows";
        s.width = 21;
        s.height = 70;
        s.bits = bits;
        SCOPED_TRACE(s.name);
        ExpectMethodEverywhere(dir_, s, kDither);
    }
}

// RLE streams that skip pixels with deltas and ends of line, end early or
// not at all: the pixels they leave unset show entry 0 to the methods too.
TEST_F(Methods, RLEStreamsWithDeltasAndEarlyEnds) {
    struct Case {
        const char* name;
        int bits;
        std::int32_t width;
        std::int32_t height;
        Bytes stream;
    };
    const Case cases[] = {
        {"a delta right and up", 8, 20, 6, {3, 7, 0, 2, 5, 2, 4, 9, 0, 0, 2, 1, 0, 1}},
        {"end of bitmap in the first row", 8, 30, 4, {4, 11, 0, 1, 9, 9}},
        {"no end at all", 4, 17, 3, {5, 0x3C, 0, 0, 7, 0x21}},
        {"RLE4 absolute runs", 4, 13, 2, {0, 5, 0x12, 0x34, 0x50, 0, 0, 6, 0xAB, 0xCD, 0xEF, 0, 0}},
        {"more lines than rows", 8, 4, 2, {4, 1, 0, 0, 4, 2, 0, 0, 4, 3, 0, 0, 0, 1}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const bmpbinary_test::RLEFile f =
            bmpbinary_test::MakeRLEFile(k.bits, k.width, k.height, k.stream);
        const Gray gray = ModelGray(f.shape, f.built, SIZE_MAX);
        for (const Method& m : {kSauvola3, kDither}) {
            SCOPED_TRACE(m.name);
            ExpectEveryDoor(dir_, f.built.bytes, m.threshold,
                            OptionsFor(m, BMPBINARY_OUTPUT_1BIT, false),
                            ModelBilevel(f.shape, ModelWhites(gray, m, false)));
        }
    }
}

// A row of 24-bit pixels longer than a band of the engine (256 KiB) is read
// and written in pieces.
TEST_F(Methods, RowsWiderThanABand) {
    LayoutShape s;
    s.name = "wide";
    s.width = 100003;
    s.height = 4;
    const BuiltBMP built = BuildBMP(s);
    const Gray gray = ModelGray(s, built, SIZE_MAX);
    for (const Method& m : {kSauvola3, kDither}) {
        SCOPED_TRACE(m.name);
        const std::vector<std::vector<bool>> whites = ModelWhites(gray, m, false);
        const bmpbinary_options oneBit = OptionsFor(m, BMPBINARY_OUTPUT_1BIT, false);
        const Converted one = ThroughMemory(built.bytes, m.threshold, &oneBit);
        ASSERT_EQ(one.result, BMPBINARY_OK) << one.error.message;
        EXPECT_TRUE(SameBytes(one.bytes, ModelBilevel(s, whites)));
        const bmpbinary_options same = OptionsFor(m, BMPBINARY_OUTPUT_SAME, false);
        const Converted file = ThroughFile(dir_, built.bytes, m.threshold, &same);
        ASSERT_EQ(file.result, BMPBINARY_OK) << file.error.message;
        EXPECT_TRUE(SameBytes(file.bytes, ModelSameLayout(s, built, m, SIZE_MAX, whites)));
    }
}

// The file door, which may read rows again or let the team read them,
// gives the bytes of the memory door, which keeps them.
void ExpectFileDoorGivesTheMemoryDoorsBytes(const TempDir& dir, const Bytes& input,
                                            const bmpbinary_options& o) {
    const Converted memory = ThroughMemory(input, 0, &o);
    ASSERT_EQ(memory.result, BMPBINARY_OK) << memory.error.message;
    const Converted file = ThroughFile(dir, input, 0, &o);
    ASSERT_EQ(file.result, BMPBINARY_OK) << file.error.message;
    EXPECT_TRUE(SameBytes(file.bytes, memory.bytes));
}

// Where Sauvola's rows would take more than 4 MiB (here 254 rows of 17000
// pixels), the file doors read them again from the file instead of keeping
// them; the memory door keeps them. Both give the same bytes, on layouts
// whose rows start after a gap, run top-down, hold sub-byte pixels or keep
// bits beside their colour, cut in the middle of a row so that the rows
// read again past the end count as 0xFF as they did the first time; RLE
// keeps its rows through every door.
TEST_F(Methods, RowsReadAgainFromTheFileEqualTheRowsKept) {
    const Method wide{"Sauvola 255", BMPBINARY_METHOD_SAUVOLA, 255, 0, 0};
    for (LayoutShape s : bmpbinary_test::AllLayouts()) {
        if (s.name != "24-bit with a gap before the pixels" &&
            s.name != "16-bit BI_BITFIELDS 4-4-4-4, V3 header, top-down" &&
            s.name != "4-bit colour table" && s.name != "BI_RLE8") {
            continue;
        }
        SCOPED_TRACE(s.name);
        s.width = 17000;
        s.height = s.height < 0 ? -260 : 260;
        const BuiltBMP built = BuildBMP(s);
        const Bytes input = CutInput(built, built.dataStart + built.dataBytes * 3 / 5 + 7);
        for (std::uint32_t output : {BMPBINARY_OUTPUT_1BIT, BMPBINARY_OUTPUT_SAME}) {
            if (output == BMPBINARY_OUTPUT_SAME && IsIndexed(s)) {
                continue;
            }
            SCOPED_TRACE(output);
            ExpectFileDoorGivesTheMemoryDoorsBytes(dir_, input, OptionsFor(wide, output, false));
        }
    }
}

// On a picture large enough for Sauvola's team, a file door lets the
// team's threads read the rows' pixels from the file themselves; the memory
// door reads them on one thread. Both give the same bytes: rows with
// padding, bottom-up and top-down, after a gap, with a profile after the
// pixels that the same layout copies, pixels of 16 and 32 bits, and an
// input cut short (which the reading thread reads as before).
TEST_F(Methods, RowsTheTeamReadsFromTheFileEqualTheMemoryDoor) {
    const Method sauvola{"Sauvola 31", BMPBINARY_METHOD_SAUVOLA, 31, 0, 0};
    for (LayoutShape s : bmpbinary_test::AllLayouts()) {
        if (s.name != "24-bit, top-down" && s.name != "24-bit with a gap before the pixels" &&
            s.name != "24-bit, V5 header with a profile after the pixels" &&
            s.name != "16-bit BI_BITFIELDS 5-6-5" &&
            s.name != "32-bit BI_BITFIELDS RGBA, V4 header") {
            continue;
        }
        SCOPED_TRACE(s.name);
        s.width = 2101;
        s.height = s.height < 0 ? -1100 : 1100;
        const BuiltBMP built = BuildBMP(s);
        for (const bool cut : {false, true}) {
            SCOPED_TRACE(cut ? "cut in a row" : "whole");
            const Bytes input =
                cut ? CutInput(built, built.dataStart + built.dataBytes / 2 + 5) : built.bytes;
            for (std::uint32_t output : {BMPBINARY_OUTPUT_1BIT, BMPBINARY_OUTPUT_SAME}) {
                SCOPED_TRACE(output);
                ExpectFileDoorGivesTheMemoryDoorsBytes(dir_, input,
                                                       OptionsFor(sauvola, output, output == 0));
            }
        }
    }
}

// Where Sauvola's team reads the rows from the file itself, it takes the
// next band's gray values while it decides this band's strips, and the
// caller writes one band's bits while the next is decided. The file door
// gives the memory door's bytes however the bands fall: one band, two, an
// odd count with a short last band, a window taller than a band (so that
// the rows before a band come from several bands), and rows fetched again
// instead of kept, with a window taller than the picture.
TEST_F(Methods, BandsTheTeamReadsAheadEqualTheMemoryDoor) {
    struct Case {
        const char* name;
        std::int32_t width;
        std::int32_t height;
        std::uint32_t window;
    };
    for (const Case& c :
         {Case{"one band of one row", 2097152, 1, 31}, Case{"two bands of one row", 1048576, 2, 31},
          Case{"three bands of one row", 699051, 3, 5},
          Case{"33 bands, the last short, a window over three", 2101, 1100, 101},
          Case{"33 bands, rows fetched again, a window over all", 4200, 610, 1023}}) {
        SCOPED_TRACE(c.name);
        LayoutShape s;
        s.name = c.name;
        s.width = c.width;
        s.height = c.height;
        s.seed = static_cast<std::uint32_t>(c.width) + c.window;
        const BuiltBMP built = BuildBMP(s);
        const Method sauvola{"Sauvola", BMPBINARY_METHOD_SAUVOLA, c.window, 0, 0};
        for (std::uint32_t output : {BMPBINARY_OUTPUT_1BIT, BMPBINARY_OUTPUT_SAME}) {
            SCOPED_TRACE(output);
            ExpectFileDoorGivesTheMemoryDoorsBytes(dir_, built.bytes,
                                                   OptionsFor(sauvola, output, output == 0));
        }
    }
}

// The same layout cannot hold a decision per pixel where pixels name
// colour-table entries: refused before anything is written, through every
// door.
TEST_F(Methods, IndexedInputsRefuseTheSameLayout) {
    for (const LayoutShape& s : bmpbinary_test::AllLayouts()) {
        if (!IsIndexed(s)) {
            continue;
        }
        SCOPED_TRACE(s.name);
        const BuiltBMP built = BuildBMP(s);
        for (const Method& m : {kSauvolaDefault, kDither}) {
            const bmpbinary_options o = OptionsFor(m, BMPBINARY_OUTPUT_SAME, false);
            const Converted file = ThroughFile(dir_, built.bytes, m.threshold, &o);
            EXPECT_EQ(file.result, BMPBINARY_ERROR_BAD_ARGUMENT);
            EXPECT_NE(std::strstr(file.error.message, "need the 1-bit output"), nullptr)
                << file.error.message;
            EXPECT_FALSE(FileExists(dir_.File("out.bmp")));
            const Converted memory = ThroughMemory(built.bytes, m.threshold, &o);
            EXPECT_EQ(memory.result, BMPBINARY_ERROR_BAD_ARGUMENT);
            const Converted stream = ThroughStream(built.bytes, m.threshold, &o);
            EXPECT_EQ(stream.result, BMPBINARY_ERROR_BAD_ARGUMENT);
            EXPECT_TRUE(stream.bytes.empty());
        }
    }
}

// A header alone can declare rows of hundreds of millions of pixels; the
// rows a method keeps are bounded, and such a picture is refused before
// anything is written rather than allocated.
TEST_F(Methods, RowsTooWideForTheMethodsAreRefused) {
    LayoutShape s;
    s.width = 2;
    s.height = 2;
    Bytes header = BuildBMP(s).bytes;
    header.resize(54);
    bmpbinary_test::PutLE32(header, 18, 200'000'000); // 600 MB rows of 24-bit pixels
    bmpbinary_test::PutLE32(header, 22, 3);
    bmpbinary_test::PutLE32(header, 34, 0);
    for (const Method& m : {kSauvola3, kDither}) {
        SCOPED_TRACE(m.name);
        const bmpbinary_options o = OptionsFor(m, BMPBINARY_OUTPUT_1BIT, false);
        const Converted stream = ThroughStream(header, m.threshold, &o);
        EXPECT_EQ(stream.result, BMPBINARY_ERROR_IMAGE_TOO_LARGE);
        EXPECT_NE(std::strstr(stream.error.message, "MiB for the method"), nullptr)
            << stream.error.message;
        EXPECT_TRUE(stream.bytes.empty());
    }
    // 100000 pixels with the largest window are within the bound.
    bmpbinary_test::PutLE32(header, 18, 100'000);
    const Method wide{"Sauvola 1023", BMPBINARY_METHOD_SAUVOLA, 1023, 0, 0};
    const bmpbinary_options o = OptionsFor(wide, BMPBINARY_OUTPUT_1BIT, false);
    EXPECT_EQ(ThroughMemory(header, 0, &o).result, BMPBINARY_OK);
}

// The new fields at each size a caller may give, and their checks.
TEST_F(Methods, OptionsSizesAndChecks) {
    LayoutShape s;
    s.width = 23;
    s.height = 11;
    const BuiltBMP built = BuildBMP(s);
    const Bytes threshold = ExpectedConversion(s, built, 128);
    const Bytes sauvola =
        ModelSameLayout(s, built, kSauvolaDefault, SIZE_MAX,
                        ModelWhites(ModelGray(s, built, SIZE_MAX), kSauvolaDefault, false));
    struct Case {
        const char* name;
        std::size_t size;
        std::uint32_t method;
        std::uint32_t window;
        std::int32_t result;
        const Bytes* expected;
    };
    const Case cases[] = {
        {"before method: the global threshold", offsetof(bmpbinary_options, method),
         BMPBINARY_METHOD_SAUVOLA, 0, BMPBINARY_OK, &threshold},
        {"through method: the default window", offsetof(bmpbinary_options, window),
         BMPBINARY_METHOD_SAUVOLA, 5, BMPBINARY_OK, &sauvola},
        {"exact, window 0 is 31", sizeof(bmpbinary_options), BMPBINARY_METHOD_SAUVOLA, 0,
         BMPBINARY_OK, &sauvola},
        {"window 31 given", sizeof(bmpbinary_options), BMPBINARY_METHOD_SAUVOLA, 31, BMPBINARY_OK,
         &sauvola},
        {"ends inside window", offsetof(bmpbinary_options, window) + 2, BMPBINARY_METHOD_SAUVOLA, 0,
         BMPBINARY_ERROR_BAD_ARGUMENT, nullptr},
        {"an unknown method", sizeof(bmpbinary_options), 3, 0, BMPBINARY_ERROR_BAD_ARGUMENT,
         nullptr},
        {"an even window", sizeof(bmpbinary_options), BMPBINARY_METHOD_SAUVOLA, 30,
         BMPBINARY_ERROR_BAD_ARGUMENT, nullptr},
        {"window 1", sizeof(bmpbinary_options), BMPBINARY_METHOD_SAUVOLA, 1,
         BMPBINARY_ERROR_BAD_ARGUMENT, nullptr},
        {"window 1025", sizeof(bmpbinary_options), BMPBINARY_METHOD_SAUVOLA, 1025,
         BMPBINARY_ERROR_BAD_ARGUMENT, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bmpbinary_options o{};
        o.size = static_cast<std::uint32_t>(c.size);
        o.method = c.method;
        o.window = c.window;
        const Converted got = ThroughMemory(built.bytes, 128, &o);
        ASSERT_EQ(got.result, c.result) << got.error.message;
        if (c.expected != nullptr) {
            EXPECT_TRUE(SameBytes(got.bytes, *c.expected));
        } else {
            EXPECT_NE(std::strstr(got.error.message, "options."), nullptr) << got.error.message;
        }
    }
}

std::uint64_t Digest(const Bytes& bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ull; // FNV-1a
    for (const std::uint8_t b : bytes) {
        hash = (hash ^ b) * 0x100000001b3ull;
    }
    return hash;
}

// The same bytes on every target: the bundled photograph and two fixtures
// of other codings, by every method, to both outputs. Sauvola's divisions
// and square roots are IEEE double without contraction, so a fused
// multiply-add or excess precision on one target changes a digest. The
// values are those of x86-64, whose outputs the tests above hold to the
// models.
TEST_F(Methods, SameDigestsOnEveryTarget) {
    const Bytes photo =
        bmpbinary_test::ReadFile(std::string(BMPBINARY_SOURCE_DIR) + "/samples/chelsea.bmp");
    LayoutShape bitfields;
    bitfields.bits = 16;
    bitfields.width = 61;
    bitfields.height = 47;
    bitfields.seed = 5;
    LayoutShape rle;
    rle.bits = 8;
    rle.compression = 1;
    rle.width = 53;
    rle.height = 41;
    rle.seed = 9;
    const Bytes sixteen = BuildBMP(bitfields).bytes;
    const Bytes runs = BuildBMP(rle).bytes;
    const Method sauvolaK = {"Sauvola, window 15, k 0.5", BMPBINARY_METHOD_SAUVOLA, 15, 500, 0};
    struct Case {
        const char* name;
        const Bytes* input;
        Method method;
        std::uint32_t output;
        std::uint64_t digest;
    };
    const Case cases[] = {
        {"photo, Sauvola 31, same", &photo, kSauvolaDefault, BMPBINARY_OUTPUT_SAME,
         0xb14f79b74a4605e3ull},
        {"photo, Sauvola 31, 1-bit", &photo, kSauvolaDefault, BMPBINARY_OUTPUT_1BIT,
         0x9fffc95f44f7029cull},
        {"photo, Sauvola 15 k 0.5, 1-bit", &photo, sauvolaK, BMPBINARY_OUTPUT_1BIT,
         0x5eaec58cd8422a3ull},
        {"photo, dither, same", &photo, kDither, BMPBINARY_OUTPUT_SAME, 0xdbb577308690c9a8ull},
        {"photo, dither, 1-bit", &photo, kDither, BMPBINARY_OUTPUT_1BIT, 0xa0700ec7b29d897eull},
        {"16-bit, Sauvola 3, same", &sixteen, kSauvola3, BMPBINARY_OUTPUT_SAME,
         0xecd341db526e4c51ull},
        {"16-bit, dither, 1-bit", &sixteen, kDither, BMPBINARY_OUTPUT_1BIT, 0xd976c38f2c31b4f1ull},
        {"RLE8, Sauvola 31, 1-bit", &runs, kSauvolaDefault, BMPBINARY_OUTPUT_1BIT,
         0x2336e2ebcb5329f7ull},
        {"RLE8, dither, 1-bit", &runs, kDither, BMPBINARY_OUTPUT_1BIT, 0x6e1281a22bed5d1ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bmpbinary_options o = OptionsFor(c.method, c.output, false);
        const Converted got = ThroughMemory(*c.input, c.method.threshold, &o);
        ASSERT_EQ(got.result, BMPBINARY_OK) << got.error.message;
        EXPECT_EQ(Digest(got.bytes), c.digest) << std::hex << "0x" << Digest(got.bytes);
    }
}

} // namespace
