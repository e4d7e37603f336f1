/* SPDX-License-Identifier: MIT */
// Floyd-Steinberg error diffusion on rows of gray values, streaming: rows go
// in as the file stores them, pixels left to right, and come out decided a
// block of rows at a time (DitherBlockRowsOn). The state is one row of
// errors and one block of rows, or two with the worker thread of large
// pictures.
//
// Errors are kept in sixteenths. For each pixel, a is the error the row
// above left at its column plus the error of the pixel to its left;
// v = clamp(g + a / 16, 0, 255), with / the integer division that truncates
// toward zero; the pixel is white when v >= threshold; e = v - (white ? 255 :
// 0). The pixel to the right receives 7e, and the next row 3e at the column
// to the left, 5e below and 1e to the right; what falls outside the row is
// dropped. At threshold 129 this is what Pillow's convert('1') gives for an
// 'L' image of the same gray values in the same row order.
//
// Each pixel waits on the one to its left, so one row is a chain of
// dependent steps. Row y + 1 may take column x once row y has taken x + 1,
// so the rows of a block run together as a wavefront: at step t, row i of
// the block takes column t - 2i - i / 16 (each sixteenth row one column
// further back, which gives the hand-over between the halves of an AVX2
// register a step to spare). Row i's lane hands the error it completes for
// the row below straight to row i + 1's lane, and the chains of all the
// rows of the block overlap. The decisions are the same bits whatever the
// path and whatever the block's rows.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "pixels/vector_units.h"

namespace bmpbinary {

// The rows one wavefront takes together: 16 on the scalar and SSE2 paths,
// in two registers of eight 16-bit lanes, and 32 on the AVX2 path, in two
// of sixteen, whose steps take as long (DitherBlockRowsOn).
inline constexpr std::uint32_t kDitherMostBlockRows = 32;

// Pictures of at least this many pixels, in rows of at least this width,
// are worth a worker thread, which dithers each block while the caller
// reads the next. Below them, starting the thread or handing over blocks of
// narrower rows costs more than it saves: on an A4 page at 300 dpi (2480
// pixels wide) the worker measured slower, on 8000 x 6000 faster.
inline constexpr std::uint64_t kDitherWorkerPixels = std::uint64_t{1} << 22;
inline constexpr std::uint64_t kDitherWorkerWidth = 4096;

struct DitherWorker;
struct DitherWorkerEnd {
    // Stops the worker after the block it is on and joins it.
    void operator()(DitherWorker* worker) const;
};

struct DitherRows {
    std::uint32_t width = 0;
    int threshold = 0;
    PixelPath path = PixelPath::kScalar;
    std::uint32_t blockRows = 0; // the rows of a block on this path
    // Per column, in sixteenths, kDitherPad entries either side: what the
    // rows so far pass on to the next block's first row. Each entry is at
    // most 9 * 255 in size.
    std::vector<std::int16_t> below;
    // Two sets, one being dithered by the worker while the rows of the next
    // go into the other; only set 0 without a worker. Each holds a block's
    // rows of gray values, rowStride bytes apart, each with room either
    // side for the steps its lane takes before its first column and after
    // its last; and per step, bit i set when row i's pixel at the column it
    // takes is white.
    std::vector<std::uint8_t> grayRows[2];
    std::vector<std::uint32_t> decided[2];
    std::size_t rowStride = 0;
    // With a worker, each set's rows also as the bits of a 1-bit row (flip
    // 0), bitsStride bytes apart, which the worker packs after dithering
    // them: packed[set] says whether the set's block is packed.
    std::vector<std::uint8_t> bits[2];
    std::size_t bitsStride = 0;
    bool packed[2] = {false, false};
    std::uint32_t filling = 0;  // the set the rows go into
    std::uint32_t readySet = 0; // the set of the rows decided
    std::uint32_t held = 0;     // rows of the block taken in, not yet decided
    std::uint32_t ready = 0;    // rows decided, in decided[readySet]
    bool inFlight = false;      // the worker has a block of the other set
    // The worker works on these rows: they stay where they are while it runs.
    std::unique_ptr<DitherWorker, DitherWorkerEnd> worker;
};

// The rows of a block on path; DitherBlockRows() on the path StartDither
// takes.
std::uint32_t DitherBlockRowsOn(PixelPath path);
std::uint32_t DitherBlockRows();

// The bytes StartDither allocates for rows of width pixels, with a worker
// or without, for the caller's bound on memory.
std::uint64_t DitherBytes(std::uint64_t width, bool withWorker);

// Whether a picture of width x height pixels is worth a worker.
bool DitherWorkerPays(std::uint64_t width, std::uint64_t height);

// Sets rows up for rows of width (at least 1) pixels on the fastest path
// this processor runs, with a worker thread when withWorker is set and the
// thread starts (without one otherwise: the bits are the same). A worker
// hands each block out one block later, so the caller then holds two
// blocks of rows. Allocates about a block's rows + 6 bytes a column, twice
// that with a worker; throws std::bad_alloc when that fails.
void StartDither(DitherRows* rows, std::uint32_t width, std::uint8_t threshold, bool withWorker);

// StartDither on the given path; only when CanUsePixelPath(path).
void StartDitherOn(PixelPath path, DitherRows* rows, std::uint32_t width, std::uint8_t threshold,
                   bool withWorker);

// Where the next row's width gray values may be written, so that
// PushDitherRow need not copy them.
std::uint8_t* DitherRowSlot(DitherRows* rows);

// Takes the next row of width gray values (at DitherRowSlot or anywhere
// else). True when rows have been decided, rows->ready of them (a block),
// until the next call: when this completes a block, or with a worker when
// it completes the block after.
bool PushDitherRow(DitherRows* rows, const std::uint8_t* gray);

// After the last row, hands out the rows not yet decided, a block a call:
// true while there were any, rows->ready of them, until the next call.
bool FinishDither(DitherRows* rows);

// Row i (below rows->ready) of the decided block as width bytes, 1 for white
// and 0 for black.
void DitheredWhite(const DitherRows& rows, std::uint32_t i, std::uint8_t* white);

// Columns first to first + count - 1 (first a multiple of 8, the last
// within the width) of row i of the decided block, one bit a pixel as a
// 1-bit BMP row holds them: column first in the top bit of bits[0], set
// when white, XORed with flip (0 or 0xFF); the bits of the last byte past
// count are 0.
void DitheredBits(const DitherRows& rows, std::uint32_t i, std::uint32_t first, std::uint32_t count,
                  std::uint8_t flip, std::uint8_t* bits);

} // namespace bmpbinary
