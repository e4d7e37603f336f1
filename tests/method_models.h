/* SPDX-License-Identifier: MIT */
// Plain models of Sauvola's threshold and Floyd-Steinberg dithering: whole
// pictures in memory, every window summed afresh, every error added where
// it lands. The kernels and the engine are held to them.
#pragma once

#include <cstdint>
#include <vector>

#include "bmpbinary.h"

namespace bmpbinary_test {

struct Gray {
    std::uint32_t width;
    std::uint32_t height;
    std::vector<std::uint8_t> g; // row after row, in the order they are pushed

    std::uint8_t At(std::uint32_t x, std::uint32_t y) const {
        return g[std::size_t{y} * width + x];
    }
};

// Whether each pixel is white (1) or black (0), row after row.
std::vector<std::uint8_t> SauvolaModel(const Gray& p, std::uint32_t window, std::uint32_t kMilli);
std::vector<std::uint8_t> DitherModel(const Gray& p, int threshold);

// A method with its settings, as a test's cases name them.
struct Method {
    const char* name;
    std::uint32_t method; // BMPBINARY_METHOD_SAUVOLA or BMPBINARY_METHOD_DITHER
    std::uint32_t window; // 0: the default, 31
    std::uint32_t kMilli; // 0: the default, 200
    int threshold;
};

// The options that ask for m, with the output layout and BMPBINARY_INVERT.
bmpbinary_options OptionsFor(const Method& m, std::uint32_t output, bool invert);

// The model of m's decisions (1 white), turned round by invert.
std::vector<std::uint8_t> MethodModel(const Gray& p, const Method& m, bool invert);

} // namespace bmpbinary_test
