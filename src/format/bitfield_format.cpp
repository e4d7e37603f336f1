// SPDX-License-Identifier: MIT
#include "format/bitfield_format.h"

namespace bmpbinary {

// Measures a mask by counting the zeros below its run, then the run's ones: 0x07E0 gives shift 5
// and bits 6.
ChannelMask MakeChannelMask(std::uint32_t mask) {
    ChannelMask channel{mask, 0, 0};
    while (channel.shift < 32 && (mask >> channel.shift & 1u) == 0) {
        ++channel.shift;
    }
    while (channel.shift + channel.bits < 32 && (mask >> (channel.shift + channel.bits) & 1u)) {
        ++channel.bits;
    }
    return channel;
}

} // namespace bmpbinary
