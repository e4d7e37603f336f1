/* SPDX-License-Identifier: MIT */
// Gray histograms of 24-bit, bit-field and indexed pixels, for the
// automatic threshold.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/bitfield_format.h"

namespace bmpbinary {

// Gray counts. Each adds the gray value (ComputeGray) of every pixel to
// histogram[gray].
void CountGray24(const std::uint8_t* pixels, std::size_t count, std::uint64_t histogram[256]);
void CountGrayBitfield(const BitfieldFormat& format, const std::uint8_t* pixels, std::size_t count,
                       std::uint64_t histogram[256]);
// One row of 1-, 2-, 4- or 8-bit indices (most significant bits first);
// entryGray[i] is the gray value of colour-table entry i. All 256 entries are
// read as they stand: the caller gives indices past the table the gray it
// shows them with (entry 0's, as readers show them).
void CountGrayIndexed(const std::uint8_t* row, std::size_t width, unsigned bitsPerPixel,
                      const std::uint8_t entryGray[256], std::uint64_t histogram[256]);

} // namespace bmpbinary
