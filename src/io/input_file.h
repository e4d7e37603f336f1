/* SPDX-License-Identifier: MIT */
// Reading the input file through a descriptor of its own: close-on-exec,
// numbered 3 or above, with every call retried on EINTR.
#pragma once

#include <cstddef>
#include <cstdint>

#include "io/narrow_path.h"

namespace bmpbinary {

struct InputFile {
#if defined(_WIN32)
    void* handle = nullptr; // a Windows HANDLE
#else
    int fd = -1;
#endif
    InputFile() = default;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile(); // closes it
};

// Opens path for reading; on failure returns false with *error an errno value.
bool OpenInputFile(const NativeChar* path, InputFile* file, int* error);

// Reads up to capacity bytes: the count read, 0 at the end, or -1 with
// *error set.
std::ptrdiff_t ReadInputFile(InputFile* file, void* buffer, std::size_t capacity, int* error);

// Reads up to capacity bytes from offset without moving where
// ReadInputFile reads next: the count read, 0 at or past the end, or -1
// with *error set. Only for a file whose InputFileSize is known.
std::ptrdiff_t ReadInputFileAt(InputFile* file, void* buffer, std::size_t capacity,
                               std::uint64_t offset, int* error);

// The size of the file when it is a regular file, so that a reader can tell
// how much of a declared image the input holds; UINT64_MAX when that cannot
// be known (a pipe, a device).
std::uint64_t InputFileSize(const InputFile* file);

// Closes the file now (for a same-path conversion, before the output replaces it).
void CloseInputFile(InputFile* file);

} // namespace bmpbinary
