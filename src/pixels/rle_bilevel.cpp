// SPDX-License-Identifier: MIT
// The stream only moves forward through the picture (see rle_counter.cpp),
// so each pixel can be written as soon as the stream passes it: set by a
// run, or skipped and so entry 0.
#include "pixels/rle_bilevel.h"

#include <algorithm>
#include <cstring>

#include "format/bilevel_file.h"
#include "pixels/bilevel_pixels.h"

namespace bmpbinary {

namespace {

// Turns an RLE4 or RLE8 stream, one byte at a time, into finished rows, either packed 1-bit rows
// or gray bytes. One set of templates decodes for both painters: PaintByte acts on the state the
// previous byte left, and the overloads of EntryValue, PaintPixels and EndRow supply what differs.
// The bilevel painter gathers bits into a byte and bytes into a buffer that is emitted when full;
// the gray painter fills the caller's row and emits it at its end. A painter is started, fed any
// number of times, then finished, which paints whatever the stream left unset. Once emit returns
// false, it is not called again.
enum PainterState : int {
    kPaintPairStart,
    kPaintRunIndex,
    kPaintEscape,
    kPaintDeltaRight,
    kPaintDeltaUp,
    kPaintAbsolute,
    kPaintPaddingByte,
};

// Empties the buffer even when emit fails or has failed before, so a row still being painted can
// go on storing bytes without running past the buffer; those bytes are dropped.
void HandOver(RLEBilevelPainter* p) {
    if (p->buffered > 0 && !p->failed && !p->emit(p->user, p->buffer, p->buffered)) {
        p->failed = true;
        p->done = true;
    }
    p->buffered = 0;
}

// A full buffer is only sent when another byte arrives, so the last bytes wait for the finishing
// call.
void PutRowByte(RLEBilevelPainter* p, std::uint8_t byte) {
    if (p->buffered == sizeof p->buffer) {
        HandOver(p);
    }
    p->buffer[p->buffered++] = byte;
}

// The value a painter paints for a colour-table entry.
unsigned EntryValue(const RLEBilevelPainter* p, unsigned index) {
    return p->white[index];
}

// The overload is picked by painter type at compile time, which lets the shared templates below
// paint either form.
unsigned EntryValue(const RLEGrayRows* p, unsigned index) {
    return p->entryGray[index];
}

// count pixels of one colour at x, which stay within the row.
void PaintPixels(RLEBilevelPainter* p, unsigned white, std::uint64_t count) {
    p->x += count;
    // Tops up a started byte bit by bit until whole bytes can follow. With 5 bits pending and 20
    // pixels to paint, 3 complete the byte, two whole bytes follow and 1 pixel stays pending. The
    // value must be 0 or 1, since it is shifted into place.
    while (count > 0 && (p->pendingBits != 0 || count < 8)) {
        p->pending = static_cast<std::uint8_t>(p->pending | white << (7 - p->pendingBits));
        --count;
        if (++p->pendingBits == 8) {
            PutRowByte(p, p->pending);
            p->pending = 0;
            p->pendingBits = 0;
        }
    }
    for (; count >= 8; count -= 8) {
        PutRowByte(p, white != 0 ? 0xFF : 0x00);
    }
    while (count > 0) { // fewer than 8, from a byte's start
        p->pending = static_cast<std::uint8_t>(p->pending | white << (7 - p->pendingBits));
        ++p->pendingBits;
        --count;
    }
}

void PaintPixels(RLEGrayRows* p, unsigned gray, std::uint64_t count) {
    std::memset(p->row + p->x, static_cast<int>(gray), static_cast<std::size_t>(count));
    p->x += count;
}

// The rest of the current row as entry 0, handed over whole.
void EndRow(RLEGrayRows* p) {
    // Leaves x at the width, so every byte of the row is set before emit sees it. The next row
    // reuses the same memory, so emit has to be done with the row when it returns.
    PaintPixels(p, EntryValue(p, 0), p->width - p->x);
    if (!p->emit(p->user, p->row)) {
        p->failed = true;
        p->done = true;
    }
    p->x = 0;
    ++p->y;
}

// The rest of the current row as entry 0, its last byte and its padding.
void EndRow(RLEBilevelPainter* p) {
    PaintPixels(p, p->white[0], p->width - p->x);
    if (p->pendingBits != 0) {
        PutRowByte(p, p->pending);
        p->pending = 0;
        p->pendingBits = 0;
    }
    // Zero bytes up to the padded row size: 10 pixels fill 2 bytes, so 2 more follow to reach 4.
    for (std::uint64_t n = BilevelRowBytes(p->width) - (p->width + 7) / 8; n > 0; --n) {
        PutRowByte(p, 0);
    }
    p->x = 0;
    ++p->y;
}

// Moves to (x, y), painting what it passes as entry 0.
template <typename Painter> void PaintSkipTo(Painter* p, std::uint64_t x, std::uint64_t y) {
    // The target row is capped at the height, so a jump past the last row ends the picture instead
    // of painting extra rows. From (5, 2), a move to (8, 3) finishes row 2 and then paints 8
    // pixels of row 3.
    while (p->y < std::min(y, p->height)) {
        EndRow(p);
        if (p->failed) {
            return;
        }
    }
    if (p->y >= p->height) {
        p->done = true;
        return;
    }
    // The inner min makes the count 0, not a huge unsigned number, if x is already behind the
    // current position.
    PaintPixels(p, EntryValue(p, 0), x - std::min(x, p->x));
}

// Pixels of one run from x: the part inside the row is painted.
template <typename Painter> void PaintRun(Painter* p, std::uint8_t index, std::uint64_t length) {
    // Cannot wrap below zero because x never exceeds the width. The excess of a run is dropped,
    // not carried into the next row.
    const std::uint64_t inside = std::min(length, p->width - p->x);
    if (p->bitsPerPixel == 8) {
        PaintPixels(p, EntryValue(p, index), inside);
        return;
    }
    const unsigned high = EntryValue(p, index >> 4u);
    const unsigned low = EntryValue(p, index & 0xFu);
    // Compares the looked-up values, not the indices, so two different entries of the same colour
    // also take the quick path.
    if (high == low) {
        PaintPixels(p, high, inside);
        return;
    }
    for (std::uint64_t i = 0; i < inside; ++i) {
        // The high index comes first: a run of 5 with index byte 0x1F paints entries 1, 15, 1, 15,
        // 1.
        PaintPixels(p, i % 2 == 0 ? high : low, 1);
    }
}

template <typename Painter> void PaintAbsoluteIndex(Painter* p, unsigned index) {
    if (p->x < p->width) {
        PaintPixels(p, EntryValue(p, index), 1);
    }
    // Counted down past the right edge too, since the stream still carries those indices and they
    // must be consumed.
    --p->remaining;
}

template <typename Painter> void PaintAbsoluteByte(Painter* p, std::uint8_t byte) {
    if (p->bitsPerPixel == 4) {
        PaintAbsoluteIndex(p, byte >> 4u);
        // With an odd length, the low half of the last byte is filler and is not painted.
        if (p->remaining > 0) {
            PaintAbsoluteIndex(p, byte & 0xFu);
        }
    } else {
        PaintAbsoluteIndex(p, byte);
    }
    if (p->remaining == 0) {
        p->state = p->padded ? kPaintPaddingByte : kPaintPairStart;
    }
}

template <typename Painter> void PaintEscape(Painter* p, std::uint8_t byte) {
    p->state = kPaintPairStart;
    switch (byte) {
    case 0: // end of line
        PaintSkipTo(p, 0, p->y + 1);
        break;
    case 1: // end of bitmap
        // The unset remainder is left to the finishing call.
        p->done = true;
        break;
    case 2:
        p->state = kPaintDeltaRight;
        break;
    default: {
        // Absolute data is filled up to an even number of bytes. In RLE4, 5 pixels take 3 bytes
        // and one padding byte follows; in RLE8, 4 pixels take 4 bytes and none does.
        const unsigned dataBytes = p->bitsPerPixel == 4 ? (byte + 1u) / 2 : byte;
        p->remaining = byte;
        p->padded = dataBytes % 2 != 0;
        p->state = kPaintAbsolute;
        break;
    }
    }
}

template <typename Painter> void PaintByte(Painter* p, std::uint8_t byte) {
    switch (p->state) {
    case kPaintPairStart:
        p->remaining = byte;
        p->state = byte == 0 ? kPaintEscape : kPaintRunIndex;
        break;
    case kPaintRunIndex:
        PaintRun(p, byte, p->remaining);
        p->state = kPaintPairStart;
        break;
    case kPaintEscape:
        PaintEscape(p, byte);
        break;
    case kPaintDeltaRight:
        p->deltaX = byte;
        p->state = kPaintDeltaUp;
        break;
    case kPaintDeltaUp:
        p->state = kPaintPairStart;
        // Capping at the width keeps x within the row, which the subtractions in PaintRun and
        // EndRow rely on.
        PaintSkipTo(p, std::min<std::uint64_t>(p->x + p->deltaX, p->width), p->y + byte);
        break;
    case kPaintAbsolute:
        PaintAbsoluteByte(p, byte);
        break;
    default: // kPaintPaddingByte
        p->state = kPaintPairStart;
        break;
    }
}

// Sets only the fields that may be nonzero, so the caller must have cleared the painter first. An
// empty picture starts out done, and feeding it ignores the input.
void StartDecoder(RLEDecoderState* d, std::uint64_t width, std::uint64_t height,
                  unsigned bitsPerPixel) {
    d->width = width;
    d->height = height;
    d->bitsPerPixel = bitsPerPixel == 4 ? 4 : 8;
    d->state = kPaintPairStart;
    d->done = width == 0 || height == 0;
}

} // namespace

void StartRLEBilevelPainter(RLEBilevelPainter* painter, std::uint64_t width, std::uint64_t height,
                            unsigned bitsPerPixel, const std::uint8_t white[256],
                            const RLEBilevelTarget& target) {
    *painter = RLEBilevelPainter{};
    StartDecoder(painter, width, height, bitsPerPixel);
    // The table is kept by pointer, so it must stay alive until painting is finished.
    painter->white = white;
    painter->emit = target.emit;
    painter->user = target.user;
}

bool FeedRLEBilevelPainter(RLEBilevelPainter* painter, const std::uint8_t* data, std::size_t size) {
    for (std::size_t i = 0; i < size && !painter->done; ++i) {
        PaintByte(painter, data[i]);
    }
    return !painter->failed;
}

bool FinishRLEBilevelPainter(RLEBilevelPainter* painter) {
    if (!painter->failed) {
        // Does nothing when all rows are already painted, so finishing twice emits nothing more.
        PaintSkipTo(painter, 0, painter->height);
        HandOver(painter);
    }
    return !painter->failed;
}

void StartRLEGrayRows(RLEGrayRows* rows, std::uint64_t width, std::uint64_t height,
                      unsigned bitsPerPixel, const std::uint8_t entryGray[256], std::uint8_t* row,
                      const RLEGrayTarget& target) {
    *rows = RLEGrayRows{};
    StartDecoder(rows, width, height, bitsPerPixel);
    rows->entryGray = entryGray;
    rows->row = row;
    rows->emit = target.emit;
    rows->user = target.user;
}

bool FeedRLEGrayRows(RLEGrayRows* rows, const std::uint8_t* data, std::size_t size) {
    for (std::size_t i = 0; i < size && !rows->done; ++i) {
        PaintByte(rows, data[i]);
    }
    return !rows->failed;
}

bool FinishRLEGrayRows(RLEGrayRows* rows) {
    if (!rows->failed) {
        // Needs no final hand-over, because EndRow emits each row as it completes.
        PaintSkipTo(rows, 0, rows->height);
    }
    return !rows->failed;
}

} // namespace bmpbinary
