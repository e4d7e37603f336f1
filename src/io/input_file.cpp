// SPDX-License-Identifier: MIT
#include "io/input_file.h"

#include <cerrno>
#include <cstdint>

#if defined(_WIN32)
#include <windows.h>

#include "io/win32_errors.h"
#else
#include <sys/stat.h>

#include "io/posix_calls.h"
#endif

namespace bmpbinary {

#if defined(_WIN32)

InputFile::~InputFile() {
    CloseInputFile(this);
}

// Others may go on reading, writing and renaming the file while it is read,
// as with the C library's "rb"; the handle is not inherited.
bool OpenInputFile(const NativeChar* path, InputFile* file, int* error) {
    HANDLE handle = CreateFileW(
        path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        *error = ErrnoOfFailedOpen(path, GetLastError());
        return false;
    }
    file->handle = handle;
    return true;
}

std::ptrdiff_t ReadInputFile(InputFile* file, void* buffer, std::size_t capacity, int* error) {
    constexpr std::size_t kLargestRead = 1u << 30; // ReadFile counts in a DWORD
    DWORD got = 0;
    const auto wanted = static_cast<DWORD>(capacity < kLargestRead ? capacity : kLargestRead);
    if (!ReadFile(static_cast<HANDLE>(file->handle), buffer, wanted, &got, nullptr)) {
        const DWORD reason = GetLastError();
        // A pipe whose writer has gone has simply ended.
        if (reason == ERROR_BROKEN_PIPE || reason == ERROR_HANDLE_EOF) {
            return 0;
        }
        *error = ErrnoOfWindowsError(reason);
        return -1;
    }
    return static_cast<std::ptrdiff_t>(got);
}

// ReadFile at an offset moves a synchronous handle's file pointer to the
// end of what it read: the pointer is put back, so that the next ReadFile
// goes on where the file is read in order.
std::ptrdiff_t ReadInputFileAt(InputFile* file, void* buffer, std::size_t capacity,
                               std::uint64_t offset, int* error) {
    constexpr std::size_t kLargestRead = 1u << 30;
    // An offset past what a file offset holds lies past the end of any file.
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) {
        return 0;
    }
    HANDLE handle = static_cast<HANDLE>(file->handle);
    LARGE_INTEGER zero{};
    LARGE_INTEGER position{};
    if (!SetFilePointerEx(handle, zero, &position, FILE_CURRENT)) {
        *error = ErrnoOfWindowsError(GetLastError());
        return -1;
    }
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    const auto wanted = static_cast<DWORD>(capacity < kLargestRead ? capacity : kLargestRead);
    const bool read = ReadFile(handle, buffer, wanted, &got, &at) != 0;
    const DWORD reason = read ? ERROR_SUCCESS : GetLastError();
    if (!SetFilePointerEx(handle, position, nullptr, FILE_BEGIN)) {
        *error = ErrnoOfWindowsError(GetLastError());
        return -1;
    }
    if (!read) {
        if (reason == ERROR_HANDLE_EOF) {
            return 0;
        }
        *error = ErrnoOfWindowsError(reason);
        return -1;
    }
    return static_cast<std::ptrdiff_t>(got);
}

std::uint64_t InputFileSize(const InputFile* file) {
    HANDLE handle = static_cast<HANDLE>(file->handle);
    LARGE_INTEGER size{};
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileSizeEx(handle, &size)) {
        return UINT64_MAX;
    }
    return static_cast<std::uint64_t>(size.QuadPart);
}

void CloseInputFile(InputFile* file) {
    if (file->handle != nullptr) {
        CloseHandle(static_cast<HANDLE>(file->handle));
        file->handle = nullptr;
    }
}

#else

InputFile::~InputFile() {
    CloseInputFile(this);
}

// O_NOCTTY: a terminal given as the input must not become the process's
// controlling terminal.
bool OpenInputFile(const NativeChar* path, InputFile* file, int* error) {
    const int fd = OpenAt(AT_FDCWD, path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    file->fd = fd;
    return true;
}

std::ptrdiff_t ReadInputFile(InputFile* file, void* buffer, std::size_t capacity, int* error) {
    const ssize_t n = ReadRetrying(file->fd, buffer, capacity);
    if (n < 0) {
        *error = errno;
    }
    return n;
}

std::ptrdiff_t ReadInputFileAt(InputFile* file, void* buffer, std::size_t capacity,
                               std::uint64_t offset, int* error) {
    const ssize_t n = PreadRetrying(file->fd, buffer, capacity, offset);
    if (n < 0) {
        *error = errno;
    }
    return n;
}

std::uint64_t InputFileSize(const InputFile* file) {
    struct stat st {};
    if (fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return UINT64_MAX;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

void CloseInputFile(InputFile* file) {
    CloseDescriptor(file->fd);
    file->fd = -1;
}

#endif

} // namespace bmpbinary
