/* SPDX-License-Identifier: MIT */
// The exact decisions for the pixel formats beyond 24-bit BGR: 16- and
// 32-bit bit-field pixels, colour tables, and the gray counts an automatic
// threshold needs. Every decision is ComputeGray(b, g, r) >= threshold on the
// colour's 8-bit channels, made through GrayDecision as the 24-bit path does.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pixels/gray_value.h"

namespace bmpbinary {

// One colour channel of a bit-field pixel: a contiguous run of bits.
struct ChannelMask {
    std::uint32_t mask; // nonzero and contiguous
    unsigned shift;     // position of its lowest bit
    unsigned bits;      // 1-32
};

// The channel a nonzero contiguous mask describes.
ChannelMask MakeChannelMask(std::uint32_t mask);

// A 16- or 32-bit pixel, little-endian in the file, with disjoint channels.
struct BitfieldFormat {
    unsigned bytesPerPixel; // 2 or 4
    ChannelMask red;
    ChannelMask green;
    ChannelMask blue;
};

// An n-bit channel value v as an 8-bit one: round(v * 255 / (2^n - 1)).
// (2^n - 1 is odd, so no value falls half-way.) Bits of value above the
// channel's width are ignored.
std::uint8_t ScaleChannel(std::uint32_t value, unsigned bits);

// What a bit-field conversion needs, prepared once per call: scale and sum
// tables for narrow channels, and which loop to run. Plain data, no heap.
struct BitfieldKernel {
    BitfieldFormat format;
    GrayDecision decision;
    std::uint32_t colourBits; // red | green | blue masks
    // ScaleChannel of every value of channels of up to kTableBits bits.
    static constexpr unsigned kTableBits = 8;
    std::uint8_t redScale[1u << kTableBits];
    std::uint8_t greenScale[1u << kTableBits];
    std::uint8_t blueScale[1u << kTableBits];
    // Each scaled value times its weight: its share of ComputeGraySum.
    std::int32_t redSum[1u << kTableBits];
    std::int32_t greenSum[1u << kTableBits];
    std::int32_t blueSum[1u << kTableBits];
    int loop; // which loop serves this format (internal to the kernels)
};

void MakeBitfieldKernel(const BitfieldFormat& format, std::uint8_t threshold,
                        BitfieldKernel* kernel);

// Writes count pixels to out: each pixel's red, green and blue bits become
// all ones (white) or all zeros (black); every other bit keeps its value.
// in and out do not overlap.
void BinarizeBitfieldPixels(const BitfieldKernel& kernel, const std::uint8_t* in, std::size_t count,
                            std::uint8_t* out);

// BinarizeBitfieldPixels on the given path; only when CanUsePixelPath(path).
// Formats whose channels all have up to 8 bits have vector loops; the others
// run their one loop on every path.
void BinarizeBitfieldPixelsOn(PixelPath path, const BitfieldKernel& kernel, const std::uint8_t* in,
                              std::size_t count, std::uint8_t* out);

// The colour of one bit-field pixel value as 8-bit channels.
void BitfieldColour(const BitfieldFormat& format, std::uint32_t pixel, std::uint8_t* blue,
                    std::uint8_t* green, std::uint8_t* red);

// Makes each colour-table entry black or white in place: entries of
// entrySize bytes (3 or 4), blue, green, red first; a fourth byte is kept.
void BinarizeColourTable(std::uint8_t threshold, std::uint8_t* entries, std::size_t count,
                         std::size_t entrySize);

// ComputeGray(blue, green, red), taken from the integer sum where the sum
// alone decides it. 2^15 times the exact weighted sum S lies in
// [sum, sum + 255) and ComputeGray's double within 2^-43 of S (see
// MakeGrayDecision), so when the sum's low 15 bits are 1 to 32512 the
// double lies strictly between k = sum >> 15 and k + 1, and truncates to k.
// The other 256 of every 32768 sums are settled by ComputeGray itself.
inline int GrayBySum(std::uint8_t blue, std::uint8_t green, std::uint8_t red) {
    const std::int32_t sum = ComputeGraySum(blue, green, red);
    const auto low = static_cast<std::uint32_t>(sum) & 0x7FFFu;
    if (low - 1u >= 32512u) [[unlikely]] {
        return ComputeGray(blue, green, red);
    }
    return sum >> 15;
}

// Gray counts. Each adds the gray value (ComputeGray) of every pixel to
// histogram[gray].
void CountGray24(const std::uint8_t* pixels, std::size_t count, std::uint64_t histogram[256]);
void CountGrayBitfield(const BitfieldFormat& format, const std::uint8_t* pixels, std::size_t count,
                       std::uint64_t histogram[256]);
// One row of 1-, 2-, 4- or 8-bit indices (most significant bits first);
// entryGray[i] is the gray value of colour-table entry i. All 256 entries are
// read as they stand: the caller gives indices past the table the gray it
// shows them with (entry 0's, as readers show them).
void CountGrayIndexed(const std::uint8_t* row, std::size_t width, unsigned bitsPerPixel,
                      const std::uint8_t entryGray[256], std::uint64_t histogram[256]);

// An RLE4 or RLE8 stream decoded for its gray counts, fed in pieces of any
// size. Pixels that the stream leaves unset (skipped by a delta or an end of
// line, or after an early end of bitmap) count as colour-table entry 0, as
// readers show them; pixels past the right edge, and rows past the last, are
// ignored. Every one of the width x height pixels is counted once. The work
// is bounded per input byte, whatever the stream and the size.
struct RLECounter {
    std::uint64_t width;
    std::uint64_t height;
    unsigned bitsPerPixel;         // 4 or 8
    const std::uint8_t* entryGray; // 256 entries
    std::uint64_t* histogram;      // 256 counts
    // Decoder state (internal). Every pixel before (x, y) in stream order is
    // counted; x stops at width, since all columns past the edge are alike,
    // and y at height, where everything is counted.
    std::uint64_t x;
    std::uint64_t y;
    int state;
    std::uint8_t deltaX;     // the first byte of a delta, until its second
    std::uint32_t remaining; // the length of a run until its index; pixels
                             // left in an absolute run
    bool padded;             // a padding byte follows the absolute run
    bool done;               // end of bitmap, or every pixel counted
};

void StartRLECounter(RLECounter* counter, std::uint64_t width, std::uint64_t height,
                     unsigned bitsPerPixel, const std::uint8_t entryGray[256],
                     std::uint64_t histogram[256]);
void FeedRLECounter(RLECounter* counter, const std::uint8_t* data, std::size_t size);
// At the end of the stream: counts every pixel not yet counted as entry 0.
// A second call counts nothing.
void FinishRLECounter(RLECounter* counter);

} // namespace bmpbinary
