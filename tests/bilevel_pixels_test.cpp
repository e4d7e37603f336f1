// SPDX-License-Identifier: MIT
// The 24-bit decisions packed one bit a pixel, on every path, against the
// reference rule; and the packing of indexed and decided pixels.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "pixels/bgr24_pixels.h"
#include "pixels/bilevel_pixels.h"
#include "pixels/gray_value.h"

namespace {

using bmpbinary::ComputeGray;
using bmpbinary::PixelPath;
using Bytes = std::vector<std::uint8_t>;

// The 1-bit row of count pixels by the reference rule.
Bytes ReferenceBits(const std::uint8_t* pixels, std::size_t count, int threshold,
                    std::uint8_t flip) {
    // Rounding up gives a part-filled last byte its place: 9 pixels take 2 bytes. The zero start
    // matters because the loop only ORs white pixels in, so the spare bits of the last byte stay
    // 0.
    Bytes bits((count + 7) / 8, 0);
    for (std::size_t i = 0; i < count; ++i) {
        const bool white =
            ComputeGray(pixels[3 * i], pixels[3 * i + 1], pixels[3 * i + 2]) >= threshold;
        // A nonzero flip turns the decision round, so 0xFF and 1 would mean the same here.
        if (white != (flip != 0)) {
            // The leftmost pixel goes in the top bit: pixel 10 sets 0x80 >> 2 = 0x20 in byte 1.
            bits[i / 8] |= static_cast<std::uint8_t>(0x80u >> (i % 8));
        }
    }
    return bits;
}

// All 2^24 colours at every threshold of the shard, on every path.
class BGR24Bits : public testing::TestWithParam<int> {};

// The shards split the thresholds by remainder: shard 3 takes 3, 19, 35 and so on up to 243.
// Range(0, kShards) starts one shard at each remainder, so together they cover 0 to 255 once each.
constexpr int kShards = 16;

TEST_P(BGR24Bits, EveryColourAtEveryThresholdOnEveryPath) {
    // A slice of 2^20 pixels keeps the buffers at 3 MiB in and 128 KiB out, and 16 slices make up
    // the 2^24 colours. The size is a multiple of 8, so no spare bits arise here; the lengths test
    // below covers those.
    constexpr std::uint32_t kSlice = 1u << 20;
    Bytes pixels(3 * kSlice);
    Bytes out(kSlice / 8);
    for (std::uint32_t first = 0; first < (1u << 24); first += kSlice) {
        for (std::uint32_t i = 0; i < kSlice; ++i) {
            const std::uint32_t colour = first + i;
            // The low byte of the counter lands in the first byte of the pixel, which ComputeGray
            // takes as its first argument, in the same order as in ReferenceBits.
            pixels[3 * i] = static_cast<std::uint8_t>(colour);
            pixels[3 * i + 1] = static_cast<std::uint8_t>(colour >> 8);
            pixels[3 * i + 2] = static_cast<std::uint8_t>(colour >> 16);
        }
        for (int threshold = GetParam(); threshold < 256; threshold += kShards) {
            const Bytes expected = ReferenceBits(pixels.data(), kSlice, threshold, 0);
            const auto decision = bmpbinary::MakeGrayDecision(static_cast<std::uint8_t>(threshold));
            for (PixelPath path : bmpbinary::kPixelPaths) {
                // A path this machine cannot run is passed over without failing, so a green run
                // covers the usable paths alone.
                if (!bmpbinary::CanUsePixelPath(path)) {
                    continue;
                }
                // The same buffer serves path after path without being cleared, so a path that
                // merged its bits into old ones instead of storing whole bytes would be caught by
                // the comparison.
                bmpbinary::DecideBGR24BitsOn(path, decision, pixels.data(), kSlice, 0, out.data());
                ASSERT_EQ(out, expected) << "path " << static_cast<int>(path) << ", threshold "
                                         << threshold << ", colours from " << first;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ThresholdShards, BGR24Bits, testing::Range(0, kShards));

// Every length around the loops' strides, inverted too: the last byte's
// spare bits stay 0 and nothing past the pixels is read or written.
TEST(BGR24BitsLengths, TailsAndFlipOnEveryPath) {
    // A fixed seed gives the same pixels on each run, so a failure can be repeated.
    std::mt19937 random(7);
    // Length 0 belongs to the test: the expected row is empty and the output holds nothing but the
    // guard byte.
    for (std::size_t count = 0; count <= 41; ++count) {
        Bytes pixels(3 * count);
        for (auto& b : pixels) {
            b = static_cast<std::uint8_t>(random());
        }
        for (std::uint8_t flip : {std::uint8_t{0}, std::uint8_t{0xFF}}) {
            const Bytes expected = ReferenceBits(pixels.data(), count, 128, flip);
            for (PixelPath path : bmpbinary::kPixelPaths) {
                if (!bmpbinary::CanUsePixelPath(path)) {
                    continue;
                }
                // One byte more than the row needs acts as a guard against writing too far: 9
                // pixels get 3 bytes, of which the last must keep 0xA5. Filling the row itself
                // with 0xA5 also shows up spare bits that were left as they were instead of being
                // set to 0.
                Bytes out(expected.size() + 1, 0xA5);
                bmpbinary::DecideBGR24BitsOn(path, bmpbinary::MakeGrayDecision(128), pixels.data(),
                                             count, flip, out.data());
                EXPECT_EQ(out.back(), 0xA5) << count;
                // The guard has been checked, so it is dropped to make the sizes match for the
                // comparison.
                out.pop_back();
                EXPECT_EQ(out, expected) << "path " << static_cast<int>(path) << ", " << count;
            }
        }
    }
}

// Two packers are held against bit-by-bit loops: one looks up a colour index per pixel, the other
// takes a byte per pixel that is already decided.
TEST(BilevelPacking, IndicesOfEveryDepthAndDecidedBytes) {
    std::uint8_t white[256] = {};
    for (int i = 0; i < 256; ++i) {
        // The table holds 0 or 1 in a pattern of period 5: index 0 gives 3 % 5 = 3 and is black,
        // index 1 gives 10 % 5 = 0 and is white, index 4 gives 31 % 5 = 1 and is white.
        white[i] = static_cast<std::uint8_t>((i * 7 + 3) % 5 < 2);
    }
    std::mt19937 random(11);
    for (unsigned bits : {1u, 2u, 4u, 8u}) {
        for (std::size_t count = 1; count <= 29; ++count) {
            Bytes row((count * bits + 7) / 8);
            for (auto& b : row) {
                b = static_cast<std::uint8_t>(random());
            }
            Bytes expected((count + 7) / 8, 0);
            for (std::size_t i = 0; i < count; ++i) {
                const std::size_t bit = i * bits;
                // Indices are packed from the top bit down and never straddle two bytes, since
                // each depth divides 8. With 2 bits, pixel 5 starts at bit 10: byte 1, shifted
                // right by 8 - 2 - 2 = 4, masked with 3.
                const unsigned index = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
                if (white[index] != 0) {
                    expected[i / 8] |= static_cast<std::uint8_t>(0x80u >> (i % 8));
                }
            }
            Bytes out(expected.size());
            bmpbinary::PackIndexedWhites(row.data(), count, bits, white, out.data());
            EXPECT_EQ(out, expected) << bits << " bits, " << count;
        }
    }
    for (std::size_t count = 1; count <= 21; ++count) {
        Bytes decided(count);
        Bytes expected((count + 7) / 8, 0);
        for (std::size_t i = 0; i < count; ++i) {
            // Decided bytes are 0 or 255. The call below passes 0xFF as its flip, so the zeros are
            // the ones expected as set bits.
            decided[i] = random() % 2 != 0 ? 255 : 0;
            if (decided[i] == 0) { // inverted below
                expected[i / 8] |= static_cast<std::uint8_t>(0x80u >> (i % 8));
            }
        }
        Bytes out(expected.size());
        bmpbinary::PackDecidedBytes(decided.data(), count, 1, 0xFF, out.data());
        EXPECT_EQ(out, expected) << count;
    }
}

} // namespace
