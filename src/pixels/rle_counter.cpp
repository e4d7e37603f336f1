// SPDX-License-Identifier: MIT
// Gray counts of an RLE4 or RLE8 stream, decoded one byte at a time so that
// the stream may arrive in pieces of any size.
//
// The stream only ever moves forward through the picture: runs move right,
// an end of line goes to the start of the next row and a delta moves right
// and up. So every pixel before the current position is settled for good:
// set by the stream, or skipped and so entry 0. Each step counts the pixels
// it settles with one addition per colour, never per pixel, which bounds the
// work per byte however large the picture or the jumps.
#include <algorithm>

#include "pixels/rle_counter.h"

namespace bmpbinary {

namespace {

enum RLEState : int {
    kPairStart,   // a run's length, or 0 for an escape
    kRunIndex,    // the index (RLE4: two indices) of a run of `remaining`
    kEscape,      // end of line, end of bitmap, delta or an absolute run's length
    kDeltaRight,  // a delta's first byte
    kDeltaUp,     // a delta's second byte
    kAbsolute,    // `remaining` pixels' indices
    kPaddingByte, // the byte that ends an absolute run on a 16-bit boundary
};

std::uint64_t PixelCount(const RLECounter& c) {
    return c.width * c.height;
}

// Pixels before (x, y) in stream order, for x at most width.
std::uint64_t Position(const RLECounter& c, std::uint64_t x, std::uint64_t y) {
    return y >= c.height ? PixelCount(c) : y * c.width + x;
}

void CountUnset(RLECounter* c, std::uint64_t pixels) {
    c->histogram[c->entryGray[0]] += pixels;
}

// Moves to (x, y), counting the pixels passed over as entry 0.
void SkipTo(RLECounter* c, std::uint64_t x, std::uint64_t y) {
    CountUnset(c, Position(*c, x, y) - Position(*c, c->x, c->y));
    if (y >= c->height) {
        c->x = 0;
        c->y = c->height;
        c->done = true; // nothing is left to count
    } else {
        c->x = x;
        c->y = y;
    }
}

// The part of a run of length pixels, from the current position, that lies
// inside the picture; moves past the whole run.
std::uint64_t TakeRun(RLECounter* c, std::uint64_t length) {
    const std::uint64_t inside = std::min(length, c->width - c->x);
    c->x += inside;
    return inside;
}

void CountRun(RLECounter* c, std::uint8_t index) {
    const std::uint64_t inside = TakeRun(c, c->remaining);
    if (c->bitsPerPixel == 4) {
        // The two indices alternate, the high one first.
        c->histogram[c->entryGray[index >> 4]] += (inside + 1) / 2;
        c->histogram[c->entryGray[index & 0xF]] += inside / 2;
    } else {
        c->histogram[c->entryGray[index]] += inside;
    }
}

void CountAbsoluteIndex(RLECounter* c, unsigned index) {
    c->histogram[c->entryGray[index]] += TakeRun(c, 1);
    --c->remaining;
}

void StartAbsoluteRun(RLECounter* c, std::uint8_t length) {
    const unsigned dataBytes = c->bitsPerPixel == 4 ? (length + 1u) / 2 : length;
    c->remaining = length;
    c->padded = dataBytes % 2 != 0;
    c->state = kAbsolute;
}

void TakeAbsoluteByte(RLECounter* c, std::uint8_t byte) {
    if (c->bitsPerPixel == 4) {
        CountAbsoluteIndex(c, byte >> 4u);
        if (c->remaining > 0) {
            CountAbsoluteIndex(c, byte & 0xFu);
        }
    } else {
        CountAbsoluteIndex(c, byte);
    }
    if (c->remaining == 0) {
        c->state = c->padded ? kPaddingByte : kPairStart;
    }
}

void TakeEscape(RLECounter* c, std::uint8_t byte) {
    c->state = kPairStart;
    switch (byte) {
    case 0: // end of line
        SkipTo(c, 0, c->y + 1);
        break;
    case 1: // end of bitmap
        c->done = true;
        break;
    case 2:
        c->state = kDeltaRight;
        break;
    default:
        StartAbsoluteRun(c, byte);
        break;
    }
}

void TakeDeltaUp(RLECounter* c, std::uint8_t up) {
    c->state = kPairStart;
    SkipTo(c, std::min<std::uint64_t>(c->x + c->deltaX, c->width), c->y + up);
}

void TakeByte(RLECounter* c, std::uint8_t byte) {
    switch (c->state) {
    case kPairStart:
        c->remaining = byte;
        c->state = byte == 0 ? kEscape : kRunIndex;
        break;
    case kRunIndex:
        CountRun(c, byte);
        c->state = kPairStart;
        break;
    case kEscape:
        TakeEscape(c, byte);
        break;
    case kDeltaRight:
        c->deltaX = byte;
        c->state = kDeltaUp;
        break;
    case kDeltaUp:
        TakeDeltaUp(c, byte);
        break;
    case kAbsolute:
        TakeAbsoluteByte(c, byte);
        break;
    default: // kPaddingByte
        c->state = kPairStart;
        break;
    }
}

// RLE8's absolute runs, most of a photograph's stream, a stretch at a time:
// the bytes of the run that this piece holds. Returns how many it took.
std::size_t TakeAbsoluteIndices(RLECounter* c, const std::uint8_t* data, std::size_t size) {
    const std::size_t n = std::min<std::size_t>(size, c->remaining);
    const std::uint64_t inside = TakeRun(c, n);
    std::uint64_t* histogram = c->histogram;
    const std::uint8_t* entryGray = c->entryGray;
    for (std::uint64_t i = 0; i < inside; ++i) {
        ++histogram[entryGray[data[i]]];
    }
    c->remaining -= static_cast<std::uint32_t>(n);
    if (c->remaining == 0) {
        c->state = c->padded ? kPaddingByte : kPairStart;
    }
    return n;
}

} // namespace

void StartRLECounter(RLECounter* counter, std::uint64_t width, std::uint64_t height,
                     unsigned bitsPerPixel, const std::uint8_t entryGray[256],
                     std::uint64_t histogram[256]) {
    *counter = RLECounter{};
    counter->width = width;
    counter->height = height;
    counter->bitsPerPixel = bitsPerPixel == 4 ? 4 : 8;
    counter->entryGray = entryGray;
    counter->histogram = histogram;
    counter->state = kPairStart;
    counter->done = width == 0 || height == 0;
}

void FeedRLECounter(RLECounter* counter, const std::uint8_t* data, std::size_t size) {
    std::size_t i = 0;
    while (i < size && !counter->done) {
        if (counter->state == kAbsolute && counter->bitsPerPixel == 8) {
            i += TakeAbsoluteIndices(counter, data + i, size - i);
        } else {
            TakeByte(counter, data[i++]);
        }
    }
}

void FinishRLECounter(RLECounter* counter) {
    CountUnset(counter, PixelCount(*counter) - Position(*counter, counter->x, counter->y));
    counter->x = 0;
    counter->y = counter->height;
    counter->done = true;
}

} // namespace bmpbinary
