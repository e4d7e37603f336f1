/* SPDX-License-Identifier: MIT */
// The channels of a bit-field pixel as 8-bit colour values.
#pragma once

#include <cstdint>

#include "format/bitfield_format.h"

namespace bmpbinary {

// An n-bit channel value v as an 8-bit one: round(v * 255 / (2^n - 1)).
// (2^n - 1 is odd, so no value falls half-way.) Bits of value above the
// channel's width are ignored.
std::uint8_t ScaleChannel(std::uint32_t value, unsigned bits);

// The colour of one bit-field pixel value as 8-bit channels.
void BitfieldColour(const BitfieldFormat& format, std::uint32_t pixel, std::uint8_t* blue,
                    std::uint8_t* green, std::uint8_t* red);

// A pixel's value from its bytesPerPixel (2 or 4) bytes: pixels are
// little-endian in the file, whatever the processor's order.
inline std::uint32_t ReadBitfieldPixel(const std::uint8_t* p, unsigned bytesPerPixel) {
    std::uint32_t v = p[0] | static_cast<std::uint32_t>(p[1]) << 8;
    if (bytesPerPixel == 4) {
        v |= static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    }
    return v;
}

// 32-bit pixels with 8-bit blue, green and red in bytes 0, 1 and 2 (BI_RGB
// and its BI_BITFIELDS twin), which have loops of their own.
inline bool IsBGRXFormat(const BitfieldFormat& f) {
    return f.bytesPerPixel == 4 && f.red.mask == 0x00FF0000u && f.green.mask == 0x0000FF00u &&
           f.blue.mask == 0x000000FFu;
}

} // namespace bmpbinary
