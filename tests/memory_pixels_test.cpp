// SPDX-License-Identifier: MIT
// The decision of rows in memory (src/pixels/memory_pixels.h) on every path
// against ComputeGray itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "pixels/memory_pixels.h"

namespace bmpbinary {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The formats whose pixels are weighed by ComputeGray. kGray8 is left out because its single byte
// is compared with the threshold directly, so the tests that cover it name it themselves.
constexpr MemoryPixelFormat kColourFormats[] = {
    MemoryPixelFormat::kBGR24, MemoryPixelFormat::kRGB24, MemoryPixelFormat::kBGRA32,
    MemoryPixelFormat::kRGBA32};
// Both layouts follow from one list of whites through ModelRow, so a test works out its decisions
// once and checks them in each layout.
constexpr DecidedRowFormat kDecidedFormats[] = {DecidedRowFormat::kBytes, DecidedRowFormat::kBits};

// Pixel i of a row in the given format holding blue, green, red; the alpha
// byte varies so that a decision reading it would show.
void PutColour(Bytes& row, MemoryPixelFormat format, std::size_t i, std::uint8_t blue,
               std::uint8_t green, std::uint8_t red) {
    const unsigned size = BytesPerMemoryPixel(format);
    std::uint8_t* p = row.data() + size * i;
    // The two RGB orders differ from the BGR ones only in which end holds red; green is in the
    // middle either way.
    const bool rgb = format == MemoryPixelFormat::kRGB24 || format == MemoryPixelFormat::kRGBA32;
    p[0] = rgb ? red : blue;
    p[1] = green;
    p[2] = rgb ? blue : red;
    if (size == 4) {
        // 37 is odd, so the low byte runs through all 256 values before it repeats; pixel 7 gets
        // 259, which is stored as 3.
        p[3] = static_cast<std::uint8_t>(i * 37);
    }
}

// The decided row the plain rule gives for these whites.
Bytes ModelRow(DecidedRowFormat format, const std::vector<bool>& white) {
    // Starting from zero matters for bit rows: black pixels and the unused bits after the last
    // pixel are never written below and must read as 0.
    Bytes row(DecidedRowBytes(format, white.size()), 0);
    for (std::size_t i = 0; i < white.size(); ++i) {
        if (format == DecidedRowFormat::kBytes) {
            row[i] = white[i] ? 255 : 0;
        } else if (white[i]) {
            // The first pixel takes the highest bit, and the shift binds tighter than the OR.
            // Pixel 10 goes to byte 1 with 0x80 >> 2, which is 0x20.
            row[i / 8] = static_cast<std::uint8_t>(row[i / 8] | 0x80u >> (i % 8));
        }
    }
    return row;
}

// All 2^24 colours, in rows of an odd width so that every row ends in a
// tail, at thresholds near both ends and the middle, plain and inverted (the
// colours near the threshold take another way out than the rest).
TEST(MemoryPixels, EveryColourMatchesComputeGrayOnEveryPath) {
    // 4099 is 8 * 512 + 3, so a full bit row ends in a byte with three used bits. The colours fill
    // 4093 such rows and leave 9 for a last, shorter one.
    constexpr std::size_t kWidth = 4099;
    constexpr std::uint32_t kColours = 1u << 24;
    // At 1 only gray 0 is black, and at 255 only gray 255 is white.
    const int thresholds[] = {1, 128, 255};
    // The gray of each colour is worked out once and looked up for every format, threshold and
    // inversion. The index packs blue in the low byte, then green, then red, the same split that
    // PutColour is given below.
    std::vector<std::uint8_t> grays(kColours);
    for (std::uint32_t c = 0; c < kColours; ++c) {
        grays[c] = static_cast<std::uint8_t>(ComputeGray(static_cast<std::uint8_t>(c),
                                                         static_cast<std::uint8_t>(c >> 8),
                                                         static_cast<std::uint8_t>(c >> 16)));
    }
    for (MemoryPixelFormat format : kColourFormats) {
        Bytes row(kWidth * BytesPerMemoryPixel(format));
        Bytes out(kWidth);
        std::vector<bool> white(kWidth);
        for (std::uint32_t first = 0; first < kColours; first += kWidth) {
            const std::size_t n = kColours - first < kWidth ? kColours - first : kWidth;
            // The buffers follow n so that the short last row carries no pixels left over from the
            // row before it.
            row.resize(n * BytesPerMemoryPixel(format));
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint32_t c = first + static_cast<std::uint32_t>(i);
                PutColour(row, format, i, static_cast<std::uint8_t>(c),
                          static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c >> 16));
            }
            white.resize(n);
            for (int threshold : thresholds) {
                const GrayDecision d = MakeGrayDecision(static_cast<std::uint8_t>(threshold));
                for (bool invert : {false, true}) {
                    for (std::size_t i = 0; i < n; ++i) {
                        // Comparing with invert acts as an exclusive or: the decision is kept when
                        // invert is false and swapped when it is true.
                        white[i] = (grays[first + i] >= threshold) != invert;
                    }
                    for (DecidedRowFormat output : kDecidedFormats) {
                        const Bytes expected = ModelRow(output, white);
                        for (PixelPath path : kPixelPaths) {
                            // A path that cannot be used here is passed over without failing, so
                            // what a run covers depends on where it runs.
                            if (!CanUsePixelPath(path)) {
                                continue;
                            }
                            // 0x5A is neither 0 nor 255, so a byte row with a pixel left undecided
                            // cannot match. The call also sets the size, which changes between
                            // 4099 bytes and 513 for a full row.
                            out.assign(expected.size(), 0x5A);
                            DecideMemoryPixelsOn(path, d, format, output, row.data(), n, out.data(),
                                                 invert);
                            ASSERT_EQ(out, expected)
                                << "format " << int(format) << ", output " << int(output)
                                << ", path " << int(path) << ", threshold " << threshold
                                << ", invert " << invert << ", colours from 0x" << std::hex
                                << first;
                        }
                    }
                }
            }
        }
    }
}

// Every gray byte at every threshold, on every path, in place too.
TEST(MemoryPixels, GrayBytesAreWhiteFromTheThresholdOn) {
    // 151 is odd, so the first 256 bytes hold every gray once, in scattered order. The other 45
    // repeat some of them and bring the length to 301, which is 8 * 37 + 5 and so leaves a partial
    // last byte in a bit row.
    Bytes row(256 + 45);
    for (std::size_t i = 0; i < row.size(); ++i) {
        row[i] = static_cast<std::uint8_t>(i * 151);
    }
    std::vector<bool> white(row.size());
    // The counter is an int because an 8-bit one would wrap from 255 to 0 and never end the loop.
    // At threshold 0 every byte is white.
    for (int threshold = 0; threshold < 256; ++threshold) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            white[i] = row[i] >= threshold;
        }
        const GrayDecision d = MakeGrayDecision(static_cast<std::uint8_t>(threshold));
        for (DecidedRowFormat output : kDecidedFormats) {
            const Bytes expected = ModelRow(output, white);
            for (PixelPath path : kPixelPaths) {
                if (!CanUsePixelPath(path)) {
                    continue;
                }
                Bytes out(expected.size());
                DecideMemoryPixelsOn(path, d, MemoryPixelFormat::kGray8, output, row.data(),
                                     row.size(), out.data());
                ASSERT_EQ(out, expected) << "threshold " << threshold << ", path " << int(path);
                // Only here do input and output have the same size, one byte for each pixel. The
                // conversion works on a copy because it overwrites its input, and the next path
                // needs the original row.
                if (output == DecidedRowFormat::kBytes) {
                    Bytes inPlace = row;
                    DecideMemoryPixelsOn(path, d, MemoryPixelFormat::kGray8, output, inPlace.data(),
                                         inPlace.size(), inPlace.data());
                    ASSERT_EQ(inPlace, expected) << "in place, path " << int(path);
                }
            }
        }
    }
}

// Lengths around each path's step, in buffers of exactly the row's size so
// that AddressSanitizer sees a read past it; nothing past the decided bytes
// is written.
TEST(MemoryPixels, EveryPathStopsAtTheRowsEnd) {
    constexpr MemoryPixelFormat kAllFormats[] = {
        MemoryPixelFormat::kBGR24, MemoryPixelFormat::kRGB24, MemoryPixelFormat::kBGRA32,
        MemoryPixelFormat::kRGBA32, MemoryPixelFormat::kGray8};
    const GrayDecision d = MakeGrayDecision(90);
    for (MemoryPixelFormat format : kAllFormats) {
        const unsigned size = BytesPerMemoryPixel(format);
        // Count 0 is included: the row is then empty, its data pointer may be null, and the output
        // must stay untouched.
        for (std::size_t count = 0; count <= 70; ++count) {
            Bytes row(size * count);
            for (std::size_t i = 0; i < row.size(); ++i) {
                row[i] = static_cast<std::uint8_t>(i * 89 + count * 7);
            }
            std::vector<bool> white(count);
            for (std::size_t i = 0; i < count; ++i) {
                const std::uint8_t* p = row.data() + size * i;
                if (format == MemoryPixelFormat::kGray8) {
                    white[i] = p[0] >= 90;
                } else if (format == MemoryPixelFormat::kRGB24 ||
                           format == MemoryPixelFormat::kRGBA32) {
                    // ComputeGray takes blue, green, red, so a row that stores red first passes
                    // its bytes in reverse.
                    white[i] = ComputeGray(p[2], p[1], p[0]) >= 90;
                } else {
                    white[i] = ComputeGray(p[0], p[1], p[2]) >= 90;
                }
            }
            for (DecidedRowFormat output : kDecidedFormats) {
                Bytes expected = ModelRow(output, white);
                // Eight guard bytes follow the decided ones. With 9 pixels in bits, two bytes are
                // decided and the next eight must still hold 0xA5, the value the output is filled
                // with before the call.
                expected.resize(expected.size() + 8, 0xA5);
                for (PixelPath path : kPixelPaths) {
                    if (!CanUsePixelPath(path)) {
                        continue;
                    }
                    Bytes out(expected.size(), 0xA5);
                    DecideMemoryPixelsOn(path, d, format, output, row.data(), count, out.data());
                    ASSERT_EQ(out, expected)
                        << "format " << int(format) << ", output " << int(output) << ", path "
                        << int(path) << ", count " << count;
                }
            }
        }
    }
}

// Inverted, every decision is the other colour and the unused bits of a
// bit row's last byte stay 0.
TEST(MemoryPixels, InvertSwapsEveryDecisionAndNoPadding) {
    const GrayDecision d = MakeGrayDecision(123);
    constexpr MemoryPixelFormat kAllFormats[] = {
        MemoryPixelFormat::kBGR24, MemoryPixelFormat::kRGB24, MemoryPixelFormat::kBGRA32,
        MemoryPixelFormat::kRGBA32, MemoryPixelFormat::kGray8};
    for (MemoryPixelFormat format : kAllFormats) {
        // Counts 8 and 64 fill their last bit byte exactly; the others leave unused bits in it,
        // such as three for 29 and 101.
        for (std::size_t count : {1u, 7u, 8u, 29u, 64u, 101u}) {
            Bytes row(BytesPerMemoryPixel(format) * count);
            for (std::size_t i = 0; i < row.size(); ++i) {
                row[i] = static_cast<std::uint8_t>(i * 97 + 5);
            }
            for (DecidedRowFormat output : kDecidedFormats) {
                for (PixelPath path : kPixelPaths) {
                    if (!CanUsePixelPath(path)) {
                        continue;
                    }
                    // The two results are compared with each other and not with ModelRow, so this
                    // test shows only that they are opposites; the tests above check the decisions
                    // themselves.
                    Bytes plain(DecidedRowBytes(output, count));
                    Bytes inverted(plain.size());
                    DecideMemoryPixelsOn(path, d, format, output, row.data(), count, plain.data());
                    DecideMemoryPixelsOn(path, d, format, output, row.data(), count,
                                         inverted.data(), true);
                    for (std::size_t i = 0; i < plain.size(); ++i) {
                        std::uint8_t flipped = static_cast<std::uint8_t>(~plain[i]);
                        // Flipping turns the unused zero bits into ones, which the inverted row
                        // must not have. For 29 pixels, 0xFF00 >> 5 is 0x07F8, whose low byte 0xF8
                        // keeps the five used bits. A full last byte has to skip this, since an
                        // unshifted 0xFF00 would clear all of it.
                        if (output == DecidedRowFormat::kBits && i == plain.size() - 1 &&
                            count % 8 != 0) {
                            flipped = static_cast<std::uint8_t>(flipped & (0xFF00u >> (count % 8)));
                        }
                        ASSERT_EQ(inverted[i], flipped)
                            << "format " << int(format) << ", output " << int(output) << ", path "
                            << int(path) << ", count " << count << ", byte " << i;
                    }
                }
            }
        }
    }
}

} // namespace
} // namespace bmpbinary
