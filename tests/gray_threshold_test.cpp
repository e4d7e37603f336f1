#include "binarize/gray_threshold.h"

#include <gtest/gtest.h>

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

TEST(BinarizedRows, WideRowsSpanSeveralBlocks) {
    const int width = 10001;
    Bytes row(3 * width);
    for (int c = 0; c < width; ++c) {
        row[3 * c + 1] = static_cast<std::uint8_t>(c % 2 == 0 ? 255 : 0); // green only
    }
    const Bytes out = Binarize(TestImage(width, 1, {row}), 100);
    ASSERT_EQ(out.size(), 3u * width + 1);
    for (int c = 0; c < width; ++c) {
        ASSERT_EQ(out[3 * c], c % 2 == 0 ? 255 : 0) << c;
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
