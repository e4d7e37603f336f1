// SPDX-License-Identifier: MIT
#include "binarize/gray_threshold.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "stream_support.h"

namespace bmpbinary {
namespace {

using bmpbinary_test::Bytes;
using bmpbinary_test::ContentsOf;
using bmpbinary_test::EmptyStream;

struct GrayCase {
    int red;
    int green;
    int blue;
    int gray;
};

void PrintTo(const GrayCase& c, std::ostream* os) {
    *os << "rgb(" << c.red << ", " << c.green << ", " << c.blue << ")";
}

class Gray : public testing::TestWithParam<GrayCase> {};

TEST_P(Gray, MatchesTheRoundedDoubleArithmetic) {
    const GrayCase c = GetParam();
    EXPECT_EQ(ComputeGray(static_cast<std::uint8_t>(c.blue), static_cast<std::uint8_t>(c.green),
                          static_cast<std::uint8_t>(c.red)),
              c.gray);
}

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
        below += gray == v - 1;
    }
    EXPECT_EQ(below, 67);
}

// The whole function, bit for bit: any fused multiply-add, reassociation or
// excess precision changes this digest.
TEST(Gray, AllColoursDigest) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    std::uint64_t sum = 0;
    for (std::uint32_t i = 0; i < (1u << 24); ++i) {
        const auto red = static_cast<std::uint8_t>(i >> 16);
        const auto green = static_cast<std::uint8_t>(i >> 8);
        const auto blue = static_cast<std::uint8_t>(i);
        const int gray = ComputeGray(blue, green, red);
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
            grays[i] = static_cast<std::uint8_t>(
                ComputeGray(pixels[3 * i], pixels[3 * i + 1], pixels[3 * i + 2]));
        }
        for (int threshold = GetParam(); threshold < 256; threshold += kThresholdShards) {
            for (std::uint32_t i = 0; i < kSlice; ++i) {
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
                    const std::size_t pixel = (at.first - out.begin()) / 3;
                    FAIL() << "path " << static_cast<int>(path) << ", threshold " << threshold
                           << ", colour 0x" << std::hex << first + pixel << " (gray " << std::dec
                           << int(grays[pixel]) << ")";
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ThresholdShards, FastDecision, testing::Range(0, kThresholdShards));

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

TEST(FastDecision, PortablePathsAreAlwaysThere) {
    EXPECT_TRUE(CanUsePixelPath(PixelPath::kScalar));
#if defined(__SSE2__) || defined(_M_X64)
    EXPECT_TRUE(CanUsePixelPath(PixelPath::kSSE2));
#endif
}

// An image record over the given rows, with every other header field zero.
struct TestImage {
    std::vector<Bytes> storage;
    std::vector<PixelRow> rows;
    BMPImage image{};

    TestImage(std::int32_t width, std::int32_t height, std::vector<Bytes> heldRows)
        : storage(std::move(heldRows)) {
        for (Bytes& row : storage) {
            rows.push_back(PixelRow{row.data(), row.size()});
        }
        image.infoHeader.biWidth = width;
        image.infoHeader.biHeight = height;
        image.rows = rows.data();
        image.rowCount = rows.size();
    }
};

Bytes Binarize(const TestImage& t, std::uint8_t threshold) {
    auto s = EmptyStream();
    EXPECT_TRUE(WriteBinarizedRows(&t.image, threshold, s.get()));
    return ContentsOf(s.get());
}

TEST(BinarizedRows, ThresholdDecidesEachPixel) {
    // Gray values 0, 127, 127, 255, 14 (blue, green, red order in the row).
    const TestImage t(5, 1, {{0, 0, 0, 127, 127, 127, 128, 128, 128, 255, 255, 255, 13, 23, 0}});
    const std::uint8_t W = 255;
    const std::uint8_t K = 0;
    struct Case {
        std::uint8_t threshold;
        std::vector<std::uint8_t> levels;
    };
    for (const Case& c :
         {Case{0, {W, W, W, W, W}}, Case{1, {K, W, W, W, W}}, Case{14, {K, W, W, W, W}},
          Case{15, {K, W, W, W, K}}, Case{127, {K, W, W, W, K}}, Case{128, {K, K, K, W, K}},
          Case{255, {K, K, K, W, K}}}) {
        Bytes expected;
        for (std::uint8_t v : c.levels) {
            expected.insert(expected.end(), {v, v, v});
        }
        expected.push_back(255); // width 5: one padding byte, always 255
        EXPECT_EQ(Binarize(t, c.threshold), expected) << "threshold " << int(c.threshold);
    }
}

TEST(BinarizedRows, PaddingIsWhiteAndMultiplesOfFourHaveNone) {
    for (int width = 1; width <= 8; ++width) {
        const TestImage t(width, 2, {Bytes(3 * width, 0), Bytes(3 * width, 0)});
        const Bytes out = Binarize(t, 200);
        const std::size_t padding = width % 4;
        ASSERT_EQ(out.size(), 2 * (3 * width + padding)) << width;
        for (std::size_t row = 0; row < 2; ++row) {
            for (std::size_t i = 0; i < 3u * width + padding; ++i) {
                EXPECT_EQ(out[row * (3 * width + padding) + i], i < 3u * width ? 0 : 255);
            }
        }
    }
}

TEST(BinarizedRows, MissingBytesCountAsFF) {
    // Width 2, height 3: the second row holds only a blue byte of 0 and the
    // third lies past the end. (0, 255, 255) as blue, green, red is gray 226.
    const TestImage t(2, 3, {{0, 0, 0, 0, 0, 0}, {0}});
    const Bytes out = Binarize(t, 227);
    const Bytes expected = {0,   0,   0,   0,   0,   0,   255, 255, // row 0: black, padding
                            0,   0,   0,   255, 255, 255, 255, 255, // row 1: gray 226, then white
                            255, 255, 255, 255, 255, 255, 255, 255};
    EXPECT_EQ(out, expected);
    EXPECT_EQ(Binarize(t, 226)[8], 255);
}

TEST(BinarizedRows, NothingForEmptyImages) {
    EXPECT_TRUE(Binarize(TestImage(4, 0, {}), 0).empty());
    EXPECT_TRUE(Binarize(TestImage(4, -2, {}), 0).empty());
    EXPECT_TRUE(Binarize(TestImage(0, 5, {}), 0).empty());
    EXPECT_TRUE(Binarize(TestImage(-4, 5, {}), 0).empty());
}

// Rows wider than the output chunk, of a width that leaves padding, with a
// truncated last row: every byte lands in its place across chunk boundaries.
TEST(BinarizedRows, WideRowsSpanSeveralChunks) {
    const int width = 70001; // 210003 bytes a row, 1 byte of padding
    Bytes row(3 * width);
    for (int c = 0; c < width; ++c) {
        row[3 * c + 1] = static_cast<std::uint8_t>(c % 3 == 0 ? 255 : 0); // green only
    }
    // Ends inside pixel 50000, after its blue and green: (0, 0, 0xFF) is gray 76.
    Bytes cut(row.begin(), row.begin() + 3 * 50000 + 2);
    const Bytes out = Binarize(TestImage(width, 4, {row, row, cut}), 100);
    const std::size_t padded = 3u * width + 1;
    ASSERT_EQ(out.size(), 4 * padded);
    for (std::size_t r = 0; r < 4; ++r) {
        for (int c = 0; c < width; ++c) {
            // Past the cut, and in the row past the end, pixels are white.
            const bool white = r == 3 || (r == 2 && c > 50000) || c % 3 == 0;
            ASSERT_EQ(out[r * padded + 3 * c], white ? 255 : 0) << "row " << r << ", pixel " << c;
        }
        ASSERT_EQ(out[r * padded + padded - 1], 255);
    }
}

TEST(BinarizedRows, WriteErrorIsReported) {
    std::FILE* full = std::fopen("/dev/full", "wb");
    if (full == nullptr) {
        GTEST_SKIP() << "no /dev/full";
    }
    bmpbinary_test::Stream s(full);
    std::setvbuf(full, nullptr, _IONBF, 0);
    const TestImage t(4, 1, {Bytes(12, 0)});
    EXPECT_FALSE(WriteBinarizedRows(&t.image, 0, full));
}

} // namespace
} // namespace bmpbinary
