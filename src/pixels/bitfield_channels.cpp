// SPDX-License-Identifier: MIT
// Channel scaling and the colour of a bit-field pixel.
#include "pixels/bitfield_channels.h"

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

} // namespace bmpbinary
