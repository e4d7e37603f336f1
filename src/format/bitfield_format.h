/* SPDX-License-Identifier: MIT */
// The pixel layout a bit-field header declares: which bits of a 16- or
// 32-bit pixel hold each colour channel. What the file says, no arithmetic
// on pixels.
#pragma once

#include <cstdint>

namespace bmpbinary {

// One colour channel of a bit-field pixel: a contiguous run of bits.
struct ChannelMask {
    std::uint32_t mask; // nonzero and contiguous
    unsigned shift;     // position of its lowest bit
    unsigned bits;      // 1-32
};

// The channel a nonzero contiguous mask describes.
ChannelMask MakeChannelMask(std::uint32_t mask);

// A 16- or 32-bit pixel, little-endian in the file, with disjoint channels.
struct BitfieldFormat {
    unsigned bytesPerPixel; // 2 or 4
    ChannelMask red;
    ChannelMask green;
    ChannelMask blue;
};

} // namespace bmpbinary
