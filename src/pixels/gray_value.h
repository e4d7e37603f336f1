/* SPDX-License-Identifier: MIT */
// The gray value of a colour and the black-or-white decision on it: each
// pixel becomes black or white by comparing its weighted gray value with a
// threshold.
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

// ComputeGray(blue, green, red), taken from the integer sum where the sum
// alone decides it. 2^15 times the exact weighted sum S lies in
// [sum, sum + 255) and ComputeGray's double within 2^-43 of S (see
// MakeGrayDecision), so when the sum's low 15 bits are 1 to 32512 the
// double lies strictly between k = sum >> 15 and k + 1, and truncates to k.
// The other 256 of every 32768 sums are settled by ComputeGray itself.
inline int GrayBySum(std::uint8_t blue, std::uint8_t green, std::uint8_t red) {
    const std::int32_t sum = ComputeGraySum(blue, green, red);
    const auto low = static_cast<std::uint32_t>(sum) & 0x7FFFu;
    if (low - 1u >= 32512u) [[unlikely]] {
        return ComputeGray(blue, green, red);
    }
    return sum >> 15;
}

// The gray values of count packed pixels of pixelBytes bytes each (3, or 4
// with a fourth byte no gray reads): GrayBySum of the first three bytes,
// blue first, or red first when redFirst; 3 bytes blue first go through
// GrayOfBGR24Pixels's vector loops. Every door takes a colour row's gray
// values for the methods that look at neighbours from here.
void GrayOfPackedPixels(const std::uint8_t* pixels, std::size_t count, unsigned pixelBytes,
                        bool redFirst, std::uint8_t* gray);

} // namespace bmpbinary
