// SPDX-License-Identifier: MIT
// The output file on Windows, with the caller's wide path throughout. The
// path is opened for writing first, as the C library's "wb" would open it,
// so that a read-only file, a folder or a file another program holds open
// without letting writers in is refused with BMPBINARY_ERROR_CREATE_OUTPUT
// before anything is written. A target that is not a disk file (NUL, a
// pipe, the console) is written directly; otherwise a temporary file is made
// beside the file the path leads to and moved over it with MoveFileExW,
// which replaces it in one step (the C library's rename refuses an existing
// target there).
#include "io/output_file.h"
#include "io/output_file_platform.h"

#if defined(_WIN32)

#include <atomic>
#include <cerrno>
#include <ctime>
#include <new>
#include <string>

#include <process.h>
#include <windows.h>

#include "bmpbinary.h"
#include "io/win32_errors.h"

namespace bmpbinary {

namespace {

using output_detail::Discard;

constexpr int kMaxNameAttempts = 100;
// A shortened base name keeps the temporary name within the longest name a
// folder entry may have.
constexpr std::size_t kMaxBaseNameInTemporary = 128;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

struct HandleCloser {
    HANDLE handle;
    ~HandleCloser() { CloseHandle(handle); }
};

// Where the file name starts: after the last separator or drive colon.
std::size_t NameStart(const std::wstring& path) {
    const std::size_t separator = path.find_last_of(L"/\\:");
    return separator == std::wstring::npos ? 0 : separator + 1;
}

// The folder holding path, as messages name it.
std::wstring DirectoryOf(const std::wstring& path) {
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

std::wstring TemporaryName(const std::wstring& target) {
    static std::atomic<unsigned> counter{0};
    const unsigned long salt = static_cast<unsigned long>(std::time(nullptr)) ^
                               (static_cast<unsigned long>(counter.fetch_add(1)) << 20);
    const std::size_t start = NameStart(target);
    std::wstring name = target.substr(0, start);
    name.append(1, L'.').append(target, start, kMaxBaseNameInTemporary).append(1, L'.');
    name.append(std::to_wstring(static_cast<unsigned long>(_getpid()))).append(1, L'.');
    name.append(std::to_wstring(salt)).append(L".tmp");
    return name;
}

// The path of the file an open handle refers to, links resolved; the path
// given where the system cannot tell.
std::wstring FinalPathOf(HANDLE handle, const wchar_t* given) {
    wchar_t buffer[MAX_PATH + 8];
    const DWORD n = GetFinalPathNameByHandleW(handle, buffer, MAX_PATH + 8,
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0 || n >= MAX_PATH + 8) {
        return given;
    }
    return std::wstring(buffer, n);
}

bool Fail(OutputError* error, std::int32_t result, int errnoValue, const NativeString& path) {
    error->result = result;
    error->error = errnoValue;
    error->path = path;
    return false;
}

// The temporary file beside target, under a name no other call is using.
// It is not inherited by child processes, and nobody else may open it.
bool CreateTemporary(const std::wstring& target, OutputFile* file, OutputError* error) {
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
        std::wstring name = TemporaryName(target);
        HANDLE handle = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            file->handle = handle;
            file->tempPath = std::move(name);
            return true;
        }
        const DWORD reason = GetLastError();
        if (reason != ERROR_FILE_EXISTS && reason != ERROR_ALREADY_EXISTS) {
            return Fail(error, BMPBINARY_ERROR_CREATE_OUTPUT, ErrnoOfWindowsError(reason),
                        DirectoryOf(target));
        }
    }
    return Fail(error, BMPBINARY_ERROR_CREATE_OUTPUT, EEXIST, DirectoryOf(target));
}

// A path that names nothing: the file is made beside it. With
// kOutputNoReplace every existing path is refused with
// BMPBINARY_ERROR_OUTPUT_EXISTS, and the move at commit decides again, in
// one step with the creation.
bool OpenMissing(const wchar_t* path, OutputFile* file, OutputError* error) {
    if ((file->flags & kOutputNoReplace) != 0 &&
        GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES) {
        return Fail(error, BMPBINARY_ERROR_OUTPUT_EXISTS, EEXIST, path);
    }
    file->finalPath = path;
    return CreateTemporary(file->finalPath, file, error);
}

} // namespace

namespace output_detail {

bool OpenOutput(const wchar_t* path, unsigned flags, OutputFile* file, OutputError* error) {
    file->targetPath = path;
    file->flags = flags;
    if (path[0] == L'\0') {
        return Fail(error, BMPBINARY_ERROR_CREATE_OUTPUT, ENOENT, path);
    }
    if ((flags & kOutputNoReplace) != 0) {
        return OpenMissing(path, file, error);
    }
    HANDLE probe = CreateFileW(path, GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
        const DWORD reason = GetLastError();
        if (reason == ERROR_FILE_NOT_FOUND) {
            return OpenMissing(path, file, error);
        }
        // A missing folder is named as the folder.
        return Fail(error, BMPBINARY_ERROR_CREATE_OUTPUT, ErrnoOfFailedOpen(path, reason),
                    reason == ERROR_PATH_NOT_FOUND ? DirectoryOf(path) : NativeString(path));
    }
    file->exists = true;
    if (GetFileType(probe) != FILE_TYPE_DISK) {
        file->handle = probe;
        file->direct = true;
        return true;
    }
    const HandleCloser closer{probe};
    // Windows refuses to open a read-only file for writing; Wine, run by a
    // superuser, lets the open through, so the attribute is asked as well.
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileInformationByHandle(probe, &information) &&
        (information.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return Fail(error, BMPBINARY_ERROR_CREATE_OUTPUT, EACCES, path);
    }
    file->finalPath = FinalPathOf(probe, path);
    return CreateTemporary(file->finalPath, file, error);
}

} // namespace output_detail

namespace {} // namespace

namespace output_detail {

// Closes what is open and removes the temporary file; the record is then as
// a default one.
void Discard(OutputFile* file) {
    if (file->handle != nullptr) {
        CloseHandle(static_cast<HANDLE>(file->handle));
        file->handle = nullptr;
    }
    if (!file->tempPath.empty()) {
        DeleteFileW(file->tempPath.c_str());
        file->tempPath.clear();
    }
    file->finalPath.clear();
    file->direct = false;
    file->exists = false;
}

} // namespace output_detail

namespace {} // namespace

bool WriteOutputFile(OutputFile* file, const void* data, std::size_t size, int* error) {
    constexpr std::size_t kLargestWrite = 1u << 30; // WriteFile counts in a DWORD
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const auto wanted = static_cast<DWORD>(size < kLargestWrite ? size : kLargestWrite);
        DWORD written = 0;
        if (!WriteFile(static_cast<HANDLE>(file->handle), bytes, wanted, &written, nullptr)) {
            *error = ErrnoOfWindowsError(GetLastError());
            return false;
        }
        if (written == 0) {
            *error = EIO;
            return false;
        }
        bytes += written;
        size -= written;
    }
    return true;
}

bool CommitOutputFile(OutputFile* file, OutputError* error) {
    HANDLE handle = static_cast<HANDLE>(file->handle);
    file->handle = nullptr;
    bool committed = false;
    if (handle == nullptr) {
        Fail(error, BMPBINARY_ERROR_WRITE_OUTPUT, EBADF, file->targetPath);
    } else if (!CloseHandle(handle)) {
        Fail(error, BMPBINARY_ERROR_WRITE_OUTPUT, ErrnoOfWindowsError(GetLastError()),
             file->targetPath);
    } else if (file->direct) {
        committed = true;
    } else {
        const bool noReplace = (file->flags & kOutputNoReplace) != 0;
        const DWORD how = MOVEFILE_WRITE_THROUGH | (noReplace ? 0 : MOVEFILE_REPLACE_EXISTING);
        if (MoveFileExW(file->tempPath.c_str(), file->finalPath.c_str(), how)) {
            file->tempPath.clear();
            committed = true;
        } else {
            const int reason = ErrnoOfWindowsError(GetLastError());
            Fail(error,
                 noReplace && reason == EEXIST ? BMPBINARY_ERROR_OUTPUT_EXISTS
                                               : BMPBINARY_ERROR_WRITE_OUTPUT,
                 reason, file->targetPath);
        }
    }
    Discard(file);
    return committed;
}

} // namespace bmpbinary

#endif // _WIN32
