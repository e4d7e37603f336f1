// Conversion of the caller's wide paths to the narrow form the C library
// opens, in fixed buffers of 200 bytes.
#pragma once

#include <cstddef>

namespace bmpbinary {

inline constexpr std::size_t kPathBufferSize = 200;

struct NarrowPath {
    char text[kPathBufferSize];
};

enum class PathStatus {
    kOk,
    kNull,    // no string was given
    kTooLong, // the narrow form needs more than 199 bytes
};

// Converts with the current locale's multibyte encoding; a character the
// locale cannot encode becomes '?'.
PathStatus ConvertToNarrowPath(const wchar_t* wide, NarrowPath* narrow);

} // namespace bmpbinary
