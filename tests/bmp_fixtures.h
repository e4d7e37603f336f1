/* SPDX-License-Identifier: MIT */
// BMP files of every layout the module converts, built by the tests
// themselves, and a plain model of what each must convert into.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "test_support.h"

namespace bmpbinary_test {

struct LayoutShape {
    std::string name;
    std::uint32_t infoSize = 40; // 12, 16, 40, 52, 56, 64, 108 or 124
    std::uint16_t bits = 24;
    std::uint32_t compression = 0;
    // Red, green, blue and alpha masks, for BI_BITFIELDS (3) and
    // BI_ALPHABITFIELDS (6): in the header from 52 bytes on, else after it.
    std::uint32_t masks[4] = {0, 0, 0, 0};
    std::int32_t width = 5;
    std::int32_t height = 3; // negative: top-down
    std::uint32_t clrUsed = 0;
    std::uint32_t gap = 0;      // bytes between the headers or table and the pixels
    std::uint32_t trailing = 0; // bytes after the pixel data
    std::uint32_t seed = 1;
};

struct BuiltBMP {
    Bytes bytes;
    std::uint32_t tableStart = 0;
    std::uint32_t tableEntries = 0;
    std::uint32_t entrySize = 4;
    std::uint32_t dataStart = 0;
    std::uint32_t dataBytes = 0; // fixed-size pixel data; for RLE the stream's length
    // Where the headers (and any masks after them) end: the colour table's start.
    std::uint32_t HeadersEnd() const { return tableStart; }
    // Where the parts of a fixed size end: the pixel data, or for an RLE
    // stream, which has no fixed size, its start.
    std::uint32_t fixedEnd = 0;
};

// A file of the given layout with pseudo-random colours (or indices).
BuiltBMP BuildBMP(const LayoutShape& shape);

// What converting it at threshold must give, from the layout alone: the
// model echoes, decides and fills byte by byte. cutAt: the input is taken
// to end there (bytes from it on read as 0xFF), as when the file is short.
Bytes ExpectedConversion(const LayoutShape& shape, const BuiltBMP& built, int threshold,
                         std::size_t cutAt = SIZE_MAX, bool invert = false);

// Whether each pixel comes out white, rows in the file's order (the first
// row of the pixel data first), by the same rules: for indexed pixels the
// colour of their entry (entry 0 past the table), for an RLE stream what a
// plain decoder of it shows (entry 0 where it sets nothing).
std::vector<std::vector<bool>> ExpectedWhites(const LayoutShape& shape, const BuiltBMP& built,
                                              int threshold, std::size_t cutAt = SIZE_MAX,
                                              bool invert = false);

// The 1-bit BMP of whites: 62 bytes of headers (height negative when
// topDown, resolution xPels and yPels), then the rows padded to 4 bytes.
Bytes BilevelFile(const std::vector<std::vector<bool>>& whites, std::int32_t width, bool topDown,
                  std::int32_t xPels, std::int32_t yPels);

// What converting to a 1-bit BMP must give.
Bytes ExpectedBilevel(const LayoutShape& shape, const BuiltBMP& built, int threshold,
                      std::size_t cutAt = SIZE_MAX, bool invert = false);

// The gray value of each pixel of a 24-bit shape by ComputeGray, rows in
// the file's order: in one pass, where ExpectedWhites takes one a threshold.
std::vector<std::uint8_t> ExpectedGrays24(const LayoutShape& shape, const BuiltBMP& built);

// The gray counts the histogram must give (every pixel, by ComputeGray).
std::vector<std::uint64_t> ExpectedHistogram(const LayoutShape& shape, const BuiltBMP& built);

// An RLE8 or RLE4 file around a stream given as it is: headers and a
// random colour table from BuildBMP, then the stream.
struct RLEFile {
    LayoutShape shape;
    BuiltBMP built;
};
RLEFile MakeRLEFile(int bits, std::int32_t width, std::int32_t height, const Bytes& stream);

// One shape for each layout the module converts.
std::vector<LayoutShape> AllLayouts();

} // namespace bmpbinary_test
