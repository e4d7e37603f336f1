/* SPDX-License-Identifier: MIT */
// The rows of a method that looks at neighbouring pixels (Sauvola's local
// threshold, error diffusion) for the pixel door: gray rows go in in the
// order the picture gives them, and decided rows come out a block at a time
// for dithering, and for Sauvola a band at a time, reach rows late, the
// band decided on the kernel's team of threads for a large picture while
// the next band is filled, as the file doors take them. Only the kernels'
// state is held, never the picture.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/convert.h"
#include "pixels/dither.h"
#include "pixels/sauvola.h"

namespace bmpbinary {

struct GrayRowMethod {
    ConvertMethod method = ConvertMethod::kThreshold;
    std::vector<std::uint8_t> white; // width decisions, 1 white or 0 black: the row given out
    SauvolaRows sauvola;
    std::uint32_t bandFilled = 0;  // rows of Sauvola's band filled so far
    std::uint32_t bandPending = 0; // rows of a filled band to pass once its rows are taken
    DitherRows dither;
    std::uint64_t given = 0; // rows given out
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

// Where the next row's width gray values may be written, so that
// PushGrayRow need not copy them.
std::uint8_t* GrayRowSlot(GrayRowMethod* rows);

// Takes the next row's gray values (width of them; at GrayRowSlot or the
// caller's own) and returns how many rows that decided: a band's or a
// block's rows at a time, or none. Each is then taken, in order, by
// TakeDecidedRow, before the next push or drain.
std::uint32_t PushGrayRow(GrayRowMethod* rows, const std::uint8_t* gray);

// Once every row has been pushed: decides rows still held back, as
// PushGrayRow does, and returns how many; 0 when none is left.
std::uint32_t DrainGrayRows(GrayRowMethod* rows);

// Writes decided row i (below what the last push or drain returned) to
// rows->white and returns its index among the rows pushed.
std::uint64_t TakeDecidedRow(GrayRowMethod* rows, std::uint32_t i);

} // namespace bmpbinary
