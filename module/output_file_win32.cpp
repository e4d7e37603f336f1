// The Windows form of the output file: the same temporary sibling and final
// rename as on POSIX systems, with the caller's wide path throughout. The
// C library's rename refuses an existing target there, so the finished file
// is put in place with MoveFileExW, which replaces it in one step.
#include "module/output_file.h"

#include <atomic>
#include <cerrno>
#include <ctime>

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>

namespace bmpbinary {

namespace {

constexpr int kMaxNameAttempts = 100;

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
    return target.substr(0, start) + L"." + target.substr(start) + L"." +
           std::to_wstring(_getpid()) + L"." + std::to_wstring(salt) + L".tmp";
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

enum class TargetKind { kMissing, kRegular, kDevice };

// Finds what the target is, and refuses a target that could not be opened for
// writing (read-only, or held open by a program that denies writers), so that
// it is never replaced behind that program's back.
bool ExamineTarget(const std::wstring& path, TargetKind* kind, int* error) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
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
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD reason = GetLastError();
        if (reason == ERROR_FILE_NOT_FOUND || reason == ERROR_PATH_NOT_FOUND) {
            *kind = TargetKind::kMissing; // a missing folder shows up on creation
            return true;
        }
        *error = ErrnoOf(reason);
        return false;
    }
    *kind = GetFileType(handle) == FILE_TYPE_DISK ? TargetKind::kRegular : TargetKind::kDevice;
    CloseHandle(handle);
    return true;
}

// Creates the temporary file; the folder's inherited permissions apply to it
// as to any new file, and carry over to the target with the rename.
int CreateTemporary(const std::wstring& target, std::wstring* tempPath) {
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
        std::wstring name = TemporaryName(target);
        const int fd =
            _wopen(name.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                   _S_IREAD | _S_IWRITE);
        if (fd >= 0) {
            *tempPath = std::move(name);
            return fd;
        }
        if (errno != EEXIST) {
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

} // namespace

OutputFile::~OutputFile() {
    if (stream != nullptr) {
        std::fclose(stream);
    }
    if (!tempPath.empty()) {
        DeleteFileW(tempPath.c_str());
    }
}

bool OpenOutputFile(const NativeChar* path, OutputFile* file, OutputError* error) {
    file->targetPath = path;
    error->path = DisplayPath(file->targetPath);
    TargetKind kind = TargetKind::kMissing;
    if (!ExamineTarget(file->targetPath, &kind, &error->error)) {
        return false;
    }
    if (kind == TargetKind::kDevice) {
        file->stream = _wfopen(path, L"wb");
        if (file->stream == nullptr) {
            error->error = errno;
            return false;
        }
        return true;
    }
    const int fd = CreateTemporary(file->targetPath, &file->tempPath);
    if (fd < 0) {
        error->error = errno;
        error->path = DisplayPath(DirectoryOf(file->targetPath));
        return false;
    }
    file->stream = _fdopen(fd, "wb");
    if (file->stream == nullptr) {
        error->error = errno;
        _close(fd);
        return false;
    }
    return true;
}

bool CommitOutputFile(OutputFile* file, OutputError* error) {
    error->path = DisplayPath(file->targetPath);
    std::FILE* stream = file->stream;
    file->stream = nullptr;
    // fclose reports the errors of the final flush.
    if (std::fclose(stream) != 0) {
        error->error = errno;
        return false;
    }
    if (file->tempPath.empty()) {
        return true;
    }
    if (!MoveFileExW(file->tempPath.c_str(), file->targetPath.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error->error = ErrnoOf(GetLastError());
        return false;
    }
    file->tempPath.clear();
    return true;
}

} // namespace bmpbinary
