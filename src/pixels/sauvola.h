/* SPDX-License-Identifier: MIT */
// Sauvola's local threshold on rows of gray values, streaming: rows go in as
// the file stores them, and each row's decisions come out once every row of
// its window has gone in. The state is the last W - 1 rows and the sums of g
// and g * g down each column over the rows of the current window.
//
// For each pixel, over the W x W window centred on it and clipped to the
// picture, n is the count of its pixels, S1 the sum of their g and S2 the sum
// of g * g, all exact integers. In IEEE double, in this order and with no
// fused multiply-add: m = S1 / n, v = S2 / n - m * m (0 if negative),
// s = sqrt(v), T = m * (1 + k * (s / 128 - 1)). The pixel is white when
// g >= T. The order of the rows does not change the result: the window is the
// same upward and downward.
//
// Rows go in a band at a time. The columns are cut into strips, each with
// its own column sums over its columns and reach columns either side; the
// strips of a large picture are decided by a team of threads that take them
// one after another, each strip reading the rows and writing only its own
// sums and bytes of the decisions. Every sum is an exact integer, so the
// bits are the same whatever the strips and threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "pixels/vector_units.h"

namespace bmpbinary {

// Allocates like std::allocator, but leaves the bytes a vector grows by
// unwritten. The band buffers are written before they are read: zeroing
// them made the caller alone touch every page of them before the first
// band, while the team waited; unwritten, their pages are first touched by
// the threads that fill them.
template <typename T> struct UnfilledAllocator : std::allocator<T> {
    template <typename U> struct rebind { using other = UnfilledAllocator<U>; };
    UnfilledAllocator() = default;
    template <typename U> UnfilledAllocator(const UnfilledAllocator<U>&) noexcept {}
    template <typename U> void construct(U* p) noexcept { ::new (static_cast<void*>(p)) U; }
};

using UnfilledBytes = std::vector<std::uint8_t, UnfilledAllocator<std::uint8_t>>;

inline constexpr std::uint32_t kSmallestSauvolaWindow = 3;
inline constexpr std::uint32_t kLargestSauvolaWindow = 1023;

// Whether window is odd and within kSmallestSauvolaWindow-kLargestSauvolaWindow.
bool IsSauvolaWindow(std::uint32_t window);

// The columns of one strip. Padded column c is picture column
// first - reach + c; those outside the picture stay 0.
struct SauvolaStrip {
    std::uint32_t first = 0; // the strip decides columns [first, last)
    std::uint32_t last = 0;
    // Over the rows of the current window, per padded column: the sum of g
    // (at most 1023 * 255) and of g * g (at most 1023 * 65025, below 2^27).
    std::vector<std::uint32_t> columnSum;
    std::vector<std::uint32_t> columnSquares;
    // Running sums along the padded columns of a stretch of one row, before
    // each column: a window's sum is the difference of two. The sums of g
    // wrap modulo 2^32, which the difference undoes, as a window's sum is
    // below 2^28. So do the sums of g * g in narrowSquares for windows up to
    // kNarrowSquaresLargestWindow, whose sums stay below 2^32; wider windows
    // keep them in runningSquares, and the other of the two stays empty.
    std::vector<std::uint32_t> runningSum;
    std::vector<std::uint64_t> runningSquares;
    std::vector<std::uint32_t> narrowSquares;
};

// The widest window whose sum of g * g fits 32 bits: 255 * 255 * 65025 is
// below 2^32, 257 * 257 * 65025 is not.
inline constexpr std::uint32_t kNarrowSquaresLargestWindow = 255;

// What the decisions of a stretch of one row read: the window sums at
// column c of the stretch are the running sums at c + span less those at c,
// the squares' from narrowSquares when it is not null, else from
// runningSquares. The window of picture column x spans columns
// max(x - reach, 0) to min(x + reach, width - 1) and windowRows rows.
struct StretchRow {
    const std::uint32_t* runningSum;
    const std::uint64_t* runningSquares;
    const std::uint32_t* narrowSquares;
    const std::uint8_t* gray; // the stretch's first column
    std::size_t span;         // 2 * reach + 1
    double firstColumn;       // the picture column of the stretch's first
    double reach;
    double lastColumn; // width - 1
    double windowRows;
    double k;
};

// Sauvola's decision for column c of the stretch, by the double formula.
bool IsWhiteBySauvola(const StretchRow& r, std::size_t c);

// The decisions of columns [0, count) of the stretch on path, which
// CanUsePixelPath must allow, into bits: column c in the top bit first of
// byte c / 8, set when white, the bits past count in the last byte 0. The
// same bits as IsWhiteBySauvola on every path.
void DecideStretchBits(PixelPath path, const StretchRow& r, std::size_t count, std::uint8_t* bits);

struct SauvolaTeam;

// Rows fetched again for one band or drain, in two parts of at most
// bandRows rows: part 0 the rows it decides, part 1 the rows that leave its
// windows. Part i holds count[i] rows from row first[i].
struct SauvolaFetchedRows {
    std::uint32_t first[2] = {0, 0};
    std::uint32_t count[2] = {0, 0};
    // The band's first row (pushed) they were fetched for; UINT32_MAX for
    // none.
    std::uint32_t forBand = UINT32_MAX;
};

// Where the rows come from as the pixels of the input instead of gray
// values: grayRow turns one row of rowBytes pixel bytes into width gray
// values, and may be called on any of the team's threads at once. Where
// readRow is set, the team reads each row's pixel bytes itself before it
// takes their gray values: readRow writes the rowBytes pixel bytes of row
// y (in the order the rows came) into pixels, may be called on any of the
// team's threads at once, and returns false when they cannot be had; the
// caller then fails the call once the band is collected.
struct SauvolaGraySource {
    void (*grayRow)(const void* user, const std::uint8_t* pixels, std::uint8_t* gray) = nullptr;
    const void* user = nullptr;
    std::size_t rowBytes = 0;
    bool (*readRow)(const void* user, std::uint32_t y, std::uint8_t* pixels) = nullptr;
};

// Where the rows before a band come from again when they are not kept:
// fetchRows writes the gray values of the rows first to first + count - 1
// (in the order the rows came, each width values) into gray, exactly as
// they were when they went in, or returns false when they cannot be had.
// It is called on the caller's thread alone, before a band or a drain is
// handed over, never by the team.
struct SauvolaRowFetch {
    bool (*fetchRows)(void* user, std::uint32_t first, std::uint32_t count,
                      std::uint8_t* gray) = nullptr;
    void* user = nullptr;
};

// Stops and joins the team's threads.
struct SauvolaTeamStop {
    void operator()(SauvolaTeam* team) const;
};

struct SauvolaRows {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t reach = 0; // (W - 1) / 2: rows and columns on each side
    double k = 0;
    // Rows min(W - 1, height) of width gray values: row y sits in slot
    // y % (W - 1), so the row leaving the window is overwritten by the one
    // that comes in. Empty when the rows are fetched again instead.
    std::vector<std::uint8_t> kept;
    // With rows fetched again: the rows before a band or drain that it
    // reads, in two sets of two parts of bandRows rows of width gray
    // values. The work handed over reads set fetchSet; while the team
    // decides a band, the caller fetches the next band's rows into the
    // other. A fetch that failed there fails the next band or drain.
    bool fetchesRows = false;
    SauvolaRowFetch fetch;
    std::vector<std::uint8_t> fetched;
    SauvolaFetchedRows fetchedSets[2];
    std::uint32_t fetchSet = 0;
    bool fetchFailed = false;
    // Two bands of bandRows rows of width gray values: one is filled while
    // the rows of the other are decided. And the decisions of the rows
    // given out, in two halves of bandRows rows of bitRowBytes: pixel x in
    // the top bit first of byte x / 8, set when white, the bits past the
    // width 0. The work in flight writes half workBits, while the caller
    // writes out the rows given out last, from half givenBits.
    std::uint32_t bandRows = 0;
    std::size_t bitRowBytes = 0;
    UnfilledBytes bands;
    std::uint32_t filling = 0;  // the band SauvolaBandRow writes to
    std::uint32_t inFlight = 0; // rows of the other band being decided, or 0
    std::vector<std::uint8_t> bits;
    std::uint32_t workBits = 0;
    std::uint32_t givenBits = 0;
    // With a gray source, the two bands' rows of pixels, bandRows of
    // source.rowBytes each, from which the team takes the gray values.
    // Where the team reads the rows itself (source.readRow), it takes the
    // next band's gray values into the band being filled while it decides
    // this one: aheadRows of them, 0 for none.
    SauvolaGraySource source;
    std::uint32_t aheadRows = 0;
    UnfilledBytes pixelBands;
    std::vector<SauvolaStrip> strips;
    std::unique_ptr<SauvolaTeam, SauvolaTeamStop> team; // null when one thread decides
    // The vector unit the decisions use: StartSauvolaBands picks the widest
    // this processor runs; a test may set any path CanUsePixelPath allows.
    PixelPath path = PixelPath::kScalar;
    std::uint32_t pushed = 0;  // rows taken
    std::uint32_t decided = 0; // rows given out
};

// How the rows of a picture are decided: bands of bandRows rows (at least
// 1), columns cut into at most `strips` strips, and `threads` threads of a
// team (0 for none) that take the strips of a band one after another while
// the caller fills the next band, and then helps.
struct SauvolaShape {
    std::uint32_t bandRows = 1;
    std::uint32_t strips = 1;
    std::uint32_t threads = 0;
    // The rows before a band are fetched again (SauvolaRowFetch) instead
    // of kept: four bands' worth of rows in place of W - 1.
    bool fetchesRows = false;
};

// The shape for a picture of width x height and a window: no thread for a
// small picture; else a thread for each processor but the caller's, a few
// at most, and a few strips of some hundred columns for each thread. With a
// team, the rows come as pixelRowBytes bytes of pixels (0: as gray values).
// The bands are as long as a few MiB allow beside the kept rows, so that a
// picture goes in a few dozen bands. With fetchesRows no row is kept, and
// each band row has four rows fetched again beside it.
SauvolaShape SauvolaShapeFor(std::uint32_t width, std::uint32_t height, std::uint32_t window,
                             std::uint64_t pixelRowBytes, bool fetchesRows = false);

// The bytes StartSauvolaBands allocates for these arguments.
std::uint64_t SauvolaBytes(std::uint32_t width, std::uint32_t height, std::uint32_t window,
                           const SauvolaShape& shape);

// Sets rows up for a picture of width x height (both at least 1) and a window
// for which IsSauvolaWindow holds; k is kMilli / 1000 in double, and the
// rows are decided in the given shape. Allocates SauvolaBytes; throws
// std::bad_alloc when that fails. A thread that cannot be started leaves its
// share to the others and the caller.
void StartSauvolaBands(SauvolaRows* rows, std::uint32_t width, std::uint32_t height,
                       std::uint32_t window, std::uint32_t kMilli, const SauvolaShape& shape);

// From now on the rows before each band are fetched again through fetch;
// for rows started with a shape that fetchesRows, before the first band.
void FetchSauvolaRowsFrom(SauvolaRows* rows, const SauvolaRowFetch& fetch);

// Where the i-th row of the band being filled goes (i below bandRows).
std::uint8_t* SauvolaBandRow(SauvolaRows* rows, std::uint32_t i);

// From now on the rows are filled as pixels (SauvolaPixelRow), and the team
// takes their gray values from source; called before the first band, and
// worth it only with a team. Allocates 2 * bandRows * source.rowBytes bytes;
// throws std::bad_alloc when that fails.
void TakeSauvolaPixels(SauvolaRows* rows, const SauvolaGraySource& source);

// Where the pixels of the i-th row of the band being filled go.
std::uint8_t* SauvolaPixelRow(SauvolaRows* rows, std::uint32_t i);

// Hands the first count rows of the band being filled (1 to bandRows, of
// the height rows) over to be decided, on the team's threads while the
// caller fills the other band; the previous band must have been collected.
// Every row whose window they complete will be decided. Where rows are
// fetched again, the rows the next band will read are fetched while the
// team decides this one. Where the team reads the rows itself, it also
// takes the gray values of the next band, min(bandRows, rows left after
// this band) rows, while it decides this one. The rows the band before
// gave out stay in SauvolaGivenBits meanwhile. Returns false, handing
// nothing over, when the rows fetched again for this band could not be
// had, now or while the band before was decided.
bool PassSauvolaBand(SauvolaRows* rows, std::uint32_t count);

// Waits for the band passed last and returns how many rows it gave out,
// their decisions in SauvolaGivenBits, the last being row
// rows->decided - 1 in the order the rows came; 0 when no band is being
// decided.
std::uint32_t CollectSauvolaBand(SauvolaRows* rows);

// The bitRowBytes bytes of decisions of the i-th row given out last.
const std::uint8_t* SauvolaGivenBits(const SauvolaRows& rows, std::uint32_t i);

// PassSauvolaBand, then CollectSauvolaBand.
std::uint32_t DecideSauvolaBand(SauvolaRows* rows, std::uint32_t count);

// Once every row has been taken and collected: decides the next undecided
// rows, at most bandRows, into SauvolaGivenBits, and returns how many; 0 when
// every row is out, or when the rows fetched again could not be had.
std::uint32_t DrainSauvolaBand(SauvolaRows* rows);

// The decisions of the i-th row given out, 1 for white and 0 for black, as
// width bytes.
void SauvolaWhites(const SauvolaRows& rows, std::uint32_t i, std::uint8_t* white);

// StartSauvolaBands with bands of one row, one strip and no thread.
void StartSauvola(SauvolaRows* rows, std::uint32_t width, std::uint32_t height,
                  std::uint32_t window, std::uint32_t kMilli);

// Takes the next of the height rows, width gray values. When that completes
// the window of an undecided row (reach rows back), writes that row's
// decisions to white (width bytes, 1 for white, 0 for black) and returns
// true; else returns false. The row given out is rows->decided - 1 in the
// order the rows came. Only for rows started by StartSauvola.
bool PushSauvolaRow(SauvolaRows* rows, const std::uint8_t* gray, std::uint8_t* white);

// Once every row has been pushed: writes the next undecided row's decisions
// to white and returns true, or returns false when every row is out.
bool DrainSauvolaRow(SauvolaRows* rows, std::uint8_t* white);

} // namespace bmpbinary
