/* SPDX-License-Identifier: MIT */
// Colour tables made black and white: every pixel of an indexed or RLE
// picture shows its entry's colour, so deciding the entries decides them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bmpbinary {

// Makes each colour-table entry black or white in place: entries of
// entrySize bytes (3 or 4), blue, green, red first; a fourth byte is kept.
void BinarizeColourTable(std::uint8_t threshold, std::uint8_t* entries, std::size_t count,
                         std::size_t entrySize);

} // namespace bmpbinary
