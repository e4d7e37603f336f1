// SPDX-License-Identifier: MIT
// The pixel door: a picture already in memory as rows of pixels, decided by
// the same gray value, methods and rule as the file doors. Every argument is
// checked before the first byte is written, since the caller's buffers are
// all we know of them; the window is checked where every door checks it
// (OptionsOf).
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "api/c_boundary.h"
#include "api/quiet_api.h"
#include "bmpbinary.h"
#include "engine/memory_conversion.h"

namespace bmpbinary {

namespace {

// The flags this door knows. BMPBINARY_NO_REPLACE concerns files and is
// accepted with no effect; any other bit asks for something this library
// cannot do here.
#if defined(BMPBINARY_INVERT)
constexpr std::uint32_t kInvertFlag = BMPBINARY_INVERT;
#else
constexpr std::uint32_t kInvertFlag = 0;
#endif
constexpr std::uint32_t kPixelDoorFlags = BMPBINARY_NO_REPLACE | kInvertFlag;

// Leaves *format alone for an unknown code, so the caller must look at the returned bool before
// using it.
bool MemoryFormatOf(std::uint32_t code, MemoryPixelFormat* format) {
    switch (code) {
    case BMPBINARY_PIXELS_BGR24:
        *format = MemoryPixelFormat::kBGR24;
        return true;
    case BMPBINARY_PIXELS_RGB24:
        *format = MemoryPixelFormat::kRGB24;
        return true;
    case BMPBINARY_PIXELS_BGRA32:
        *format = MemoryPixelFormat::kBGRA32;
        return true;
    case BMPBINARY_PIXELS_RGBA32:
        *format = MemoryPixelFormat::kRGBA32;
        return true;
    case BMPBINARY_PIXELS_GRAY8:
        *format = MemoryPixelFormat::kGray8;
        return true;
    default:
        return false;
    }
}

// The output side takes fewer codes than the input side: BMPBINARY_PIXELS_GRAY8 or
// BMPBINARY_PIXELS_BIT1. A color code that MemoryFormatOf accepts is refused here.
bool DecidedFormatOf(std::uint32_t code, DecidedRowFormat* format) {
    switch (code) {
    case BMPBINARY_PIXELS_GRAY8:
        *format = DecidedRowFormat::kBytes;
        return true;
    case BMPBINARY_PIXELS_BIT1:
        *format = DecidedRowFormat::kBits;
        return true;
    default:
        return false;
    }
}

// The bytes rows of rowBytes bytes, stride apart, occupy: [low, high).
struct ByteSpan {
    std::uintptr_t low;
    // One past the last byte, so two spans that merely touch do not count as overlapping.
    std::uintptr_t high;
};

enum class RowsFit { kFit, kStrideTooSmall, kBeyondAddressSpace };

// Whether rows of rowBytes bytes, stride apart from first on, lie in the
// address space, and where. The width and height are not 0.
RowsFit SpanOfRows(const void* first, std::uint64_t rowBytes, std::uint32_t height,
                   std::ptrdiff_t stride, ByteSpan* span) {
    // The whole picture is held to PTRDIFF_MAX bytes, the largest distance a pointer difference
    // can express. The sums run in 64 bits, so they work the same where pointers are 32 bits wide.
    const auto maxSize = static_cast<std::uint64_t>(PTRDIFF_MAX);
    // The distance between rows without its sign. Negating after the cast keeps the lowest
    // ptrdiff_t value from overflowing: a stride of -32 becomes 2^64 - 32, and 0 minus that is 32.
    const std::uint64_t step =
        stride < 0 ? 0 - static_cast<std::uint64_t>(stride) : static_cast<std::uint64_t>(stride);
    // With a shorter step, one row would run into the next. A picture of a single row is held to
    // this too.
    if (step < rowBytes) {
        return RowsFit::kStrideTooSmall;
    }
    // A height of 0 would wrap to 4294967295 here, which is why the caller handles empty pictures
    // first.
    const std::uint64_t rowsAfterFirst = height - 1u;
    // Dividing the room that is left avoids a product that could overflow. The test of rowBytes
    // comes first because maxSize - rowBytes would otherwise wrap, and a single row skips the
    // division by 0.
    if (rowBytes > maxSize ||
        (rowsAfterFirst != 0 && step > (maxSize - rowBytes) / rowsAfterFirst)) {
        return RowsFit::kBeyondAddressSpace;
    }
    // For example, 4 rows of 30 bytes with a stride of 32 give a reach of 96 and a total of 126,
    // since the last row brings no padding after it.
    const std::uint64_t reach = step * rowsAfterFirst; // from the first row to the last
    const std::uint64_t total = reach + rowBytes;
    const auto base = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(first));
    // With a negative stride the first row lies highest in memory and the others go down from it,
    // so the last one must not fall below address 0.
    if (stride < 0 && reach > base) {
        return RowsFit::kBeyondAddressSpace;
    }
    // With the 126 bytes above, a stride of -32 and a first row at 1000, low is 904 and high is
    // 1030, which is the end of the first row.
    const std::uint64_t low = stride < 0 ? base - reach : base;
    // Written as a subtraction, because low + total could itself wrap.
    if (total > UINTPTR_MAX - low) {
        return RowsFit::kBeyondAddressSpace;
    }
    span->low = static_cast<std::uintptr_t>(low);
    span->high = static_cast<std::uintptr_t>(low + total);
    return RowsFit::kFit;
}

// Must be called with a fit other than kFit, since whatever is not kStrideTooSmall is worded as
// beyond the address space. The casts give each argument the exact type its format letter expects
// on every platform.
std::int32_t RefuseRows(bmpbinary_error* error, const char* which, RowsFit fit,
                        std::ptrdiff_t stride, std::uint64_t rowBytes, std::uint32_t height) {
    char reason[200];
    if (fit == RowsFit::kStrideTooSmall) {
        std::snprintf(reason, sizeof reason,
                      "cannot convert pixels: the %s stride %lld is smaller than a row (%llu "
                      "bytes)",
                      which, static_cast<long long>(stride),
                      static_cast<unsigned long long>(rowBytes));
    } else {
        std::snprintf(reason, sizeof reason,
                      "cannot convert pixels: %lu %s rows of %llu bytes, %lld apart, do not fit "
                      "the address space",
                      static_cast<unsigned long>(height), which,
                      static_cast<unsigned long long>(rowBytes), static_cast<long long>(stride));
    }
    return BadArgument(error, reason);
}

std::int32_t RefuseFormat(bmpbinary_error* error, const char* which, std::uint32_t code) {
    char reason[160];
    std::snprintf(reason, sizeof reason, "cannot convert pixels: the %s format %lu is unknown",
                  which, static_cast<unsigned long>(code));
    return BadArgument(error, reason);
}

// The checked request, ready for the engine.
struct PixelRequest {
    MemoryRows input;
    DecidedRows output;
    ConvertSettings settings;
};

// Fills *request and returns BMPBINARY_OK, or records the refusal in *error and returns its code.
// On success *error is not touched; the caller writes it once the conversion has ended.
std::int32_t CheckPixelRequest(const void* pixels, std::uint32_t width, std::uint32_t height,
                               std::ptrdiff_t stride, std::uint32_t pixelFormat,
                               std::int32_t threshold, void* output, std::ptrdiff_t outputStride,
                               std::uint32_t outputFormat, const bmpbinary_options* options,
                               bmpbinary_error* error, PixelRequest* request) {
    // Comes before the test for an empty picture, so a null buffer is refused even when the width
    // or the height is 0.
    if (pixels == nullptr || output == nullptr) {
        return BadArgument(error, "cannot convert pixels: the pixels or the output is missing");
    }
    MemoryPixelFormat inFormat{};
    DecidedRowFormat outFormat{};
    if (!MemoryFormatOf(pixelFormat, &inFormat)) {
        return RefuseFormat(error, "pixel", pixelFormat);
    }
    if (!DecidedFormatOf(outputFormat, &outFormat)) {
        return RefuseFormat(error, "output", outputFormat);
    }
    if (!IsThreshold(threshold)) {
        return BadArgument(error, "cannot convert pixels: the threshold is outside 0-255");
    }
    bmpbinary_options o{};
    // OptionsOf hands back its reason without a prefix, so that each door can word the start of
    // the message itself.
    if (const char* refused = OptionsOf(options, &o)) {
        char reason[200];
        std::snprintf(reason, sizeof reason, "cannot convert pixels: %s", refused);
        return BadArgument(error, reason);
    }
    // The mask keeps just the unknown bits, so the message shows those and not the flags that were
    // fine.
    if ((o.flags & ~kPixelDoorFlags) != 0) {
        char reason[160];
        std::snprintf(reason, sizeof reason,
                      "cannot convert pixels: the flags 0x%lX are not known to this library",
                      static_cast<unsigned long>(o.flags & ~kPixelDoorFlags));
        return BadArgument(error, reason);
    }
    request->input =
        MemoryRows{static_cast<const std::uint8_t*>(pixels), width, height, stride, inFormat};
    request->output = DecidedRows{static_cast<std::uint8_t*>(output), outputStride, outFormat,
                                  (o.flags & kInvertFlag) != 0};
    request->settings = SettingsOf(o, threshold);
    // An empty picture has no rows to place, and SpanOfRows needs a height of at least 1. The
    // strides of such a picture are therefore not checked.
    if (width == 0 || height == 0) {
        return BMPBINARY_OK;
    }
    // Widened before the multiplication: 2000000000 pixels of 4 bytes make 8000000000 bytes, which
    // 32 bits cannot hold.
    const std::uint64_t inRowBytes = std::uint64_t{width} * BytesPerMemoryPixel(inFormat);
    const std::uint64_t outRowBytes = DecidedRowBytes(outFormat, width);
    ByteSpan in{};
    ByteSpan out{};
    const RowsFit inFit = SpanOfRows(pixels, inRowBytes, height, stride, &in);
    if (inFit != RowsFit::kFit) {
        return RefuseRows(error, "input", inFit, stride, inRowBytes, height);
    }
    const RowsFit outFit = SpanOfRows(output, outRowBytes, height, outputStride, &out);
    if (outFit != RowsFit::kFit) {
        return RefuseRows(error, "output", outFit, outputStride, outRowBytes, height);
    }
    // Here each pixel takes one byte on both sides and has the same address in both, so writing a
    // result replaces no other pixel's input.
    const bool inPlace = inFormat == MemoryPixelFormat::kGray8 &&
                         outFormat == DecidedRowFormat::kBytes && pixels == output &&
                         stride == outputStride;
    // Half-open spans share a byte exactly when each begins before the other ends. Input at [1000,
    // 1126) and output from 1126 on pass. The spans include the padding between rows, so an output
    // woven into the input's padding is refused as well.
    if (in.low < out.high && out.low < in.high && !inPlace) {
        return BadArgument(error, "cannot convert pixels: the output overlaps the input (only "
                                  "GRAY8 to GRAY8 exactly in place may)");
    }
    return BMPBINARY_OK;
}

std::int32_t ConvertPixelsQuietly(const void* pixels, std::uint32_t width, std::uint32_t height,
                                  std::ptrdiff_t stride, std::uint32_t pixelFormat,
                                  std::int32_t threshold, void* output, std::ptrdiff_t outputStride,
                                  std::uint32_t outputFormat, const bmpbinary_options* options,
                                  bmpbinary_error* error) {
    PixelRequest request{};
    const std::int32_t checked =
        CheckPixelRequest(pixels, width, height, stride, pixelFormat, threshold, output,
                          outputStride, outputFormat, options, error, &request);
    // The refusal is already in *error, so the code is all that is left to pass on.
    if (checked != BMPBINARY_OK) {
        return checked;
    }
    // CheckPixelRequest accepts an empty picture without looking at its rows, so it ends here as a
    // success and the engine is not called.
    if (width == 0 || height == 0) {
        return Finish(error, BMPBINARY_OK, 0, 0, "");
    }
    const std::int32_t result = ConvertMemoryRows(request.input, request.output, request.settings);
    // The engine returns a bare code, so the errno value and the text are supplied here.
    if (result == BMPBINARY_ERROR_OUT_OF_MEMORY) {
        return Finish(error, result, ENOMEM, 0,
                      "cannot convert pixels: Cannot allocate memory for the method's rows");
    }
    return Finish(error, result, 0, 0,
                  result == BMPBINARY_ERROR_CANCELLED ? "cannot convert pixels: cancelled" : "");
}

} // namespace

} // namespace bmpbinary

using namespace bmpbinary;

extern "C" BMPBINARY_API int32_t bmpbinary_convert_pixels(
    const void* pixels, uint32_t width, uint32_t height, ptrdiff_t stride, uint32_t pixel_format,
    int32_t threshold, void* output, ptrdiff_t output_stride, uint32_t output_format,
    const bmpbinary_options* options, bmpbinary_error* error) {
    // An exception must not leave an extern "C" function, since its caller may be C code that
    // cannot unwind it.
    return GuardCBoundary(
        [&] {
            return ConvertPixelsQuietly(pixels, width, height, stride, pixel_format, threshold,
                                        output, output_stride, output_format, options, error);
        },
        [&] { OutOfMemory(error); });
}
