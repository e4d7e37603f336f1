/* SPDX-License-Identifier: MIT */
// Picking a threshold from an image's own gray values.
#pragma once

#include <array>
#include <cstdint>

namespace bmpbinary_cli {

// How many pixels have each gray value 0-255, as the module counts them
// (bmpbinary_gray_histogram_file).
using GrayHistogram = std::array<std::uint64_t, 256>;

// The threshold used when an image offers no choice (fewer than two distinct
// gray values), the host's default.
inline constexpr int kDefaultThreshold = 128;

// Otsu's method: the threshold 1-255 that splits the gray values into a
// black class (below it) and a white class (at or above it) with the largest
// variance between the two classes. When several thresholds give that same
// largest variance (gray values between two tones that no pixel has), the
// middle one is taken, so a two-tone image is cut halfway between its tones.
// Returns kDefaultThreshold when fewer than two distinct values are present.
int SelectOtsuThreshold(const GrayHistogram& histogram);

} // namespace bmpbinary_cli
