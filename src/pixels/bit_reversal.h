/* SPDX-License-Identifier: MIT */
// Eight decisions gathered with column k in bit k (as movemask gathers
// them) turned into a 1-bit BMP row's byte, column 0 in the top bit.
#pragma once

#include <cstdint>

namespace bmpbinary {

struct BitReversal {
    std::uint8_t byte[256];
};

constexpr BitReversal MakeBitReversal() {
    BitReversal t{};
    for (unsigned v = 0; v < 256; ++v) {
        unsigned r = 0;
        for (unsigned i = 0; i < 8; ++i) {
            r |= ((v >> i) & 1u) << (7 - i);
        }
        t.byte[v] = static_cast<std::uint8_t>(r);
    }
    return t;
}

inline constexpr BitReversal kBitReversal = MakeBitReversal();

} // namespace bmpbinary
