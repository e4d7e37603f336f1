/* SPDX-License-Identifier: MIT */
// The black-or-white decision of 16- and 32-bit bit-field pixels. Every
// decision is ComputeGray(b, g, r) >= threshold on the colour's 8-bit
// channels, made through GrayDecision as the 24-bit path does.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/bitfield_format.h"
#include "pixels/gray_value.h"
#include "pixels/vector_units.h"

namespace bmpbinary {

// What a bit-field conversion needs, prepared once per call: scale and sum
// tables for narrow channels, and which loop to run. Plain data, no heap.
struct BitfieldKernel {
    BitfieldFormat format;
    GrayDecision decision;
    std::uint32_t colourBits; // red | green | blue masks
    // ScaleChannel of every value of channels of up to kTableBits bits.
    static constexpr unsigned kTableBits = 8;
    std::uint8_t redScale[1u << kTableBits];
    std::uint8_t greenScale[1u << kTableBits];
    std::uint8_t blueScale[1u << kTableBits];
    // Each scaled value times its weight: its share of ComputeGraySum.
    std::int32_t redSum[1u << kTableBits];
    std::int32_t greenSum[1u << kTableBits];
    std::int32_t blueSum[1u << kTableBits];
    int loop; // which loop serves this format (internal to the kernels)
};

void MakeBitfieldKernel(const BitfieldFormat& format, std::uint8_t threshold,
                        BitfieldKernel* kernel);

// Writes count pixels to out: each pixel's red, green and blue bits become
// all ones (white) or all zeros (black); every other bit keeps its value.
// in and out do not overlap.
void BinarizeBitfieldPixels(const BitfieldKernel& kernel, const std::uint8_t* in, std::size_t count,
                            std::uint8_t* out);

// BinarizeBitfieldPixels on the given path; only when CanUsePixelPath(path).
// Formats whose channels all have up to 8 bits have vector loops; the others
// run their one loop on every path.
void BinarizeBitfieldPixelsOn(PixelPath path, const BitfieldKernel& kernel, const std::uint8_t* in,
                              std::size_t count, std::uint8_t* out);

} // namespace bmpbinary
