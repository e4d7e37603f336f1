// SPDX-License-Identifier: MIT
#include "io/narrow_path.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <iterator>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace bmpbinary {

namespace {

// Every character takes at least one byte, so a longer wide string cannot
// fit; checking first keeps the scratch buffer a fixed size. On Windows a
// character outside the Basic Multilingual Plane takes two UTF-16 units and
// may become a single '?', so only twice the limit is surely too long.
#if defined(_WIN32)
constexpr std::size_t kMaxWideLength = 2 * (kPathBufferSize - 1);
#else
constexpr std::size_t kMaxWideLength = kPathBufferSize - 1;
#endif

// Room for the encoding's longest character for each wide character, plus
// the terminator and any shift sequence before it.
constexpr std::size_t kScratchSize = (kMaxWideLength + 2) * MB_LEN_MAX;

#if defined(_WIN32)

// The ANSI code page, no flags, and the system's own replacement character.
// Returns the bytes written, terminator included; more than the scratch
// buffer holds when the form does not fit in it.
std::size_t EncodePath(const wchar_t* wide, std::size_t length, char* scratch) {
    scratch[0] = '\0';
    const int n = WideCharToMultiByte(CP_ACP, 0, wide, static_cast<int>(length + 1), scratch,
                                      static_cast<int>(kScratchSize), nullptr, nullptr);
    if (n > 0) {
        return static_cast<std::size_t>(n);
    }
    // A conversion that writes nothing leaves an empty path.
    return GetLastError() == ERROR_INSUFFICIENT_BUFFER ? kScratchSize + 1 : 1;
}

#else

// The last code point Unicode has. The C library's UTF-8 encoder still
// writes values above it, as byte sequences no UTF-8 reader accepts.
constexpr std::uint32_t kLastCodePoint = 0x10FFFF;

// Appends the encoding of one wide character (or '?') at out; returns the
// number of bytes written.
std::size_t EncodeCharacter(wchar_t c, char* out, std::mbstate_t* state) {
    if (static_cast<std::uint32_t>(c) > kLastCodePoint) {
        *out = '?';
        return 1;
    }
    const std::size_t n = std::wcrtomb(out, c, state);
    if (n == static_cast<std::size_t>(-1)) {
        *state = std::mbstate_t{};
        *out = '?';
        return 1;
    }
    return n;
}

// The current locale's encoding. Returns the bytes written, terminator
// included, which wcrtomb writes last.
std::size_t EncodePath(const wchar_t* wide, std::size_t length, char* scratch) {
    std::mbstate_t state{};
    std::size_t used = 0;
    for (std::size_t i = 0; i <= length; ++i) {
        used += EncodeCharacter(wide[i], scratch + used, &state);
    }
    return used;
}

#endif

// A path too long to use is still named in messages, by its first characters
// and an ellipsis: 48 characters take at most 192 bytes in UTF-8.
void DescribeTooLongPath(const wchar_t* wide, std::size_t length, NarrowPath* narrow) {
    constexpr std::size_t kShownCharacters = 48;
    const std::size_t shown = length < kShownCharacters ? length : kShownCharacters;
    wchar_t head[kShownCharacters + 1];
    std::wmemcpy(head, wide, shown);
    head[shown] = L'\0';
    char scratch[kScratchSize];
    const std::size_t used = EncodePath(head, shown, scratch);
    constexpr char kEllipsis[] = "...";
    if (used == 0 || used - 1 + sizeof kEllipsis > kPathBufferSize) {
        return;
    }
    std::memcpy(narrow->text, scratch, used - 1);
    std::memcpy(narrow->text + used - 1, kEllipsis, sizeof kEllipsis);
}

} // namespace

PathStatus ConvertToNarrowPath(const wchar_t* wide, NarrowPath* narrow) {
    narrow->text[0] = '\0';
    if (wide == nullptr) {
        return PathStatus::kNull;
    }
    const std::size_t length = std::wcslen(wide);
    if (length > kMaxWideLength) {
        DescribeTooLongPath(wide, length, narrow);
        return PathStatus::kTooLong;
    }
    char scratch[kScratchSize];
    const std::size_t used = EncodePath(wide, length, scratch);
    if (used > kPathBufferSize) {
        DescribeTooLongPath(wide, length, narrow);
        return PathStatus::kTooLong;
    }
    std::memcpy(narrow->text, scratch, used);
    return PathStatus::kOk;
}

#if defined(_WIN32)

std::FILE* OpenNativeFile(const NativeChar* path, const char* mode) {
    wchar_t wideMode[8] = {};
    for (std::size_t i = 0; mode[i] != '\0' && i + 1 < std::size(wideMode); ++i) {
        wideMode[i] = static_cast<wchar_t>(mode[i]);
    }
    std::FILE* stream = _wfopen(path, wideMode);
    // The C library refuses a folder with EACCES, which would send the reader
    // after permissions.
    if (stream == nullptr && errno == EACCES) {
        const DWORD attributes = GetFileAttributesW(path);
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            errno = EISDIR;
        }
    }
    return stream;
}

std::string DisplayPath(const NativeString& path) {
    const int length = static_cast<int>(path.size());
    const int n = WideCharToMultiByte(CP_ACP, 0, path.data(), length, nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) {
        WideCharToMultiByte(CP_ACP, 0, path.data(), length, narrow.data(), n, nullptr, nullptr);
    }
    return narrow;
}

#else

std::FILE* OpenNativeFile(const NativeChar* path, const char* mode) {
    return std::fopen(path, mode);
}

std::string DisplayPath(const NativeString& path) {
    return path;
}

#endif

} // namespace bmpbinary
