// SPDX-License-Identifier: MIT
#include "engine/memory_conversion.h"

#include <cstddef>
#include <cstdint>
#include <new>

#include "engine/method_rows.h"
#include "pixels/gray_value.h"

namespace bmpbinary {

namespace {

// The flag is set from another thread or a signal handler: an atomic load
// where the compiler has one, so that no tool sees a race.
bool IsCancelRequested(const volatile int* cancel) {
    if (cancel == nullptr) {
        return false;
    }
#if defined(__GNUC__) || defined(__clang__)
    return __atomic_load_n(cancel, __ATOMIC_RELAXED) != 0;
#else
    return *cancel != 0;
#endif
}

// The global threshold decides each pixel on its own, so rows go one at a
// time with no buffer of their own.
std::int32_t DecideMemoryRowsByThreshold(const MemoryRows& input, const DecidedRows& output,
                                         const ConvertSettings& settings) {
    const GrayDecision decision = MakeGrayDecision(settings.threshold);
    const std::uint8_t* in = input.rows;
    std::uint8_t* out = output.rows;
    for (std::uint32_t row = 0; row < input.height; ++row) {
        if (IsCancelRequested(settings.cancel)) {
            return BMPBINARY_ERROR_CANCELLED;
        }
        DecideMemoryPixels(decision, input.format, output.format, in, input.width, out,
                           output.invert);
        // Past the last row the pointers are not moved, so they never leave
        // the caller's buffers.
        if (row + 1 < input.height) {
            in += input.stride;
            out += output.stride;
        }
    }
    return BMPBINARY_OK;
}

// The gray values of a row in memory: a gray row is its own, a colour row's
// are worked out straight into the method's next row, as the file doors
// work out theirs.
const std::uint8_t* GrayOfMemoryRow(const MemoryRows& input, const std::uint8_t* row,
                                    GrayRowMethod* rows) {
    if (input.format == MemoryPixelFormat::kGray8) {
        return row;
    }
    const bool redFirst =
        input.format == MemoryPixelFormat::kRGB24 || input.format == MemoryPixelFormat::kRGBA32;
    std::uint8_t* gray = GrayRowSlot(rows);
    GrayOfPackedPixels(row, input.width, BytesPerMemoryPixel(input.format), redFirst, gray);
    return gray;
}

// The rows the method has just decided, each into its place, with the
// cancel flag polled between rows (dithering gives out a block of rows at
// once). False when cancelled.
bool WriteDecidedMemoryRows(const DecidedRows& output, std::uint32_t width, std::uint32_t decided,
                            GrayRowMethod* rows, const volatile int* cancel) {
    for (std::uint32_t i = 0; i < decided; ++i) {
        if (IsCancelRequested(cancel)) {
            return false;
        }
        const std::uint64_t y = TakeDecidedRow(rows, i);
        std::uint8_t* out = output.rows + static_cast<std::ptrdiff_t>(y) * output.stride;
        WriteWhiteRow(rows->white.data(), width, output.format, out, output.invert);
    }
    return true;
}

// Sauvola's method and dithering. Each decided row is written once its
// kernel gives it out, which for Sauvola is reach rows after its gray row
// went in and for dithering once its block is decided: by then the rows
// that later decisions read are in the kernel's own copy, so a gray picture
// decided in place comes out as from a copy.
std::int32_t DecideMemoryRowsByMethod(const MemoryRows& input, const DecidedRows& output,
                                      const ConvertSettings& settings) {
    GrayRowMethod rows;
    // Counting the bytes allocates too (the strips' edges), so it is inside
    // the try.
    try {
        // Every vector the kernels allocate is smaller than this sum, so
        // none of their sizes can wrap around a 32-bit size_t.
        if (GrayRowMethodBytes(settings, input.width, input.height) >
            static_cast<std::uint64_t>(PTRDIFF_MAX)) {
            return BMPBINARY_ERROR_OUT_OF_MEMORY;
        }
        StartGrayRowMethod(&rows, settings, input.width, input.height);
    } catch (const std::bad_alloc&) {
        return BMPBINARY_ERROR_OUT_OF_MEMORY;
    }
    const std::uint8_t* in = input.rows;
    for (std::uint32_t row = 0; row < input.height; ++row) {
        if (IsCancelRequested(settings.cancel) ||
            !WriteDecidedMemoryRows(output, input.width,
                                    PushGrayRow(&rows, GrayOfMemoryRow(input, in, &rows)), &rows,
                                    settings.cancel)) {
            return BMPBINARY_ERROR_CANCELLED;
        }
        if (row + 1 < input.height) {
            in += input.stride;
        }
    }
    while (const std::uint32_t decided = DrainGrayRows(&rows)) {
        if (!WriteDecidedMemoryRows(output, input.width, decided, &rows, settings.cancel)) {
            return BMPBINARY_ERROR_CANCELLED;
        }
    }
    return BMPBINARY_OK;
}

} // namespace

std::int32_t ConvertMemoryRows(const MemoryRows& input, const DecidedRows& output,
                               const ConvertSettings& settings) {
    return settings.method == ConvertMethod::kThreshold
               ? DecideMemoryRowsByThreshold(input, output, settings)
               : DecideMemoryRowsByMethod(input, output, settings);
}

} // namespace bmpbinary
