/* SPDX-License-Identifier: MIT */
// Writing the output so that a failed call loses nothing: a regular file is
// written to a new temporary sibling and renamed over the target only once
// every byte is written and the stream has closed without error. A target
// that is not a regular file (a device, a FIFO) is written directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "module/narrow_path.h"

namespace bmpbinary {

struct OutputFile {
    std::FILE* stream = nullptr;
    NativeString targetPath; // the file that will be replaced, links resolved
    std::string targetName;  // targetPath as messages print it, ready before any failure
    NativeString tempPath;   // empty when writing the target directly

    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // Closes the stream and removes the temporary file unless committed.
    ~OutputFile();
};

// Flags for OpenOutputFile.
inline constexpr unsigned kOutputNoReplace = 1; // an existing output is left alone

struct OutputError {
    std::int32_t result = 0; // a BMPBINARY_ERROR_* value
    int error = 0;           // errno value; 0 when none
    std::string path;        // the path the failure concerns, as messages print it
};

// Opens a stream that will become the file at path. On failure fills *error.
bool OpenOutputFile(const NativeChar* path, OutputFile* file, OutputError* error);

// The same, with flags (kOutputNoReplace) and the result to report set.
bool OpenOutputFile(const NativeChar* path, unsigned flags, OutputFile* file, OutputError* error);

// Writes all size bytes, or fails with *error set to an errno value.
bool WriteOutputFile(OutputFile* file, const void* data, std::size_t size, int* error);

// Closes the stream and puts the finished file in place. On failure the
// temporary file is removed, the target is left as it was, and *error is set.
bool CommitOutputFile(OutputFile* file, OutputError* error);

} // namespace bmpbinary
