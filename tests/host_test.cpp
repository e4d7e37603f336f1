// SPDX-License-Identifier: MIT
// The host's own logic: Otsu's choice of threshold and the gray values it
// is chosen from.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "binarize/gray_threshold.h"
#include "cli/auto_threshold.h"
#include "cli/input_check.h"
#include "stream_support.h"

namespace bmpbinary_cli {
namespace {

using bmpbinary_test::Bytes;
using bmpbinary_test::MakeBMP;
using bmpbinary_test::MakeHeaders;
using bmpbinary_test::Rgb;
using bmpbinary_test::TempDir;

GrayHistogram TwoTones(int dark, std::uint64_t darkCount, int light, std::uint64_t lightCount) {
    GrayHistogram h{};
    h[dark] += darkCount;
    h[light] += lightCount;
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

// Every cut between the tones separates them equally well: the middle one
// is taken, whatever the share of each tone.
TEST_P(OtsuTwoTones, CutsHalfwayBetweenTheTones) {
    const TwoToneCase c = GetParam();
    const int t = SelectOtsuThreshold(TwoTones(c.dark, c.darkCount, c.light, c.lightCount));
    EXPECT_GT(t, c.dark);
    EXPECT_LE(t, c.light);
    EXPECT_EQ(t, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OtsuTwoTones,
    testing::Values(TwoToneCase{0, 1, 255, 1, 128}, TwoToneCase{50, 7, 200, 9, 125},
                    TwoToneCase{20, 10, 200, 100000, 110}, TwoToneCase{100, 3, 101, 3, 101},
                    TwoToneCase{254, 1, 255, 5, 255}, TwoToneCase{0, 4000000000u, 1, 1, 1}));

TEST(Otsu, FewerThanTwoGrayValuesGiveTheDefault) {
    EXPECT_EQ(SelectOtsuThreshold(GrayHistogram{}), kDefaultThreshold);
    for (const int v : {0, 77, 255}) {
        EXPECT_EQ(SelectOtsuThreshold(TwoTones(v, 12, v, 0)), kDefaultThreshold) << v;
    }
}

// Maximising the variance between the classes is minimising the spread
// within them: checked directly, from the definition, on varied histograms.
long double WithinClassSpread(const GrayHistogram& h, int threshold) {
    long double spread = 0;
    for (const auto& [from, to] : {std::pair{0, threshold}, std::pair{threshold, 256}}) {
        long double n = 0;
        long double sum = 0;
        for (int v = from; v < to; ++v) {
            n += h[v];
            sum += static_cast<long double>(v) * h[v];
        }
        if (n == 0) {
            continue;
        }
        const long double mean = sum / n;
        for (int v = from; v < to; ++v) {
            spread += h[v] * (v - mean) * (v - mean);
        }
    }
    return spread;
}

TEST(Otsu, MinimisesTheSpreadWithinTheClasses) {
    std::mt19937_64 random(7);
    for (int round = 0; round < 200; ++round) {
        GrayHistogram h{};
        // A few clusters of varied width and weight, or plain noise.
        const int clusters = 1 + static_cast<int>(random() % 4);
        for (int c = 0; c < clusters; ++c) {
            std::normal_distribution<double> gray(static_cast<double>(random() % 256),
                                                  1 + static_cast<double>(random() % 40));
            const int count = 1 + static_cast<int>(random() % 5000);
            for (int i = 0; i < count; ++i) {
                const double g = std::clamp(gray(random), 0.0, 255.0);
                ++h[static_cast<int>(g)];
            }
        }
        const int chosen = SelectOtsuThreshold(h);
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
    GrayHistogram h{};
    for (int v = 0; v < 256; ++v) {
        h[v] = static_cast<std::uint64_t>(1000 * std::exp(-(v - 60) * (v - 60) / 400.0) +
                                          3000 * std::exp(-(v - 190) * (v - 190) / 200.0));
    }
    const int t = SelectOtsuThreshold(h);
    EXPECT_GT(t, 100);
    EXPECT_LT(t, 160);
}

// The histogram is of the gray values the module compares with the
// threshold: for any threshold, the module's writer paints exactly as many
// pixels black as the histogram holds below it. Inputs cover odd widths and
// files cut short inside a pixel, inside a row and before whole rows.
TEST(GrayCount, AgreesWithTheModulesBlackPixels) {
    TempDir dir;
    const auto colour = [](int x, int y) {
        return Rgb{static_cast<std::uint8_t>(37 * x + 11 * y), static_cast<std::uint8_t>(91 * x),
                   static_cast<std::uint8_t>(53 * y + 5)};
    };
    const Bytes full = MakeBMP(7, 9, colour);
    struct Fixture {
        const char* name;
        Bytes bytes;
        std::uint64_t pixels;
    };
    const std::size_t row = 7 * 3 + 3;
    const Fixture fixtures[] = {
        {"whole", full, 63},
        {"cut inside a pixel", Bytes(full.begin(), full.begin() + 54 + 2 * row + 10), 63},
        {"cut at a row's padding", Bytes(full.begin(), full.begin() + 54 + row - 2), 63},
        {"headers only", MakeHeaders(7, 9), 63},
        {"no rows", MakeHeaders(7, -9), 0},
    };
    for (const Fixture& f : fixtures) {
        const std::string path = dir.File("in.bmp");
        bmpbinary_test::WriteFile(path, f.bytes);
        InputInspection inspection{};
        std::string error;
        ASSERT_TRUE(InspectInput(path, true, &inspection, &error)) << error;
        std::uint64_t total = 0;
        for (const std::uint64_t n : inspection.histogram) {
            total += n;
        }
        EXPECT_EQ(total, f.pixels) << f.name;

        bmpbinary::BMPImage image{};
        auto in = bmpbinary_test::StreamOf(f.bytes);
        ASSERT_TRUE(bmpbinary::ReadFileHeader(&image, in.get()));
        ASSERT_TRUE(bmpbinary::ReadInfoHeader(&image, in.get()));
        ASSERT_TRUE(bmpbinary::AllocateRows(&image, f.bytes.size() - 54));
        ASSERT_TRUE(bmpbinary::ReadPixelRows(&image, in.get()));
        for (const int threshold : {0, 1, 60, 128, 200, 255}) {
            auto out = bmpbinary_test::EmptyStream();
            ASSERT_TRUE(bmpbinary::WriteBinarizedRows(&image, static_cast<std::uint8_t>(threshold),
                                                      out.get()));
            std::uint64_t blackBytes = 0;
            for (const std::uint8_t b : bmpbinary_test::ContentsOf(out.get())) {
                blackBytes += b == 0;
            }
            std::uint64_t below = 0;
            for (int v = 0; v < threshold; ++v) {
                below += inspection.histogram[v];
            }
            EXPECT_EQ(blackBytes, 3 * below) << f.name << ", threshold " << threshold;
        }
        bmpbinary::FreeRows(&image);
    }
}

TEST(GrayCount, UnreadableInputsNameTheFile) {
    TempDir dir;
    InputInspection inspection{};
    std::string error;
    EXPECT_FALSE(InspectInput(dir.File("missing.bmp"), true, &inspection, &error));
    EXPECT_NE(error.find("missing.bmp"), std::string::npos) << error;
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;

    error.clear();
    EXPECT_FALSE(InspectInput(dir.path(), true, &inspection, &error));
    EXPECT_NE(error.find(dir.path()), std::string::npos) << error;

    // A header declaring more than 4 GiB of pixels.
    error.clear();
    bmpbinary_test::WriteFile(dir.File("huge.bmp"), MakeHeaders(0x7FFFFFFF, 0x7FFFFFFF));
    EXPECT_FALSE(InspectInput(dir.File("huge.bmp"), true, &inspection, &error));
    EXPECT_NE(error.find("more pixel data"), std::string::npos) << error;
    // Without gray values wanted, only the headers are read.
    EXPECT_TRUE(InspectInput(dir.File("huge.bmp"), false, &inspection, &error));
}

} // namespace
} // namespace bmpbinary_cli
