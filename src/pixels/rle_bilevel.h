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

// What both painters below decode the stream with.
struct RLEDecoderState {
    std::uint64_t width;
    std::uint64_t height;
    unsigned bitsPerPixel; // 4 or 8
    // Internal: the position (x, y), x at most width.
    std::uint64_t x;
    std::uint64_t y;
    int state;
    std::uint8_t deltaX;
    std::uint32_t remaining;
    bool padded;
    bool done;   // end of bitmap, or every row painted
    bool failed; // emit returned false
};

struct RLEBilevelPainter : RLEDecoderState {
    const std::uint8_t* white; // 256 entries, 0 or 1
    // Takes the next bytes of the rows; false stops the painting.
    bool (*emit)(void* user, const std::uint8_t* bytes, std::size_t size);
    void* user;
    // Internal.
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

// The same stream painted as rows of gray values: each pixel the gray of
// its entry, every row handed over whole, in the stream's order.
struct RLEGrayRows : RLEDecoderState {
    const std::uint8_t* entryGray; // 256 entries
    std::uint8_t* row;             // width bytes, the row being painted
    // Takes the row once it is painted; false stops the painting.
    bool (*emit)(void* user, const std::uint8_t* row);
    void* user;
};

struct RLEGrayTarget {
    bool (*emit)(void* user, const std::uint8_t* row);
    void* user;
};

void StartRLEGrayRows(RLEGrayRows* rows, std::uint64_t width, std::uint64_t height,
                      unsigned bitsPerPixel, const std::uint8_t entryGray[256], std::uint8_t* row,
                      const RLEGrayTarget& target);
// False once emit has failed.
bool FeedRLEGrayRows(RLEGrayRows* rows, const std::uint8_t* data, std::size_t size);
// At the end of the stream: paints every row not yet painted with entry 0
// where unset and hands it over. False once emit has failed.
bool FinishRLEGrayRows(RLEGrayRows* rows);

} // namespace bmpbinary
