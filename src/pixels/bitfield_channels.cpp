// SPDX-License-Identifier: MIT
// Channel scaling, the colour of a bit-field pixel, and colour tables.
#include "pixels/pixel_formats.h"

#include <array>
#include <type_traits>
#include <utility>

namespace bmpbinary {

namespace {

// round(v * 255 / m) for m = 2^N - 1 is floor((510 v + m) / 2m). With the
// width fixed the divisor is a constant, which compilers turn into a
// multiplication; up to 22 bits the numerator fits 32 bits.
template <unsigned N> std::uint8_t ScaleBits(std::uint32_t value) {
    using Word = std::conditional_t<(N <= 22), std::uint32_t, std::uint64_t>;
    constexpr Word kMax = static_cast<Word>((std::uint64_t{1} << N) - 1);
    const Word v = static_cast<Word>(value) & kMax;
    return static_cast<std::uint8_t>((v * 510u + kMax) / (2u * kMax));
}

using ScaleFunction = std::uint8_t (*)(std::uint32_t);

template <std::size_t... I>
constexpr std::array<ScaleFunction, sizeof...(I)> MakeScaleFunctions(std::index_sequence<I...>) {
    return {ScaleBits<static_cast<unsigned>(I + 1)>...};
}

// kScaleFunctions[n - 1] scales n-bit values.
constexpr std::array<ScaleFunction, 32> kScaleFunctions =
    MakeScaleFunctions(std::make_index_sequence<32>());

std::uint8_t ChannelOf(const ChannelMask& channel, std::uint32_t pixel) {
    return ScaleChannel((pixel & channel.mask) >> channel.shift, channel.bits);
}

} // namespace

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

std::uint8_t ScaleChannel(std::uint32_t value, unsigned bits) {
    if (bits == 0 || bits > 32) {
        return 0;
    }
    return kScaleFunctions[bits - 1](value);
}

void BitfieldColour(const BitfieldFormat& format, std::uint32_t pixel, std::uint8_t* blue,
                    std::uint8_t* green, std::uint8_t* red) {
    *blue = ChannelOf(format.blue, pixel);
    *green = ChannelOf(format.green, pixel);
    *red = ChannelOf(format.red, pixel);
}

void BinarizeColourTable(std::uint8_t threshold, std::uint8_t* entries, std::size_t count,
                         std::size_t entrySize) {
    const GrayDecision decision = MakeGrayDecision(threshold);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t* entry = entries + i * entrySize;
        const std::uint8_t v = IsWhite(decision, entry[0], entry[1], entry[2]) ? 255 : 0;
        entry[0] = v;
        entry[1] = v;
        entry[2] = v;
    }
}

} // namespace bmpbinary
