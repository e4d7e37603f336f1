// SPDX-License-Identifier: MIT
// Writes the fuzzers' seed corpus: small made-up files that reach each way
// through the reader and the writer. Usage: bmpbinary_fuzz_seeds FOLDER
#include <algorithm>
#include <cstdio>
#include <string>

#include "bmp_fixtures.h"
#include "test_support.h"

using bmpbinary_test::Bytes;
using bmpbinary_test::MakeBMP;
using bmpbinary_test::MakeHeaders;
using bmpbinary_test::PutLE32;
using bmpbinary_test::Rgb;

namespace {

// The casts wrap modulo 256, so wide pictures stay in byte range: at x = 7, y = 0 the first value
// is 259, stored as 3.
Rgb Ramp(int x, int y) {
    return Rgb{static_cast<std::uint8_t>(x * 37 + y), static_cast<std::uint8_t>(y * 51),
               static_cast<std::uint8_t>(255 - x * 9)};
}

// Takes its own copy to cut; a size beyond the input's would append zero bytes instead.
Bytes Truncated(Bytes bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    Bytes eightBit = MakeBMP(4, 2, Ramp);
    // Offset 28 is the low byte of the header's bits per pixel.
    eightBit[28] = 8;
    // Offset 10 holds where pixel data starts: 1078 = 54 header bytes + 256 colour entries of 4
    // bytes. Only header fields change; no colour table is inserted.
    PutLE32(eightBit, 10, 1078);
    Bytes topDown = MakeBMP(3, 2, Ramp);
    // Offset 22 is the height; -2 is stored as 0xFFFFFFFE, which marks rows as running top to
    // bottom.
    PutLE32(topDown, 22, static_cast<std::uint32_t>(-2));

    const std::pair<const char*, Bytes> seeds[] = {
        {"ramp-7x5.bmp", MakeBMP(7, 5, Ramp)},
        {"ramp-4x2.bmp", MakeBMP(4, 2, Ramp)},
        {"ramp-33x3.bmp", MakeBMP(33, 3, Ramp)},
        {"pixel-1x1.bmp", MakeBMP(1, 1, Ramp)},
        {"headers-only-0x0.bmp", MakeHeaders(0, 0)},
        {"cut-mid-row.bmp", Truncated(MakeBMP(5, 4, Ramp), 54 + 20 + 7)},
        {"cut-mid-pixel.bmp", Truncated(MakeBMP(2, 2, Ramp), 54 + 4)},
        {"file-header-only.bmp", Truncated(MakeHeaders(4, 4), 14)},
        {"empty.bmp", {}},
        {"negative-height.bmp", topDown},
        {"eight-bit-header.bmp", eightBit},
        {"past-the-bound.bmp", MakeHeaders(70000, 70000)},
        {"wide-row-no-data.bmp", MakeHeaders(100000, 2)},
    };
    for (const auto& [name, bytes] : seeds) {
        bmpbinary_test::WriteFile(dir + "/" + name, bytes);
    }
    // One small file of every layout that converts.
    int k = 0;
    for (bmpbinary_test::LayoutShape shape : bmpbinary_test::AllLayouts()) {
        // The loop variable is a copy, so capping its width leaves the layout list unchanged.
        shape.width = std::min(shape.width, 11);
        // Numbers follow list order from 0, so reordering the layouts renames their seeds.
        bmpbinary_test::WriteFile(dir + "/layout-" + std::to_string(k++) + ".bmp",
                                  bmpbinary_test::BuildBMP(shape).bytes);
    }
    return 0;
}
