// SPDX-License-Identifier: MIT
#include "pixels/bilevel_pixels.h"

namespace bmpbinary {

namespace {

// The top bits of eight bytes, the first byte's in bit 7: each byte's top
// bit is moved to its own place by one multiplication, in which no two
// products overlap.
std::uint8_t GatherTopBits(std::uint64_t eightBytes) {
    const std::uint64_t tops = (eightBytes >> 7) & 0x0101010101010101ull;
    // Bit 8k of tops times the multiplier's bit 63 - 9k lands on bit 63 - k, so byte 0 reaches bit
    // 63 and byte 7 bit 56; the shift brings those eight down.
    return static_cast<std::uint8_t>((tops * 0x8040201008040201ull) >> 56);
}

} // namespace

void PackDecidedBytes(const std::uint8_t* decided, std::size_t count, std::size_t stride,
                      std::uint8_t flip, std::uint8_t* bits) {
    std::size_t i = 0;
    std::size_t out = 0;
    if (stride == 1) {
        for (; i + 8 <= count; i += 8, ++out) {
            std::uint64_t eight = 0;
            for (unsigned k = 0; k < 8; ++k) { // little-endian whatever the processor
                eight |= static_cast<std::uint64_t>(decided[i + k]) << (8 * k);
            }
            bits[out] = static_cast<std::uint8_t>(GatherTopBits(eight) ^ flip);
        }
    }
    // With stride 1 fewer than eight decisions are left here, so this loop is skipped.
    for (; i + 8 <= count; i += 8, ++out) {
        const std::uint8_t* d = decided + i * stride;
        unsigned b = 0;
        for (std::size_t k = 0; k < 8; ++k) {
            b = b << 1 | (d[k * stride] >> 7);
        }
        bits[out] = static_cast<std::uint8_t>(b ^ flip);
    }
    if (i < count) {
        unsigned b = 0;
        for (std::size_t k = 0; k < 8; ++k) {
            // Positions past count shift in zeros without reading decided beyond its last
            // decision.
            b = b << 1 | (i + k < count ? decided[(i + k) * stride] >> 7 : 0u);
        }
        // The mask has to follow the flip, since a flip of 0xFF sets the unused bits too; with 3
        // decisions left it is 0xE0.
        bits[out] = KeepFirstBits(static_cast<std::uint8_t>(b ^ flip), count - i);
    }
}

void PackIndexedWhites(const std::uint8_t* row, std::size_t count, unsigned bitsPerPixel,
                       const std::uint8_t white[256], std::uint8_t* bits) {
    const unsigned mask = (1u << bitsPerPixel) - 1;
    const unsigned perByte = 8 / bitsPerPixel;
    unsigned b = 0;
    std::size_t i = 0;
    for (; i < count; ++i) {
        // The leftmost pixel of a byte needs the largest shift: 2-bit pixels 0 to 3 take 6, 4, 2
        // and 0.
        const unsigned shift = 8 - bitsPerPixel * (1 + static_cast<unsigned>(i % perByte));
        const unsigned index = (row[i / perByte] >> shift) & mask;
        b = b << 1 | white[index];
        if (i % 8 == 7) {
            bits[i / 8] = static_cast<std::uint8_t>(b);
            b = 0;
        }
    }
    // Here i equals count; 3 leftover pixels move up by 5, and a multiple of 8 writes no further
    // byte.
    if (i % 8 != 0) {
        bits[i / 8] = static_cast<std::uint8_t>(b << (8 - i % 8));
    }
}

} // namespace bmpbinary
