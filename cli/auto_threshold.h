/* SPDX-License-Identifier: MIT */
// Picking a threshold from an image's own gray values.
#pragma once

#include <array>
#include <cstdint>

#include "bmp/bmp_image.h"

namespace bmpbinary_cli {

// How many pixels have each gray value 0-255.
using GrayHistogram = std::array<std::uint64_t, 256>;

// The threshold used when an image offers no choice (fewer than two distinct
// gray values), the host's default.
inline constexpr int kDefaultThreshold = 128;

// Adds the gray value of every pixel the module would binarize, computed by
// the module's own ComputeGray: the pixels the input holds, and the pixels
// past its end, which the module reads as 0xFF bytes.
void CountGrayValues(const bmpbinary::BMPImage& image, GrayHistogram* histogram);

// Otsu's method: the threshold 1-255 that splits the gray values into a
// black class (below it) and a white class (at or above it) with the largest
// variance between the two classes. When several thresholds give that same
// largest variance (gray values between two tones that no pixel has), the
// middle one is taken, so a two-tone image is cut halfway between its tones.
// Returns kDefaultThreshold when fewer than two distinct values are present.
int SelectOtsuThreshold(const GrayHistogram& histogram);

} // namespace bmpbinary_cli
