// SPDX-License-Identifier: MIT
#include "pixels/colour_table.h"

#include "pixels/gray_value.h"

namespace bmpbinary {

// Prepares the decision once for the whole table, then overwrites each entry's three channels with
// one shared value; a count of 0 touches nothing.
void BinarizeColourTable(std::uint8_t threshold, std::uint8_t* entries, std::size_t count,
                         std::size_t entrySize) {
    const GrayDecision decision = MakeGrayDecision(threshold);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t* entry = entries + i * entrySize;
        // Taken before the stores below, which overwrite the channels it reads.
        const std::uint8_t v = IsWhite(decision, entry[0], entry[1], entry[2]) ? 255 : 0;
        entry[0] = v;
        entry[1] = v;
        entry[2] = v;
    }
}

} // namespace bmpbinary
