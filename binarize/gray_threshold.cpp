#include "binarize/gray_threshold.h"

#include <algorithm>
#include <cfloat>
#include <cstring>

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

// Output bytes are produced in blocks so that a row of any width needs no
// buffer of its own.
constexpr std::size_t kBlockPixels = 4096;

// A pixel made of bytes past the end of the input is (255, 255, 255), whose
// gray value 255 reaches every threshold: it is always white.
constexpr std::uint8_t kMissingByte = 0xFF;

bool WriteRepeated(std::uint8_t value, std::uint64_t count, std::FILE* stream) {
    std::uint8_t block[kBlockPixels * 3];
    std::memset(block, value, sizeof block);
    while (count > 0) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(count, sizeof block));
        if (std::fwrite(block, 1, n, stream) != n) {
            return false;
        }
        count -= n;
    }
    return true;
}

bool WriteBinarizedPixels(const std::uint8_t* pixels, std::size_t pixelCount, int threshold,
                          std::FILE* stream) {
    std::uint8_t block[kBlockPixels * 3];
    while (pixelCount > 0) {
        const std::size_t n = std::min(pixelCount, kBlockPixels);
        for (std::size_t c = 0; c < n; ++c) {
            const std::uint8_t* p = pixels + 3 * c;
            const std::uint8_t v = ComputeGray(p[0], p[1], p[2]) >= threshold ? 255 : 0;
            block[3 * c] = v;
            block[3 * c + 1] = v;
            block[3 * c + 2] = v;
        }
        if (std::fwrite(block, 1, 3 * n, stream) != 3 * n) {
            return false;
        }
        pixels += 3 * n;
        pixelCount -= n;
    }
    return true;
}

// Writes one padded output row from the bytes the input held for it.
bool WriteBinarizedRow(const PixelRow& row, const RowGeometry& g, int threshold,
                       std::FILE* stream) {
    const std::size_t wholePixels = row.heldBytes / 3;
    if (!WriteBinarizedPixels(row.pixels, wholePixels, threshold, stream)) {
        return false;
    }
    std::uint64_t written = 3 * static_cast<std::uint64_t>(wholePixels);
    if (const std::size_t partial = row.heldBytes % 3; partial != 0) {
        std::uint8_t pixel[3] = {kMissingByte, kMissingByte, kMissingByte};
        std::memcpy(pixel, row.pixels + 3 * wholePixels, partial);
        if (!WriteBinarizedPixels(pixel, 1, threshold, stream)) {
            return false;
        }
        written += 3;
    }
    return WriteRepeated(255, g.paddedBytes - written, stream);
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

bool WriteBinarizedRows(const BMPImage* image, std::uint8_t threshold, std::FILE* stream) {
    const RowGeometry g = ComputeRowGeometry(image->infoHeader);
    if (g.pixelBytes == 0) {
        return true; // rows of width 0 or less occupy no bytes
    }
    for (std::size_t k = 0; k < image->rowCount; ++k) {
        if (!WriteBinarizedRow(image->rows[k], g, threshold, stream)) {
            return false;
        }
    }
    // Rows wholly past the end of the input: every byte, padding included, is 255.
    const std::uint64_t missingRows = g.rowCount - image->rowCount;
    return WriteRepeated(255, missingRows * g.paddedBytes, stream);
}

} // namespace bmpbinary
