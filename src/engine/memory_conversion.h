/* SPDX-License-Identifier: MIT */
// The conversion of a picture already in memory as rows of pixels: no
// headers and no file, each row decided from its place into its place, with
// the cancel flag polled between rows. The methods that look at neighbours
// take their rows through engine/method_rows.h, as the file doors do.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/convert.h"
#include "pixels/memory_pixels.h"

namespace bmpbinary {

// Rows of width pixels; row r starts at rows + r * stride, so a negative
// stride walks upward through memory.
struct MemoryRows {
    const std::uint8_t* rows;
    std::uint32_t width;
    std::uint32_t height;
    std::ptrdiff_t stride;
    MemoryPixelFormat format;
};

struct DecidedRows {
    std::uint8_t* rows;
    std::ptrdiff_t stride;
    DecidedRowFormat format;
    bool invert = false; // black where the decision says white, and white where black
};

// Decides every row of input into output with settings' method, threshold,
// window and k, and cancel flag (maxPixels, output and prepare do not
// apply). The door has checked the rows and their overlap. Returns
// BMPBINARY_OK; BMPBINARY_ERROR_CANCELLED with some rows written, those
// before the cancel (Sauvola's method writes each row reach rows late); or
// BMPBINARY_ERROR_OUT_OF_MEMORY, when a method's rows cannot be had, with
// nothing written.
std::int32_t ConvertMemoryRows(const MemoryRows& input, const DecidedRows& output,
                               const ConvertSettings& settings);

} // namespace bmpbinary
