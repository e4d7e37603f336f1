// SPDX-License-Identifier: MIT
// The output file's system calls on Windows, with the caller's wide path
// throughout. The C library's rename refuses an existing target there, so the
// finished file is put in place with MoveFileExW, which replaces it in one
// step. Windows has no symbolic links in ordinary use; a link is replaced
// itself.
#include "module/output_file_platform.h"

#include <cerrno>

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>

namespace bmpbinary::output_platform {

namespace {

// Where the file name starts: after the last separator or drive colon.
std::size_t NameStart(const std::wstring& path) {
    const std::size_t separator = path.find_last_of(L"/\\:");
    return separator == std::wstring::npos ? 0 : separator + 1;
}

// The errno value closest to a Windows error, for the message.
int ErrnoOf(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
        return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
        return EINVAL;
    default:
        return EIO;
    }
}

} // namespace

NativeString DirectoryOf(const NativeString& path) {
    const std::size_t start = NameStart(path);
    if (start == 0) {
        return L".";
    }
    std::wstring directory = path.substr(0, start);
    // "C:\" and "\" keep their separator; "dir\" loses it.
    if (directory.size() > 1 && directory.back() != L':' &&
        directory[directory.size() - 2] != L':') {
        directory.pop_back();
    }
    return directory;
}

NativeString SiblingPrefix(const NativeString& path) {
    return path.substr(0, NameStart(path));
}

NativeString BaseNameOf(const NativeString& path) {
    return path.substr(NameStart(path));
}

// A read-only target, or one that another program holds open without letting
// writers in, is refused, so that it is never replaced behind that program's
// back. A device such as NUL is written directly.
bool ExamineTarget(const NativeChar* path, Target* target, int* error) {
    target->path = path;
    const DWORD attributes = GetFileAttributesW(path);
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            *error = EISDIR;
            return false;
        }
        if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
            *error = EACCES;
            return false;
        }
    }
    HANDLE handle =
        CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD reason = GetLastError();
        if (reason == ERROR_FILE_NOT_FOUND || reason == ERROR_PATH_NOT_FOUND) {
            target->exists = false; // a missing folder shows up on creation
            target->regular = true;
            return true;
        }
        *error = ErrnoOf(reason);
        return false;
    }
    target->exists = true;
    target->regular = GetFileType(handle) == FILE_TYPE_DISK;
    CloseHandle(handle);
    return true;
}

unsigned long CurrentProcessId() {
    return static_cast<unsigned long>(_getpid());
}

// The folder's inherited permissions apply to the new file, as to any new
// file, and carry over to the target with the rename.
int CreateExclusive(const NativeString& name, const Target&) {
    return _wopen(name.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
}

std::FILE* StreamOfDescriptor(int fd) {
    std::FILE* stream = _fdopen(fd, "wb");
    if (stream == nullptr) {
        const int error = errno;
        _close(fd);
        errno = error;
    }
    return stream;
}

bool ReplaceTarget(const NativeString& finished, const NativeString& target, int* error) {
    if (!MoveFileExW(finished.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        *error = ErrnoOf(GetLastError());
        return false;
    }
    return true;
}

void RemoveFile(const NativeString& path) {
    DeleteFileW(path.c_str());
}

} // namespace bmpbinary::output_platform
