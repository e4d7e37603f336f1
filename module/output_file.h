// Writing the output so that a failed call loses nothing. A regular file is
// written to a temporary file beside its real location and put in place only
// once every byte is written and the file has closed without error; a target
// that is not a regular file (a pipe, a device) is written directly.
//
// Every descriptor opened here is close-on-exec and numbered 3 or above, and
// every system call is retried on EINTR.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "module/narrow_path.h"

namespace bmpbinary {

// Flags for OpenOutputFile.
inline constexpr unsigned kOutputNoReplace = 1; // an existing output is left alone

struct OutputFile {
#if defined(_WIN32)
    void* handle = nullptr; // a Windows HANDLE; null when closed
#else
    int fd = -1;
#endif
    NativeString targetPath; // the path given, as messages name the output
    NativeString tempPath;   // a named temporary file, empty when there is none
    // Platform details of how the file is put in place (unnamed temporary
    // file, folder descriptor, a dangling link's created target, ...).
    int dirFd = -1;
    bool direct = false;        // written straight to the target (not a regular file)
    bool unnamed = false;       // an unnamed (O_TMPFILE) file, linked in at commit
    bool createdTarget = false; // an empty file made for a dangling link, removed on failure
    bool exists = false;        // the target existed when opened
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
// (kOutputNoReplace and the path exists) or BMPBINARY_ERROR_OUT_OF_MEMORY.
bool OpenOutputFile(const NativeChar* path, unsigned flags, OutputFile* file, OutputError* error);

// Writes all size bytes, or fails with *error set to an errno value.
bool WriteOutputFile(OutputFile* file, const void* data, std::size_t size, int* error);

// Closes the file and puts it in place. On failure the target is left as it
// was, nothing made by the call remains, and *error is set
// (BMPBINARY_ERROR_WRITE_OUTPUT, BMPBINARY_ERROR_CREATE_OUTPUT or
// BMPBINARY_ERROR_OUTPUT_EXISTS).
bool CommitOutputFile(OutputFile* file, OutputError* error);

} // namespace bmpbinary
