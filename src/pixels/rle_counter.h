/* SPDX-License-Identifier: MIT */
// The gray counts of an RLE4 or RLE8 stream, fed in pieces of any size.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bmpbinary {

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
