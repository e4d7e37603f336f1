/* SPDX-License-Identifier: MIT */
// Conversion of the caller's wide paths to the narrow form the C library
// opens, in fixed buffers of 200 bytes, and the name each file is opened by.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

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

// Converts with the current locale's multibyte encoding, or on Windows with
// the ANSI code page; a character that cannot be encoded becomes '?'.
// A path too long for the buffer is left as its beginning and "...", for
// messages only.
PathStatus ConvertToNarrowPath(const wchar_t* wide, NarrowPath* narrow);

// What files are opened by. A POSIX C library takes the narrow form. On
// Windows the caller's wide path names the file itself: the narrow form turns
// every character the ANSI code page lacks into '?', which no Windows file
// name may contain, and names the same file whenever it has none.
#if defined(_WIN32)
using NativeChar = wchar_t;
#else
using NativeChar = char;
#endif
using NativeString = std::basic_string<NativeChar>;

inline const NativeChar* SelectNativePath(const wchar_t* wide, const NarrowPath& narrow) {
#if defined(_WIN32)
    (void)narrow;
    return wide;
#else
    (void)wide;
    return narrow.text;
#endif
}

// fopen, or _wfopen on Windows, with a narrow mode such as "rb".
std::FILE* OpenNativeFile(const NativeChar* path, const char* mode);

// The path as messages print it: the narrow form, without a length limit.
std::string DisplayPath(const NativeString& path);

} // namespace bmpbinary
