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
#pragma once

#include <cstdint>
#include <vector>

namespace bmpbinary {

inline constexpr std::uint32_t kSmallestSauvolaWindow = 3;
inline constexpr std::uint32_t kLargestSauvolaWindow = 1023;

// Whether window is odd and within kSmallestSauvolaWindow-kLargestSauvolaWindow.
bool IsSauvolaWindow(std::uint32_t window);

struct SauvolaRows {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t reach = 0; // (W - 1) / 2: rows and columns on each side
    double k = 0;
    // Rows min(W - 1, height) of width gray values: row y sits in slot
    // y % (W - 1), so the row leaving the window is overwritten by the one
    // that comes in.
    std::vector<std::uint8_t> kept;
    // Over the rows of the current window, per column: the sum of g (at most
    // 1023 * 255) and of g * g (at most 1023 * 65025, below 2^27). Column x
    // is at x + reach, with reach columns of zeros on either side.
    std::vector<std::uint32_t> columnSum;
    std::vector<std::uint32_t> columnSquares;
    std::uint32_t pushed = 0;  // rows taken
    std::uint32_t decided = 0; // rows given out
};

// Sets rows up for a picture of width x height (both at least 1) and a window
// for which IsSauvolaWindow holds; k is kMilli / 1000 in double. Allocates
// min(W - 1, height) * width bytes and 8 bytes a column (and W - 1 more); throws
// std::bad_alloc when that fails.
void StartSauvola(SauvolaRows* rows, std::uint32_t width, std::uint32_t height,
                  std::uint32_t window, std::uint32_t kMilli);

// Takes the next of the height rows, width gray values. When that completes
// the window of an undecided row (reach rows back), writes that row's
// decisions to white (width bytes, 1 for white, 0 for black) and returns
// true; else returns false. The row given out is rows->decided - 1 in the
// order the rows came.
bool PushSauvolaRow(SauvolaRows* rows, const std::uint8_t* gray, std::uint8_t* white);

// Once every row has been pushed: writes the next undecided row's decisions
// to white and returns true, or returns false when every row is out.
bool DrainSauvolaRow(SauvolaRows* rows, std::uint8_t* white);

} // namespace bmpbinary
