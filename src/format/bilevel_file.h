/* SPDX-License-Identifier: MIT */
// The 1-bit BMP file a conversion may write instead of the input's layout:
// a 14-byte file header, a 40-byte BITMAPINFOHEADER, a colour table of black
// (index 0) and white (index 1), then rows of one bit a pixel, the leftmost
// pixel in a byte's top bit, each row padded with zero bits to 4 bytes.
#pragma once

#include <cstdint>

#include "format/bmp_layout.h"

namespace bmpbinary {

// File header, info header and the two colour-table entries.
inline constexpr std::uint32_t kBilevelHeadersSize = 62;

// A row of width pixels with its padding.
std::uint64_t BilevelRowBytes(std::uint64_t width);

// The whole 1-bit file for the picture the layout describes; it may exceed
// a BMP file's bound (kLargestFileSize) for an RLE input, which the caller
// refuses.
std::uint64_t BilevelFileSize(const BMPLayout& layout);

// The 62 bytes before the rows: the input's width, height (its sign keeps
// the input's row order) and resolution, biSizeImage, bfSize and bfOffBits
// true.
void WriteBilevelHeaders(const BMPLayout& layout, std::uint8_t out[kBilevelHeadersSize]);

} // namespace bmpbinary
