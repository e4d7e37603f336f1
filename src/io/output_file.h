/* SPDX-License-Identifier: MIT */
// Writing the output so that a failed call loses nothing. A regular file is
// written to a temporary file beside its real location and put in place only
// once every byte is written and the file has closed without error; a target
// that is not a regular file (a pipe, a device) is written directly.
//
// Symbolic links are resolved by the kernel, which looks up the output path
// as a plain fopen(path, "wb") would, so that its protections apply to links
// in shared folders; an existing file is never opened for writing, and
// whether the rename can succeed is checked before the first byte is written.
// The folder renamed in is one proven to hold the file that was found. On Linux the temporary file
// has no name until it is complete (O_TMPFILE), so that a killed call leaves nothing behind.
//
// Every descriptor opened here is close-on-exec and numbered 3 or above, and
// every system call is retried on EINTR.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "io/narrow_path.h"

namespace bmpbinary {

// Flags for OpenOutputFile.
inline constexpr unsigned kOutputNoReplace = 1; // an existing output is left alone

struct OutputFile {
#if defined(_WIN32)
    void* handle = nullptr; // a Windows HANDLE; null when closed
    NativeString finalPath; // the file to replace, links resolved, or the path given
#else
    int fd = -1;
    int dirFd = -1;           // the folder the output is put in (its real location)
    NativeString name;        // the output's name in that folder
    std::uint64_t device = 0; // a created link target's identity, checked before removal
    std::uint64_t inode = 0;
    bool unnamed = false;       // an unnamed (O_TMPFILE) file, linked in at commit
    bool createdTarget = false; // an empty file made for a dangling link, removed on failure
#endif
    NativeString targetPath; // the path given, as messages name the output
    NativeString tempPath;   // a named temporary file (in dirFd on POSIX), empty when none
    bool direct = false;     // written straight to the target (not a regular file)
    bool exists = false;     // the target existed when opened
    unsigned flags = 0;

    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // Closes the file and removes whatever an uncommitted call made.
    ~OutputFile();
};

struct OutputError {
    std::int32_t result = 0; // a BMPBINARY_ERROR_* value
    int error = 0;           // errno value; 0 when none
    NativeString path;       // the path the failure concerns (the output, or its folder)
};

// Opens what will become the file at path; nothing visible changes yet,
// except where a dangling link's target has to be created first. On failure
// fills *error: BMPBINARY_ERROR_CREATE_OUTPUT, BMPBINARY_ERROR_OUTPUT_EXISTS
// (kOutputNoReplace and the path exists) or BMPBINARY_ERROR_OUT_OF_MEMORY,
// and leaves *file as a default one.
bool OpenOutputFile(const NativeChar* path, unsigned flags, OutputFile* file, OutputError* error);

// Writes all size bytes, or fails with *error set to an errno value.
bool WriteOutputFile(OutputFile* file, const void* data, std::size_t size, int* error);

// Closes the file and puts it in place. On failure the target is left as it
// was, nothing made by the call remains, and *error is set
// (BMPBINARY_ERROR_WRITE_OUTPUT, BMPBINARY_ERROR_CREATE_OUTPUT or
// BMPBINARY_ERROR_OUTPUT_EXISTS).
bool CommitOutputFile(OutputFile* file, OutputError* error);

} // namespace bmpbinary
