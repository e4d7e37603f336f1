// SPDX-License-Identifier: MIT
#include "pixels/bgr24_pixels.h"
#include "pixels/bitfield_channels.h"
#include "pixels/bitfield_pixels.h"
#include "pixels/colour_table.h"
#include "pixels/gray_counts.h"
#include "pixels/rle_counter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace bmpbinary {
namespace {

using bmpbinary_test::Bytes;
using Histogram = std::vector<std::uint64_t>;

// The cast turns a negative value into a huge index, so callers pass grays or entry indices from 0
// to 255; HistogramOf replaces kUnset with 0 before it gets here.
std::size_t Bin(int gray) {
    return static_cast<std::size_t>(gray);
}

// The generator's result type may be wider than 32 bits, but its values are not, so the cast loses
// nothing.
std::uint32_t Random32(std::mt19937& random) {
    return static_cast<std::uint32_t>(random());
}

// The scaling rule written out on its own: the quotient of v * 255 by
// 2^n - 1, plus one when the remainder is more than half the divisor.
std::uint8_t ExpectedScale(std::uint64_t value, unsigned bits) {
    // The one is 64 bits wide so that a shift by 32 is defined. A width of 0 would give a divisor
    // of 0, so bits starts at 1.
    const std::uint64_t max = (std::uint64_t{1} << bits) - 1;
    const std::uint64_t quotient = value * 255 / max;
    const std::uint64_t remainder = value * 255 % max;
    // 16 of 5 bits: 16 * 255 = 4080, which is 131 * 31 + 19, and 2 * 19 > 31 rounds it up to 132.
    // The divisor is odd, so 2 * remainder can never equal it and no rule for ties is needed.
    return static_cast<std::uint8_t>(quotient + (2 * remainder > max ? 1 : 0));
}

// The values of a width at which the scaled value changes, and beside them.
std::vector<std::uint64_t> LevelEdges(unsigned bits) {
    const std::uint64_t max = (std::uint64_t{1} << bits) - 1;
    // With one bit these are 0 and 1 several times over. Duplicates and order do not matter to the
    // callers, which check each value on its own.
    std::vector<std::uint64_t> values = {0, 1, max, max - 1, max / 2, max / 2 + 1};
    for (std::uint64_t level = 0; level < 255; ++level) {
        // round(v * 255 / max) passes level + 1/2 between these two.
        const std::uint64_t edge = ((2 * level + 1) * max) / 510;
        // For 5 bits and level 131 the edge is 263 * 31 / 510 = 15: 15 scales to 123 and 16 to
        // 132, on either side of 131.5. Each level adds two values, so the list has 6 + 2 * 255 =
        // 516 entries at every width.
        for (std::uint64_t v : {edge, edge + 1}) {
            if (v <= max) {
                values.push_back(v);
            }
        }
    }
    // The list is neither sorted nor free of duplicates; at narrow widths many levels share one
    // edge.
    return values;
}

TEST(ScaleChannel, KnownValues) {
    struct Case {
        std::uint32_t value;
        unsigned bits;
        std::uint8_t scaled;
    };
    // Literal results, independent of ExpectedScale. The pairs around the middle pin the rounding:
    // 0x1FF of 10 bits is 127.4 and gives 127, 0x200 is 127.6 and gives 128. The 32-bit rows would
    // show a product that overflowed 32 bits.
    for (const Case& c :
         {Case{0, 1, 0}, Case{1, 1, 255}, Case{1, 5, 8}, Case{16, 5, 132}, Case{31, 5, 255},
          Case{32, 6, 130}, Case{200, 8, 200}, Case{0x7FFFFFFF, 32, 127}, Case{0x80000000, 32, 128},
          Case{0xFFFFFFFF, 32, 255}, Case{0x1FF, 10, 127}, Case{0x200, 10, 128}}) {
        EXPECT_EQ(ScaleChannel(c.value, c.bits), c.scaled) << c.value << " of " << c.bits;
    }
}

// Widths up to 16 bits are tried exhaustively, at most 65536 values each; wider ones by their
// level edges and 4096 random values.
TEST(ScaleChannel, MatchesTheRoundedQuotientForEveryWidth) {
    std::mt19937 random(7);
    for (unsigned bits = 1; bits <= 32; ++bits) {
        const std::uint64_t max = (std::uint64_t{1} << bits) - 1;
        std::vector<std::uint64_t> values = LevelEdges(bits);
        if (bits <= 16) {
            // The resize may shrink or grow the edge list; iota then overwrites all of it with 0
            // to max, so nothing of the edges is left here.
            values.resize(max + 1);
            std::iota(values.begin(), values.end(), 0);
        } else {
            for (int i = 0; i < 4096; ++i) {
                values.push_back(random() & max);
            }
        }
        for (std::uint64_t v : values) {
            const auto value = static_cast<std::uint32_t>(v);
            ASSERT_EQ(ScaleChannel(value, bits), ExpectedScale(v, bits)) << v << " of " << bits;
            if (bits < 32) { // bits above the channel do not count
                // The complement of max sets every bit above the channel. For 16 of 5 bits the
                // argument becomes 0xFFFFFFF0, and the result must still be 132. At 32 bits there
                // is nothing above to set, hence the condition.
                ASSERT_EQ(ScaleChannel(value | ~static_cast<std::uint32_t>(max), bits),
                          ExpectedScale(v, bits));
            }
        }
    }
}

// The shift is the number of zero bits below the mask and the width the number of set bits: 0x7C00
// covers bits 10 to 14, so shift 10 and width 5. The full mask is included because its width, 32,
// is itself not a valid shift count for a 32-bit value.
TEST(ChannelMask, PositionAndWidthOfTheMask) {
    struct Case {
        std::uint32_t mask;
        unsigned shift;
        unsigned bits;
    };
    for (const Case& c :
         {Case{0x1, 0, 1}, Case{0x80000000, 31, 1}, Case{0xFFFFFFFF, 0, 32}, Case{0x7C00, 10, 5},
          Case{0x07E0, 5, 6}, Case{0x3FF00000, 20, 10}, Case{0xFFFFFFFC, 2, 30}}) {
        const ChannelMask m = MakeChannelMask(c.mask);
        EXPECT_EQ(m.mask, c.mask);
        EXPECT_EQ(m.shift, c.shift) << std::hex << c.mask;
        EXPECT_EQ(m.bits, c.bits) << std::hex << c.mask;
    }
}

// Bit-field formats, as the header parser hands them over.
struct MaskCase {
    // Becomes part of the test's name through NameOf, so it must be unique within its table and
    // made of letters and digits.
    const char* name;
    // 2 or 4; Pack, TestPixels and the tests use it to decide how many low bytes of a pixel value
    // count.
    unsigned bytesPerPixel;
    // Masks apply to the pixel read as a little-endian number, the order in which Pack writes it.
    // They must not be zero, since ExpectedChannel divides by the lowest set bit.
    std::uint32_t red;
    std::uint32_t green;
    std::uint32_t blue;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// MaskCase; without it a failing case would be printed as raw bytes.
void PrintTo(const MaskCase& m, std::ostream* os) {
    *os << m.name;
}

std::string NameOf(const testing::TestParamInfo<MaskCase>& info) {
    return info.param.name;
}

// The initializers are positional: red, green, blue here, while Colour and ComputeGray take blue
// first.
BitfieldFormat FormatOf(const MaskCase& m) {
    return BitfieldFormat{m.bytesPerPixel, MakeChannelMask(m.red), MakeChannelMask(m.green),
                          MakeChannelMask(m.blue)};
}

// In the order red, green, blue. Blue has the low byte and so comes first in memory. The BGRX row
// of k32BitFormats and BGRXDecision both use these masks.
constexpr std::uint32_t kBGRXMasks[] = {0x00FF0000, 0x0000FF00, 0x000000FF};

// Within a row the masks do not overlap, and each is one unbroken block of bits. The rows vary the
// width from 1 to 14 bits, the order of the channels, and whether unused bits lie above or between
// them.
constexpr MaskCase k16BitFormats[] = {
    {"RGB565", 2, 0xF800, 0x07E0, 0x001F},
    {"RGB555", 2, 0x7C00, 0x03E0, 0x001F},
    {"ARGB4444", 2, 0x0F00, 0x00F0, 0x000F},
    {"BGR565", 2, 0x001F, 0x07E0, 0xF800},
    {"OneBitEachAtTheTop", 2, 0x8000, 0x4000, 0x2000},
    {"OneBitEachApart", 2, 0x0100, 0x0010, 0x0001},
    {"Red8Green4Blue4", 2, 0xFF00, 0x00F0, 0x000F},
    {"Red7Green6Blue3", 2, 0xFE00, 0x01F8, 0x0007},
    {"Red2Green3Blue2Apart", 2, 0x0C00, 0x00E0, 0x0003},
    {"Red14", 2, 0xFFFC, 0x0002, 0x0001},
    {"Green9InTheMiddle", 2, 0x0007, 0x0FF8, 0xF000},
};

// Same rules as the 16-bit table, with channels up to 30 bits wide. Channels above 8 bits have to
// be scaled down rather than up, and blocks that touch bit 31 would show a signed shift or
// comparison.
constexpr MaskCase k32BitFormats[] = {
    {"BGRX", 4, kBGRXMasks[0], kBGRXMasks[1], kBGRXMasks[2]},
    {"RGBX", 4, 0x000000FF, 0x0000FF00, 0x00FF0000},
    {"XBGRInTheTopBytes", 4, 0xFF000000, 0x00FF0000, 0x0000FF00},
    {"RGB565InTheLowHalf", 4, 0xF800, 0x07E0, 0x001F},
    {"Red7Green3Blue2AtTheTop", 4, 0xFE000000, 0x00E00000, 0x000C0000},
    {"A2R10G10B10", 4, 0x3FF00000, 0x000FFC00, 0x000003FF},
    {"R10G10B10AtTheTop", 4, 0xFFC00000, 0x003FF000, 0x00000FFC},
    {"R11G11B10", 4, 0xFFE00000, 0x001FFC00, 0x000003FF},
    {"Red16", 4, 0xFFFF0000, 0x0000FF00, 0x000000FF},
    {"Red30", 4, 0xFFFFFFFC, 0x00000002, 0x00000001},
    {"Blue30", 4, 0x80000000, 0x40000000, 0x3FFFFFFF},
    {"OneBitEachAtTheTop", 4, 0x80000000, 0x40000000, 0x20000000},
    {"Red12Green9Blue7Apart", 4, 0xFFF00000, 0x0007FC00, 0x0000007F},
};

std::vector<MaskCase> AllFormats() {
    std::vector<MaskCase> all(std::begin(k16BitFormats), std::end(k16BitFormats));
    all.insert(all.end(), std::begin(k32BitFormats), std::end(k32BitFormats));
    return all;
}

// The colour of a pixel by the rule, from the masks alone.
struct Colour {
    std::uint8_t blue;
    std::uint8_t green;
    std::uint8_t red;
};

std::uint8_t ExpectedChannel(std::uint32_t mask, std::uint32_t pixel) {
    // Isolates the lowest set bit: 0x07E0 gives 0x20. Dividing by it moves the channel down
    // without using the shift from MakeChannelMask, so an error there cannot cancel out in the
    // expected value.
    const std::uint32_t lowest = mask & (~mask + 1);
    const auto bits = static_cast<unsigned>(std::popcount(mask));
    // Pixel 0x0400 under mask 0x07E0: 0x400 / 0x20 = 32, which in 6 bits scales to 130.
    return ExpectedScale((pixel & mask) / lowest, bits);
}

Colour ExpectedColour(const MaskCase& m, std::uint32_t pixel) {
    return Colour{ExpectedChannel(m.blue, pixel), ExpectedChannel(m.green, pixel),
                  ExpectedChannel(m.red, pixel)};
}

// ComputeGray is the reference for gray values throughout; what is checked here is how the
// channels reach it.
int ExpectedGray(const MaskCase& m, std::uint32_t pixel) {
    const Colour c = ExpectedColour(m, pixel);
    return ComputeGray(c.blue, c.green, c.red);
}

// Writes the low byte first whatever the host's byte order: 0x07E0 in two bytes becomes E0 07.
// Bits above bytesPerPixel bytes are dropped without notice, so 16-bit callers keep their values
// below 0x10000.
Bytes Pack(const std::vector<std::uint32_t>& pixels, unsigned bytesPerPixel) {
    Bytes bytes;
    for (std::uint32_t p : pixels) {
        for (unsigned i = 0; i < bytesPerPixel; ++i) {
            bytes.push_back(static_cast<std::uint8_t>(p >> (8 * i)));
        }
    }
    return bytes;
}

// The bytes of every pixel binarized by the rule, from their gray values.
Bytes ExpectedPixels(const MaskCase& m, const std::vector<std::uint32_t>& pixels,
                     const std::vector<std::uint8_t>& grays, int threshold) {
    // White sets all of these bits and black clears them; every other bit of the pixel must come
    // through unchanged.
    const std::uint32_t colourBits = m.red | m.green | m.blue;
    std::vector<std::uint32_t> out(pixels.size());
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        // A gray equal to the threshold is white, so threshold 0 turns everything white. In
        // RGB555, pixel 0x8001 becomes 0xFFFF or 0x8000: bit 15 lies outside the masks and stays.
        out[i] = grays[i] >= threshold ? pixels[i] | colourBits : pixels[i] & ~colourBits;
    }
    return Pack(out, m.bytesPerPixel);
}

// Every path (and the default choice) against the rule at every threshold.
void ExpectEveryThresholdOnEveryPath(const MaskCase& m, const std::vector<std::uint32_t>& pixels) {
    const BitfieldFormat format = FormatOf(m);
    const Bytes in = Pack(pixels, m.bytesPerPixel);
    // Gray values do not depend on the threshold, so they are computed once and reused for all 256
    // rounds.
    std::vector<std::uint8_t> grays(pixels.size());
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        grays[i] = static_cast<std::uint8_t>(ExpectedGray(m, pixels[i]));
    }
    Bytes out(in.size());
    BitfieldKernel kernel;
    for (int threshold = 0; threshold < 256; ++threshold) {
        const Bytes expected = ExpectedPixels(m, pixels, grays, threshold);
        // A kernel holds for one format and one threshold, so it is rebuilt each round and then
        // shared by all paths.
        MakeBitfieldKernel(format, static_cast<std::uint8_t>(threshold), &kernel);
        // -1 stands for the call that picks a path by itself; 0 to 2 index kPixelPaths, so a path
        // added there needs this bound raised too.
        for (int path = -1; path < 3; ++path) {
            if (path < 0) {
                BinarizeBitfieldPixels(kernel, in.data(), pixels.size(), out.data());
            } else if (CanUsePixelPath(kPixelPaths[path])) {
                BinarizeBitfieldPixelsOn(kPixelPaths[path], kernel, in.data(), pixels.size(),
                                         out.data());
            } else {
                // A path that cannot be used on this machine is skipped, not failed, so a passing
                // run covers the paths the machine offers.
                continue;
            }
            if (out != expected) {
                // The comparison of whole buffers keeps the passing case fast; the position is
                // searched for just on failure. Both buffers have the same length, and dividing
                // the byte offset by the pixel size gives the pixel's index.
                const auto at = std::mismatch(out.begin(), out.end(), expected.begin());
                const auto pixel =
                    static_cast<std::size_t>(at.first - out.begin()) / m.bytesPerPixel;
                FAIL() << "path " << path << ", threshold " << threshold << ", pixel 0x" << std::hex
                       << pixels[pixel] << " (gray " << std::dec << int(grays[pixel]) << ")";
            }
        }
    }
}

// Pixels whose channels take each width's edge values, over random junk in
// the other bits, and random pixels.
std::vector<std::uint32_t> TestPixels(const MaskCase& m, std::size_t randomCount) {
    // A fixed seed gives the same pixels in each run, so a failure can be repeated.
    std::mt19937 random(11);
    auto valuesOf = [](std::uint32_t mask) {
        const std::uint32_t lowest = mask & (~mask + 1);
        std::vector<std::uint32_t> v;
        const std::vector<std::uint64_t> edges =
            LevelEdges(static_cast<unsigned>(std::popcount(mask)));
        // Of the 516 edges every 23rd is taken, 23 values per channel, so the three loops below
        // make 23^3 = 12167 pixels instead of 516^3. The stride is odd, so the picks fall on both
        // sides of edges: index 23 is just above level 8's edge, index 46 just below level 20's.
        for (std::size_t i = 0; i < edges.size(); i += 23) {
            // Multiplying by the lowest mask bit moves the value into the channel's place. An edge
            // is at most the channel's maximum, so it cannot spill into a neighbour.
            v.push_back(static_cast<std::uint32_t>(edges[i]) * lowest);
        }
        return v;
    };
    const std::uint32_t colourBits = m.red | m.green | m.blue;
    const std::uint32_t pixelBits = m.bytesPerPixel == 2 ? 0xFFFF : 0xFFFFFFFF;
    std::vector<std::uint32_t> pixels;
    for (std::uint32_t r : valuesOf(m.red)) {
        for (std::uint32_t g : valuesOf(m.green)) {
            for (std::uint32_t b : valuesOf(m.blue)) {
                // The junk is cut to the bits outside all three masks, so it cannot change the
                // channel values, and to the pixel's size, so that Pack loses nothing.
                pixels.push_back((r | g | b) | (Random32(random) & pixelBits & ~colourBits));
            }
        }
    }
    for (std::size_t i = 0; i < randomCount; ++i) {
        pixels.push_back(Random32(random) & pixelBits);
    }
    return pixels;
}

class Bitfield16 : public testing::TestWithParam<MaskCase> {};

TEST_P(Bitfield16, EveryValueAtEveryThreshold) {
    // Each index is its own pixel value, so all 65536 pixels of the format are covered, unused
    // bits included.
    std::vector<std::uint32_t> pixels(1u << 16);
    std::iota(pixels.begin(), pixels.end(), 0u);
    ExpectEveryThresholdOnEveryPath(GetParam(), pixels);
}

INSTANTIATE_TEST_SUITE_P(Masks, Bitfield16, testing::ValuesIn(k16BitFormats), NameOf);

class Bitfield32 : public testing::TestWithParam<MaskCase> {};

TEST_P(Bitfield32, EdgeAndRandomValuesAtEveryThreshold) {
    // 32-bit pixels are too many to try them all: 12167 built from edges and 8192 random ones
    // stand in for them.
    ExpectEveryThresholdOnEveryPath(GetParam(), TestPixels(GetParam(), 8192));
}

INSTANTIATE_TEST_SUITE_P(Masks, Bitfield32, testing::ValuesIn(k32BitFormats), NameOf);

// Checks the channels one by one, before ComputeGray mixes them, so a failure names the channel
// that was scaled wrongly.
TEST(BitfieldColour, ChannelsScaledFromTheirMasks) {
    for (const MaskCase& m : AllFormats()) {
        const BitfieldFormat format = FormatOf(m);
        for (std::uint32_t pixel : TestPixels(m, 1024)) {
            Colour c{};
            BitfieldColour(format, pixel, &c.blue, &c.green, &c.red);
            const Colour e = ExpectedColour(m, pixel);
            ASSERT_EQ(c.blue, e.blue) << m.name << " 0x" << std::hex << pixel;
            ASSERT_EQ(c.green, e.green) << m.name << " 0x" << std::hex << pixel;
            ASSERT_EQ(c.red, e.red) << m.name << " 0x" << std::hex << pixel;
        }
    }
}

// All 2^24 colours in 32-bit BGRX pixels, with a random fourth byte that
// must come through, at every threshold of the shard on every path: the
// same scheme as FastDecision.MatchesEveryThresholdOnEveryPath.
class BGRXDecision : public testing::TestWithParam<int> {};

// Shard p takes thresholds p, p + 16, up to p + 240, so the 16 shards together cover 0 to 255 once
// each, as separate tests that can run in parallel.
constexpr int kThresholdShards = 16;

TEST_P(BGRXDecision, MatchesEveryThresholdOnEveryPath) {
    // 2^20 pixels at a time, 16 slices for all colours, which keeps each pixel buffer at 4 MiB
    // instead of 64 MiB.
    constexpr std::uint32_t kSlice = 1u << 20;
    const BitfieldFormat format{4, MakeChannelMask(kBGRXMasks[0]), MakeChannelMask(kBGRXMasks[1]),
                                MakeChannelMask(kBGRXMasks[2])};
    std::mt19937 random(static_cast<unsigned>(GetParam()));
    Bytes pixels(4 * kSlice);
    Bytes grays(kSlice);
    Bytes expected(4 * kSlice);
    Bytes out(4 * kSlice);
    BitfieldKernel kernel;
    for (std::uint32_t first = 0; first < (1u << 24); first += kSlice) {
        for (std::uint32_t i = 0; i < kSlice; ++i) {
            const std::uint32_t colour = first + i;
            std::uint8_t* p = &pixels[4 * i];
            p[0] = static_cast<std::uint8_t>(colour);       // blue
            p[1] = static_cast<std::uint8_t>(colour >> 8);  // green
            p[2] = static_cast<std::uint8_t>(colour >> 16); // red
            p[3] = static_cast<std::uint8_t>(random());
            grays[i] = static_cast<std::uint8_t>(ComputeGray(p[0], p[1], p[2]));
            // Set once per slice: the threshold loop below rewrites just the first three bytes of
            // each expected pixel.
            expected[4 * i + 3] = p[3];
        }
        for (int threshold = GetParam(); threshold < 256; threshold += kThresholdShards) {
            for (std::uint32_t i = 0; i < kSlice; ++i) {
                const std::uint8_t v = grays[i] >= threshold ? 255 : 0;
                // BGRX channels are whole bytes, so white and black are simply 255 and 0 in each,
                // without going through ExpectedPixels.
                expected[4 * i] = expected[4 * i + 1] = expected[4 * i + 2] = v;
            }
            MakeBitfieldKernel(format, static_cast<std::uint8_t>(threshold), &kernel);
            for (PixelPath path : kPixelPaths) {
                if (!CanUsePixelPath(path)) {
                    continue;
                }
                BinarizeBitfieldPixelsOn(path, kernel, pixels.data(), kSlice, out.data());
                if (out != expected) {
                    const auto at = std::mismatch(out.begin(), out.end(), expected.begin());
                    const auto pixel = static_cast<std::size_t>(at.first - out.begin()) / 4;
                    // Pixel i of a slice holds colour first + i, so the colour follows from the
                    // index and need not be read back from the buffer.
                    FAIL() << "path " << static_cast<int>(path) << ", threshold " << threshold
                           << ", colour 0x" << std::hex << first + pixel << " (gray " << std::dec
                           << int(grays[pixel]) << ")";
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ThresholdShards, BGRXDecision, testing::Range(0, kThresholdShards));

// Lengths around each loop's stride, for a format of every loop: the wide
// loops must stop before reading or writing past the pixels they were given.
TEST(BitfieldPixels, EveryPathHandlesEveryLength) {
    std::mt19937 random(3);
    BitfieldKernel kernel;
    for (const MaskCase& m : AllFormats()) {
        MakeBitfieldKernel(FormatOf(m), 100, &kernel);
        for (PixelPath path : kPixelPaths) {
            if (!CanUsePixelPath(path)) {
                continue;
            }
            // From no pixels at all, where the input is empty and its pointer may be null, up to
            // 40, so that every remainder after a block of 4, 8, 16 or 32 pixels occurs.
            for (std::size_t count = 0; count <= 40; ++count) {
                std::vector<std::uint32_t> values(count);
                std::vector<std::uint8_t> grays(count);
                for (std::size_t i = 0; i < count; ++i) {
                    values[i] = static_cast<std::uint32_t>(random());
                    if (m.bytesPerPixel == 2) {
                        // Pack would drop the upper half anyway; clearing it here keeps the values
                        // equal to what the bytes say.
                        values[i] &= 0xFFFF;
                    }
                    grays[i] = static_cast<std::uint8_t>(ExpectedGray(m, values[i]));
                }
                // Exactly sized, so that AddressSanitizer sees any over-read.
                const Bytes in = Pack(values, m.bytesPerPixel);
                // The 16 extra bytes catch writes past the last pixel: three 2-byte pixels give 6
                // bytes of output and 16 that must still be 0xA5.
                Bytes out(in.size() + 16, 0xA5);
                BinarizeBitfieldPixelsOn(path, kernel, in.data(), count, out.data());
                Bytes expected = ExpectedPixels(m, values, grays, 100);
                // Pads the expected bytes with the same filler, so one comparison checks both the
                // pixels and the untouched tail.
                expected.resize(out.size(), 0xA5);
                ASSERT_EQ(out, expected) << m.name << ", path " << int(path) << ", count " << count;
            }
        }
    }
}

TEST(ColourTable, EntriesBecomeBlackOrWhiteAndKeepTheirFourthByte) {
    std::mt19937 random(5);
    for (std::size_t entrySize : {3u, 4u}) {
        // The first entries have gray values 0, 127, 127, 255 and 14.
        Bytes table = {0, 0, 0, 127, 127, 127, 128, 128, 128, 255, 255, 255, 13, 23, 0};
        // Inserts a fourth byte after each colour: i steps by 3, giving 1, 52, 103, 154 and 205,
        // all different, so a byte taken from the wrong entry shows.
        if (entrySize == 4) {
            Bytes four;
            for (std::size_t i = 0; i < table.size(); i += 3) {
                four.insert(four.end(), {table[i], table[i + 1], table[i + 2],
                                         static_cast<std::uint8_t>(i * 17 + 1)});
            }
            table = four;
        }
        const std::size_t count = 256;
        // Fills the table up to 256 entries with random bytes; with four-byte entries this
        // includes the fourth bytes.
        while (table.size() < count * entrySize) {
            table.push_back(static_cast<std::uint8_t>(random()));
        }
        for (int threshold = 0; threshold < 256; ++threshold) {
            // The table is changed in place, so each threshold starts from a fresh copy and the
            // expected values are read from the original.
            Bytes entries = table;
            entries.resize(table.size() + 8, 0xA5); // past the table: untouched
            BinarizeColourTable(static_cast<std::uint8_t>(threshold), entries.data(), count,
                                entrySize);
            for (std::size_t i = 0; i < count; ++i) {
                const std::uint8_t* e = &table[i * entrySize];
                const std::uint8_t v = ComputeGray(e[0], e[1], e[2]) >= threshold ? 255 : 0;
                const std::uint8_t* o = &entries[i * entrySize];
                ASSERT_EQ(o[0], v) << "entry " << i << ", threshold " << threshold;
                ASSERT_EQ(o[1], v);
                ASSERT_EQ(o[2], v);
                if (entrySize == 4) {
                    ASSERT_EQ(o[3], e[3]) << "entry " << i;
                }
            }
            ASSERT_TRUE(std::all_of(entries.data() + table.size(), entries.data() + entries.size(),
                                    [](std::uint8_t b) { return b == 0xA5; }));
        }
        Bytes entries = table;
        // A count below the table's size. Threshold 15 lies just above the last gray, 14, so the
        // five entries become black, white, white, white and black.
        BinarizeColourTable(15, entries.data(), 5, entrySize);
        const Bytes firstFive(entries.data(), entries.data() + 5 * entrySize);
        Bytes expected;
        for (const std::uint8_t v : Bytes{0, 255, 255, 255, 0}) {
            expected.insert(expected.end(), {v, v, v});
            if (entrySize == 4) {
                // With three bytes of the entry just added, the size is the index of that entry's
                // fourth byte in the table: 3 for the first entry, 7 for the second.
                expected.push_back(table[expected.size()]);
            }
        }
        EXPECT_EQ(firstFive, expected);
    }
}

// GrayBySum carries every gray count; it must equal ComputeGray exactly.
TEST(GrayBySum, EqualsComputeGrayForEveryColour) {
    for (std::uint32_t colour = 0; colour < (1u << 24); ++colour) {
        const auto blue = static_cast<std::uint8_t>(colour);
        const auto green = static_cast<std::uint8_t>(colour >> 8);
        const auto red = static_cast<std::uint8_t>(colour >> 16);
        const int expected = ComputeGray(blue, green, red);
        // A plain comparison rather than an assertion for each of the 16 million colours; the
        // first difference ends the test.
        if (GrayBySum(blue, green, red) != expected) {
            FAIL() << "colour 0x" << std::hex << colour << ": " << std::dec
                   << GrayBySum(blue, green, red) << " for " << expected;
        }
    }
}

// Lengths that go straight into the histogram, and ones long enough to be
// split over several, ending at every offset of the split's stride.
constexpr std::size_t kCountLengths[] = {0,    1,    2,    3,    4,    5,    7,    40,
                                         2047, 2048, 2049, 2050, 2051, 2052, 5003, 100000};

TEST(GrayCounts, Count24AddsEachPixelsGray) {
    std::mt19937 random(9);
    for (std::size_t count : kCountLengths) {
        // Exactly three bytes per pixel, so a read past the last pixel leaves the allocation.
        Bytes pixels(3 * count);
        for (std::uint8_t& b : pixels) {
            b = static_cast<std::uint8_t>(random());
        }
        Histogram expected(256, 1); // the counts are added to what is there
        for (std::size_t i = 0; i < count; ++i) {
            ++expected[Bin(ComputeGray(pixels[3 * i], pixels[3 * i + 1], pixels[3 * i + 2]))];
        }
        Histogram histogram(256, 1);
        CountGray24(pixels.data(), count, histogram.data());
        ASSERT_EQ(histogram, expected) << count << " pixels";
    }
}

TEST(GrayCounts, Count24OfEveryColour) {
    constexpr std::uint32_t kSlice = 1u << 20;
    Bytes pixels(3 * kSlice);
    Histogram expected(256, 0);
    // Declared outside the loop: the 16 calls add to the same histogram, and one comparison at the
    // end covers all 2^24 colours.
    Histogram histogram(256, 0);
    for (std::uint32_t first = 0; first < (1u << 24); first += kSlice) {
        for (std::uint32_t i = 0; i < kSlice; ++i) {
            const std::uint32_t colour = first + i;
            pixels[3 * i] = static_cast<std::uint8_t>(colour);
            pixels[3 * i + 1] = static_cast<std::uint8_t>(colour >> 8);
            pixels[3 * i + 2] = static_cast<std::uint8_t>(colour >> 16);
            ++expected[Bin(ComputeGray(pixels[3 * i], pixels[3 * i + 1], pixels[3 * i + 2]))];
        }
        CountGray24(pixels.data(), kSlice, histogram.data());
    }
    EXPECT_EQ(histogram, expected);
}

TEST(GrayCounts, BitfieldAddsEachPixelsGray) {
    for (const MaskCase& m : AllFormats()) {
        std::vector<std::uint32_t> pixels = TestPixels(m, 4096);
        if (m.bytesPerPixel == 2) {
            // For 16-bit formats the test pixels are replaced by every possible value, in order.
            pixels.resize(1u << 16);
            std::iota(pixels.begin(), pixels.end(), 0u);
        }
        Histogram expected(256, 0);
        for (std::uint32_t p : pixels) {
            ++expected[Bin(ExpectedGray(m, p))];
        }
        const Bytes bytes = Pack(pixels, m.bytesPerPixel);
        Histogram histogram(256, 0);
        CountGrayBitfield(FormatOf(m), bytes.data(), pixels.size(), histogram.data());
        ASSERT_EQ(histogram, expected) << m.name;
        for (std::size_t count : kCountLengths) { // exactly sized pieces
            // There are 65536 pixels for 2-byte formats and 12167 + 4096 = 16263 for 4-byte ones,
            // so the length 100000 is skipped for both.
            if (count > pixels.size()) {
                continue;
            }
            // A copy of its own, since a prefix of the larger buffer would hide a read past its
            // end.
            const Bytes piece(bytes.data(), bytes.data() + count * m.bytesPerPixel);
            Histogram pieceExpected(256, 0);
            for (std::size_t i = 0; i < count; ++i) {
                ++pieceExpected[Bin(ExpectedGray(m, pixels[i]))];
            }
            Histogram pieceCounts(256, 0);
            CountGrayBitfield(FormatOf(m), piece.data(), count, pieceCounts.data());
            ASSERT_EQ(pieceCounts, pieceExpected) << m.name << ", " << count << " pixels";
        }
    }
}

// A gray value for every entry, each one different, so that any index read
// wrongly shows.
std::vector<std::uint8_t> DistinctEntryGrays() {
    std::vector<std::uint8_t> grays(256);
    for (std::size_t i = 0; i < 256; ++i) {
        // 37 is odd, so multiplying by it modulo 256 maps no two entries to the same gray. Entry 0
        // has gray 11, entry 1 gray 48, and entry 7 gray 270 - 256 = 14.
        grays[i] = static_cast<std::uint8_t>(i * 37 + 11);
    }
    return grays;
}

TEST(GrayCounts, IndexedRowsReadTheTopBitsFirst) {
    const std::vector<std::uint8_t> entryGray = DistinctEntryGrays();
    struct Case {
        unsigned bits;
        Bytes row;
        std::size_t width;
        std::vector<int> indices;
    };
    // 0xA0 is 1010 0000, so three 1-bit pixels read 1, 0, 1 and the five bits left over must not
    // be counted. 0x1B is 00 01 10 11 and gives 0 to 3 in order. The nine-pixel row goes on into a
    // second byte.
    for (const Case& c :
         {Case{1, {0xA0}, 3, {1, 0, 1}}, Case{1, {0x01, 0x80}, 9, {0, 0, 0, 0, 0, 0, 0, 1, 1}},
          Case{2, {0x1B}, 4, {0, 1, 2, 3}}, Case{2, {0xC0}, 1, {3}},
          Case{4, {0x3A, 0xF0}, 3, {3, 10, 15}}, Case{8, {7, 200}, 2, {7, 200}}}) {
        Histogram expected(256, 0);
        for (int index : c.indices) {
            ++expected[entryGray[Bin(index)]];
        }
        Histogram histogram(256, 0);
        CountGrayIndexed(c.row.data(), c.width, c.bits, entryGray.data(), histogram.data());
        EXPECT_EQ(histogram, expected) << c.bits << " bits, width " << c.width;
    }
    std::mt19937 random(13);
    for (unsigned bits : {1u, 2u, 4u, 8u}) {
        for (std::size_t width : kCountLengths) {
            // Rounded up to whole bytes: three 4-bit pixels take 12 bits, so (12 + 7) / 8 = 2
            // bytes.
            Bytes row((width * bits + 7) / 8); // exactly the row's bytes
            for (std::uint8_t& b : row) {
                b = static_cast<std::uint8_t>(random());
            }
            Histogram expected(256, 0);
            for (std::size_t i = 0; i < width; ++i) {
                const std::size_t bit = i * bits; // from the top of byte 0
                // Each depth divides 8, so a pixel never straddles two bytes. Pixel 5 at 2 bits
                // starts at bit 10: byte 1, shifted right by 8 - 2 - 2 = 4.
                const unsigned index = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
                ++expected[entryGray[index]];
            }
            Histogram histogram(256, 0);
            CountGrayIndexed(row.data(), width, bits, entryGray.data(), histogram.data());
            ASSERT_EQ(histogram, expected) << bits << " bits, width " << width;
        }
    }
}

// Run-length streams. The decoder below reads a whole stream into a grid of
// indices (-1 for a pixel the stream leaves unset), as plainly as possible.
constexpr int kUnset = -1;

std::vector<int> DecodeRLE(const Bytes& s, std::size_t width, std::size_t height, unsigned bits) {
    std::vector<int> grid(width * height, kUnset);
    std::size_t x = 0;
    std::size_t y = 0;
    // A pixel outside the grid is dropped, but x still advances, so a run that passes the right
    // edge does not wrap into the next row.
    auto put = [&](int index) {
        if (x < width && y < height) {
            grid[y * width + x] = index;
        }
        ++x;
    };
    std::size_t i = 0;
    // Codes come in pairs of bytes; a single byte left at the end is ignored.
    while (i + 2 <= s.size()) {
        const std::uint8_t first = s[i];
        const std::uint8_t second = s[i + 1];
        i += 2;
        if (first > 0) {
            for (int k = 0; k < first; ++k) {
                // At 4 bits the second byte holds two indices that alternate, high half first: 5,
                // 0x12 gives 1, 2, 1, 2, 1.
                put(bits == 8 ? second : k % 2 == 0 ? second >> 4 : second & 15);
            }
        } else if (second == 0) {
            // The rest of the row stays unset, and y may run past the last row, after which put
            // drops everything.
            x = 0;
            ++y;
        } else if (second == 1) {
            break;
        } else if (second == 2) {
            // A delta without both of its operands ends the stream without moving the position.
            if (i + 2 > s.size()) {
                break;
            }
            // Both offsets are relative to the current position and add up without a limit; put
            // does the range check later.
            x += s[i];
            y += s[i + 1];
            i += 2;
        } else {
            const std::size_t dataBytes = bits == 8 ? second : (second + 1u) / 2;
            for (std::size_t k = 0; k < second; ++k) {
                const std::size_t at = i + (bits == 8 ? k : k / 2);
                // In a stream cut inside the run, the pixels whose byte is present still count; i
                // then passes the end and the outer loop stops.
                if (at >= s.size()) {
                    break;
                }
                put(bits == 8 ? s[at] : k % 2 == 0 ? s[at] >> 4 : s[at] & 15);
            }
            // Absolute data is padded to an even length: 5 indices at 4 bits take 3 bytes and one
            // of padding. Without this step the padding would be read as the start of the next
            // code.
            i += dataBytes + dataBytes % 2;
        }
    }
    return grid;
}

Histogram HistogramOf(const std::vector<int>& grid, const std::vector<std::uint8_t>& entryGray) {
    Histogram h(256, 0);
    for (int index : grid) {
        // Pixels the stream never set count as entry 0, so the counts add up to width * height for
        // any stream.
        ++h[entryGray[index == kUnset ? 0 : Bin(index)]];
    }
    return h;
}

// The counter's histogram, the stream given in pieces of at most piece bytes.
Histogram CountRLE(const Bytes& s, std::uint64_t width, std::uint64_t height, unsigned bits,
                   std::size_t piece, const std::vector<std::uint8_t>& entryGray) {
    Histogram h(256, 0);
    RLECounter counter;
    StartRLECounter(&counter, width, height, bits, entryGray.data(), h.data());
    // piece must not be 0, or the loop would never end. SIZE_MAX gives one piece holding the whole
    // stream, as at then reaches the end. An empty stream is never fed at all, just started and
    // finished.
    for (std::size_t at = 0; at < s.size(); at += piece) {
        const std::size_t n = std::min(piece, s.size() - at);
        // Each part is freed before the next is fed, so a counter that kept a pointer into an
        // earlier piece would show under AddressSanitizer.
        const Bytes part(s.data() + at, s.data() + at + n); // exactly sized
        FeedRLECounter(&counter, part.data(), n);
    }
    // The histogram is read after this call, because pixels the stream left unset may be settled
    // here.
    FinishRLECounter(&counter);
    return h;
}

struct RLECase {
    const char* name;
    unsigned bits;
    std::size_t width;
    std::size_t height;
    Bytes stream;
    std::vector<int> grid; // by rows, the first row first
};

constexpr int U = kUnset;

const std::vector<RLECase>& RLECases() {
    // Built once, on the first call. In "delta over rows", one pixel is set, the delta of 2 and 1
    // moves from column 1 to column 3 of row 1, where index 2 lands in grid position 1 * 4 + 3 =
    // 7, and the end of line then leads to row 2.
    static const std::vector<RLECase> cases = {
        {"runs and ends of line",
         8,
         4,
         2,
         {3, 5, 0, 0, 2, 7, 1, 9, 0, 1},
         {5, 5, 5, U, 7, 7, 9, U}},
        {"odd absolute run, padded", 8, 5, 1, {0, 3, 1, 2, 3, 0, 2, 4, 0, 1}, {1, 2, 3, 4, 4}},
        {"even absolute run", 8, 5, 1, {0, 4, 1, 2, 3, 4, 1, 6, 0, 1}, {1, 2, 3, 4, 6}},
        {"RLE4 run alternates", 4, 6, 1, {5, 0x12, 0, 1}, {1, 2, 1, 2, 1, U}},
        {"RLE4 absolute of 5 nibbles, padded",
         4,
         7,
         1,
         {0, 5, 0x12, 0x34, 0x50, 0, 2, 0x6F, 0, 1},
         {1, 2, 3, 4, 5, 6, 15}},
        {"RLE4 absolute of 3 nibbles", 4, 4, 1, {0, 3, 0x12, 0x30, 1, 0x77, 0, 1}, {1, 2, 3, 7}},
        {"RLE4 absolute of 4 nibbles", 4, 5, 1, {0, 4, 0x12, 0x34, 1, 0x90, 0, 1}, {1, 2, 3, 4, 9}},
        {"delta over rows",
         8,
         4,
         3,
         {1, 1, 0, 2, 2, 1, 1, 2, 0, 0, 1, 3, 0, 1},
         {1, U, U, U, U, U, U, 2, 3, U, U, U}},
        {"delta along the row", 8, 5, 1, {1, 1, 0, 2, 2, 0, 2, 4, 0, 1}, {1, U, U, 4, 4}},
        {"past the right edge",
         8,
         3,
         2,
         {5, 1, 0, 4, 2, 3, 4, 5, 0, 0, 1, 6, 0, 2, 5, 0, 1, 7, 0, 1},
         {1, 1, 1, 6, U, U}},
        {"absolute run over the right edge",
         8,
         2,
         2,
         {0, 3, 8, 9, 10, 0, 0, 0, 1, 4},
         {8, 9, 4, U}},
        {"early end of bitmap", 8, 3, 2, {2, 4, 0, 1, 3, 5}, {4, 4, U, U, U, U}},
        {"rows past the last", 8, 2, 1, {2, 1, 0, 0, 2, 9, 0, 2, 0, 5, 2, 8}, {1, 1}},
        {"delta past the last row", 8, 2, 2, {1, 3, 0, 2, 1, 5, 2, 3}, {3, U, U, U}},
        {"no end of bitmap", 8, 3, 1, {2, 6}, {6, 6, U}},
        {"empty stream", 8, 2, 2, {}, {U, U, U, U}},
        {"cut inside an absolute run", 8, 4, 1, {0, 4, 1, 2}, {1, 2, U, U}},
        {"RLE4 cut inside an absolute run", 4, 4, 1, {0, 4, 0x12}, {1, 2, U, U}},
        {"index 0 set and unset alike", 8, 3, 1, {1, 0, 1, 5}, {0, 5, U}},
        {"zero width", 8, 0, 3, {2, 1, 0, 0, 2, 1}, {}},
    };
    return cases;
}

TEST(RLECounter, HandMadeStreams) {
    const std::vector<std::uint8_t> entryGray = DistinctEntryGrays();
    for (const RLECase& c : RLECases()) {
        // Catches a grid typed with the wrong number of cells before it is compared.
        ASSERT_EQ(c.grid.size(), c.width * c.height) << c.name;
        // The plain decoder is checked against the grids written by hand first, because the tests
        // below use it as their reference for streams that have no such grid.
        ASSERT_EQ(DecodeRLE(c.stream, c.width, c.height, c.bits), c.grid) << c.name;
        EXPECT_EQ(CountRLE(c.stream, c.width, c.height, c.bits, SIZE_MAX, entryGray),
                  HistogramOf(c.grid, entryGray))
            << c.name;
    }
}

// A stream may end anywhere, and arrive in pieces of any size.
TEST(RLECounter, EveryCutInPiecesOfEverySize) {
    const std::vector<std::uint8_t> entryGray = DistinctEntryGrays();
    for (const RLECase& c : RLECases()) {
        // Runs from the empty stream to the whole one, so each code is also cut in its middle.
        for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
            const Bytes s(c.stream.data(), c.stream.data() + cut);
            const Histogram expected =
                HistogramOf(DecodeRLE(s, c.width, c.height, c.bits), entryGray);
            // With pieces of one byte every code is split between calls, so the counter has to
            // carry a half-read code, run or padding over to the next one.
            for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, SIZE_MAX}) {
                ASSERT_EQ(CountRLE(s, c.width, c.height, c.bits, piece, entryGray), expected)
                    << c.name << ", cut at " << cut << ", pieces of " << piece;
            }
        }
    }
}

// Random bytes, with the escapes and small values that steer the decoder
// made common, on small pictures so that the streams reach every part.
TEST(RLECounter, RandomStreamsCountEveryPixelOnce) {
    const std::vector<std::uint8_t> entryGray = DistinctEntryGrays();
    std::mt19937 random(17);
    for (int round = 0; round < 3000; ++round) {
        const unsigned bits = round % 2 == 0 ? 8 : 4;
        // Width runs from 0 to 9 and height from 0 to 6, so pictures without any pixels occur too.
        const std::size_t width = random() % 10;
        const std::size_t height = random() % 7;
        Bytes s(random() % 300);
        for (std::uint8_t& b : s) {
            // A quarter of the bytes are 0 and another quarter 0 to 3, the values behind end of
            // line, end of bitmap, delta and the shortest absolute run; the rest are any byte.
            const unsigned kind = random() % 4;
            b = static_cast<std::uint8_t>(kind == 0 ? 0 : kind == 1 ? random() % 4 : random());
        }
        const std::size_t piece = 1 + random() % 8;
        const Histogram h = CountRLE(s, width, height, bits, piece, entryGray);
        // Too many or too few counted pixels fail here, before the comparison of single grays.
        ASSERT_EQ(std::accumulate(h.begin(), h.end(), std::uint64_t{0}), width * height);
        ASSERT_EQ(h, HistogramOf(DecodeRLE(s, width, height, bits), entryGray))
            << "round " << round;
        ASSERT_EQ(CountRLE(s, width, height, bits, SIZE_MAX, entryGray), h) << "round " << round;
    }
}

// Ends of line and deltas over the largest picture a header can declare
// settle billions of pixels per byte; each is counted once, and finishing
// again adds nothing.
TEST(RLECounter, LargestPictureCountedOnceFromAShortStream) {
    const std::vector<std::uint8_t> entryGray = DistinctEntryGrays();
    // 2^31 - 1. Its square is just under 2^62 and fits the 64-bit counts, while a grid that size
    // could not be held in memory, so the plain decoder is of no use here.
    const std::uint64_t side = 0x7FFFFFFF;
    Bytes s;
    for (int i = 0; i < 20000; ++i) {
        // Each round is a run of 255, an end of line, a delta of 255 columns and 255 rows, and a
        // padded absolute run of 1, 2, 3. It moves down 256 rows, so 20000 rounds reach row
        // 5120000, far inside the picture, and no pixel is dropped.
        s.insert(s.end(), {255, 7, 0, 0, 0, 2, 255, 255, 0, 3, 1, 2, 3, 0});
    }
    Histogram h(256, 0);
    RLECounter counter;
    StartRLECounter(&counter, side, side, 8, entryGray.data(), h.data());
    FeedRLECounter(&counter, s.data(), s.size());
    FinishRLECounter(&counter);
    FinishRLECounter(&counter);
    EXPECT_EQ(std::accumulate(h.begin(), h.end(), std::uint64_t{0}), side * side);
    // Entry grays are all different, so this bin holds nothing but the runs of index 7: one of 255
    // pixels per round, none lost or counted twice.
    EXPECT_EQ(h[entryGray[7]], 255u * 20000);
    EXPECT_EQ(h[entryGray[1]], 20000u);
}

} // namespace
} // namespace bmpbinary
