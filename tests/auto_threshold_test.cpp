// SPDX-License-Identifier: MIT
#include "pixels/auto_threshold.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <utility>
#include <vector>

namespace bmpbinary {
namespace {

using Histogram = std::array<std::uint64_t, 256>;

// The between-class variance of the split at threshold t, from the class
// weights and means written as OpenCV writes them, in long double.
long double BetweenClassVariance(const Histogram& h, int t) {
    long double total = 0;
    long double mean = 0;
    for (int g = 0; g < 256; ++g) {
        total += static_cast<long double>(h[static_cast<std::size_t>(g)]);
        mean +=
            static_cast<long double>(g) * static_cast<long double>(h[static_cast<std::size_t>(g)]);
    }
    mean /= total;
    long double w0 = 0;
    long double m0 = 0;
    for (int g = 0; g < t; ++g) {
        const auto p = static_cast<long double>(h[static_cast<std::size_t>(g)]) / total;
        w0 += p;
        m0 += static_cast<long double>(g) * p;
    }
    const long double w1 = 1 - w0;
    if (w0 <= 0 || w1 <= 0) {
        return -1;
    }
    const long double between = mean * w0 - m0;
    return between * between / (w0 * w1);
}

// Whether a threshold of t and one of u blacken the same pixels.
bool SameSplit(const Histogram& h, int t, int u) {
    for (int g = std::min(t, u); g < std::max(t, u); ++g) {
        if (h[static_cast<std::size_t>(g)] != 0) {
            return false;
        }
    }
    return true;
}

Histogram RandomHistogram(std::mt19937_64* random, int shape) {
    Histogram h{};
    std::uniform_int_distribution<int> gray(0, 255);
    std::normal_distribution<double> spread(0, 1);
    const int peaks = 1 + shape % 3;
    for (int p = 0; p < peaks; ++p) {
        const int centre = gray(*random);
        const double width = 2 + (shape % 5) * 9;
        const int pixels = 50 + static_cast<int>((*random)() % 20000);
        for (int i = 0; i < pixels; ++i) {
            const double g = std::round(centre + width * spread(*random));
            ++h[static_cast<std::size_t>(std::clamp(g, 0.0, 255.0))];
        }
    }
    // A few gray values left out, so that some splits repeat.
    if (shape % 4 == 0) {
        for (int g = 0; g < 256; g += 3) {
            h[static_cast<std::size_t>(g)] = 0;
        }
    }
    return h;
}

TEST(OtsuThreshold, MaximisesTheBetweenClassVarianceAndTakesTheLowestOfASplit) {
    std::mt19937_64 random(22);
    int checked = 0;
    for (int shape = 0; shape < 400; ++shape) {
        const Histogram h = RandomHistogram(&random, shape);
        if (ClassifyHistogram(h.data()) != HistogramShape::kSeveral) {
            continue;
        }
        ++checked;
        const int t = OtsuThreshold(h.data());
        ASSERT_GE(t, 1);
        ASSERT_LE(t, 255);
        const long double chosen = BetweenClassVariance(h, t);
        for (int u = 1; u < 256; ++u) {
            // Rounding may order splits whose variances agree to 12 digits
            // either way; no other split may beat the chosen one.
            EXPECT_LE(BetweenClassVariance(h, u), chosen * (1 + 1e-12L))
                << "shape " << shape << ": threshold " << u << " beats " << t;
        }
        // The lowest threshold of its split: the gray just below it occurs.
        EXPECT_NE(h[static_cast<std::size_t>(t - 1)], 0u) << "shape " << shape;
        EXPECT_FALSE(t > 1 && SameSplit(h, t - 1, t));
    }
    EXPECT_GT(checked, 300);
}

struct KnownCase {
    const char* name;
    std::vector<std::pair<int, std::uint64_t>> counts;
    int otsu;
    int triangle;
};

void PrintTo(const KnownCase& c, std::ostream* os) {
    *os << c.name;
}

Histogram HistogramOf(const KnownCase& c) {
    Histogram h{};
    for (auto [gray, count] : c.counts) {
        h[static_cast<std::size_t>(gray)] = count;
    }
    return h;
}

class KnownHistograms : public testing::TestWithParam<KnownCase> {};

TEST_P(KnownHistograms, GiveTheirThresholds) {
    const Histogram h = HistogramOf(GetParam());
    ASSERT_EQ(ClassifyHistogram(h.data()), HistogramShape::kSeveral);
    EXPECT_EQ(OtsuThreshold(h.data()), GetParam().otsu);
    EXPECT_EQ(TriangleThreshold(h.data()), GetParam().triangle);
}

std::vector<std::pair<int, std::uint64_t>> Ramp(int from, int to, int peak, std::uint64_t top) {
    std::vector<std::pair<int, std::uint64_t>> counts;
    for (int g = from; g <= to; ++g) {
        const int d = std::abs(g - peak);
        counts.emplace_back(g, g == peak ? top : static_cast<std::uint64_t>(std::max(1, 190 - d)));
    }
    return counts;
}

// Each pair is OpenCV 4.6's value plus one, so that the targets without
// OpenCV check the same.
INSTANTIATE_TEST_SUITE_P(
    Cases, KnownHistograms,
    testing::Values(
        // The gap between two tones is one split, taken at its lowest
        // threshold. The triangle's farthest point is the empty gray next
        // to the peak (the first of two equal ones), mirrored back.
        KnownCase{"black and white", {{0, 5}, {255, 5}}, 1, 3},
        KnownCase{"two tones", {{40, 100}, {200, 300}}, 41, 199},
        KnownCase{"a dark peak with a long light tail", {{10, 1000}, {100, 1}, {200, 1}}, 11, 13},
        KnownCase{"a light peak with a dark tail", {{20, 1}, {30, 1}, {250, 500}}, 31, 249},
        KnownCase{"a dark peak on a falling ramp", Ramp(10, 199, 10, 1000), 80, 13},
        KnownCase{"a light peak on a rising ramp", Ramp(41, 230, 230, 1000), 161, 229}));

TEST(TriangleThreshold, AFlatHistogramBlackensAllButWhite) {
    Histogram h;
    h.fill(37);
    // No count lies below the line, so OpenCV asks for 256.
    EXPECT_EQ(TriangleThreshold(h.data()), 255);
    EXPECT_EQ(OtsuThreshold(h.data()), 128);
}

TEST(ClassifyHistogram, TellsEmptySingleSeveralAndTooLarge) {
    Histogram h{};
    EXPECT_EQ(ClassifyHistogram(h.data()), HistogramShape::kEmpty);
    h[255] = 1;
    EXPECT_EQ(ClassifyHistogram(h.data()), HistogramShape::kSingleValue);
    h[0] = kMostHistogramPixels - 1;
    EXPECT_EQ(ClassifyHistogram(h.data()), HistogramShape::kSeveral);
    h[100] = 1;
    EXPECT_EQ(ClassifyHistogram(h.data()), HistogramShape::kTooLarge);
    h = {};
    h[3] = ~std::uint64_t{0};
    h[4] = 2; // the sum wraps around in 64 bits
    EXPECT_EQ(ClassifyHistogram(h.data()), HistogramShape::kTooLarge);
}

// Otsu's method on two tones, from the definition and on broad modes.

std::uint64_t& Bin(Histogram& h, int v) {
    return h[static_cast<std::size_t>(v)];
}

std::uint64_t Bin(const Histogram& h, int v) {
    return h[static_cast<std::size_t>(v)];
}

Histogram TwoTones(int dark, std::uint64_t darkCount, int light, std::uint64_t lightCount) {
    Histogram h{};
    Bin(h, dark) += darkCount;
    Bin(h, light) += lightCount;
    return h;
}

struct TwoToneCase {
    int dark;
    std::uint64_t darkCount;
    int light;
    std::uint64_t lightCount;
    int expected;
};

void PrintTo(const TwoToneCase& c, std::ostream* os) {
    *os << c.darkCount << " x " << c.dark << ", " << c.lightCount << " x " << c.light;
}

class OtsuTwoTones : public testing::TestWithParam<TwoToneCase> {};

// Every cut between the tones separates them equally well: the lowest one
// is taken, as OpenCV does, whatever the share of each tone.
TEST_P(OtsuTwoTones, CutsJustAboveTheDarkTone) {
    const TwoToneCase c = GetParam();
    const int t = OtsuThreshold(TwoTones(c.dark, c.darkCount, c.light, c.lightCount).data());
    EXPECT_GT(t, c.dark);
    EXPECT_LE(t, c.light);
    EXPECT_EQ(t, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OtsuTwoTones,
    testing::Values(TwoToneCase{0, 1, 255, 1, 1}, TwoToneCase{50, 7, 200, 9, 51},
                    TwoToneCase{20, 10, 200, 100000, 21}, TwoToneCase{100, 3, 101, 3, 101},
                    TwoToneCase{254, 1, 255, 5, 255}, TwoToneCase{0, 4000000000u, 1, 1, 1}));

TEST(Otsu, FewerThanTwoGrayValuesLeaveNoChoice) {
    EXPECT_EQ(ClassifyHistogram(Histogram{}.data()), HistogramShape::kEmpty);
    for (const int v : {0, 77, 255}) {
        EXPECT_EQ(ClassifyHistogram(TwoTones(v, 12, v, 0).data()), HistogramShape::kSingleValue)
            << v;
    }
}

// Maximising the variance between the classes is minimising the spread
// within them: checked directly, from the definition, on varied histograms.
long double WithinClassSpread(const Histogram& h, int threshold) {
    long double spread = 0;
    for (const auto& [from, to] : {std::pair{0, threshold}, std::pair{threshold, 256}}) {
        long double n = 0;
        long double sum = 0;
        for (int v = from; v < to; ++v) {
            n += Bin(h, v);
            sum += static_cast<long double>(v) * Bin(h, v);
        }
        if (n == 0) {
            continue;
        }
        const long double mean = sum / n;
        for (int v = from; v < to; ++v) {
            spread += Bin(h, v) * (v - mean) * (v - mean);
        }
    }
    return spread;
}

TEST(Otsu, MinimisesTheSpreadWithinTheClasses) {
    std::mt19937_64 random(7);
    for (int round = 0; round < 200; ++round) {
        Histogram h{};
        // A few clusters of varied width and weight, or plain noise.
        const int clusters = 1 + static_cast<int>(random() % 4);
        for (int c = 0; c < clusters; ++c) {
            std::normal_distribution<double> gray(static_cast<double>(random() % 256),
                                                  1 + static_cast<double>(random() % 40));
            const int count = 1 + static_cast<int>(random() % 5000);
            for (int i = 0; i < count; ++i) {
                const double g = std::clamp(gray(random), 0.0, 255.0);
                ++Bin(h, static_cast<int>(g));
            }
        }
        const int chosen = OtsuThreshold(h.data());
        ASSERT_GE(chosen, 1);
        ASSERT_LE(chosen, 255);
        const long double best = WithinClassSpread(h, chosen);
        for (int t = 1; t < 256; ++t) {
            ASSERT_GE(WithinClassSpread(h, t), best * (1 - 1e-12L))
                << "round " << round << ": " << t << " beats " << chosen;
        }
    }
}

TEST(Otsu, SeparatesTwoBroadModes) {
    Histogram h{};
    for (int v = 0; v < 256; ++v) {
        Bin(h, v) = static_cast<std::uint64_t>(1000 * std::exp(-(v - 60) * (v - 60) / 400.0) +
                                               3000 * std::exp(-(v - 190) * (v - 190) / 200.0));
    }
    const int t = OtsuThreshold(h.data());
    EXPECT_GT(t, 100);
    EXPECT_LT(t, 160);
}

} // namespace
} // namespace bmpbinary
