/* SPDX-License-Identifier: MIT */
// Decisions packed one bit a pixel, as a 1-bit BMP row holds them: the
// first pixel in the top bit of the first byte, a set bit white.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bmpbinary {

// Packs count decisions, one every stride bytes of decided, where each is 0
// (black) or 255 (white) as BinarizePixels writes them; flip (0 or 0xFF) is
// XORed into every packed byte. The bits of the last byte past count are 0.
void PackDecidedBytes(const std::uint8_t* decided, std::size_t count, std::size_t stride,
                      std::uint8_t flip, std::uint8_t* bits);

// Packs count pixels of 1-, 2-, 4- or 8-bit indices (most significant bits
// first), row starting at a byte, by white[index] (0 or 1). The bits of the
// last byte past count are 0.
void PackIndexedWhites(const std::uint8_t* row, std::size_t count, unsigned bitsPerPixel,
                       const std::uint8_t white[256], std::uint8_t* bits);

// The byte that holds the first count bits of byte and zeros after them.
inline std::uint8_t KeepFirstBits(std::uint8_t byte, std::size_t count) {
    return count >= 8 ? byte : static_cast<std::uint8_t>(byte & (0xFF00u >> count));
}

} // namespace bmpbinary
