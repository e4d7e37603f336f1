// SPDX-License-Identifier: MIT
#include "binarize/gray_threshold.h"

#include <algorithm>
#include <cfloat>
#include <cstdlib>
#include <cstring>
#include <memory>

// The gray value is part of the output format: it must come out the same on
// every compiler and flag set. Fused multiply-add and reassociation would
// change tens of thousands of the 2^24 results, so contraction is turned off
// here (and by the build), and flags that allow reassociation are refused.
#if defined(__FAST_MATH__)
#error "binarize/gray_threshold.cpp must not be compiled with -ffast-math"
#endif
#if !defined(FLT_EVAL_METHOD) || FLT_EVAL_METHOD != 0
#error "double arithmetic must not be evaluated in wider precision (use SSE2 on x86)"
#endif
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace bmpbinary {

namespace {

constexpr double kGreenWeight = 0.59;
constexpr double kRedWeight = 0.3;
constexpr double kBlueWeight = 0.11;

// Output bytes gather in a chunk of up to this size before each write, so
// that a write call covers many narrow rows or a share of a wide one, and the
// chunk stays in cache while it is reused. A small buffer on the stack serves
// when the rows the input holds need no more, and when the chunk cannot be
// allocated: the rows past the end of the input, all 255, cost no memory.
constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr std::size_t kStackChunkBytes = 4096 * 3;

// The output rows pass through one chunk on their way to the stream.
struct OutputChunk {
    std::FILE* stream;
    std::uint8_t* data;
    std::size_t capacity;
    std::size_t used;
};

struct FreeDeleter {
    void operator()(std::uint8_t* p) const { std::free(p); }
};

bool FlushChunk(OutputChunk* chunk) {
    const std::size_t n = chunk->used;
    chunk->used = 0;
    return n == 0 || std::fwrite(chunk->data, 1, n, chunk->stream) == n;
}

// Free bytes in the chunk, at least minimum, flushing it when it has fewer.
bool MakeRoom(OutputChunk* chunk, std::size_t minimum, std::size_t* room) {
    if (chunk->capacity - chunk->used < minimum && !FlushChunk(chunk)) {
        return false;
    }
    *room = chunk->capacity - chunk->used;
    return true;
}

bool AppendRepeated(OutputChunk* chunk, std::uint8_t value, std::uint64_t count) {
    while (count > 0) {
        std::size_t room = 0;
        if (!MakeRoom(chunk, 1, &room)) {
            return false;
        }
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, room));
        std::memset(chunk->data + chunk->used, value, n);
        chunk->used += n;
        count -= n;
    }
    return true;
}

bool AppendBinarized(OutputChunk* chunk, const GrayDecision& decision, const std::uint8_t* pixels,
                     std::size_t pixelCount) {
    while (pixelCount > 0) {
        std::size_t room = 0;
        if (!MakeRoom(chunk, 3, &room)) {
            return false;
        }
        const std::size_t n = std::min(pixelCount, room / 3);
        BinarizePixels(decision, pixels, n, chunk->data + chunk->used);
        chunk->used += 3 * n;
        pixels += 3 * n;
        pixelCount -= n;
    }
    return true;
}

// Appends one padded output row from the bytes the input held for it.
bool AppendBinarizedRow(OutputChunk* chunk, const PixelRow& row, const RowGeometry& g,
                        const GrayDecision& decision) {
    const std::size_t wholePixels = row.heldBytes / 3;
    if (!AppendBinarized(chunk, decision, row.pixels, wholePixels)) {
        return false;
    }
    std::uint64_t written = 3 * static_cast<std::uint64_t>(wholePixels);
    if (std::uint8_t pixel[3]; CompleteCutPixel(row, pixel)) {
        if (!AppendBinarized(chunk, decision, pixel, 1)) {
            return false;
        }
        written += 3;
    }
    // Pixels wholly past the end of the input are (255, 255, 255), whose gray
    // value 255 reaches every threshold: white, like the padding.
    return AppendRepeated(chunk, 255, g.paddedBytes - written);
}

} // namespace

int ComputeGray(std::uint8_t blue, std::uint8_t green, std::uint8_t red) {
    const double t1 = static_cast<double>(green) * kGreenWeight;
    const double t2 = static_cast<double>(red) * kRedWeight;
    double s = t1 + t2;
    const double t3 = static_cast<double>(blue) * kBlueWeight;
    s = s + t3;
    return static_cast<int>(s);
}

// Why the sum decides. Let S be the exact weighted sum of the colour with
// the three double weights, and s the double that ComputeGray truncates. The
// five rounded operations each move s by at most half a unit in the last
// place of a value below 256, 2^-46 or less, so |s - S| < 5 * 2^-46 < 2^-43.
// Each integer weight is below 2^15 times its double weight by d, with the
// three d adding up to just under 1 (the weights add up to 32767 and the
// doubles to just under 1), so 0 <= 2^15 S - sum < 255. Hence a sum above
// threshold << 15 gives 2^15 s > sum - 2^-28, so s > threshold, and a sum
// below (threshold << 15) - 255 gives 2^15 s < (threshold << 15) - 1 + 2^-28,
// so s < threshold; s is never negative, so truncating it compares with the
// threshold just as s does. FastDecision.MatchesEveryThresholdOnEveryPath
// checks all 2^24 colours at every threshold, on every path of
// binarize/binarize_pixels.cpp.
GrayDecision MakeGrayDecision(std::uint8_t threshold) {
    GrayDecision d{};
    d.whiteAbove = static_cast<std::int32_t>(threshold) << 15;
    d.nearStart = d.whiteAbove - static_cast<std::int32_t>(kNearSums - 1);
    d.threshold = threshold;
    return d;
}

bool WriteBinarizedRows(const BMPImage* image, std::uint8_t threshold, std::FILE* stream) {
    const RowGeometry g = ComputeRowGeometry(image->infoHeader);
    if (g.pixelBytes == 0) {
        return true; // rows of width 0 or less occupy no bytes
    }
    const GrayDecision decision = MakeGrayDecision(threshold);
    std::uint8_t stackChunk[kStackChunkBytes];
    OutputChunk chunk{stream, stackChunk, kStackChunkBytes, 0};
    const std::uint64_t heldOutput = image->rowCount * g.paddedBytes;
    std::unique_ptr<std::uint8_t, FreeDeleter> buffer;
    if (heldOutput > kStackChunkBytes) {
        const auto capacity =
            static_cast<std::size_t>(std::min<std::uint64_t>(heldOutput, kChunkBytes));
        buffer.reset(static_cast<std::uint8_t*>(std::malloc(capacity)));
        if (buffer) {
            chunk.data = buffer.get();
            chunk.capacity = capacity;
        }
    }
    for (std::size_t k = 0; k < image->rowCount; ++k) {
        if (!AppendBinarizedRow(&chunk, image->rows[k], g, decision)) {
            return false;
        }
    }
    // Rows wholly past the end of the input: every byte, padding included, is 255.
    const std::uint64_t missingRows = g.rowCount - image->rowCount;
    return AppendRepeated(&chunk, 255, missingRows * g.paddedBytes) && FlushChunk(&chunk);
}

} // namespace bmpbinary
