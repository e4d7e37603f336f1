/* SPDX-License-Identifier: MIT */
// The one guard every door's extern "C" function runs its body through: no
// exception crosses the C boundary. Nothing throws on purpose, but naming a
// file can allocate, and fail, so whatever reaches the guard is reported as
// BMPBINARY_ERROR_OUT_OF_MEMORY, in the door's own words.
#pragma once

#include <cstdint>

#include "bmpbinary.h"

namespace bmpbinary {

// Returns body(); when it throws, reportOutOfMemory() is called (it must not
// throw) and BMPBINARY_ERROR_OUT_OF_MEMORY returned.
template <typename Body, typename Report>
std::int32_t GuardCBoundary(Body body, Report reportOutOfMemory) noexcept {
    try {
        return body();
    } catch (...) {
        reportOutOfMemory();
        return BMPBINARY_ERROR_OUT_OF_MEMORY;
    }
}

} // namespace bmpbinary
