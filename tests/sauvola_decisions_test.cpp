// SPDX-License-Identifier: MIT
// Sauvola's decisions of one stretch of a row on every vector path against
// the double formula, column by column, on window sums chosen to be hard:
// thresholds at or a hair from the gray value, no spread or almost none,
// windows clipped at the picture's edges, and k from 0 to far beyond 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "pixels/sauvola.h"

namespace bmpbinary {
namespace {

// The window sums of one column and the gray value it decides.
struct ColumnSums {
    std::uint32_t s1 = 0;
    std::uint32_t s2 = 0;
    std::uint8_t g = 0;
};

// The threshold of the double formula, as the library's comment spells it.
double SauvolaThreshold(std::uint64_t n, const ColumnSums& sums, double k) {
    const double m = static_cast<double>(sums.s1) / static_cast<double>(n);
    const double v = std::max(0.0, static_cast<double>(sums.s2) / static_cast<double>(n) - m * m);
    return m * (1 + k * (std::sqrt(v) / 128 - 1));
}

// The kinds of sums a column gets.
enum class Kind { kAnyWindow, kThresholdNearGray, kFlat, kAlmostFlat, kBlack };

// The smallest and largest S2 that pixels of sum s1 can have in n pixels:
// s1^2 <= n S2 (the spread is not negative) and S2 <= 255 s1 (g^2 <= 255 g).
std::uint64_t LeastSquares(std::uint64_t n, std::uint64_t s1) {
    return (s1 * s1 + n - 1) / n;
}

// Sums of the given kind for a window of n pixels; g near the threshold for
// every kind but kAnyWindow.
ColumnSums MakeSums(Kind kind, std::uint64_t n, double k, std::mt19937_64* random) {
    const auto pick = [random](std::uint64_t low, std::uint64_t high) {
        return std::uniform_int_distribution<std::uint64_t>(low, high)(*random);
    };
    ColumnSums sums;
    const auto gNear = [&](double t) {
        const double guess = std::round(t) + static_cast<double>(pick(0, 2)) - 1;
        sums.g = static_cast<std::uint8_t>(std::clamp(guess, 0.0, 255.0));
    };
    switch (kind) {
    case Kind::kAnyWindow: {
        const std::uint64_t s1 = pick(0, 255 * n);
        sums.s1 = static_cast<std::uint32_t>(s1);
        sums.s2 = static_cast<std::uint32_t>(pick(LeastSquares(n, s1), 255 * s1));
        sums.g = static_cast<std::uint8_t>(pick(0, 255));
        return sums;
    }
    case Kind::kThresholdNearGray: {
        // A gray value the threshold can reach, and the spread that puts T on
        // it; then S2 rounded to an integer and moved a step or two.
        const std::uint64_t s1 = pick(1, 255 * n);
        const double m = static_cast<double>(s1) / static_cast<double>(n);
        const double mostSpread = std::sqrt(std::max(0.0, 255 * m - m * m)); // with S2 = 255 s1
        const double low = m * (1 - k);
        const double high = m * (1 - k + k * mostSpread / 128);
        const double first = std::max(0.0, std::ceil(low));
        const double last = std::min(255.0, std::floor(high));
        sums.s1 = static_cast<std::uint32_t>(s1);
        if (k == 0 || first > last) {
            // k = 0 puts T on m: a gray value at n g = S1 or one off it.
            const std::uint64_t g = pick(0, 255);
            const std::uint64_t s1AtG =
                std::clamp<std::uint64_t>(g * n + pick(0, 2), 1, 255 * n) - 1;
            sums.s1 = static_cast<std::uint32_t>(s1AtG);
            sums.s2 = static_cast<std::uint32_t>(
                pick(LeastSquares(n, s1AtG), std::max(LeastSquares(n, s1AtG), 255 * s1AtG)));
            sums.g = static_cast<std::uint8_t>(g);
            return sums;
        }
        sums.g = static_cast<std::uint8_t>(
            pick(static_cast<std::uint64_t>(first), static_cast<std::uint64_t>(last)));
        const double spread = 128 * (sums.g / m - (1 - k)) / k;
        const double s2 = static_cast<double>(n) * (spread * spread + m * m);
        const double moved = std::round(s2) + static_cast<double>(pick(0, 4)) - 2;
        sums.s2 = static_cast<std::uint32_t>(std::clamp(
            moved, static_cast<double>(LeastSquares(n, s1)), static_cast<double>(255 * s1)));
        return sums;
    }
    case Kind::kFlat: {
        // Every pixel the same: S2 = S1^2 / n exactly, no spread, T = m (1 - k).
        const std::uint64_t m = pick(0, 255);
        sums.s1 = static_cast<std::uint32_t>(m * n);
        sums.s2 = static_cast<std::uint32_t>(m * m * n);
        gNear(static_cast<double>(m) * (1 - k));
        return sums;
    }
    case Kind::kAlmostFlat: {
        // The least S2 for the sum: a spread of a fraction of a gray level.
        const std::uint64_t s1 = pick(1, 255 * n);
        sums.s1 = static_cast<std::uint32_t>(s1);
        sums.s2 = static_cast<std::uint32_t>(
            std::min(LeastSquares(n, s1) + pick(0, 1), std::max(LeastSquares(n, s1), 255 * s1)));
        gNear(SauvolaThreshold(n, sums, k));
        return sums;
    }
    case Kind::kBlack:
        return sums;
    }
    return sums;
}

// One stretch of columns and the arrays that StretchRow points into: the
// running sums start at random values, so that the differences wrap.
struct Stretch {
    std::vector<std::uint32_t> runningSum;
    std::vector<std::uint32_t> narrowSquares;
    std::vector<std::uint64_t> runningSquares;
    std::vector<std::uint8_t> gray;
    StretchRow row{};
};

// The picture column of stretch column c, its window's count of pixels.
std::uint64_t WindowCount(const StretchRow& r, std::size_t c) {
    const double x = r.firstColumn + static_cast<double>(c);
    const double columns = std::min(x + r.reach, r.lastColumn) - std::max(x - r.reach, 0.0) + 1;
    return static_cast<std::uint64_t>(r.windowRows * columns);
}

Stretch MakeStretch(std::uint32_t reach, std::size_t count, double k, std::mt19937_64* random) {
    const auto pick = [random](std::uint64_t low, std::uint64_t high) {
        return std::uniform_int_distribution<std::uint64_t>(low, high)(*random);
    };
    Stretch s;
    const std::size_t span = 2 * std::size_t{reach} + 1;
    // Stretches at the picture's left edge, its right edge, both, or inside.
    const std::uint64_t place = pick(0, 3);
    const double first = place == 0 || place == 2 ? 0.0 : static_cast<double>(pick(reach, 5000));
    const double last = first + static_cast<double>(count) - 1 +
                        static_cast<double>(place >= 2 ? pick(0, reach) : pick(reach, 5000));
    s.row.span = span;
    s.row.firstColumn = first;
    s.row.reach = reach;
    s.row.lastColumn = last;
    s.row.windowRows = static_cast<double>(pick(1, span));
    s.row.k = k;
    s.runningSum.resize(count + span);
    s.narrowSquares.resize(count + span);
    s.runningSquares.resize(count + span);
    s.gray.resize(count + 8);
    for (std::size_t c = 0; c < span; ++c) {
        s.runningSum[c] = static_cast<std::uint32_t>(pick(0, UINT32_MAX));
        s.narrowSquares[c] = static_cast<std::uint32_t>(pick(0, UINT32_MAX));
        s.runningSquares[c] = s.narrowSquares[c];
    }
    const Kind kinds[] = {Kind::kAnyWindow, Kind::kThresholdNearGray, Kind::kThresholdNearGray,
                          Kind::kFlat,      Kind::kAlmostFlat,        Kind::kBlack};
    for (std::size_t c = 0; c < count; ++c) {
        const Kind kind = kinds[pick(0, std::size(kinds) - 1)];
        const ColumnSums sums = MakeSums(kind, WindowCount(s.row, c), k, random);
        s.runningSum[c + span] = s.runningSum[c] + sums.s1;
        s.narrowSquares[c + span] = s.narrowSquares[c] + sums.s2;
        s.runningSquares[c + span] = s.runningSquares[c] + sums.s2;
        s.gray[c] = sums.g;
    }
    s.row.runningSum = s.runningSum.data();
    s.row.gray = s.gray.data();
    return s;
}

// Every path's bits, with the squares as 32 bits and as 64, equal the
// double formula's decision column by column. The sums are made so that
// many thresholds fall on their gray value or within 1e-9 of it, which a
// margin too small for the quick decisions' rounding gets wrong.
TEST(SauvolaStretch, EveryPathDecidesAsTheDoubleFormula) {
    std::vector<PixelPath> paths;
    for (PixelPath path : kPixelPaths) {
        if (CanUsePixelPath(path)) {
            paths.push_back(path);
        }
    }
    if (paths.size() < 2) {
        GTEST_SKIP() << "only the scalar path, which is the double formula itself";
    }
    std::mt19937_64 random(22);
    std::vector<std::uint32_t> kMillis;
    for (std::uint32_t kMilli = 0; kMilli <= 1000; ++kMilli) {
        kMillis.push_back(kMilli);
    }
    for (std::uint32_t kMilli : {1001u, 1500u, 2000u, 12345u, 1000000u, 4294967295u}) {
        kMillis.push_back(kMilli);
    }
    std::uint64_t ties = 0;
    std::uint64_t nearTies = 0;
    for (std::size_t i = 0; i < 3 * kMillis.size(); ++i) {
        const std::uint32_t kMilli = kMillis[i % kMillis.size()];
        const std::uint32_t reach = std::array<std::uint32_t, 4>{1, 7, 63, 127}[i % 4];
        const std::size_t count = 1000 + i % 24;
        const double k = static_cast<double>(kMilli) / 1000.0;
        Stretch s = MakeStretch(reach, count, k, &random);
        std::vector<std::uint8_t> want(count);
        for (bool narrow : {true, false}) {
            s.row.narrowSquares = narrow ? s.narrowSquares.data() : nullptr;
            s.row.runningSquares = narrow ? nullptr : s.runningSquares.data();
            for (std::size_t c = 0; c < count; ++c) {
                want[c] = IsWhiteBySauvola(s.row, c) ? 1 : 0;
            }
            for (PixelPath path : paths) {
                std::vector<std::uint8_t> bits((count + 7) / 8, 0xA5);
                DecideStretchBits(path, s.row, count, bits.data());
                for (std::size_t c = 0; c < count; ++c) {
                    const unsigned got = bits[c / 8] >> (7 - c % 8) & 1u;
                    ASSERT_EQ(got, want[c])
                        << "path " << static_cast<int>(path) << ", k " << kMilli << "/1000, reach "
                        << reach << ", column " << c << (narrow ? ", 32-bit" : ", 64-bit");
                }
                EXPECT_EQ(bits.back() & (0xFFu >> ((count - 1) % 8 + 1)), 0u);
            }
        }
        for (std::size_t c = 0; c < count; ++c) {
            const ColumnSums sums{s.runningSum[c + s.row.span] - s.runningSum[c],
                                  s.narrowSquares[c + s.row.span] - s.narrowSquares[c], s.gray[c]};
            const double gap = std::fabs(SauvolaThreshold(WindowCount(s.row, c), sums, k) - sums.g);
            ties += gap == 0 ? 1 : 0;
            nearTies += gap > 0 && gap < 1e-9 ? 1 : 0;
        }
    }
    // The hard cases are there: thresholds exactly on the gray value, and
    // a hair from it.
    EXPECT_GT(ties, 1000u);
    EXPECT_GT(nearTies, 100u);
}

} // namespace
} // namespace bmpbinary
