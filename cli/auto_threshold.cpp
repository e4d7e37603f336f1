// SPDX-License-Identifier: MIT
#include "auto_threshold.h"

namespace bmpbinary_cli {

int SelectOtsuThreshold(const GrayHistogram& histogram) {
    std::uint64_t total = 0;
    std::uint64_t graySum = 0;
    for (std::size_t v = 0; v < histogram.size(); ++v) {
        total += histogram[v];
        graySum += v * histogram[v];
    }
    // Black class: gray 0..k, white class: k+1..255; the threshold is k + 1.
    // Counts and sums stay below 2^53, so they convert to double exactly, and
    // a k whose bin is empty gives bit for bit the variance of k - 1: ties
    // from gaps in the histogram are exact.
    std::uint64_t blackCount = 0;
    std::uint64_t blackSum = 0;
    double best = -1;
    int firstBest = -1;
    int lastBest = -1;
    for (int k = 0; k < 255; ++k) {
        const auto bin = static_cast<std::size_t>(k);
        blackCount += histogram[bin];
        blackSum += bin * histogram[bin];
        const std::uint64_t whiteCount = total - blackCount;
        if (blackCount == 0 || whiteCount == 0) {
            continue;
        }
        const double n0 = static_cast<double>(blackCount);
        const double n1 = static_cast<double>(whiteCount);
        const double mean0 = static_cast<double>(blackSum) / n0;
        const double mean1 = static_cast<double>(graySum - blackSum) / n1;
        const double variance = n0 * n1 * (mean1 - mean0) * (mean1 - mean0);
        if (variance > best) {
            best = variance;
            firstBest = k;
            lastBest = k;
        } else if (variance == best && lastBest == k - 1) {
            lastBest = k;
        }
    }
    if (firstBest < 0) {
        return kDefaultThreshold;
    }
    return (firstBest + lastBest) / 2 + 1;
}

} // namespace bmpbinary_cli
