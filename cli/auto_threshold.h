/* SPDX-License-Identifier: MIT */
// Picking a threshold from an image's own gray values: the module counts
// them and chooses (bmpbinary_threshold_from_histogram); the host names the
// choice.
#pragma once

#include <array>
#include <cstdint>

namespace bmpbinary_cli {

// How many pixels have each gray value 0-255, as the module counts them
// (bmpbinary_gray_histogram_file).
using GrayHistogram = std::array<std::uint64_t, 256>;

// The threshold when none is given.
inline constexpr int kDefaultThreshold = 128;

// How a threshold was chosen: 0 for a number given, else the module's
// BMPBINARY_AUTO_* method.
inline constexpr std::uint32_t kFixedThreshold = 0;

// "fixed", "otsu" or "triangle": the word -t takes, and the report's
// "method".
const char* ThresholdMethodName(std::uint32_t method);

} // namespace bmpbinary_cli
