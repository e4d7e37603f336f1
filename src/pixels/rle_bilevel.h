/* SPDX-License-Identifier: MIT */
// An RLE4 or RLE8 stream painted as the rows of a 1-bit BMP, fed in pieces
// of any size, by the rules the gray counts of the stream follow
// (rle_counter.h): pixels the stream leaves unset show entry 0, pixels past
// the right edge and rows past the last are ignored. Rows come out in the
// stream's order, each padded to 4 bytes with zero bits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bmpbinary {

struct RLEBilevelPainter {
    std::uint64_t width;
    std::uint64_t height;
    unsigned bitsPerPixel;     // 4 or 8
    const std::uint8_t* white; // 256 entries, 0 or 1
    // Takes the next bytes of the rows; false stops the painting.
    bool (*emit)(void* user, const std::uint8_t* bytes, std::size_t size);
    void* user;
    // Decoder state (internal): the position (x, y), x at most width.
    std::uint64_t x;
    std::uint64_t y;
    int state;
    std::uint8_t deltaX;
    std::uint32_t remaining;
    bool padded;
    bool done;            // end of bitmap, or every row painted
    bool failed;          // emit returned false
    unsigned pendingBits; // pixels in pending, from its top bit
    std::uint8_t pending;
    std::size_t buffered;
    std::uint8_t buffer[1024];
};

struct RLEBilevelTarget {
    bool (*emit)(void* user, const std::uint8_t* bytes, std::size_t size);
    void* user;
};

void StartRLEBilevelPainter(RLEBilevelPainter* painter, std::uint64_t width, std::uint64_t height,
                            unsigned bitsPerPixel, const std::uint8_t white[256],
                            const RLEBilevelTarget& target);
// False once emit has failed.
bool FeedRLEBilevelPainter(RLEBilevelPainter* painter, const std::uint8_t* data, std::size_t size);
// At the end of the stream: paints every pixel not yet painted as entry 0,
// up to the last row, and hands over what is buffered. False once emit has
// failed.
bool FinishRLEBilevelPainter(RLEBilevelPainter* painter);

} // namespace bmpbinary
