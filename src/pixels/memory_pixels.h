/* SPDX-License-Identifier: MIT */
// Rows of pixels as programs hold them in memory (packed 24- and 32-bit
// colour in either channel order, or gray bytes), each pixel decided as the
// file doors decide it, written one byte or one bit a pixel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pixels/gray_value.h"
#include "pixels/vector_units.h"

namespace bmpbinary {

// How a row in memory holds its pixels. The 32-bit ones carry a fourth byte
// that no decision reads; gray bytes are the gray value itself.
enum class MemoryPixelFormat { kBGR24, kRGB24, kBGRA32, kRGBA32, kGray8 };

// How a decided row is written: 0 or 255 a pixel, or 8 pixels a byte with
// the leftmost in bit 7, 1 for white, and the last byte's unused bits 0.
enum class DecidedRowFormat { kBytes, kBits };

unsigned BytesPerMemoryPixel(MemoryPixelFormat format);

// The bytes a decided row of width pixels takes.
std::uint64_t DecidedRowBytes(DecidedRowFormat format, std::uint64_t width);

// Decides count pixels of in and writes them to out in the given form, on
// the fastest path this processor runs. A colour pixel is white when
// ComputeGray of its channels is at or above the threshold, a gray byte
// when it is; invert swaps black and white after the decision. out may be
// in itself for kGray8 to kBytes; otherwise they do not overlap.
void DecideMemoryPixels(const GrayDecision& decision, MemoryPixelFormat format,
                        DecidedRowFormat output, const std::uint8_t* in, std::size_t count,
                        std::uint8_t* out, bool invert = false);

// DecideMemoryPixels on the given path; only when CanUsePixelPath(path).
void DecideMemoryPixelsOn(PixelPath path, const GrayDecision& decision, MemoryPixelFormat format,
                          DecidedRowFormat output, const std::uint8_t* in, std::size_t count,
                          std::uint8_t* out, bool invert = false);

// Writes count decisions made elsewhere (white[i] 1 for white, 0 for black)
// in the given form, invert swapping black and white: the same writer as
// the global threshold's rows, for the methods that look at neighbours and
// for the 1-bit rows of the file doors. out does not overlap white.
void WriteWhiteRow(const std::uint8_t* white, std::size_t count, DecidedRowFormat output,
                   std::uint8_t* out, bool invert = false);

} // namespace bmpbinary
