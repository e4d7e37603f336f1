// SPDX-License-Identifier: MIT
#include "pixels/bgr24_pixels.h"
#include "pixels/gray_value.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "test_support.h"

namespace bmpbinary {
namespace {

using bmpbinary_test::Bytes;
using bmpbinary_test::FillColourRun;

// The channels are ints, not bytes, so that PrintTo streams them as numbers; a std::uint8_t would
// come out as a character.
struct GrayCase {
    int red;
    int green;
    int blue;
    int gray;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// GrayCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const GrayCase& c, std::ostream* os) {
    *os << "rgb(" << c.red << ", " << c.green << ", " << c.blue << ")";
}

class Gray : public testing::TestWithParam<GrayCase> {};

TEST_P(Gray, MatchesTheRoundedDoubleArithmetic) {
    const GrayCase c = GetParam();
    // ComputeGray takes blue first, while GrayCase lists red first. Passing the fields in their
    // own order would swap red and blue, which the neutral cases could not show.
    EXPECT_EQ(ComputeGray(static_cast<std::uint8_t>(c.blue), static_cast<std::uint8_t>(c.green),
                          static_cast<std::uint8_t>(c.red)),
              c.gray);
}

// Full red, green and blue alone give 76, 150 and 28, which add up to 254, yet white gives 255:
// the channels' shares are summed before the result becomes an integer.
INSTANTIATE_TEST_SUITE_P(KnownColours, Gray,
                         testing::Values(GrayCase{0, 0, 0, 0}, GrayCase{255, 255, 255, 255},
                                         GrayCase{1, 1, 1, 0}, GrayCase{2, 2, 2, 1},
                                         GrayCase{3, 3, 3, 3}, GrayCase{100, 100, 100, 100},
                                         GrayCase{127, 127, 127, 127}, GrayCase{128, 128, 128, 127},
                                         GrayCase{255, 0, 0, 76}, GrayCase{0, 255, 0, 150},
                                         GrayCase{0, 0, 255, 28},
                                         // Exact decimal arithmetic gives 15 here.
                                         GrayCase{0, 23, 13, 14}));

TEST(Gray, NeutralGraysOneBelowForSixtySevenLevels) {
    int below = 0;
    for (int v = 0; v < 256; ++v) {
        const auto b = static_cast<std::uint8_t>(v);
        const int gray = ComputeGray(b, b, b);
        ASSERT_TRUE(gray == v || gray == v - 1) << v;
        // The comparison adds 1 for a level that comes out one below. Levels 1, 2 and 128 of the
        // table above are three of the 67.
        below += gray == v - 1;
    }
    EXPECT_EQ(below, 67);
}

// The whole function, bit for bit: any fused multiply-add, reassociation or
// excess precision changes this digest.
TEST(Gray, AllColoursDigest) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    std::uint64_t sum = 0;
    // i packs a colour as 0xRRGGBB with blue changing fastest. The digest depends on this order,
    // so another loop order needs a new constant even if ComputeGray is unchanged; the sum does
    // not depend on it.
    for (std::uint32_t i = 0; i < (1u << 24); ++i) {
        const auto red = static_cast<std::uint8_t>(i >> 16);
        const auto green = static_cast<std::uint8_t>(i >> 8);
        const auto blue = static_cast<std::uint8_t>(i);
        const int gray = ComputeGray(blue, green, red);
        // An FNV-1a step: xor in one byte, then multiply modulo 2^64, relying on unsigned
        // wraparound.
        hash = (hash ^ static_cast<std::uint8_t>(gray)) * 0x100000001b3ull;
        sum += static_cast<std::uint64_t>(gray);
    }
    EXPECT_EQ(hash, 0x1a28da89063a81f3ull);
    EXPECT_EQ(sum, 2130755142ull);
}

// Every threshold in the shard, every colour, every pixel path against the
// plain arithmetic. The colours go through in slices of 2^20, red the
// slowest, so each path runs long stretches with its wide loop and its tail.
class FastDecision : public testing::TestWithParam<int> {};

// Serves both as the number of shards and as the step between thresholds in one shard, which is
// what makes the shards cover 0 to 255 once each. Shard 3 tests 3, 19, 35 and so on up to 243.
constexpr int kThresholdShards = 16;

TEST_P(FastDecision, MatchesEveryThresholdOnEveryPath) {
    constexpr std::uint32_t kSlice = 1u << 20;
    Bytes pixels(3 * kSlice);
    Bytes grays(kSlice);
    Bytes expected(3 * kSlice);
    Bytes out(3 * kSlice);
    for (std::uint32_t first = 0; first < (1u << 24); first += kSlice) {
        for (std::uint32_t i = 0; i < kSlice; ++i) {
            const std::uint32_t colour = first + i;
            pixels[3 * i] = static_cast<std::uint8_t>(colour);           // blue
            pixels[3 * i + 1] = static_cast<std::uint8_t>(colour >> 8);  // green
            pixels[3 * i + 2] = static_cast<std::uint8_t>(colour >> 16); // red
            // Gray values do not depend on the threshold, so one pass per slice serves the shard's
            // 16 thresholds.
            grays[i] = static_cast<std::uint8_t>(
                ComputeGray(pixels[3 * i], pixels[3 * i + 1], pixels[3 * i + 2]));
        }
        for (int threshold = GetParam(); threshold < 256; threshold += kThresholdShards) {
            for (std::uint32_t i = 0; i < kSlice; ++i) {
                // A gray equal to the threshold turns white, so threshold 0 makes every colour
                // white and 255 keeps only gray 255.
                const std::uint8_t v = grays[i] >= threshold ? 255 : 0;
                expected[3 * i] = expected[3 * i + 1] = expected[3 * i + 2] = v;
            }
            const GrayDecision decision = MakeGrayDecision(static_cast<std::uint8_t>(threshold));
            for (PixelPath path : kPixelPaths) {
                if (!CanUsePixelPath(path)) {
                    continue;
                }
                BinarizePixelsOn(path, decision, pixels.data(), kSlice, out.data());
                if (out != expected) {
                    const auto at = std::mismatch(out.begin(), out.end(), expected.begin());
                    // out has three bytes to a pixel: a first difference at byte 7 belongs to
                    // pixel 2, and first + 2 is its colour.
                    const auto pixel = static_cast<std::size_t>(at.first - out.begin()) / 3;
                    FAIL() << "path " << static_cast<int>(path) << ", threshold " << threshold
                           << ", colour 0x" << std::hex << first + pixel << " (gray " << std::dec
                           << int(grays[pixel]) << ")";
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ThresholdShards, FastDecision, testing::Range(0, kThresholdShards));

// Every colour's gray value on every path, against ComputeGray: the wide
// loops settle the sums near a step of the gray scale as GrayBySum does.
TEST(GrayRows, EveryPathGivesComputeGrayForEveryColour) {
    constexpr std::uint32_t kSlice = 1u << 20;
    Bytes pixels(3 * kSlice);
    Bytes expected(kSlice);
    Bytes out(kSlice);
    for (std::uint32_t first = 0; first < (1u << 24); first += kSlice) {
        // Pixel i has to hold colour first + i, since the failure message below rebuilds the
        // colour from the index.
        FillColourRun(first, kSlice, &pixels);
        for (std::uint32_t i = 0; i < kSlice; ++i) {
            expected[i] = static_cast<std::uint8_t>(
                ComputeGray(pixels[3 * i], pixels[3 * i + 1], pixels[3 * i + 2]));
        }
        for (PixelPath path : kPixelPaths) {
            if (!CanUsePixelPath(path)) {
                continue;
            }
            GrayOfBGR24PixelsOn(path, pixels.data(), kSlice, out.data());
            const auto at = std::mismatch(out.begin(), out.end(), expected.begin());
            ASSERT_TRUE(at.first == out.end())
                << "path " << static_cast<int>(path) << ", colour 0x" << std::hex
                << first + static_cast<std::uint32_t>(at.first - out.begin());
        }
    }
}

// Lengths around the stride: the wide loops stop before reading or writing
// past the pixels they were given.
TEST(GrayRows, EveryPathHandlesEveryLength) {
    for (PixelPath path : kPixelPaths) {
        if (!CanUsePixelPath(path)) {
            continue;
        }
        // Count 0 is included: the pixel vector is then empty and its data() may be null, so a
        // path must not read from it.
        for (std::size_t count = 0; count <= 40; ++count) {
            Bytes pixels(3 * count); // exactly sized, for AddressSanitizer
            for (std::size_t i = 0; i < pixels.size(); ++i) {
                // 89 is odd, so the bytes of a buffer, at most 120, all differ modulo 256 and a
                // pixel read from the wrong place is likely to show. The count shifts the pattern:
                // byte 3 is 18 for count 1 and 25 for count 2.
                pixels[i] = static_cast<std::uint8_t>(i * 89 + count * 7);
            }
            // Sixteen guard bytes follow the results, so that a wide store running over the end
            // can show even in a build without AddressSanitizer.
            Bytes out(count + 16, 0xA5);
            GrayOfBGR24PixelsOn(path, pixels.data(), count, out.data());
            for (std::size_t c = 0; c < count; ++c) {
                ASSERT_EQ(out[c], ComputeGray(pixels[3 * c], pixels[3 * c + 1], pixels[3 * c + 2]))
                    << "path " << int(path) << ", count " << count << ", pixel " << c;
            }
            for (std::size_t i = count; i < out.size(); ++i) {
                ASSERT_EQ(out[i], 0xA5) << "path " << int(path) << " wrote past " << count;
            }
        }
    }
}

// Lengths around each path's stride: the wide loops must stop before reading
// or writing past the pixels they were given.
TEST(FastDecision, EveryPathHandlesEveryLength) {
    for (PixelPath path : kPixelPaths) {
        if (!CanUsePixelPath(path)) {
            continue;
        }
        for (std::size_t count = 0; count <= 40; ++count) {
            // Exactly sized, so that AddressSanitizer sees any over-read.
            Bytes pixels(3 * count);
            for (std::size_t i = 0; i < pixels.size(); ++i) {
                pixels[i] = static_cast<std::uint8_t>(i * 89 + count * 7);
            }
            Bytes out(3 * count + 16, 0xA5);
            const GrayDecision decision = MakeGrayDecision(100);
            BinarizePixelsOn(path, decision, pixels.data(), count, out.data());
            for (std::size_t c = 0; c < count; ++c) {
                const std::uint8_t v =
                    ComputeGray(pixels[3 * c], pixels[3 * c + 1], pixels[3 * c + 2]) >= 100 ? 255
                                                                                            : 0;
                ASSERT_EQ(out[3 * c], v) << "path " << int(path) << ", count " << count;
                ASSERT_EQ(out[3 * c + 1], v);
                ASSERT_EQ(out[3 * c + 2], v);
            }
            for (std::size_t i = 3 * count; i < out.size(); ++i) {
                ASSERT_EQ(out[i], 0xA5) << "path " << int(path) << " wrote past " << count;
            }
        }
    }
}

// The loops above skip a path that CanUsePixelPath refuses and would pass without checking
// anything if it refused all of them. Requiring the scalar path rules that out.
TEST(FastDecision, PortablePathsAreAlwaysThere) {
    EXPECT_TRUE(CanUsePixelPath(PixelPath::kScalar));
#if defined(__SSE2__) || defined(_M_X64)
    // SSE2 belongs to the x86-64 baseline, and the macros say that the compiler targets it, so a
    // refusal here would be an error in the detection.
    EXPECT_TRUE(CanUsePixelPath(PixelPath::kSSE2));
#endif
}

} // namespace
} // namespace bmpbinary
