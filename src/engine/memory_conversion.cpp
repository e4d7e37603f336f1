// SPDX-License-Identifier: MIT
#include "engine/memory_conversion.h"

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

} // namespace

// The global threshold decides each pixel on its own, so rows go one at a
// time with no buffer of their own. Methods that look at neighbours (a local
// threshold, error diffusion) would take their rows in bands here.
std::int32_t ConvertMemoryRows(const MemoryRows& input, const DecidedRows& output,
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

} // namespace bmpbinary
