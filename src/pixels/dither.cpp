// SPDX-License-Identifier: MIT
#include "pixels/dither.h"

namespace bmpbinary {

void StartDither(DitherRows* rows, std::uint32_t width, std::uint8_t threshold) {
    rows->width = width;
    rows->threshold = threshold;
    rows->below.assign(width, 0);
}

void DitherRow(DitherRows* rows, const std::uint8_t* gray, std::uint8_t* white) {
    std::int32_t* below = rows->below.data();
    const int threshold = rows->threshold;
    const std::uint32_t width = rows->width; // read once, as the stores may alias it
    // below[x] holds the row above's error at x until x is decided, and the
    // next row's after: that is complete once x + 1 is decided, from x - 1
    // (1e), x (5e) and x + 1 (3e).
    std::int32_t fromLeft = 0; // 7e of the pixel to the left
    std::int32_t pending = 0;  // for column x - 1: 1e of x - 2 and 5e of x - 1
    std::int32_t coming = 0;   // for column x: 1e of x - 1
    for (std::uint32_t x = 0; x < width; ++x) {
        const std::int32_t a = below[x] + fromLeft;
        std::int32_t v = gray[x] + a / 16;
        v = v < 0 ? 0 : v > 255 ? 255 : v;
        const bool isWhite = v >= threshold;
        white[x] = isWhite ? 1 : 0;
        const std::int32_t e = v - (isWhite ? 255 : 0);
        fromLeft = 7 * e;
        if (x > 0) {
            below[x - 1] = pending + 3 * e;
        }
        pending = coming + 5 * e;
        coming = e;
    }
    below[width - 1] = pending;
}

} // namespace bmpbinary
