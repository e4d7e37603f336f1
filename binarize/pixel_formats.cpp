/*
 * Turns bit-field pixels and colour-table entries black or white, and counts gray values of
 * 24-bit, bit-field, indexed and RLE pixels. A bit-field pixel is loaded as a little-endian number
 * and its channels are scaled to 8 bits; then IsWhite decides it or ComputeGray gives the
 * histogram slot. The counting functions add to the caller's histogram without clearing it, so one
 * picture can be counted over many calls. RLE data needs StartRLECounter first, FeedRLECounter for
 * the pieces in stream order and FinishRLECounter last; RLECounter carries the position and any
 * half-read code between pieces.
 */
#include "binarize/pixel_formats.h"

#include <algorithm>
#include <cstring>

namespace bmpbinary {

namespace {

std::uint32_t LoadPixel(const std::uint8_t* p, unsigned bytes) {
    std::uint32_t v = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8;
    if (bytes == 4) {
        v |= static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    }
    return v;
}

void StorePixel(std::uint32_t v, std::uint8_t* p, unsigned bytes) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    if (bytes == 4) {
        p[2] = static_cast<std::uint8_t>(v >> 16);
        p[3] = static_cast<std::uint8_t>(v >> 24);
    }
}

std::uint8_t Channel(const ChannelMask& c, std::uint32_t pixel) {
    return ScaleChannel((pixel & c.mask) >> c.shift, c.bits);
}

} // namespace

std::uint8_t ScaleChannel(std::uint32_t value, unsigned bits) {
    // The 1 is 64 bits wide because bits may be 32, and shifting a 32-bit 1 that far is undefined.
    // With bits at least 1, top is nonzero and the division below is valid.
    const std::uint64_t top = (std::uint64_t{1} << bits) - 1;
    // Adds half the divisor to round to nearest, with everything doubled to stay in whole numbers.
    // The 5-bit value 16 gives (16 * 510 + 31) / 62 = 132.
    return static_cast<std::uint8_t>((value * std::uint64_t{510} + top) / (2 * top));
}

void BitfieldColour(const BitfieldFormat& format, std::uint32_t pixel, std::uint8_t* blue,
                    std::uint8_t* green, std::uint8_t* red) {
    *blue = Channel(format.blue, pixel);
    *green = Channel(format.green, pixel);
    *red = Channel(format.red, pixel);
}

void MakeBitfieldKernel(const BitfieldFormat& format, std::uint8_t threshold,
                        BitfieldKernel* kernel) {
    kernel->format = format;
    kernel->decision = MakeGrayDecision(threshold);
    kernel->colourBits = format.red.mask | format.green.mask | format.blue.mask;
    kernel->loop = 0;
}

void BinarizeBitfieldPixels(const BitfieldKernel& kernel, const std::uint8_t* in, std::size_t count,
                            std::uint8_t* out) {
    const unsigned bytes = kernel.format.bytesPerPixel;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t pixel = LoadPixel(in + i * bytes, bytes);
        std::uint8_t b = 0;
        std::uint8_t g = 0;
        std::uint8_t r = 0;
        BitfieldColour(kernel.format, pixel, &b, &g, &r);
        const bool white = IsWhite(kernel.decision, b, g, r);
        // Clearing the colour bits and then setting them all or none leaves the pixel's remaining
        // bits, such as alpha, as they came.
        const std::uint32_t result =
            (pixel & ~kernel.colourBits) | (white ? kernel.colourBits : 0u);
        StorePixel(result, out + i * bytes, bytes);
    }
}

void BinarizeColourTable(std::uint8_t threshold, std::uint8_t* entries, std::size_t count,
                         std::size_t entrySize) {
    const GrayDecision d = MakeGrayDecision(threshold);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t* e = entries + i * entrySize;
        // The decision is an argument, so it is made from the old colour before memset overwrites
        // it. The length 3 spares the fourth byte of 4-byte entries.
        std::memset(e, IsWhite(d, e[0], e[1], e[2]) ? 255 : 0, 3);
    }
}

void CountGray24(const std::uint8_t* pixels, std::size_t count, std::uint64_t histogram[256]) {
    for (std::size_t i = 0; i < count; ++i) {
        // Steps 3 bytes a pixel with no allowance for row padding, so padded rows have to be
        // passed one at a time.
        const std::uint8_t* p = pixels + 3 * i;
        ++histogram[ComputeGray(p[0], p[1], p[2])];
    }
}

void CountGrayBitfield(const BitfieldFormat& format, const std::uint8_t* pixels, std::size_t count,
                       std::uint64_t histogram[256]) {
    const unsigned bytes = format.bytesPerPixel;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t b = 0;
        std::uint8_t g = 0;
        std::uint8_t r = 0;
        BitfieldColour(format, LoadPixel(pixels + i * bytes, bytes), &b, &g, &r);
        ++histogram[ComputeGray(b, g, r)];
    }
}

void CountGrayIndexed(const std::uint8_t* row, std::size_t width, unsigned bitsPerPixel,
                      const std::uint8_t entryGray[256], std::uint64_t histogram[256]) {
    const unsigned perByte = 8 / bitsPerPixel;
    const unsigned mask = (1u << bitsPerPixel) - 1;
    for (std::size_t x = 0; x < width; ++x) {
        // Counts down from the top of the byte, where the leftmost pixel lies. With 1-bit pixels,
        // x = 10 reads row[1] with shift 8 - (1 + 2) = 5. With 8 bits the shift is 0.
        const unsigned shift = 8 - bitsPerPixel * (1 + static_cast<unsigned>(x % perByte));
        // The index is not compared with a table length, so entryGray needs a value for every
        // index the bits can form.
        ++histogram[entryGray[(row[x / perByte] >> shift) & mask]];
    }
}

// The RLE decoder's states: what the next byte is.
enum RLEState {
    kCount,    // a run's count, or 0 for an escape
    kRunIndex, // the index of a run of `remaining` pixels
    kEscape,   // 0 end of line, 1 end of bitmap, 2 delta, n absolute run
    // the delta's step in x, held in pending[0] until the next byte
    kDeltaX,
    // the delta's step in y, on which the move is made
    kDeltaY,
    kAbsolute,   // `remaining` pixels' indices follow
    kAbsolutePad // one byte pads an absolute run to 16 bits
};

namespace {

void CountRun(RLECounter* c, std::uint8_t index0, std::uint8_t index1, std::uint64_t n) {
    // Pixels past the right edge are dropped; x keeps counting so that the
    // next end of line still starts a new row.
    for (std::uint64_t i = 0; i < n && c->x < c->width && c->y < c->height; ++i, ++c->x) {
        // The two indices alternate, starting with index0 on each call: an RLE4 run of 5 with byte
        // 0x12 counts entries 1, 2, 1, 2, 1. RLE8 passes the same index twice.
        ++c->histogram[c->entryGray[(i & 1) == 0 ? index0 : index1]];
        ++c->counted;
    }
}

// Pixels a move of the position skips count as entry 0.
void SkipTo(RLECounter* c, std::uint64_t x, std::uint64_t y) {
    // Both positions become pixel numbers, y * width + x, clamped to the picture, so their
    // difference is the number of pixels skipped. At width 10, an end of line at x = 7 in row 2
    // goes from 27 to 30 and adds 3.
    const std::uint64_t from = std::min(c->y, c->height) * c->width + std::min(c->x, c->width);
    const std::uint64_t to =
        std::min(y, c->height) * c->width + (y < c->height ? std::min(x, c->width) : 0);
    if (to > from) {
        c->histogram[c->entryGray[0]] += to - from;
        c->counted += to - from;
    }
    // The position is stored unclamped. With x past the right edge CountRun counts nothing until a
    // move brings x back.
    c->x = x;
    c->y = y;
}

void FeedByte(RLECounter* c, std::uint8_t b) {
    // Takes one byte and leaves in the counter all that the next byte needs, so a piece of input
    // may end in the middle of a code.
    const bool four = c->bitsPerPixel == 4;
    switch (c->state) {
    case kCount:
        if (b == 0) {
            c->state = kEscape;
        } else {
            c->remaining = b;
            c->state = kRunIndex;
        }
        break;
    case kRunIndex:
        if (four) {
            CountRun(c, static_cast<std::uint8_t>(b >> 4), static_cast<std::uint8_t>(b & 15),
                     c->remaining);
        } else {
            CountRun(c, b, b, c->remaining);
        }
        c->state = kCount;
        break;
    case kEscape:
        if (b == 0) {
            SkipTo(c, 0, c->y + 1);
            c->state = kCount;
        } else if (b == 1) {
            // The pixels not reached are left for FinishRLECounter to count.
            c->done = true;
        } else if (b == 2) {
            c->state = kDeltaX;
        } else {
            c->remaining = b;
            // Bytes of the run: one per pixel, or one per two; padded to two.
            const std::uint32_t bytes = four ? (b + 1u) / 2 : b;
            // Serves as a flag for the padding byte. An RLE4 run of 5 pixels takes 3 bytes and
            // needs it; one of 4 pixels takes 2 and does not.
            c->pendingCount = bytes % 2;
            c->state = kAbsolute;
        }
        break;
    case kDeltaX:
        c->pending[0] = b;
        c->state = kDeltaY;
        break;
    case kDeltaY:
        SkipTo(c, c->x + c->pending[0], c->y + b);
        c->state = kCount;
        break;
    case kAbsolute:
        if (four) {
            // An odd RLE4 run ends with one pixel in its last byte, so the low half of that byte
            // must not be counted.
            const std::uint64_t n = std::min<std::uint32_t>(c->remaining, 2);
            CountRun(c, static_cast<std::uint8_t>(b >> 4), static_cast<std::uint8_t>(b & 15), n);
            c->remaining -= static_cast<std::uint32_t>(n);
        } else {
            CountRun(c, b, b, 1);
            --c->remaining;
        }
        if (c->remaining == 0) {
            c->state = c->pendingCount != 0 ? kAbsolutePad : kCount;
        }
        break;
    case kAbsolutePad:
        c->state = kCount;
        break;
    default:
        break;
    }
}

} // namespace

void StartRLECounter(RLECounter* counter, std::uint64_t width, std::uint64_t height,
                     unsigned bitsPerPixel, const std::uint8_t entryGray[256],
                     std::uint64_t histogram[256]) {
    *counter = RLECounter{};
    // The counter keeps the two array pointers rather than copies, so both arrays have to stay
    // alive until FinishRLECounter has run.
    counter->width = width;
    counter->height = height;
    counter->bitsPerPixel = bitsPerPixel;
    counter->entryGray = entryGray;
    counter->histogram = histogram;
    counter->state = kCount;
}

void FeedRLECounter(RLECounter* counter, const std::uint8_t* data, std::size_t size) {
    // Input after the end of the bitmap or past the last row is ignored, however much of it
    // follows.
    for (std::size_t i = 0; i < size && !counter->done && counter->y < counter->height; ++i) {
        FeedByte(counter, data[i]);
    }
}

void FinishRLECounter(RLECounter* counter) {
    const std::uint64_t total = counter->width * counter->height;
    // The position moves forward only and counting stops at the picture's edges, so counted cannot
    // exceed total and the subtraction does not wrap. A 10 x 4 picture with 33 pixels counted adds
    // 7.
    counter->histogram[counter->entryGray[0]] += total - counter->counted;
    // Makes a repeated call add 0.
    counter->counted = total;
}

} // namespace bmpbinary
