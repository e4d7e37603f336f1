/* SPDX-License-Identifier: MIT */
// The module's image operation: each pixel becomes black or white by
// comparing its weighted gray value with a threshold.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bmpbinary {

// 0.59 green + 0.3 red + 0.11 blue in IEEE double arithmetic, each step
// rounded on its own, green and red added first, truncated toward zero.
// The result is 0-255 and identical on every compiler and target. This is
// the reference: the fast decision below is proven equal to it.
int ComputeGray(std::uint8_t blue, std::uint8_t green, std::uint8_t red);

// The decision "ComputeGray(b, g, r) >= threshold" made with an integer sum:
// each weight below is 2^15 times a gray weight, rounded down, so the sum is
// less than 2^15 times the exact weighted sum by less than 255, and the
// rounding in ComputeGray moves its sum by less than 2^-43. A sum above
// threshold << 15 is therefore white and one below (threshold << 15) - 255
// black; the 256 sums from there up to threshold << 15 are settled by
// ComputeGray itself. The weights add up to 32767, so a sum fits 23 bits.
inline constexpr std::int32_t kBlueSumWeight = 3604;   // 0.11 * 2^15 = 3604.48
inline constexpr std::int32_t kGreenSumWeight = 19333; // 0.59 * 2^15 = 19333.12
inline constexpr std::int32_t kRedSumWeight = 9830;    // 0.3 * 2^15 = 9830.4
inline constexpr std::uint32_t kNearSums = 256;

struct GrayDecision {
    std::int32_t whiteAbove; // threshold << 15: larger sums are white
    std::int32_t nearStart;  // whiteAbove - 255: the first sum ComputeGray settles
    int threshold;
};

GrayDecision MakeGrayDecision(std::uint8_t threshold);

inline std::int32_t ComputeGraySum(std::uint8_t blue, std::uint8_t green, std::uint8_t red) {
    return blue * kBlueSumWeight + green * kGreenSumWeight + red * kRedSumWeight;
}

inline bool IsWhite(const GrayDecision& d, std::uint8_t blue, std::uint8_t green,
                    std::uint8_t red) {
    const std::int32_t sum = ComputeGraySum(blue, green, red);
    if (static_cast<std::uint32_t>(sum - d.nearStart) < kNearSums) [[unlikely]] {
        return ComputeGray(blue, green, red) >= d.threshold;
    }
    return sum > d.whiteAbove;
}

// Writes 3 * pixelCount bytes to out: 255, 255, 255 for each white pixel of
// pixels (blue, green, red per pixel) and 0, 0, 0 for each black one, on the
// fastest path this processor runs.
void BinarizePixels(const GrayDecision& decision, const std::uint8_t* pixels,
                    std::size_t pixelCount, std::uint8_t* out);

// The ways BinarizePixels can go; all give the same bytes. Not every one is
// built for every target or runs on every processor.
enum class PixelPath { kScalar, kSSE2, kAVX2 };
inline constexpr PixelPath kPixelPaths[] = {PixelPath::kScalar, PixelPath::kSSE2, PixelPath::kAVX2};

bool CanUsePixelPath(PixelPath path);

// BinarizePixels on the given path; only when CanUsePixelPath(path).
void BinarizePixelsOn(PixelPath path, const GrayDecision& decision, const std::uint8_t* pixels,
                      std::size_t pixelCount, std::uint8_t* out);

} // namespace bmpbinary
