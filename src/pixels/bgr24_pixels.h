/* SPDX-License-Identifier: MIT */
// The black-or-white loop of 24-bit BGR pixels, in the widest form the
// processor runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pixels/gray_value.h"
#include "pixels/vector_units.h"

namespace bmpbinary {

// Writes 3 * pixelCount bytes to out: 255, 255, 255 for each white pixel of
// pixels (blue, green, red per pixel) and 0, 0, 0 for each black one, on the
// fastest path this processor runs.
void BinarizePixels(const GrayDecision& decision, const std::uint8_t* pixels,
                    std::size_t pixelCount, std::uint8_t* out);

// BinarizePixels on the given path; only when CanUsePixelPath(path).
void BinarizePixelsOn(PixelPath path, const GrayDecision& decision, const std::uint8_t* pixels,
                      std::size_t pixelCount, std::uint8_t* out);

// The same decisions one bit a pixel, as a 1-bit BMP row holds them: pixel
// 0 in the top bit of bits[0], set when white, XORed with flip (0 or 0xFF);
// the bits of the last byte past pixelCount are 0.
void DecideBGR24Bits(const GrayDecision& decision, const std::uint8_t* pixels,
                     std::size_t pixelCount, std::uint8_t flip, std::uint8_t* bits);

// DecideBGR24Bits on the given path; only when CanUsePixelPath(path).
void DecideBGR24BitsOn(PixelPath path, const GrayDecision& decision, const std::uint8_t* pixels,
                       std::size_t pixelCount, std::uint8_t flip, std::uint8_t* bits);

// Writes pixelCount gray values to gray, ComputeGray's of each pixel of
// pixels (blue, green, red per pixel), on the fastest path this processor
// runs: the row the local and diffused methods work on.
void GrayOfBGR24Pixels(const std::uint8_t* pixels, std::size_t pixelCount, std::uint8_t* gray);

// GrayOfBGR24Pixels on the given path; only when CanUsePixelPath(path).
void GrayOfBGR24PixelsOn(PixelPath path, const std::uint8_t* pixels, std::size_t pixelCount,
                         std::uint8_t* gray);

} // namespace bmpbinary
