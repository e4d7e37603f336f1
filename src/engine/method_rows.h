/* SPDX-License-Identifier: MIT */
// The rows of a method that looks at neighbouring pixels (Sauvola's local
// threshold, error diffusion), shared by the file doors and the pixel door:
// gray rows go in in the order the picture gives them, and decided rows
// come out, at once for dithering, reach rows late for Sauvola. Only the
// kernel's state is held, never the picture.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/convert.h"
#include "pixels/dither.h"
#include "pixels/sauvola.h"

namespace bmpbinary {

struct GrayRowMethod {
    ConvertMethod method = ConvertMethod::kThreshold;
    std::vector<std::uint8_t> gray;  // width gray values: the next row, for the caller to fill
    std::vector<std::uint8_t> white; // width decisions, 1 white or 0 black: the row given out
    SauvolaRows sauvola;
    DitherRows dither;
    std::uint64_t pushed = 0; // rows taken
    std::uint64_t given = 0;  // rows given out
};

// The bytes StartGrayRowMethod allocates for settings' method on a picture
// of width x height, counted without overflow for any size.
std::uint64_t GrayRowMethodBytes(const ConvertSettings& settings, std::uint64_t width,
                                 std::uint64_t height);

// Sets rows up for settings' method (kSauvola or kDither) on a picture of
// width x height, both at least 1. Throws std::bad_alloc when memory runs
// out; the caller has checked GrayRowMethodBytes against what it allows.
void StartGrayRowMethod(GrayRowMethod* rows, const ConvertSettings& settings, std::uint32_t width,
                        std::uint32_t height);

// Takes the next row's gray values (width of them; rows->gray or the
// caller's own) and returns how many rows that decided: for Sauvola's
// method one or none, for dithering a block of rows at a time. Each is
// then taken, in order, by TakeDecidedRow.
std::uint32_t PushGrayRow(GrayRowMethod* rows, const std::uint8_t* gray);

// Once every row has been pushed: decides rows still held back, as
// PushGrayRow does, and returns how many; 0 when none is left.
std::uint32_t DrainGrayRows(GrayRowMethod* rows);

// Writes decided row i (below what the last push or drain returned) to
// rows->white and returns its index among the rows pushed.
std::uint64_t TakeDecidedRow(GrayRowMethod* rows, std::uint32_t i);

} // namespace bmpbinary
