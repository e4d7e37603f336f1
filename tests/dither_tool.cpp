// SPDX-License-Identifier: MIT
// Runs the dithering kernel for a test in another language:
//   dither_tool WIDTH HEIGHT THRESHOLD < gray > white
// reads WIDTH x HEIGHT gray bytes, row after row, and writes one byte a pixel,
// 1 for white and 0 for black.
#include <cstdio>
#include <cstdlib>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include "pixels/dither.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: dither_tool WIDTH HEIGHT THRESHOLD < gray > white\n", stderr);
        return 2;
    }
#if defined(_WIN32)
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    const auto width = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
    const auto height = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
    const auto threshold = static_cast<std::uint8_t>(std::strtoul(argv[3], nullptr, 10));
    if (width == 0) {
        return 2;
    }
    bmpbinary::DitherRows rows;
    bmpbinary::StartDither(&rows, width, threshold, bmpbinary::DitherWorkerPays(width, height));
    std::vector<std::uint8_t> gray(width);
    std::vector<std::uint8_t> white(width);
    const auto writeReady = [&rows, &white, width] {
        for (std::uint32_t i = 0; i < rows.ready; ++i) {
            bmpbinary::DitheredWhite(rows, i, white.data());
            if (std::fwrite(white.data(), 1, width, stdout) != width) {
                return false;
            }
        }
        return true;
    };
    for (std::uint32_t y = 0; y < height; ++y) {
        if (std::fread(gray.data(), 1, width, stdin) != width) {
            std::fputs("dither_tool: the input is shorter than WIDTH x HEIGHT\n", stderr);
            return 1;
        }
        if (bmpbinary::PushDitherRow(&rows, gray.data()) && !writeReady()) {
            return 1;
        }
    }
    while (bmpbinary::FinishDither(&rows)) {
        if (!writeReady()) {
            return 1;
        }
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
