// SPDX-License-Identifier: MIT
#include "method_models.h"

#include <algorithm>
#include <cmath>

namespace bmpbinary_test {

// The formula over the clipped W x W window, its sums taken pixel by pixel.
std::vector<std::uint8_t> SauvolaModel(const Gray& p, std::uint32_t window, std::uint32_t kMilli) {
    // Signed, so that y - reach can go below zero before it is clipped. A window of 31 reaches 15
    // pixels each way; an even one would cover one more than its size.
    const auto reach = static_cast<std::int64_t>(window / 2);
    const double k = kMilli / 1000.0;
    std::vector<std::uint8_t> white(p.g.size());
    for (std::int64_t y = 0; y < p.height; ++y) {
        for (std::int64_t x = 0; x < p.width; ++x) {
            std::uint64_t n = 0;
            std::uint64_t s1 = 0;
            std::uint64_t s2 = 0;
            // Clipping leaves fewer pixels at the edges: with window 3 a corner sums 4 of them, so
            // the mean divides by n and not by the window's area.
            for (std::int64_t wy = std::max<std::int64_t>(0, y - reach);
                 wy <= std::min<std::int64_t>(p.height - 1, y + reach); ++wy) {
                for (std::int64_t wx = std::max<std::int64_t>(0, x - reach);
                     wx <= std::min<std::int64_t>(p.width - 1, x + reach); ++wx) {
                    const std::uint64_t g =
                        p.At(static_cast<std::uint32_t>(wx), static_cast<std::uint32_t>(wy));
                    ++n;
                    s1 += g;
                    s2 += g * g;
                }
            }
            const double m = static_cast<double>(s1) / static_cast<double>(n);
            // Rounding can leave the difference just below zero, and the square root would then be
            // NaN, which decides every such pixel black.
            const double v =
                std::max(0.0, static_cast<double>(s2) / static_cast<double>(n) - m * m);
            // On a flat area v is 0: with k 0.2 and gray 100, t is 80 and the pixel is white. A
            // window all of gray 0 gives t = 0 and is white too, as the test is >=.
            const double t = m * (1 + k * (std::sqrt(v) / 128 - 1));
            const std::uint8_t g =
                p.At(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
            white[static_cast<std::size_t>(y * p.width + x)] = g >= t ? 1 : 0;
        }
    }
    return white;
}

// The diffusion over the whole picture at once: every error a pixel sends
// is added where it lands, and each pixel reads its total.
std::vector<std::uint8_t> DitherModel(const Gray& p, int threshold) {
    // Pixel x has its total at column x + 1. The extra row takes what the last row sends down.
    std::vector<std::vector<std::int64_t>> error(p.height + 1,
                                                 std::vector<std::int64_t>(p.width + 2, 0));
    std::vector<std::uint8_t> white(p.g.size());
    for (std::uint32_t y = 0; y < p.height; ++y) {
        for (std::uint32_t x = 0; x < p.width; ++x) {
            // In sixteenths, and complete by now: the row above and the pixel to the left have
            // sent their shares.
            const std::int64_t a = error[y][x + 1];
            // -20 gives -1, where a shift would give -2. The remainder is dropped, not carried on.
            const std::int64_t quotient = a < 0 ? -(-a / 16) : a / 16; // toward zero, spelt out
            const std::int64_t v = std::clamp<std::int64_t>(p.At(x, y) + quotient, 0, 255);
            const bool isWhite = v >= threshold;
            white[std::size_t{y} * p.width + x] = isWhite ? 1 : 0;
            // Taken from the clamped value. At threshold 129, gray 100 turns black with e = 100
            // and sends 700 to the right; a next pixel of 100 reads 100 + 43 = 143, turns white
            // and has e = -112.
            const std::int64_t e = v - (isWhite ? 255 : 0);
            // Shares that would land outside the picture are lost, not given to the other
            // neighbours.
            if (x + 1 < p.width) {
                error[y][x + 2] += 7 * e;
            }
            if (x > 0) {
                error[y + 1][x] += 3 * e;
            }
            error[y + 1][x + 1] += 5 * e;
            if (x + 1 < p.width) {
                error[y + 1][x + 2] += 1 * e;
            }
        }
    }
    return white;
}

bmpbinary_options OptionsFor(const Method& m, std::uint32_t output, bool invert) {
    // m.threshold has no place here; callers pass it to the conversion beside the options.
    bmpbinary_options o{};
    o.size = sizeof o;
    o.flags = invert ? BMPBINARY_INVERT : 0u;
    o.output = output;
    o.method = m.method;
    o.window = m.window;
    o.sauvola_k_milli = m.kMilli;
    return o;
}

std::vector<std::uint8_t> MethodModel(const Gray& p, const Method& m, bool invert) {
    // The defaults are put in here because SauvolaModel takes 0 literally: window 0 would compare
    // each pixel with itself alone.
    std::vector<std::uint8_t> white =
        m.method == BMPBINARY_METHOD_SAUVOLA
            ? SauvolaModel(p, m.window == 0 ? 31 : m.window, m.kMilli == 0 ? 200 : m.kMilli)
            : DitherModel(p, m.threshold);
    // Turned after the decisions, so invert changes neither the thresholds nor the errors spread.
    for (std::uint8_t& w : white) {
        w = static_cast<std::uint8_t>(w ^ (invert ? 1 : 0));
    }
    return white;
}

} // namespace bmpbinary_test
