// SPDX-License-Identifier: MIT
#include "pixels/auto_threshold.h"

#include <algorithm>
#include <array>

namespace bmpbinary {

HistogramShape ClassifyHistogram(const std::uint64_t histogram[256]) {
    std::uint64_t total = 0;
    int values = 0;
    for (int gray = 0; gray < 256; ++gray) {
        const std::uint64_t count = histogram[gray];
        if (count > kMostHistogramPixels - total) {
            return HistogramShape::kTooLarge;
        }
        total += count;
        values += count > 0 ? 1 : 0;
    }
    if (total == 0) {
        return HistogramShape::kEmpty;
    }
    return values == 1 ? HistogramShape::kSingleValue : HistogramShape::kSeveral;
}

int OtsuThreshold(const std::uint64_t histogram[256]) {
    std::uint64_t total = 0;
    std::uint64_t graySum = 0;
    for (std::uint64_t gray = 0; gray < 256; ++gray) {
        total += histogram[gray];
        graySum += gray * histogram[gray];
    }
    // Black class: gray 0..k, white class: k+1..255; the threshold is k + 1.
    // An empty bin leaves every operand as it was, so the variance repeats
    // bit for bit and the strict comparison keeps the first k of a tie.
    std::uint64_t blackCount = 0;
    std::uint64_t blackSum = 0;
    double best = -1;
    int bestK = 0;
    for (int k = 0; k < 255; ++k) {
        const auto gray = static_cast<std::uint64_t>(k);
        blackCount += histogram[k];
        blackSum += gray * histogram[k];
        const std::uint64_t whiteCount = total - blackCount;
        if (blackCount == 0 || whiteCount == 0) {
            continue;
        }
        const double n0 = static_cast<double>(blackCount);
        const double n1 = static_cast<double>(whiteCount);
        const double mean0 = static_cast<double>(blackSum) / n0;
        const double mean1 = static_cast<double>(graySum - blackSum) / n1;
        const double gap = mean1 - mean0;
        const double variance = n0 * n1 * gap * gap;
        if (variance > best) {
            best = variance;
            bestK = k;
        }
    }
    return bestK + 1;
}

namespace {

// The triangle's search on a histogram whose tail runs from tailEnd up to
// its peak: OpenCV's value (the last black gray), which may be -1.
int SearchLeftTail(const std::array<std::int64_t, 256>& h, int tailEnd, int peak) {
    // How far below the line from (tailEnd, 0) to (peak, top) the count at i
    // lies, times (peak - tailEnd), plus top * tailEnd: counts are below
    // 2^53, so every term stays below 2^62.
    const std::int64_t top = h[static_cast<std::size_t>(peak)];
    const std::int64_t slope = tailEnd - peak;
    std::int64_t farthest = 0;
    int found = tailEnd;
    for (int i = tailEnd + 1; i <= peak; ++i) {
        const std::int64_t below = top * i + slope * h[static_cast<std::size_t>(i)];
        if (below > farthest) {
            farthest = below;
            found = i;
        }
    }
    return found - 1;
}

} // namespace

int TriangleThreshold(const std::uint64_t histogram[256]) {
    std::array<std::int64_t, 256> h{};
    int first = 255;
    int last = 0;
    int peak = 0;
    for (int gray = 0; gray < 256; ++gray) {
        const auto count = static_cast<std::int64_t>(histogram[gray]);
        h[static_cast<std::size_t>(gray)] = count;
        if (count > 0) {
            first = std::min(first, gray);
            last = gray;
        }
        if (count > h[static_cast<std::size_t>(peak)]) {
            peak = gray;
        }
    }
    const int leftEnd = first > 0 ? first - 1 : 0;
    const int rightEnd = last < 255 ? last + 1 : 255;
    if (peak - leftEnd >= rightEnd - peak) {
        return SearchLeftTail(h, leftEnd, peak) + 1;
    }
    // The peak stays the first highest count of the unmirrored histogram.
    std::reverse(h.begin(), h.end());
    const int mirrored = 255 - SearchLeftTail(h, 255 - rightEnd, 255 - peak);
    return std::min(mirrored + 1, 255);
}

} // namespace bmpbinary
