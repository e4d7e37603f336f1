// The exact decisions for the pixel formats beyond 24-bit BGR: 16- and
// 32-bit bit-field pixels, colour tables, and the gray counts an automatic
// threshold needs. Every decision is ComputeGray(b, g, r) >= threshold on the
// colour's 8-bit channels, made through GrayDecision as the 24-bit path does.
#pragma once

#include <cstddef>
#include <cstdint>

#include "binarize/gray_threshold.h"

namespace bmpbinary {

// One colour channel of a bit-field pixel: a contiguous run of bits.
struct ChannelMask {
    std::uint32_t mask; // nonzero and contiguous
    unsigned shift;     // position of its lowest bit
    unsigned bits;      // 1-32
};

// A 16- or 32-bit pixel, little-endian in the file, with disjoint channels.
struct BitfieldFormat {
    unsigned bytesPerPixel; // 2 or 4
    ChannelMask red;
    ChannelMask green;
    ChannelMask blue;
};

// An n-bit channel value v as an 8-bit one: round(v * 255 / (2^n - 1)).
// (2^n - 1 is odd, so no value falls half-way.)
std::uint8_t ScaleChannel(std::uint32_t value, unsigned bits);

// What a bit-field conversion needs, prepared once per call: scale tables for
// narrow channels, and which loop to run. Plain data, no heap.
struct BitfieldKernel {
    BitfieldFormat format;
    GrayDecision decision;
    std::uint32_t colourBits; // red | green | blue masks
    // ScaleChannel of every value of channels of up to kTableBits bits.
    static constexpr unsigned kTableBits = 8;
    std::uint8_t redScale[1u << kTableBits];
    std::uint8_t greenScale[1u << kTableBits];
    std::uint8_t blueScale[1u << kTableBits];
    int loop; // which loop serves this format (internal to the kernels)
};

void MakeBitfieldKernel(const BitfieldFormat& format, std::uint8_t threshold,
                        BitfieldKernel* kernel);

// Writes count pixels to out: each pixel's red, green and blue bits become
// all ones (white) or all zeros (black); every other bit keeps its value.
// in and out do not overlap.
void BinarizeBitfieldPixels(const BitfieldKernel& kernel, const std::uint8_t* in, std::size_t count,
                            std::uint8_t* out);

// The colour of one bit-field pixel value as 8-bit channels.
void BitfieldColour(const BitfieldFormat& format, std::uint32_t pixel, std::uint8_t* blue,
                    std::uint8_t* green, std::uint8_t* red);

// Makes each colour-table entry black or white in place: entries of
// entrySize bytes (3 or 4), blue, green, red first; a fourth byte is kept.
void BinarizeColourTable(std::uint8_t threshold, std::uint8_t* entries, std::size_t count,
                         std::size_t entrySize);

// Gray counts. Each adds the gray value (ComputeGray) of every pixel to
// histogram[gray].
void CountGray24(const std::uint8_t* pixels, std::size_t count, std::uint64_t histogram[256]);
void CountGrayBitfield(const BitfieldFormat& format, const std::uint8_t* pixels, std::size_t count,
                       std::uint64_t histogram[256]);
// One row of 1-, 2-, 4- or 8-bit indices (most significant bits first);
// entryGray[i] is the gray value of colour-table entry i (an index past the
// table counts as entry 0's colour... see the .cpp).
void CountGrayIndexed(const std::uint8_t* row, std::size_t width, unsigned bitsPerPixel,
                      const std::uint8_t entryGray[256], std::uint64_t histogram[256]);

// An RLE4 or RLE8 stream decoded for its gray counts, fed in pieces of any
// size. Pixels that the stream leaves unset (skipped by a delta or an end of
// line, or after an early end of bitmap) count as colour-table entry 0, as
// readers show them; pixels past the right edge are ignored. Every one of the
// width x height pixels is counted once.
struct RLECounter {
    std::uint64_t width;
    std::uint64_t height;
    unsigned bitsPerPixel;         // 4 or 8
    const std::uint8_t* entryGray; // 256 entries
    std::uint64_t* histogram;      // 256 counts
    // Decoder state (internal).
    std::uint64_t x;
    std::uint64_t y;
    std::uint64_t counted;
    int state;
    std::uint8_t pending[2];
    unsigned pendingCount;
    std::uint32_t remaining;
    bool done;
};

void StartRLECounter(RLECounter* counter, std::uint64_t width, std::uint64_t height,
                     unsigned bitsPerPixel, const std::uint8_t entryGray[256],
                     std::uint64_t histogram[256]);
void FeedRLECounter(RLECounter* counter, const std::uint8_t* data, std::size_t size);
// At the end of the stream: counts every pixel not yet counted as entry 0.
void FinishRLECounter(RLECounter* counter);

} // namespace bmpbinary
