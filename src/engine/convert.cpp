// SPDX-License-Identifier: MIT
#include "engine/convert.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>
#include <utility>
#include <vector>

#include "engine/band_pool.h"
#include "format/bilevel_file.h"
#include "pixels/bgr24_pixels.h"
#include "pixels/bilevel_pixels.h"
#include "pixels/bitfield_channels.h"
#include "pixels/bitfield_pixels.h"
#include "pixels/colour_table.h"
#include "pixels/dither.h"
#include "pixels/gray_counts.h"
#include "pixels/gray_value.h"
#include "pixels/rle_bilevel.h"
#include "pixels/rle_counter.h"
#include "pixels/sauvola.h"

namespace bmpbinary {

namespace {

// The input side: one band buffer, refilled from the source with reads as
// large as the room left in it. Where Sauvola's team reads the rows of the
// pixel data itself, the input reads at its own offset (positional) and
// skips those rows without reading them.
struct Input {
    ByteSource source;
    std::uint8_t* data;
    std::size_t start; // unconsumed bytes are [start, end)
    std::size_t end;
    bool atEnd;
    int error;            // of the read that failed
    std::uint64_t offset; // of the byte after the buffered ones in the input
    bool positional;      // reads through source.readAt at offset
};

// The output side: one band buffer, handed to the sink when full.
struct Output {
    ByteSink sink;
    std::uint8_t* data;
    std::size_t used;
    bool failed;
    int error;
};

std::size_t Buffered(const Input& in) {
    return in.end - in.start;
}

bool Exhausted(const Input& in) {
    return in.atEnd && in.start == in.end;
}

// Moves the unconsumed bytes to the front of the buffer, when `want` bytes
// from where they start would not fit in it.
void MakeRoomFor(Input* in, std::size_t want) {
    if (in->start + want > kBandBytes) {
        std::memmove(in->data, in->data + in->start, Buffered(*in));
        in->end -= in->start;
        in->start = 0;
    }
}

// Reads until `want` bytes are buffered or the source ends.
bool Fill(Input* in, std::size_t want) {
    if (Buffered(*in) >= want || in->atEnd) {
        return true;
    }
    MakeRoomFor(in, want);
    while (Buffered(*in) < want && !in->atEnd) {
        int error = 0;
        const ByteSource& source = in->source;
        const std::size_t room = kBandBytes - in->end;
        const std::ptrdiff_t n =
            in->positional
                ? source.readAt(source.user, in->data + in->end, room, in->offset, &error)
                : source.read(source.user, in->data + in->end, room, &error);
        if (n < 0) {
            in->error = error;
            return false;
        }
        if (n == 0) {
            in->atEnd = true;
        } else {
            in->end += static_cast<std::size_t>(n);
            in->offset += static_cast<std::uint64_t>(n);
        }
    }
    return true;
}

// Moves past the next size input bytes without reading those not buffered
// yet; only for a positional input.
void SkipInput(Input* in, std::size_t size) {
    const std::size_t dropped = std::min(size, Buffered(*in));
    in->start += dropped;
    in->offset += size - dropped;
}

// Bytes past the end of the input read as 0xFF: piece holds held of the
// size bytes asked for, and the rest are filled; returns how many.
std::size_t FillPastInputEnd(std::uint8_t* piece, std::size_t held, std::size_t size) {
    std::memset(piece + held, 0xFF, size - held);
    return size - held;
}

// The next `size` input bytes, with 0xFF in place of those past the end of
// the input; *missing receives how many that was.
std::uint8_t* TakePiece(Input* in, std::size_t size, std::size_t* missing) {
    if (!Fill(in, size)) {
        return nullptr;
    }
    MakeRoomFor(in, size); // at the end the rest may lie late in the buffer, short of size
    std::uint8_t* piece = in->data + in->start;
    const std::size_t held = std::min(size, Buffered(*in));
    *missing = FillPastInputEnd(piece, held, size);
    in->start += held;
    return piece;
}

bool Flush(Output* out) {
    if (out->used == 0 || out->failed) {
        return !out->failed;
    }
    const std::size_t n = out->used;
    out->used = 0;
    if (!out->sink.write(out->sink.user, out->data, n, &out->error)) {
        out->failed = true;
    }
    return !out->failed;
}

// Room for size bytes (at most a band) in the output buffer.
std::uint8_t* Reserve(Output* out, std::size_t size) {
    if (kBandBytes - out->used < size && !Flush(out)) {
        return nullptr;
    }
    return out->data + out->used;
}

struct CodingOperations;
struct OutputLayout;

// What a local or diffused method keeps between rows: the gray values of
// the row being read, its decisions, the kernel's state, and for a
// same-layout output whose pixels keep bits beside their colour the input
// rows that are not decided yet.
struct MethodRows {
    ConvertMethod method = ConvertMethod::kThreshold;
    std::vector<std::uint8_t> gray;
    std::vector<std::uint8_t> white;
    // keptRows slots of a row's pixel bytes: row y sits in slot y % keptRows.
    std::vector<std::uint8_t> kept;
    std::uint64_t keptRows = 0;
    // Where Sauvola's team reads the rows' pixel bytes itself (teamReads):
    // the source it reads them from, and what its threads report, the
    // bytes a shrunken input lacked and the first read that failed, taken
    // on the caller's thread once each band is collected. They come before
    // sauvola, whose team is joined when it is destroyed: a call that fails
    // may leave the team reading ahead until then, and these must outlive it.
    bool teamReads = false;
    ByteSource teamSource{};
    std::atomic<std::uint64_t> teamFilled{0};
    std::atomic<bool> teamFailed{false};
    std::atomic<int> teamError{0};
    SauvolaRows sauvola;
    std::uint32_t bandFilled = 0; // rows of Sauvola's band read so far
    // Where Sauvola's rows are fetched again: a piece of a row's pixel
    // bytes read again from the input.
    std::vector<std::uint8_t> fetchPiece;
    DitherRows dither;
    std::uint64_t ditherWritten = 0; // rows the dithering has written
};

// What one call decides with, prepared once.
struct Job {
    const BMPLayout* layout;
    const CodingOperations* coding; // the row of kCodingOperations for layout->coding
    const OutputLayout* output;     // the row of kOutputLayouts for the output chosen
    OutputKind outputKind;
    std::size_t unitBytes; // the smallest piece of a row decided on its own
    GrayDecision decision;
    BitfieldKernel bitfields;
    std::uint8_t threshold;
    std::uint8_t flip;            // 0xFF with BMPBINARY_INVERT: XORed into every decision
    std::uint8_t entryWhite[256]; // 1 where a colour-table entry is white (after flip)
    const volatile int* cancel;
    Input* in;
    Output* out; // null when only counting
    std::uint64_t* histogram;
    std::uint8_t entryGray[256];
    std::uint64_t pixelsCounted;
    // Bytes past the input's end that may still be filled in before the
    // pixel data; UINT64_MAX when not bounded.
    std::uint64_t prefixFillRoom;
    ConvertOutcome* outcome;
    MethodRows* method; // null for the global threshold
};

// The flag is set from another thread or a signal handler: read it as an
// atomic load where the compiler has one, so that no tool sees a race.
bool Cancelled(const Job& job) {
    if (job.cancel == nullptr) {
        return false;
    }
#if defined(__GNUC__) || defined(__clang__)
    return __atomic_load_n(job.cancel, __ATOMIC_RELAXED) != 0;
#else
    return *job.cancel != 0;
#endif
}

// Turns one piece of input into output; offset is the piece's position in
// its region.
using PieceFn = void (*)(Job* job, std::uint64_t offset, std::uint8_t* in, std::size_t size,
                         std::uint8_t* out);
// How long the piece at offset of a region of length bytes may be.
using SizeFn = std::size_t (*)(const Job& job, std::uint64_t offset, std::uint64_t length);

std::size_t AnySize(const Job&, std::uint64_t offset, std::uint64_t length) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(length - offset, kBandBytes));
}

std::size_t WholeEntries(const Job& job, std::uint64_t offset, std::uint64_t length) {
    const std::size_t entry = job.layout->tableEntrySize;
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(length - offset, kBandBytes / entry * entry));
}

// What the engine does with the pixel data of one coding. PrepareJob picks
// the coding's row of kCodingOperations once per call, and nothing else in
// the engine asks which coding the input has: a new coding is one kernel,
// one row here and one case in the layout parser.
struct CodingOperations {
    PixelCoding coding;
    // The colour table is decided, and the pixel data copied as it is.
    bool decidesTable;
    // Sets up what the decisions need, once the threshold is known.
    void (*prepare)(Job* job);
    // The bytes of the smallest piece of a row that is decided on its own.
    std::size_t (*unitBytes)(const BMPLayout& layout);
    // Turns a piece of the pixel data into output of the same layout.
    PieceFn writeData;
    // Inverts bytes of decided pixels of the same layout.
    void (*invertPixels)(const Job& job, std::uint8_t* out, std::size_t bytes);
    // The pixel data, from dataStart to its end, as the rows of a 1-bit file.
    bool (*writeBilevelData)(Job* job);
    // Adds the gray value of every pixel, from the pixel data to the end of
    // the input, to the histogram.
    bool (*countData)(Job* job);
    // The gray of an all-ones pixel, which is what bytes past the end of the
    // input make.
    std::uint8_t (*grayOfMissing)(const Job& job);
    // The gray values of count pixels from the start of in, a byte of a
    // row; null where the pixels have no fixed place in the file (RLE).
    void (*grayPixels)(const Job& job, const std::uint8_t* in, std::size_t count,
                       std::uint8_t* gray);
    // count pixels of the same layout chosen by white (1 or 0 each), from
    // the input's pixels kept (null when the coding keeps none of them);
    // null where the same layout cannot hold a decision per pixel.
    void (*chosenPixels)(const Job& job, const std::uint8_t* kept, const std::uint8_t* white,
                         std::size_t count, std::uint8_t* out);
    // Whether chosenPixels reads the input's pixels.
    bool keepsPixels;
    // The pixel data decided by a local or diffused method, row by row.
    bool (*writeMethodRows)(Job* job);
};

// Whole rows when a row fits a band; else whole pixels of one row, and its
// padding on its own.
std::size_t RowPieces(const Job& job, std::uint64_t offset, std::uint64_t length) {
    const BMPLayout& l = *job.layout;
    if (l.rowBytes <= kBandBytes) {
        const std::uint64_t rows =
            std::min<std::uint64_t>((length - offset) / l.rowBytes, kBandBytes / l.rowBytes);
        return static_cast<std::size_t>(rows * l.rowBytes);
    }
    const std::uint64_t rowOffset = offset % l.rowBytes;
    if (rowOffset >= l.pixelBytes) {
        return static_cast<std::size_t>(l.rowBytes - rowOffset);
    }
    const std::size_t unit = job.unitBytes;
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(l.pixelBytes - rowOffset, kBandBytes / unit * unit));
}

void CopyPiece(Job*, std::uint64_t, std::uint8_t* in, std::size_t size, std::uint8_t* out) {
    std::memcpy(out, in, size);
}

void SkipPiece(Job*, std::uint64_t, std::uint8_t*, std::size_t, std::uint8_t*) {}

void TablePiece(Job* job, std::uint64_t, std::uint8_t* in, std::size_t size, std::uint8_t* out) {
    std::memcpy(out, in, size);
    const std::size_t entry = job->layout->tableEntrySize;
    BinarizeColourTable(job->threshold, out, size / entry, entry);
    for (std::size_t at = 0; job->flip != 0 && at + entry <= size; at += entry) {
        out[at] ^= 0xFF;
        out[at + 1] ^= 0xFF;
        out[at + 2] ^= 0xFF;
    }
}

// Splits the piece at offset of the pixel data into runs that lie within
// one row: pixels(at, rowOffset, n) for coded pixels and padding(at, n) for
// row padding, at being the run's position in the piece.
template <typename Pixels, typename Padding>
void ForEachRowRun(const BMPLayout& l, std::uint64_t offset, std::size_t size, Pixels pixels,
                   Padding padding) {
    std::size_t at = 0;
    while (at < size) {
        const std::uint64_t rowOffset = (offset + at) % l.rowBytes;
        const bool inPixels = rowOffset < l.pixelBytes;
        const std::uint64_t runEnd = inPixels ? l.pixelBytes : l.rowBytes;
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(size - at, runEnd - rowOffset));
        if (inPixels) {
            pixels(at, rowOffset, n);
        } else {
            padding(at, n);
        }
        at += n;
    }
}

// Rows (or a part of one row) of pixel data: the pixels decided by Decide,
// the padding written as 255.
template <void (*Decide)(Job* job, const std::uint8_t* in, std::size_t bytes, std::uint8_t* out)>
void DecidedPiece(Job* job, std::uint64_t offset, std::uint8_t* in, std::size_t size,
                  std::uint8_t* out) {
    ForEachRowRun(
        *job->layout, offset, size,
        [&](std::size_t at, std::uint64_t, std::size_t n) {
            Decide(job, in + at, n, out + at);
            if (job->flip != 0) {
                job->coding->invertPixels(*job, out + at, n);
            }
        },
        [&](std::size_t at, std::size_t n) { std::memset(out + at, 0xFF, n); });
}

// Counting instead of writing: the same pieces, each pixel's gray value
// added to the histogram by Count, which returns how many pixels it counted.
template <std::uint64_t (*Count)(Job* job, const std::uint8_t* in, std::uint64_t rowOffset,
                                 std::uint64_t bytes)>
void CountedPiece(Job* job, std::uint64_t offset, std::uint8_t* in, std::size_t size,
                  std::uint8_t*) {
    ForEachRowRun(
        *job->layout, offset, size,
        [&](std::size_t at, std::uint64_t rowOffset, std::size_t n) {
            job->pixelsCounted += Count(job, in + at, rowOffset, n);
        },
        [](std::size_t, std::size_t) {});
}

bool FailJob(Job* job, std::int32_t result, FailedStep step, int error) {
    job->outcome->result = result;
    job->outcome->step = step;
    job->outcome->systemError = error;
    return false;
}

bool FailInput(Job* job) {
    return FailJob(job, BMPBINARY_ERROR_READ_INPUT, FailedStep::kRead, job->in->error);
}

bool FailOutput(Job* job) {
    return FailJob(job, BMPBINARY_ERROR_WRITE_OUTPUT, FailedStep::kWrite, job->out->error);
}

// Bytes wholly past the end of the input: each is written as 0xFF, which is
// what every format's decision makes of them (an all-ones pixel is white,
// padding is 255, an index is copied).
bool WriteMissing(Job* job, std::uint64_t count) {
    job->outcome->filledBytes += count;
    if (job->out == nullptr) {
        return true;
    }
    while (count > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, kBandBytes));
        std::uint8_t* out = Reserve(job->out, n);
        if (out == nullptr) {
            return FailOutput(job);
        }
        std::memset(out, 0xFF, n);
        job->out->used += n;
        count -= n;
    }
    return true;
}

// Bytes before the pixel data that may lie past the input's end when a
// pixel limit is set: as many as the longest headers and a full colour
// table have.
constexpr std::uint64_t kMostMissingPrefix = kLongestHeaders + 256 * 4;

bool RefuseFarPixelData(Job* job) {
    std::snprintf(job->outcome->reason, sizeof job->outcome->reason,
                  "its pixel data offset %llu lies far past its end",
                  static_cast<unsigned long long>(job->layout->dataStart));
    return FailJob(job, BMPBINARY_ERROR_UNSUPPORTED_FORMAT, FailedStep::kFormat, 0);
}

// Counts missing bytes against what the prefix may still have filled in.
bool WithinPrefixFillRoom(Job* job, std::uint64_t missing) {
    if (job->prefixFillRoom == UINT64_MAX) {
        return true;
    }
    if (missing > job->prefixFillRoom) {
        return RefuseFarPixelData(job);
    }
    job->prefixFillRoom -= missing;
    return true;
}

bool WalkRegion(Job* job, std::uint64_t length, SizeFn sizeOf, PieceFn convert) {
    std::uint64_t offset = 0;
    while (offset < length) {
        if (Cancelled(*job)) {
            return FailJob(job, BMPBINARY_ERROR_CANCELLED, FailedStep::kCancel, 0);
        }
        if (Exhausted(*job->in)) {
            return WithinPrefixFillRoom(job, length - offset) && WriteMissing(job, length - offset);
        }
        const std::size_t size = sizeOf(*job, offset, length);
        std::size_t missing = 0;
        std::uint8_t* in = TakePiece(job->in, size, &missing);
        if (in == nullptr) {
            return FailInput(job);
        }
        if (!WithinPrefixFillRoom(job, missing)) {
            return false;
        }
        job->outcome->filledBytes += missing;
        std::uint8_t* out = nullptr;
        if (job->out != nullptr && (out = Reserve(job->out, size)) == nullptr) {
            return FailOutput(job);
        }
        convert(job, offset, in, size, out);
        if (out != nullptr) {
            job->out->used += size;
        }
        offset += size;
    }
    return true;
}

// Hands everything the input holds from here to its end to take, a
// buffer's worth at a time.
template <typename Take> bool TakeTheRest(Job* job, Take take) {
    while (true) {
        if (Cancelled(*job)) {
            return FailJob(job, BMPBINARY_ERROR_CANCELLED, FailedStep::kCancel, 0);
        }
        if (!Fill(job->in, 1)) {
            return FailInput(job);
        }
        const std::size_t size = Buffered(*job->in);
        if (size == 0) {
            return true;
        }
        if (!take(job->in->data + job->in->start, size)) {
            return false;
        }
        job->in->start = job->in->end;
    }
}

// Bytes after the fixed parts, to the end of the input, as they are.
bool CopyRest(Job* job) {
    return TakeTheRest(job, [job](const std::uint8_t* data, std::size_t size) {
        std::uint8_t* out = Reserve(job->out, size);
        if (out == nullptr) {
            return FailOutput(job);
        }
        std::memcpy(out, data, size);
        job->out->used += size;
        return true;
    });
}

std::uint64_t TableEnd(const BMPLayout& l) {
    return l.tableStart + l.tableEntries * l.tableEntrySize;
}

// The bytes before the pixel data: headers and gaps as they are, the
// colour table decided.
bool WritePrefix(Job* job) {
    const BMPLayout& l = *job->layout;
    return WalkRegion(job, l.tableStart, AnySize, CopyPiece) &&
           WalkRegion(job, TableEnd(l) - l.tableStart, WholeEntries, TablePiece) &&
           WalkRegion(job, l.dataStart - TableEnd(l), AnySize, CopyPiece);
}

// Reads the first band and decides the layout from it.
bool ReadLayout(Job* job, BMPLayout* layout, const ConvertSettings& settings) {
    ConvertOutcome* outcome = job->outcome;
    if (!Fill(job->in, kLongestHeaders)) {
        return FailInput(job);
    }
    const LayoutStatus status = ParseLayout(job->in->data, Buffered(*job->in), job->in->atEnd,
                                            layout, outcome->reason, sizeof outcome->reason);
    if (status == LayoutStatus::kUnsupported || status == LayoutStatus::kNeedMore) {
        if (status == LayoutStatus::kNeedMore) {
            std::snprintf(outcome->reason, sizeof outcome->reason, "shorter than its headers");
        }
        return FailJob(job, BMPBINARY_ERROR_UNSUPPORTED_FORMAT, FailedStep::kFormat, 0);
    }
    if (status == LayoutStatus::kTooLarge) {
        std::snprintf(outcome->reason, sizeof outcome->reason,
                      "its header declares more pixel data than a BMP file can hold");
        return FailJob(job, BMPBINARY_ERROR_IMAGE_TOO_LARGE, FailedStep::kFormat, 0);
    }
    if (settings.maxPixels != 0 && layout->width > settings.maxPixels / layout->height) {
        std::snprintf(outcome->reason, sizeof outcome->reason,
                      "its %llu x %llu pixels are more than the limit of %llu",
                      static_cast<unsigned long long>(layout->width),
                      static_cast<unsigned long long>(layout->height),
                      static_cast<unsigned long long>(settings.maxPixels));
        return FailJob(job, BMPBINARY_ERROR_IMAGE_TOO_LARGE, FailedStep::kFormat, 0);
    }
    if (Cancelled(*job)) {
        return FailJob(job, BMPBINARY_ERROR_CANCELLED, FailedStep::kCancel, 0);
    }
    return true;
}

// With a pixel limit, a call writes no more than the pixels allow, the
// headers and a colour table: pixel data declared far past the input's end
// is refused before anything is written where the input's size is known
// (or the input ends within the first band), and else as soon as the
// filling before the pixel data would exceed that.
bool CheckPixelDataWithinInput(Job* job, const ConvertSettings& settings) {
    const BMPLayout& l = *job->layout;
    if (settings.maxPixels == 0) {
        return true;
    }
    job->prefixFillRoom = kMostMissingPrefix;
    std::uint64_t held = settings.inputSize;
    if (held == UINT64_MAX) {
        const std::uint64_t want = std::min<std::uint64_t>(l.dataStart, kBandBytes);
        if (!Fill(job->in, static_cast<std::size_t>(want))) {
            return FailInput(job);
        }
        if (job->in->atEnd) {
            held = job->in->end; // nothing is consumed yet: the buffer holds it from byte 0
        }
    }
    return held == UINT64_MAX || l.dataStart <= held + kMostMissingPrefix ||
           RefuseFarPixelData(job);
}

// The gray value of each colour-table entry, from the table as the input
// holds it; indices past the table show entry 0, as readers show them.
bool ReadEntryGrays(Job* job) {
    const BMPLayout& l = *job->layout;
    std::uint8_t table[256 * 4];
    const std::uint64_t entries = std::min<std::uint64_t>(l.tableEntries, 256);
    const std::size_t size = static_cast<std::size_t>(entries) * l.tableEntrySize;
    if (!WalkRegion(job, l.tableStart, AnySize, SkipPiece)) {
        return false;
    }
    std::size_t missing = 0;
    const std::uint8_t* in = TakePiece(job->in, size, &missing);
    if (in == nullptr) {
        return FailInput(job);
    }
    job->outcome->filledBytes += missing;
    std::memcpy(table, in, size);
    for (std::uint64_t i = 0; i < 256; ++i) {
        const std::uint8_t* e = table + (i < entries ? i : 0) * l.tableEntrySize;
        job->entryGray[i] = static_cast<std::uint8_t>(ComputeGray(e[0], e[1], e[2]));
    }
    // The rest of the prefix, table entries past 256 included, is skipped.
    return WalkRegion(job, l.dataStart - l.tableStart - size, AnySize, SkipPiece);
}

// The pixel data counted row by row, by CountedPiece<Count>; the pixels
// the data does not hold count as missing ones.
template <std::uint64_t (*Count)(Job* job, const std::uint8_t* in, std::uint64_t rowOffset,
                                 std::uint64_t bytes)>
bool CountRows(Job* job) {
    const BMPLayout& l = *job->layout;
    if (!WalkRegion(job, l.dataBytes, RowPieces, CountedPiece<Count>)) {
        return false;
    }
    job->histogram[job->coding->grayOfMissing(*job)] += l.width * l.height - job->pixelsCounted;
    return true;
}

bool CountRLE(Job* job) {
    const BMPLayout& l = *job->layout;
    RLECounter counter{};
    StartRLECounter(&counter, l.width, l.height, l.bitsPerPixel, job->entryGray, job->histogram);
    if (!TakeTheRest(job, [&counter](const std::uint8_t* data, std::size_t size) {
            FeedRLECounter(&counter, data, size);
            return true;
        })) {
        return false;
    }
    FinishRLECounter(&counter);
    return true;
}

// ---- The 1-bit output ----

// Walks a region of the input without writing: what lies before the pixel
// data of a 1-bit output is read, never copied.
template <typename Walk> bool WithoutWriting(Job* job, Walk walk) {
    Output* out = job->out;
    job->out = nullptr;
    const bool ok = walk();
    job->out = out;
    return ok;
}

// Reads what lies before the pixel data (the colour table's entries decided
// into entryWhite), then writes the 1-bit file's own 62 bytes.
bool WriteBilevelPrefix(Job* job) {
    const BMPLayout& l = *job->layout;
    if (!WithoutWriting(job, [job, &l] {
            return job->coding->decidesTable ? ReadEntryGrays(job)
                                             : WalkRegion(job, l.dataStart, AnySize, SkipPiece);
        })) {
        return false;
    }
    for (std::size_t i = 0; i < 256; ++i) {
        const bool white = job->entryGray[i] >= job->threshold;
        job->entryWhite[i] = static_cast<std::uint8_t>(white != (job->flip != 0));
    }
    std::uint8_t* out = Reserve(job->out, kBilevelHeadersSize);
    if (out == nullptr) {
        return FailOutput(job);
    }
    WriteBilevelHeaders(l, out);
    job->out->used += kBilevelHeadersSize;
    return true;
}

// Decides count pixels of one row from in into packed bits; the first is
// at a multiple of 8 pixels in its row.
using BitsFn = void (*)(Job* job, const std::uint8_t* in, std::size_t count, std::uint8_t* bits);

// Pixels are decided a stretch at a time into a buffer on the stack, which
// stays in the nearest cache; a multiple of 8 keeps each stretch's bits
// starting at a byte.
inline constexpr std::size_t kStretchPixels = 1024;

void BGR24Bits(Job* job, const std::uint8_t* in, std::size_t count, std::uint8_t* bits) {
    DecideBGR24Bits(job->decision, in, count, job->flip, bits);
}

void BitfieldBits(Job* job, const std::uint8_t* in, std::size_t count, std::uint8_t* bits) {
    const unsigned bytesPerPixel = job->layout->bitfields.bytesPerPixel;
    std::uint8_t decided[kStretchPixels * 4];
    std::uint8_t white[kStretchPixels];
    for (std::size_t i = 0; i < count; i += kStretchPixels) {
        const std::size_t n = std::min(kStretchPixels, count - i);
        BinarizeBitfieldPixels(job->bitfields, in + bytesPerPixel * i, n, decided);
        // A decided pixel has all its colour bits set, or none.
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint32_t pixel =
                ReadBitfieldPixel(decided + bytesPerPixel * k, bytesPerPixel);
            white[k] = (pixel & job->bitfields.colourBits) != 0 ? 0xFF : 0x00;
        }
        PackDecidedBytes(white, n, 1, job->flip, bits + i / 8);
    }
}

void IndexBits(Job* job, const std::uint8_t* in, std::size_t count, std::uint8_t* bits) {
    PackIndexedWhites(in, count, job->layout->bitsPerPixel, job->entryWhite, bits);
}

// One run of a row's pixel bytes, from rowOffset: its pixels as bits, and
// after the row's last pixel the 1-bit row's padding.
template <BitsFn Bits>
bool WriteBilevelRun(Job* job, const std::uint8_t* in, std::uint64_t rowOffset, std::size_t bytes) {
    const BMPLayout& l = *job->layout;
    const std::uint64_t first = rowOffset * 8 / l.bitsPerPixel;
    const std::uint64_t count =
        std::min<std::uint64_t>(bytes * 8 / l.bitsPerPixel, l.width - first);
    const auto packed = static_cast<std::size_t>((count + 7) / 8);
    std::uint8_t* out = Reserve(job->out, packed);
    if (out == nullptr) {
        return FailOutput(job);
    }
    Bits(job, in, static_cast<std::size_t>(count), out);
    job->out->used += packed;
    if (first + count < l.width) {
        return true;
    }
    const auto padding = static_cast<std::size_t>(BilevelRowBytes(l.width) - (l.width + 7) / 8);
    if ((out = Reserve(job->out, padding)) == nullptr) {
        return FailOutput(job);
    }
    std::memset(out, 0, padding);
    job->out->used += padding;
    return true;
}

// The rows of fixed-size pixel data, a piece at a time, each pixel decided
// by Bits; the input's row padding is read and dropped.
template <BitsFn Bits> bool WriteBilevelRows(Job* job) {
    const BMPLayout& l = *job->layout;
    for (std::uint64_t offset = 0; offset < l.dataBytes;) {
        if (Cancelled(*job)) {
            return FailJob(job, BMPBINARY_ERROR_CANCELLED, FailedStep::kCancel, 0);
        }
        const std::size_t size = RowPieces(*job, offset, l.dataBytes);
        std::size_t missing = 0;
        const std::uint8_t* in = TakePiece(job->in, size, &missing);
        if (in == nullptr) {
            return FailInput(job);
        }
        job->outcome->filledBytes += missing;
        bool written = true;
        ForEachRowRun(
            l, offset, size,
            [&](std::size_t at, std::uint64_t rowOffset, std::size_t n) {
                written = written && WriteBilevelRun<Bits>(job, in + at, rowOffset, n);
            },
            [](std::size_t, std::size_t) {});
        if (!written) {
            return false;
        }
        offset += size;
    }
    return true;
}

bool EmitBilevelBytes(void* user, const std::uint8_t* bytes, std::size_t size) {
    auto* job = static_cast<Job*>(user);
    std::uint8_t* out = Reserve(job->out, size);
    if (out == nullptr) {
        return false;
    }
    std::memcpy(out, bytes, size);
    job->out->used += size;
    return true;
}

// An RLE stream, from dataStart to the end of the input, painted as rows.
bool PaintRLERows(Job* job) {
    const BMPLayout& l = *job->layout;
    RLEBilevelPainter painter;
    StartRLEBilevelPainter(&painter, l.width, l.height, l.bitsPerPixel, job->entryWhite,
                           RLEBilevelTarget{EmitBilevelBytes, job});
    if (!TakeTheRest(job, [job, &painter](const std::uint8_t* data, std::size_t size) {
            return FeedRLEBilevelPainter(&painter, data, size) || FailOutput(job);
        })) {
        return false;
    }
    return FinishRLEBilevelPainter(&painter) || FailOutput(job);
}

// ---- Local and diffused methods ----

// Hands size bytes to the output, a band at a time.
bool EmitBytes(Job* job, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const std::size_t n = std::min(size, kBandBytes);
        std::uint8_t* out = Reserve(job->out, n);
        if (out == nullptr) {
            return FailOutput(job);
        }
        std::memcpy(out, data, n);
        job->out->used += n;
        data += n;
        size -= n;
    }
    return true;
}

bool EmitFill(Job* job, std::uint8_t value, std::size_t size) {
    std::uint8_t* out = Reserve(job->out, size);
    if (out == nullptr) {
        return FailOutput(job);
    }
    std::memset(out, value, size);
    job->out->used += size;
    return true;
}

// Where the next row's gray values go: for Sauvola's method the next row of
// its band, which is decided a band at a time; for dithering straight into
// its block.
std::uint8_t* NextGrayRow(MethodRows* m) {
    return m->method == ConvertMethod::kSauvola ? SauvolaBandRow(&m->sauvola, m->bandFilled)
                                                : DitherRowSlot(&m->dither);
}

// The gray values of a piece of a row's pixel bytes, size bytes from byte
// at of the row, into the row's gray values: the one conversion of a row
// whether it is read in order or read again.
void GrayOfRowPiece(const Job& job, const std::uint8_t* in, std::uint64_t at, std::size_t size,
                    std::uint8_t* gray) {
    const BMPLayout& l = *job.layout;
    const std::uint64_t first = at * 8 / l.bitsPerPixel;
    const std::uint64_t count = std::min<std::uint64_t>(size * 8 / l.bitsPerPixel, l.width - first);
    job.coding->grayPixels(job, in, static_cast<std::size_t>(count), gray + first);
}

// Reads row y of the pixel data: its gray values into the method's row (or,
// where Sauvola's team takes them from the pixels, its pixel bytes into its
// band), its pixel bytes into their slot when they are kept, its padding
// dropped. Where the team reads the rows itself, only moves past it.
bool ReadGrayRow(Job* job, std::uint64_t y) {
    const BMPLayout& l = *job->layout;
    MethodRows& m = *job->method;
    std::uint8_t* gray = NextGrayRow(&m);
    std::uint8_t* pixels =
        m.method == ConvertMethod::kSauvola && m.sauvola.source.grayRow != nullptr
            ? SauvolaPixelRow(&m.sauvola, m.bandFilled)
            : nullptr;
    const std::size_t unit = job->coding->unitBytes(l);
    std::uint8_t* kept =
        m.keptRows == 0 ? nullptr : m.kept.data() + (y % m.keptRows) * l.pixelBytes;
    if (m.teamReads) {
        if (Cancelled(*job)) {
            return FailJob(job, BMPBINARY_ERROR_CANCELLED, FailedStep::kCancel, 0);
        }
        SkipInput(job->in, static_cast<std::size_t>(l.rowBytes));
        return true;
    }
    for (std::uint64_t at = 0; at < l.rowBytes;) {
        if (Cancelled(*job)) {
            return FailJob(job, BMPBINARY_ERROR_CANCELLED, FailedStep::kCancel, 0);
        }
        const bool inPixels = at < l.pixelBytes;
        const auto size = static_cast<std::size_t>(
            inPixels ? std::min<std::uint64_t>(l.pixelBytes - at, kBandBytes / unit * unit)
                     : l.rowBytes - at);
        std::size_t missing = 0;
        const std::uint8_t* in = TakePiece(job->in, size, &missing);
        if (in == nullptr) {
            return FailInput(job);
        }
        job->outcome->filledBytes += missing;
        if (inPixels) {
            if (pixels != nullptr) {
                std::memcpy(pixels + at, in, size);
            } else {
                GrayOfRowPiece(*job, in, at, size, gray);
            }
            if (kept != nullptr) {
                std::memcpy(kept + at, in, size);
            }
        }
        at += size;
    }
    return true;
}

// white's decisions (1 or 0) as the rows of a 1-bit file.
bool WriteBilevelChosenRow(Job* job, const std::uint8_t* white) {
    const BMPLayout& l = *job->layout;
    std::uint8_t bits[kStretchPixels / 8];
    for (std::uint64_t i = 0; i < l.width; i += kStretchPixels) {
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(kStretchPixels, l.width - i));
        std::memset(bits, 0, sizeof bits);
        for (std::size_t k = 0; k < n; ++k) {
            bits[k / 8] = static_cast<std::uint8_t>(bits[k / 8] | (white[i + k] << (7 - k % 8)));
        }
        if (!EmitBytes(job, bits, (n + 7) / 8)) {
            return false;
        }
    }
    return EmitFill(job, 0, static_cast<std::size_t>(BilevelRowBytes(l.width) - (l.width + 7) / 8));
}

// white's decisions in the input's own layout, from the pixels kept for row
// y where the coding keeps them; the padding is 255, as the global
// threshold writes it.
bool WriteSameLayoutChosenRow(Job* job, std::uint64_t y, const std::uint8_t* white) {
    const BMPLayout& l = *job->layout;
    const MethodRows& m = *job->method;
    const std::size_t unit = job->coding->unitBytes(l);
    const std::uint8_t* kept =
        m.keptRows == 0 ? nullptr : m.kept.data() + (y % m.keptRows) * l.pixelBytes;
    for (std::uint64_t i = 0; i < l.width; i += kStretchPixels) {
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(kStretchPixels, l.width - i));
        std::uint8_t* out = Reserve(job->out, n * unit);
        if (out == nullptr) {
            return FailOutput(job);
        }
        job->coding->chosenPixels(*job, kept == nullptr ? nullptr : kept + i * unit, white + i, n,
                                  out);
        job->out->used += n * unit;
    }
    return EmitFill(job, 0xFF, static_cast<std::size_t>(l.rowBytes - l.pixelBytes));
}

// Row y's decisions, turned round by BMPBINARY_INVERT, in the output's
// layout.
bool WriteChosenRow(Job* job, std::uint64_t y, std::uint8_t* white) {
    const BMPLayout& l = *job->layout;
    if (job->flip != 0) {
        for (std::uint64_t x = 0; x < l.width; ++x) {
            white[x] ^= 1;
        }
    }
    return job->outputKind == OutputKind::kBilevel ? WriteBilevelChosenRow(job, white)
                                                   : WriteSameLayoutChosenRow(job, y, white);
}

// One row of Sauvola's decisions, packed as a 1-bit row holds them, turned
// round by BMPBINARY_INVERT (the bits past the width stay 0), and the 1-bit
// row's padding.
bool WriteBilevelBitsRow(Job* job, const std::uint8_t* bits) {
    const std::uint64_t width = job->layout->width;
    const auto bytes = static_cast<std::size_t>((width + 7) / 8);
    for (std::size_t at = 0; at < bytes; at += kBandBytes) {
        const std::size_t n = std::min(kBandBytes, bytes - at);
        std::uint8_t* out = Reserve(job->out, n);
        if (out == nullptr) {
            return FailOutput(job);
        }
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = static_cast<std::uint8_t>(bits[at + i] ^ job->flip);
        }
        if (at + n == bytes) {
            out[n - 1] =
                KeepFirstBits(out[n - 1], static_cast<std::size_t>(width - 8 * (bytes - 1)));
        }
        job->out->used += n;
    }
    return EmitFill(job, 0, static_cast<std::size_t>(BilevelRowBytes(width) - bytes));
}

// The rows a band of Sauvola's method gave out, in the output's layout.
bool WriteSauvolaRows(Job* job, std::uint32_t given) {
    MethodRows& m = *job->method;
    for (std::uint32_t i = 0; i < given; ++i) {
        const std::uint64_t y = m.sauvola.decided - given + i;
        if (job->outputKind == OutputKind::kBilevel) {
            if (!WriteBilevelBitsRow(job, SauvolaGivenBits(m.sauvola, i))) {
                return false;
            }
            continue;
        }
        SauvolaWhites(m.sauvola, i, m.white.data());
        if (!WriteChosenRow(job, y, m.white.data())) {
            return false;
        }
    }
    return true;
}

// Reads size bytes from offset of the input through readAt, those past its
// end as 0xFF, and how many those were into *missing; false with *error
// set when a read fails.
bool ReadAtFilling(const ByteSource& source, std::uint64_t offset, std::uint8_t* buffer,
                   std::size_t size, std::size_t* missing, int* error) {
    std::size_t held = 0;
    while (held < size) {
        const std::ptrdiff_t n =
            source.readAt(source.user, buffer + held, size - held, offset + held, error);
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        held += static_cast<std::size_t>(n);
    }
    *missing = FillPastInputEnd(buffer, held, size);
    return true;
}

// Reads size bytes from offset of the input again, those past its end as
// 0xFF, as TakePiece gave them the first time.
bool ReadInputAgain(Job* job, std::uint64_t offset, std::uint8_t* buffer, std::size_t size) {
    std::size_t missing = 0;
    int error = 0;
    if (!ReadAtFilling(job->in->source, offset, buffer, size, &missing, &error)) {
        job->in->error = error;
        return FailInput(job);
    }
    return true;
}

// Sauvola's rows before a band, fetched again instead of kept: each row's
// pixel bytes read again from its place in the input, a piece at a time,
// and turned into gray values by the same conversion as when the row went
// in, so that the same bytes give the same gray values. A read that fails
// fails the call as the first read would, with nothing written.
bool FetchSauvolaGrayRows(void* user, std::uint32_t first, std::uint32_t count,
                          std::uint8_t* gray) {
    auto* job = static_cast<Job*>(user);
    const BMPLayout& l = *job->layout;
    std::vector<std::uint8_t>& piece = job->method->fetchPiece;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t row = l.dataStart + (std::uint64_t{first} + i) * l.rowBytes;
        std::uint8_t* rowGray = gray + std::size_t{i} * l.width;
        for (std::uint64_t at = 0; at < l.pixelBytes; at += piece.size()) {
            const auto size =
                static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), l.pixelBytes - at));
            if (!ReadInputAgain(job, row + at, piece.data(), size)) {
                return false;
            }
            GrayOfRowPiece(*job, piece.data(), at, size, rowGray);
        }
    }
    return true;
}

// When Sauvola's kernel could not fetch its rows again, the fetch has
// failed the call already; the check keeps a call from ending as a success
// with rows missing.
bool FailedSauvolaFetch(Job* job) {
    return job->outcome->result != BMPBINARY_OK ? false : FailInput(job);
}

// What Sauvola's team reported of its reads of the band just collected:
// the bytes a shrunken input lacked are counted as filled, and a read that
// failed fails the call as a failed read of the caller's does.
bool TakeTeamReads(Job* job) {
    MethodRows& m = *job->method;
    job->outcome->filledBytes += m.teamFilled.exchange(0);
    if (!m.teamFailed.load()) {
        return true;
    }
    job->in->error = m.teamError.load();
    return FailInput(job);
}

// Collects the band Sauvola's method is deciding, hands it the rows read
// since (count of them, none at the end), and writes the rows the band
// collected gave out while the team decides the next.
bool PassSauvolaRows(Job* job, std::uint32_t count) {
    SauvolaRows* rows = &job->method->sauvola;
    const std::uint32_t given = CollectSauvolaBand(rows);
    if (!TakeTeamReads(job)) {
        return false;
    }
    if (count != 0 && !PassSauvolaBand(rows, count)) {
        return FailedSauvolaFetch(job);
    }
    return WriteSauvolaRows(job, given);
}

// Row i of the block the dithering has decided as the rows of a 1-bit
// file, the bits written straight into the output a band at a time.
bool WriteDitheredBits(Job* job, std::uint32_t i) {
    const BMPLayout& l = *job->layout;
    constexpr std::uint64_t kBandPixels = std::uint64_t{kBandBytes} * 8;
    for (std::uint64_t x = 0; x < l.width; x += kBandPixels) {
        const auto n = static_cast<std::uint32_t>(std::min(kBandPixels, l.width - x));
        const std::size_t bytes = (std::size_t{n} + 7) / 8;
        std::uint8_t* out = Reserve(job->out, bytes);
        if (out == nullptr) {
            return FailOutput(job);
        }
        DitheredBits(job->method->dither, i, static_cast<std::uint32_t>(x), n, job->flip, out);
        job->out->used += bytes;
    }
    return EmitFill(job, 0, static_cast<std::size_t>(BilevelRowBytes(l.width) - (l.width + 7) / 8));
}

// The rows of the block the dithering has just decided, in the output's
// layout.
bool WriteDitheredRows(Job* job) {
    MethodRows& m = *job->method;
    for (std::uint32_t i = 0; i < m.dither.ready; ++i) {
        const std::uint64_t y = m.ditherWritten++;
        if (job->outputKind == OutputKind::kBilevel) {
            if (!WriteDitheredBits(job, i)) {
                return false;
            }
            continue;
        }
        DitheredWhite(m.dither, i, m.white.data());
        if (!WriteChosenRow(job, y, m.white.data())) {
            return false;
        }
    }
    return true;
}

// Decides the next gray row of the file, read into gray, by the method, and
// writes the rows that this completes, if any. Sauvola's method takes its
// rows a band at a time (gray is then the band's next row), and decides
// each band while the next is read; dithering a block at a time.
bool DecideGrayRow(Job* job, const std::uint8_t* gray) {
    MethodRows& m = *job->method;
    if (m.method == ConvertMethod::kDither) {
        return !PushDitherRow(&m.dither, gray) || WriteDitheredRows(job);
    }
    if (++m.bandFilled < m.sauvola.bandRows) {
        return true;
    }
    return PassSauvolaRows(job, std::exchange(m.bandFilled, 0u));
}

// The rows the method holds back until every row has been read: the
// dithering's last blocks, and Sauvola's bands and the rows whose windows
// reach past the last.
bool WriteHeldRows(Job* job) {
    MethodRows& m = *job->method;
    if (m.method == ConvertMethod::kDither) {
        while (FinishDither(&m.dither)) {
            if (!WriteDitheredRows(job)) {
                return false;
            }
        }
        return true;
    }
    if (!PassSauvolaRows(job, std::exchange(m.bandFilled, 0u)) || !PassSauvolaRows(job, 0)) {
        return false;
    }
    while (const std::uint32_t given = DrainSauvolaBand(&m.sauvola)) {
        if (!WriteSauvolaRows(job, given)) {
            return false;
        }
    }
    return m.sauvola.decided == m.sauvola.height || FailedSauvolaFetch(job);
}

// Fixed-size pixel data row by row in the file's order, and for the same
// layout what follows it.
bool WriteFixedMethodRows(Job* job) {
    const BMPLayout& l = *job->layout;
    for (std::uint64_t y = 0; y < l.height; ++y) {
        if (!ReadGrayRow(job, y) || !DecideGrayRow(job, NextGrayRow(job->method))) {
            return false;
        }
    }
    return WriteHeldRows(job) &&
           (job->outputKind == OutputKind::kBilevel || l.isOriginalLayout || CopyRest(job));
}

// Where the RLE rows painter hands a row over: the row was painted into
// the method's gray row.
bool TakeRLEGrayRow(void* user, const std::uint8_t*) {
    auto* job = static_cast<Job*>(user);
    MethodRows* m = job->method;
    if (m->method == ConvertMethod::kSauvola) {
        std::memcpy(NextGrayRow(m), m->gray.data(), m->gray.size());
        return DecideGrayRow(job, nullptr);
    }
    return DecideGrayRow(job, m->gray.data());
}

// An RLE stream, from dataStart to the end of the input, painted as gray
// rows and decided row by row (only the 1-bit output takes it).
bool WriteRLEMethodRows(Job* job) {
    const BMPLayout& l = *job->layout;
    RLEGrayRows rows;
    StartRLEGrayRows(&rows, l.width, l.height, l.bitsPerPixel, job->entryGray,
                     job->method->gray.data(), RLEGrayTarget{TakeRLEGrayRow, job});
    // A failed row has set the outcome already.
    if (!TakeTheRest(job, [&rows](const std::uint8_t* data, std::size_t size) {
            return FeedRLEGrayRows(&rows, data, size);
        })) {
        return false;
    }
    return FinishRLEGrayRows(&rows) && WriteHeldRows(job);
}

// Refuses what the method cannot write: the same layout of an input whose
// pixels name colour-table entries (or RLE).
bool MethodFits(Job* job) {
    if (job->outputKind == OutputKind::kSameLayout && job->coding->chosenPixels == nullptr) {
        std::snprintf(job->outcome->reason, sizeof job->outcome->reason,
                      "its pixels name colour-table entries, so its own layout cannot hold a "
                      "decision per pixel: Sauvola's method and dithering need the 1-bit output");
        return FailJob(job, BMPBINARY_ERROR_BAD_ARGUMENT, FailedStep::kFormat, 0);
    }
    return true;
}

// The most a method's rows may take: a header of a few bytes can declare
// rows of a billion pixels, and the rows are allocated before the pixel
// data is read, so a declared picture must not make the call take what the
// machine has.
constexpr std::uint64_t kMostMethodBytes = std::uint64_t{256} << 20;

// Sauvola's kept rows, (W - 1) x width bytes, are fetched again from the
// input instead where they would take more than this: 15.9 MiB at a width
// of 65,536 and a window of 255. Below it the rows are kept, which costs no
// second read.
constexpr std::uint64_t kMostKeptSauvolaBytes = std::uint64_t{4} << 20;

// Whether Sauvola's rows before each band are fetched again instead of
// kept: where the input can be read again (a file the door opened itself),
// its rows have fixed places (not RLE) and the kept rows would be large.
bool SauvolaFetchesRows(const Job& job, const ConvertSettings& settings) {
    const BMPLayout& l = *job.layout;
    const std::uint64_t kept = std::min<std::uint64_t>(settings.window - 1, l.height) * l.width;
    return job.in->source.readAt != nullptr && job.coding->grayPixels != nullptr &&
           kept > kMostKeptSauvolaBytes;
}

// How Sauvola's method decides this picture's rows; with a team, the team
// takes the gray values from the pixels where the rows have fixed places.
SauvolaShape SauvolaShapeOf(const Job& job, const ConvertSettings& settings) {
    const BMPLayout& l = *job.layout;
    return SauvolaShapeFor(
        static_cast<std::uint32_t>(l.width), static_cast<std::uint32_t>(l.height), settings.window,
        job.coding->grayPixels != nullptr ? l.pixelBytes : 0, SauvolaFetchesRows(job, settings));
}

// The bytes of the piece of a row that is read again at a time: whole
// pixels, at most a band.
std::size_t FetchPieceBytes(const Job& job) {
    const BMPLayout& l = *job.layout;
    const std::size_t unit = job.coding->unitBytes(l);
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(l.pixelBytes, kBandBytes / unit * unit));
}

// How many rows read are not yet written at most: dithering writes a block
// of rows at a time (no worker takes it where rows are kept); Sauvola's
// method holds bands and the rows its windows reach below.
std::uint64_t UnwrittenRows(const Job& job, const ConvertSettings& settings) {
    const BMPLayout& l = *job.layout;
    if (settings.method != ConvertMethod::kSauvola) {
        return std::min<std::uint64_t>(DitherBlockRows(), l.height);
    }
    // The band being filled, the band being decided, and the rows its
    // windows reach below.
    const std::uint64_t band = SauvolaShapeOf(job, settings).bandRows;
    return std::min<std::uint64_t>((settings.window - 1) / 2 + 2 * band, l.height);
}

// Whether Sauvola's team takes the gray values from the pixels, on its
// threads: where it has threads and the rows have fixed places.
bool TeamTakesPixels(const Job& job, const SauvolaShape& shape) {
    return shape.threads > 0 && job.coding->grayPixels != nullptr;
}

// Whether the team also reads the rows' pixel bytes itself, so that the
// reading is shared by its threads: where the source reads at offsets from
// several threads at once, every byte of the pixel data lies within the
// input (no row is cut short), and no pixel bytes are kept for the same
// layout, which the reading thread would have to read.
bool TeamReadsRows(const Job& job, const ConvertSettings& settings, const SauvolaShape& shape) {
    const BMPLayout& l = *job.layout;
    const ByteSource& source = job.in->source;
    const bool keeps = job.outputKind == OutputKind::kSameLayout && job.coding->keepsPixels;
    return TeamTakesPixels(job, shape) && source.readAt != nullptr && source.readAtFromThreads &&
           settings.inputSize != UINT64_MAX && l.dataStart <= settings.inputSize &&
           l.dataBytes <= settings.inputSize - l.dataStart && !keeps;
}

// The gray values of one row of pixels, on any of Sauvola's threads: the
// coding's gray values read only what the job set before the first band.
void GraySauvolaRow(const void* user, const std::uint8_t* pixels, std::uint8_t* gray) {
    const Job& job = *static_cast<const Job*>(user);
    job.coding->grayPixels(job, pixels, static_cast<std::size_t>(job.layout->width), gray);
}

// Reads the pixel bytes of row y on any of Sauvola's threads, from the
// team's own copy of the source; once a read has failed, no other is made.
// A read that fails records the first failure; bytes past the end of an
// input that shrank meanwhile are 0xFF and counted.
bool ReadTeamRow(const void* user, std::uint32_t y, std::uint8_t* pixels) {
    const Job& job = *static_cast<const Job*>(user);
    const BMPLayout& l = *job.layout;
    MethodRows& m = *job.method;
    if (m.teamFailed.load(std::memory_order_relaxed)) {
        return false;
    }
    std::size_t missing = 0;
    int error = 0;
    if (!ReadAtFilling(m.teamSource, l.dataStart + std::uint64_t{y} * l.rowBytes, pixels,
                       static_cast<std::size_t>(l.pixelBytes), &missing, &error)) {
        bool first = false;
        if (m.teamFailed.compare_exchange_strong(first, true)) {
            m.teamError.store(error);
        }
        return false;
    }
    m.teamFilled.fetch_add(missing, std::memory_order_relaxed);
    return true;
}

// Whether dithering takes a worker thread: for large pictures, and not
// where the same-layout output keeps the input's rows, which would then
// have to keep two blocks of them.
bool DitherWithWorker(const Job& job) {
    const BMPLayout& l = *job.layout;
    const bool keepsRows = job.outputKind == OutputKind::kSameLayout && job.coding->keepsPixels;
    return !keepsRows && DitherWorkerPays(l.width, l.height);
}

// What StartMethodRows allocates for this picture and method.
std::uint64_t MethodBytes(const Job& job, const ConvertSettings& settings) {
    const BMPLayout& l = *job.layout;
    const bool sauvola = settings.method == ConvertMethod::kSauvola;
    // Gray and white rows, and per column the dithering's rows or Sauvola's
    // rows and sums.
    std::uint64_t bytes = l.width * 2;
    if (sauvola) {
        const auto width = static_cast<std::uint32_t>(l.width);
        const auto height = static_cast<std::uint32_t>(l.height);
        const SauvolaShape shape = SauvolaShapeOf(job, settings);
        bytes += SauvolaBytes(width, height, settings.window, shape);
        if (shape.fetchesRows) {
            bytes += FetchPieceBytes(job);
        }
        if (TeamTakesPixels(job, shape)) {
            bytes += 2 * std::uint64_t{shape.bandRows} * l.pixelBytes;
        }
    } else {
        bytes += DitherBytes(l.width, DitherWithWorker(job));
    }
    if (job.outputKind == OutputKind::kSameLayout && job.coding->keepsPixels) {
        bytes += UnwrittenRows(job, settings) * l.pixelBytes;
    }
    return bytes;
}

// Sets the method's rows up before anything is written, so that memory
// running out writes nothing.
bool StartMethodRows(Job* job, const ConvertSettings& settings, MethodRows* m) {
    const BMPLayout& l = *job->layout;
    // Counting the bytes allocates too (the strips' edges of Sauvola's
    // bands), so memory running out there fails the call as below.
    std::uint64_t need = 0;
    try {
        need = MethodBytes(*job, settings);
    } catch (const std::bad_alloc&) {
        return FailJob(job, BMPBINARY_ERROR_OUT_OF_MEMORY, FailedStep::kMemory, ENOMEM);
    }
    if (need > kMostMethodBytes) {
        std::snprintf(job->outcome->reason, sizeof job->outcome->reason,
                      "its rows of %llu pixels would need %llu MiB for the method, more than its "
                      "limit of %llu MiB",
                      static_cast<unsigned long long>(l.width),
                      static_cast<unsigned long long>((need + (1u << 20) - 1) >> 20),
                      static_cast<unsigned long long>(kMostMethodBytes >> 20));
        return FailJob(job, BMPBINARY_ERROR_IMAGE_TOO_LARGE, FailedStep::kFormat, 0);
    }
    const auto width = static_cast<std::uint32_t>(l.width);
    const auto height = static_cast<std::uint32_t>(l.height);
    m->method = settings.method;
    try {
        m->gray.assign(width, 0);
        m->white.assign(width, 0);
        if (settings.method == ConvertMethod::kSauvola) {
            const SauvolaShape shape = SauvolaShapeOf(*job, settings);
            StartSauvolaBands(&m->sauvola, width, height, settings.window, settings.sauvolaKMilli,
                              shape);
            if (TeamTakesPixels(*job, shape)) {
                SauvolaGraySource source{GraySauvolaRow, job,
                                         static_cast<std::size_t>(l.pixelBytes)};
                if (TeamReadsRows(*job, settings, shape)) {
                    m->teamReads = true;
                    m->teamSource = job->in->source;
                    job->in->positional = true;
                    source.readRow = ReadTeamRow;
                }
                TakeSauvolaPixels(&m->sauvola, source);
            }
            if (shape.fetchesRows) {
                m->fetchPiece.assign(FetchPieceBytes(*job), 0);
                FetchSauvolaRowsFrom(&m->sauvola, SauvolaRowFetch{FetchSauvolaGrayRows, job});
            }
        } else {
            StartDither(&m->dither, width, settings.threshold, DitherWithWorker(*job));
        }
        if (job->outputKind == OutputKind::kSameLayout && job->coding->keepsPixels) {
            m->keptRows = UnwrittenRows(*job, settings);
            m->kept.assign(static_cast<std::size_t>(m->keptRows * l.pixelBytes), 0);
        }
    } catch (const std::bad_alloc&) {
        return FailJob(job, BMPBINARY_ERROR_OUT_OF_MEMORY, FailedStep::kMemory, ENOMEM);
    }
    job->method = m;
    return true;
}

// The operations of each coding, in the order of kCodingOperations.

void PrepareNothing(Job*) {}

void PrepareBitfields(Job* job) {
    MakeBitfieldKernel(job->layout->bitfields, job->threshold, &job->bitfields);
}

std::size_t BGR24UnitBytes(const BMPLayout&) {
    return 3;
}

std::size_t BitfieldUnitBytes(const BMPLayout& layout) {
    return layout.bitfields.bytesPerPixel;
}

std::size_t ByteUnit(const BMPLayout&) {
    return 1;
}

void DecideBGR24(Job* job, const std::uint8_t* in, std::size_t bytes, std::uint8_t* out) {
    BinarizePixels(job->decision, in, bytes / 3, out);
}

void DecideBitfields(Job* job, const std::uint8_t* in, std::size_t bytes, std::uint8_t* out) {
    BinarizeBitfieldPixels(job->bitfields, in, bytes / job->layout->bitfields.bytesPerPixel, out);
}

void InvertBytes(const Job&, std::uint8_t* out, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) {
        out[i] ^= 0xFF;
    }
}

// Only the colour bits turn: the others keep the input's value.
void InvertColourBits(const Job& job, std::uint8_t* out, std::size_t bytes) {
    const unsigned size = job.layout->bitfields.bytesPerPixel;
    const std::uint32_t colour = job.bitfields.colourBits;
    for (std::size_t at = 0; at + size <= bytes; at += size) {
        for (unsigned i = 0; i < size; ++i) {
            out[at + i] ^= static_cast<std::uint8_t>(colour >> (8 * i));
        }
    }
}

// Indices stay as they are: the colour table carries the inversion.
void InvertNothing(const Job&, std::uint8_t*, std::size_t) {}

std::uint64_t CountBGR24(Job* job, const std::uint8_t* in, std::uint64_t, std::uint64_t bytes) {
    const std::uint64_t pixels = bytes / 3;
    CountGray24(in, static_cast<std::size_t>(pixels), job->histogram);
    return pixels;
}

std::uint64_t CountBitfields(Job* job, const std::uint8_t* in, std::uint64_t, std::uint64_t bytes) {
    const BMPLayout& l = *job->layout;
    const std::uint64_t pixels = bytes / l.bitfields.bytesPerPixel;
    CountGrayBitfield(l.bitfields, in, static_cast<std::size_t>(pixels), job->histogram);
    return pixels;
}

// Indices are counted up to the right edge: the bits of a row's last byte
// past it are no pixels.
std::uint64_t CountIndices(Job* job, const std::uint8_t* in, std::uint64_t rowOffset,
                           std::uint64_t bytes) {
    const BMPLayout& l = *job->layout;
    const std::uint64_t perByte = 8 / l.bitsPerPixel;
    const std::uint64_t first = rowOffset * perByte;
    const std::uint64_t pixels = std::min(bytes * perByte, l.width - std::min(l.width, first));
    CountGrayIndexed(in, static_cast<std::size_t>(pixels), l.bitsPerPixel, job->entryGray,
                     job->histogram);
    return pixels;
}

std::uint8_t WhiteIsMissing(const Job&) {
    return 255;
}

// An all-ones index names the table's last entry.
std::uint8_t LastEntryIsMissing(const Job& job) {
    return job.entryGray[(1u << job.layout->bitsPerPixel) - 1];
}

void GrayOfBGR24(const Job&, const std::uint8_t* in, std::size_t count, std::uint8_t* gray) {
    GrayOfPackedPixels(in, count, 3, false, gray);
}

void GrayOfBitfields(const Job& job, const std::uint8_t* in, std::size_t count,
                     std::uint8_t* gray) {
    const BitfieldFormat& format = job.layout->bitfields;
    const unsigned size = format.bytesPerPixel;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t blue = 0;
        std::uint8_t green = 0;
        std::uint8_t red = 0;
        BitfieldColour(format, ReadBitfieldPixel(in + size * i, size), &blue, &green, &red);
        gray[i] = static_cast<std::uint8_t>(GrayBySum(blue, green, red));
    }
}

// Indices most significant bits first, each shown by its entry's gray.
void GrayOfIndices(const Job& job, const std::uint8_t* in, std::size_t count, std::uint8_t* gray) {
    const unsigned bits = job.layout->bitsPerPixel;
    const unsigned perByte = 8 / bits;
    const unsigned mask = (1u << bits) - 1;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned shift = 8 - bits * (1 + static_cast<unsigned>(i % perByte));
        gray[i] = job.entryGray[(in[i / perByte] >> shift) & mask];
    }
}

void ChosenBGR24(const Job&, const std::uint8_t*, const std::uint8_t* white, std::size_t count,
                 std::uint8_t* out) {
    for (std::size_t i = 0; i < count; ++i) {
        const auto v = static_cast<std::uint8_t>(white[i] != 0 ? 0xFF : 0x00);
        out[3 * i] = v;
        out[3 * i + 1] = v;
        out[3 * i + 2] = v;
    }
}

// The colour bits all set or all clear; the others keep the input's value.
void ChosenBitfields(const Job& job, const std::uint8_t* kept, const std::uint8_t* white,
                     std::size_t count, std::uint8_t* out) {
    const unsigned size = job.layout->bitfields.bytesPerPixel;
    const std::uint32_t colour = job.bitfields.colourBits;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t pixel =
            (ReadBitfieldPixel(kept + size * i, size) & ~colour) | (white[i] != 0 ? colour : 0u);
        for (unsigned b = 0; b < size; ++b) {
            out[size * i + b] = static_cast<std::uint8_t>(pixel >> (8 * b));
        }
    }
}

// The RLE stream has no fixed size: it is copied after the prefix as the
// rest of the file, and never reaches a missing pixel.
constexpr CodingOperations kCodingOperations[] = {
    {PixelCoding::kBGR24, false, PrepareNothing, BGR24UnitBytes, DecidedPiece<DecideBGR24>,
     InvertBytes, WriteBilevelRows<BGR24Bits>, CountRows<CountBGR24>, WhiteIsMissing, GrayOfBGR24,
     ChosenBGR24, false, WriteFixedMethodRows},
    {PixelCoding::kBitfields, false, PrepareBitfields, BitfieldUnitBytes,
     DecidedPiece<DecideBitfields>, InvertColourBits, WriteBilevelRows<BitfieldBits>,
     CountRows<CountBitfields>, WhiteIsMissing, GrayOfBitfields, ChosenBitfields, true,
     WriteFixedMethodRows},
    {PixelCoding::kIndexed, true, PrepareNothing, ByteUnit, CopyPiece, InvertNothing,
     WriteBilevelRows<IndexBits>, CountRows<CountIndices>, LastEntryIsMissing, GrayOfIndices,
     nullptr, false, WriteFixedMethodRows},
    {PixelCoding::kRLE, true, PrepareNothing, ByteUnit, CopyPiece, InvertNothing, PaintRLERows,
     CountRLE, WhiteIsMissing, nullptr, nullptr, false, WriteRLEMethodRows},
};

constexpr bool CodingOperationsInOrder() {
    for (std::size_t i = 0; i < std::size(kCodingOperations); ++i) {
        if (static_cast<std::size_t>(kCodingOperations[i].coding) != i) {
            return false;
        }
    }
    return true;
}
static_assert(CodingOperationsInOrder(), "kCodingOperations has one row per PixelCoding, in order");

// The pixel data of the same layout, and what follows it.
bool WriteSameLayoutData(Job* job) {
    const BMPLayout& l = *job->layout;
    return WalkRegion(job, l.dataBytes, RowPieces, job->coding->writeData) &&
           (l.isOriginalLayout || CopyRest(job));
}

bool WriteBilevelData(Job* job) {
    return job->coding->writeBilevelData(job);
}

std::size_t SameLayoutUnitBytes(const BMPLayout& layout, const CodingOperations& coding) {
    return coding.unitBytes(layout);
}

// Eight pixels, so that every piece of a row starts at a byte of the 1-bit
// row.
std::size_t BilevelUnitBytes(const BMPLayout& layout, const CodingOperations&) {
    return layout.bitsPerPixel;
}

std::uint64_t SameLayoutSize(const BMPLayout& layout, std::uint64_t inputSize) {
    return OutputSizeOf(layout, inputSize);
}

std::uint64_t BilevelSize(const BMPLayout& layout, std::uint64_t) {
    return BilevelFileSize(layout);
}

// What the engine writes for each kind of output, chosen once per call: the
// bytes before the pixel data, then the pixel data in the output's own
// rows. The engine asks nothing else about the output. A method that
// decides a pixel from its neighbourhood would add a row here whose piece
// writer keeps the rows it needs.
struct OutputLayout {
    OutputKind kind;
    std::uint64_t (*sizeOf)(const BMPLayout& layout, std::uint64_t inputSize);
    std::size_t (*unitBytes)(const BMPLayout& layout, const CodingOperations& coding);
    bool (*writePrefix)(Job* job);
    bool (*writeData)(Job* job);
};

constexpr OutputLayout kOutputLayouts[] = {
    {OutputKind::kSameLayout, SameLayoutSize, SameLayoutUnitBytes, WritePrefix,
     WriteSameLayoutData},
    {OutputKind::kBilevel, BilevelSize, BilevelUnitBytes, WriteBilevelPrefix, WriteBilevelData},
};

constexpr bool OutputLayoutsInOrder() {
    for (std::size_t i = 0; i < std::size(kOutputLayouts); ++i) {
        if (static_cast<std::size_t>(kOutputLayouts[i].kind) != i) {
            return false;
        }
    }
    return true;
}
static_assert(OutputLayoutsInOrder(), "kOutputLayouts has one row per OutputKind, in order");

const OutputLayout& OutputLayoutOf(OutputKind kind) {
    return kOutputLayouts[static_cast<std::size_t>(kind)];
}

void PrepareJob(Job* job, const BMPLayout& layout, const ConvertSettings& settings) {
    job->layout = &layout;
    job->coding = &kCodingOperations[static_cast<std::size_t>(layout.coding)];
    job->output = &OutputLayoutOf(settings.output);
    job->outputKind = settings.output;
    job->unitBytes = job->output->unitBytes(layout, *job->coding);
    job->threshold = settings.threshold;
    job->flip = settings.invert ? 0xFF : 0x00;
    job->decision = MakeGrayDecision(settings.threshold);
    job->coding->prepare(job);
}

// A 1-bit output of an RLE input, whose size its stream does not bound,
// may pass what a BMP file can hold.
bool OutputFits(Job* job, const BMPLayout& layout) {
    if (job->output->sizeOf(layout, 0) <= kLargestFileSize) {
        return true;
    }
    std::snprintf(job->outcome->reason, sizeof job->outcome->reason,
                  "its 1-bit output would be larger than a BMP file can hold");
    return FailJob(job, BMPBINARY_ERROR_IMAGE_TOO_LARGE, FailedStep::kFormat, 0);
}

bool Prepare(Job* job, const BMPLayout& layout, const ConvertSettings& settings) {
    if (settings.prepare == nullptr) {
        return true;
    }
    int error = 0;
    const std::int32_t r = settings.prepare(settings.prepareUser, layout, &error);
    return r == BMPBINARY_OK || FailJob(job, r, FailedStep::kPrepare, error);
}

bool RunConvertJob(Job* job, const ConvertSettings& settings) {
    BMPLayout layout{};
    if (!ReadLayout(job, &layout, settings)) {
        return false;
    }
    PrepareJob(job, layout, settings);
    MethodRows methodRows;
    const bool byMethod = settings.method != ConvertMethod::kThreshold;
    if (byMethod && (!MethodFits(job) || !StartMethodRows(job, settings, &methodRows))) {
        return false;
    }
    if (!OutputFits(job, layout) || !CheckPixelDataWithinInput(job, settings) ||
        !Prepare(job, layout, settings) || !job->output->writePrefix(job)) {
        return false;
    }
    job->prefixFillRoom = UINT64_MAX;
    if (!(byMethod ? job->coding->writeMethodRows(job) : job->output->writeData(job))) {
        return false;
    }
    return Flush(job->out) || FailOutput(job);
}

bool RunCountJob(Job* job, const ConvertSettings& settings) {
    BMPLayout layout{};
    if (!ReadLayout(job, &layout, settings)) {
        return false;
    }
    PrepareJob(job, layout, settings);
    if (!CheckPixelDataWithinInput(job, settings)) {
        return false;
    }
    if (!(job->coding->decidesTable ? ReadEntryGrays(job)
                                    : WalkRegion(job, layout.dataStart, AnySize, SkipPiece))) {
        return false;
    }
    job->prefixFillRoom = UINT64_MAX;
    return job->coding->countData(job);
}

template <typename Run>
ConvertOutcome RunJob(const ByteSource& source, Output* out, const ConvertSettings& settings,
                      std::uint64_t* histogram, Run run) {
    ConvertOutcome outcome;
    BandBuffersOwner buffers;
    if (!AcquireBandBuffers(&buffers.buffers)) {
        outcome.result = BMPBINARY_ERROR_OUT_OF_MEMORY;
        outcome.step = FailedStep::kMemory;
        outcome.systemError = ENOMEM;
        return outcome;
    }
    Input in{source, buffers.buffers.input, 0, 0, false, 0, 0, false};
    if (out != nullptr) {
        out->data = buffers.buffers.output;
    }
    Job job{};
    job.cancel = settings.cancel;
    job.in = &in;
    job.out = out;
    job.histogram = histogram;
    job.outcome = &outcome;
    job.prefixFillRoom = UINT64_MAX;
    run(&job, settings);
    return outcome;
}

} // namespace

std::uint64_t ConvertedSizeOf(const BMPLayout& layout, OutputKind output, std::uint64_t inputSize) {
    return OutputLayoutOf(output).sizeOf(layout, inputSize);
}

bool OutputStaysBehindInput(const BMPLayout& layout, OutputKind output, std::uint64_t inputSize,
                            std::uint64_t outputAhead) {
    // The first read takes the whole of a small input before anything is
    // written.
    if (inputSize <= kBandBytes) {
        return true;
    }
    // The same layout writes each byte where its input byte was: level with
    // the reading or behind it, never ahead, where it would overwrite input
    // that is still to be read.
    if (output == OutputKind::kSameLayout) {
        return outputAhead == 0;
    }
    if (layout.coding == PixelCoding::kRLE) {
        return false;
    }
    // Where the output's end through row k lies, less the input's, is
    // linear in k: it is at most 0 for every row when it is for the first
    // and the last.
    const std::uint64_t outRow = BilevelRowBytes(layout.width);
    const auto behindThrough = [&](std::uint64_t rows) {
        return outputAhead + kBilevelHeadersSize + rows * outRow <=
               layout.dataStart + rows * layout.rowBytes;
    };
    return behindThrough(1) && behindThrough(layout.height);
}

ConvertOutcome ConvertBMP(const ByteSource& source, const ByteSink& sink,
                          const ConvertSettings& settings) {
    Output out{sink, nullptr, 0, false, 0};
    return RunJob(source, &out, settings, nullptr, RunConvertJob);
}

ConvertOutcome CountGrayBMP(const ByteSource& source, const ConvertSettings& settings,
                            std::uint64_t histogram[256]) {
    std::fill(histogram, histogram + 256, std::uint64_t{0});
    return RunJob(source, nullptr, settings, histogram, RunCountJob);
}

} // namespace bmpbinary
