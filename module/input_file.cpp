// SPDX-License-Identifier: MIT
#include "module/input_file.h"

#include <cerrno>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace bmpbinary {

#if defined(_WIN32)

// Reads one input file through a raw descriptor, with separate Windows and POSIX versions. Opening
// stores the descriptor in the InputFile, reads use it, and closing resets it, so the destructor
// does nothing after an explicit close.
InputFile::~InputFile() {
    CloseInputFile(this);
}

bool OpenInputFile(const NativeChar* path, InputFile* file, int* error) {
    const int fd = _wopen(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) {
        *error = errno;
        // Opening a folder also fails with EACCES, so the attributes tell the two cases apart.
        if (errno == EACCES) {
            const DWORD attributes = GetFileAttributesW(path);
            if (attributes != INVALID_FILE_ATTRIBUTES &&
                (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                *error = EISDIR;
            }
        }
        return false;
    }
    // Stored plus one, because null marks a closed file: descriptor 0 is kept as 1.
    file->handle = reinterpret_cast<void*>(static_cast<std::intptr_t>(fd + 1));
    return true;
}

std::ptrdiff_t ReadInputFile(InputFile* file, void* buffer, std::size_t capacity, int* error) {
    const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(file->handle)) - 1;
    // _read returns an int, so a 3 GiB capacity is cut to 1 GiB; a short count is not end of file,
    // only 0 is.
    const unsigned chunk = capacity > 0x40000000u ? 0x40000000u : static_cast<unsigned>(capacity);
    const int n = _read(fd, buffer, chunk);
    if (n < 0) {
        *error = errno;
        return -1;
    }
    return n;
}

void CloseInputFile(InputFile* file) {
    if (file->handle != nullptr) {
        _close(static_cast<int>(reinterpret_cast<std::intptr_t>(file->handle)) - 1);
        file->handle = nullptr;
    }
}

#else

InputFile::~InputFile() {
    CloseInputFile(this);
}

bool OpenInputFile(const NativeChar* path, InputFile* file, int* error) {
    int fd = -1;
    do {
        fd = open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    file->fd = fd;
    return true;
}

std::ptrdiff_t ReadInputFile(InputFile* file, void* buffer, std::size_t capacity, int* error) {
    ssize_t n = 0;
    // A signal that arrives before any data is read restarts the call instead of failing it.
    do {
        n = read(file->fd, buffer, capacity);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        *error = errno;
        return -1;
    }
    return n;
}

void CloseInputFile(InputFile* file) {
    // Descriptor 0 is valid, so -1 marks a closed file.
    if (file->fd >= 0) {
        close(file->fd);
        file->fd = -1;
    }
}

#endif

} // namespace bmpbinary
