// SPDX-License-Identifier: MIT
// make_test_bmp: writes the benchmarks' 24-bit BMP picture of a given size.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "test_picture.h"

int main(int argc, char** argv) {
    // argc counts the program name too, so three operands make 4. Wrong usage exits with 2, a file
    // error with 1.
    if (argc != 4) {
        std::fprintf(stderr, "Usage: make_test_bmp WIDTH HEIGHT OUTPUT\n");
        return 2;
    }
    // strtol gives 0 for text that does not start with a number, and the range test below rejects
    // 0 along with negative sizes.
    const long width = std::strtol(argv[1], nullptr, 10);
    const long height = std::strtol(argv[2], nullptr, 10);
    // 3 * 30000 + 3 bytes a row times 30000 rows stays below 2^32 - 54.
    if (width <= 0 || height <= 0 || width > 30000 || height > 30000 ||
        (3 * width + width % 4) * height > 0xFFFFFFFFL - 54) {
        std::fprintf(stderr, "make_test_bmp: width and height must be 1-30000 and fit a BMP\n");
        return 2;
    }
    std::FILE* out = std::fopen(argv[3], "wb");
    if (out == nullptr) {
        std::perror(argv[3]);
        return 1;
    }
    const std::vector<std::uint8_t> headers = bmpbinary_bench::MakeBMPHeaders(
        static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
    std::fwrite(headers.data(), 1, headers.size(), out);
    bmpbinary_bench::TestPicture picture(width, height);
    // Padding bytes stay 0.
    std::vector<std::uint8_t> row(static_cast<std::size_t>(3 * width + width % 4), 0);
    // FillRow touches just the first 3 * width bytes, so one buffer serves the whole picture. At
    // width 5 a row is 15 colour bytes and 5 % 4 = 1 of padding, 16 in all.
    for (long y = 0; y < height; ++y) {
        picture.FillRow(y, row.data());
        std::fwrite(row.data(), 1, row.size(), out);
    }
    // The stream's error flag stays set, so one test covers the fwrite calls above. fclose flushes
    // what is still buffered and can fail on its own.
    if (std::ferror(out) != 0 || std::fclose(out) != 0) {
        std::fprintf(stderr, "make_test_bmp: cannot write %s\n", argv[3]);
        return 1;
    }
    return 0;
}
