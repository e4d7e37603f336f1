/* SPDX-License-Identifier: MIT */
// Global thresholds chosen from a picture's gray histogram: Otsu's method and
// the triangle method. A threshold t makes a gray value below t black and
// one at or above it white, so each result is one more than OpenCV's, whose
// value is the last gray that stays black.
#pragma once

#include <cstdint>

namespace bmpbinary {

// The threshold used when a histogram offers no choice: a single gray value.
// A uniform dark picture then stays black and a uniform light one white.
inline constexpr int kNoChoiceThreshold = 128;

// The largest total a histogram may count: more pixels than any BMP holds,
// and small enough for the sums below to stay exact in 64 bits.
inline constexpr std::uint64_t kMostHistogramPixels = std::uint64_t{1} << 53;

enum class HistogramShape {
    kEmpty,       // no pixel counted
    kTooLarge,    // the counts add up to more than kMostHistogramPixels
    kSingleValue, // every pixel has the same gray value
    kSeveral,     // at least two gray values occur
};

HistogramShape ClassifyHistogram(const std::uint64_t histogram[256]);

// Otsu's method: the threshold 1-255 whose black and white classes have the
// largest between-class variance, n0 * n1 * (mean1 - mean0)^2, in IEEE
// double. Thresholds inside a run of empty gray values give the same split
// and the same variance; the lowest of them is taken, as OpenCV does.
// Only for a histogram of kSeveral shape.
int OtsuThreshold(const std::uint64_t histogram[256]);

// The triangle method, as OpenCV computes it, in exact integers: a line runs
// from the highest count (the first, if several) to one gray value past the
// end of the occurring values on the side with more of them (the tail). On a
// tail left of the peak, the gray value whose count lies farthest below the
// line is the first white one; a tail right of the peak is mirrored, done
// the same way and mirrored back, which leaves that gray value and the next
// one black. Ties go to the gray value nearer the tail's end. A tail that
// reaches 255 can ask for 256 or 257 (every pixel black), which is clamped
// to 255. Only for a histogram of kSeveral shape.
int TriangleThreshold(const std::uint64_t histogram[256]);

} // namespace bmpbinary
