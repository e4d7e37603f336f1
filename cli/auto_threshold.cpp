// SPDX-License-Identifier: MIT
#include "auto_threshold.h"

#include "bmpbinary.h"

namespace bmpbinary_cli {

// Maps a method number to its fixed word; kFixedThreshold has no case and reaches "fixed" through
// the default.
const char* ThresholdMethodName(std::uint32_t method) {
    switch (method) {
    case BMPBINARY_AUTO_OTSU:
        return "otsu";
    case BMPBINARY_AUTO_TRIANGLE:
        return "triangle";
    default:
        return "fixed";
    }
}

} // namespace bmpbinary_cli
