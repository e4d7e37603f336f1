/* SPDX-License-Identifier: MIT */
// Floyd-Steinberg error diffusion on rows of gray values, streaming: rows go
// in as the file stores them, pixels left to right, and each row's decisions
// come out at once. The state is one row of errors.
//
// Errors are kept in sixteenths. For each pixel, a is the error the row
// above left at its column plus the error of the pixel to its left;
// v = clamp(g + a / 16, 0, 255), with / the integer division that truncates
// toward zero; the pixel is white when v >= threshold; e = v - (white ? 255 :
// 0). The pixel to the right receives 7e, and the next row 3e at the column
// to the left, 5e below and 1e to the right; what falls outside the row is
// dropped. At threshold 129 this is what Pillow's convert('1') gives for an
// 'L' image of the same gray values in the same row order.
#pragma once

#include <cstdint>
#include <vector>

namespace bmpbinary {

struct DitherRows {
    std::uint32_t width = 0;
    int threshold = 0;
    // Per column, in sixteenths: what the rows so far pass on to the next
    // row. Each entry is at most 9 * 255 in size.
    std::vector<std::int32_t> below;
};

// Sets rows up for rows of width (at least 1) pixels. Allocates 4 bytes a
// column; throws std::bad_alloc when that fails.
void StartDither(DitherRows* rows, std::uint32_t width, std::uint8_t threshold);

// Decides the next row of width gray values into white (width bytes, 1 for
// white, 0 for black), and keeps what its errors pass on.
void DitherRow(DitherRows* rows, const std::uint8_t* gray, std::uint8_t* white);

} // namespace bmpbinary
