// SPDX-License-Identifier: MIT
#include "pixels/gray_value.h"

#include "pixels/bgr24_pixels.h"

#include <cfloat>

// The gray value is part of the output format: it must come out the same on
// every compiler and flag set. Fused multiply-add and reassociation would
// change tens of thousands of the 2^24 results, so contraction is turned off
// here (and by the build), and flags that allow reassociation are refused.
#if defined(__FAST_MATH__)
#error "src/pixels/gray_value.cpp must not be compiled with -ffast-math"
#endif
#if !defined(FLT_EVAL_METHOD) || FLT_EVAL_METHOD != 0
#error "double arithmetic must not be evaluated in wider precision (use SSE2 on x86)"
#endif
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace bmpbinary {

namespace {

constexpr double kGreenWeight = 0.59;
constexpr double kRedWeight = 0.3;
constexpr double kBlueWeight = 0.11;

} // namespace

int ComputeGray(std::uint8_t blue, std::uint8_t green, std::uint8_t red) {
    const double t1 = static_cast<double>(green) * kGreenWeight;
    const double t2 = static_cast<double>(red) * kRedWeight;
    double s = t1 + t2;
    const double t3 = static_cast<double>(blue) * kBlueWeight;
    s = s + t3;
    return static_cast<int>(s);
}

// Why the sum decides. Let S be the exact weighted sum of the colour with
// the three double weights, and s the double that ComputeGray truncates. The
// five rounded operations each move s by at most half a unit in the last
// place of a value below 256, 2^-46 or less, so |s - S| < 5 * 2^-46 < 2^-43.
// Each integer weight is below 2^15 times its double weight by d, with the
// three d adding up to just under 1 (the weights add up to 32767 and the
// doubles to just under 1), so 0 <= 2^15 S - sum < 255. Hence a sum above
// threshold << 15 gives 2^15 s > sum - 2^-28, so s > threshold, and a sum
// below (threshold << 15) - 255 gives 2^15 s < (threshold << 15) - 1 + 2^-28,
// so s < threshold; s is never negative, so truncating it compares with the
// threshold just as s does. FastDecision.MatchesEveryThresholdOnEveryPath
// checks all 2^24 colours at every threshold, on every path of
// src/pixels/bgr24_pixels.cpp.
GrayDecision MakeGrayDecision(std::uint8_t threshold) {
    GrayDecision d{};
    d.whiteAbove = static_cast<std::int32_t>(threshold) << 15;
    d.nearStart = d.whiteAbove - static_cast<std::int32_t>(kNearSums - 1);
    d.threshold = threshold;
    return d;
}

namespace {

template <unsigned Size, bool RedFirst>
void GrayOfPixelsOfSize(const std::uint8_t* pixels, std::size_t count, std::uint8_t* gray) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* p = pixels + Size * i;
        const int g = RedFirst ? GrayBySum(p[2], p[1], p[0]) : GrayBySum(p[0], p[1], p[2]);
        gray[i] = static_cast<std::uint8_t>(g);
    }
}

} // namespace

void GrayOfPackedPixels(const std::uint8_t* pixels, std::size_t count, unsigned pixelBytes,
                        bool redFirst, std::uint8_t* gray) {
    if (pixelBytes == 3 && !redFirst) {
        // The 24-bit file's own order has vector loops of the same sums.
        GrayOfBGR24Pixels(pixels, count, gray);
    } else if (pixelBytes == 3) {
        GrayOfPixelsOfSize<3, true>(pixels, count, gray);
    } else {
        redFirst ? GrayOfPixelsOfSize<4, true>(pixels, count, gray)
                 : GrayOfPixelsOfSize<4, false>(pixels, count, gray);
    }
}

} // namespace bmpbinary
