// SPDX-License-Identifier: MIT
#include "platform.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "wide_arguments.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sched.h>
#endif
#endif

namespace bmpbinary_cli {

namespace {

unsigned CountHardwareThreads() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

} // namespace

#if defined(_WIN32)

void OpenClosedStandardDescriptors() {
    std::FILE* const streams[] = {stdin, stdout, stderr};
    for (int fd = 0; fd < 3; ++fd) {
        if (_fileno(streams[fd]) < 0 || _get_osfhandle(fd) == -1) {
            // The opposite mode: a use fails as on the closed stream.
            std::freopen("NUL", fd == 0 ? "wb" : "rb", streams[fd]);
        }
    }
}

bool IsStandardPlaceholder(const char*) {
    return false;
}

bool IsTerminal(int fd) {
    return _isatty(fd) != 0;
}

unsigned TerminalColumns(int fd) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(handle, &info)) {
        return 0;
    }
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    return columns > 0 ? static_cast<unsigned>(columns) : 0;
}

unsigned CountProcessors() {
    return CountHardwareThreads();
}

// FILE_APPEND_DATA alone makes each write land at the end of the file as
// one piece, which the C run time's _O_APPEND (a seek, then a write) does not.
int OpenForAppending(const std::string& path) {
    const HANDLE file = CreateFileW(ArgumentPath(path).c_str(), FILE_APPEND_DATA,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : ENOENT;
        return -1;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_APPEND | _O_BINARY);
    if (fd < 0) {
        CloseHandle(file);
    }
    return fd;
}

bool WriteInOnePiece(int fd, const char* data, std::size_t size, bool* cut) {
    *cut = false;
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    DWORD written = 0;
    if (!WriteFile(handle, data, static_cast<DWORD>(size), &written, nullptr)) {
        errno = GetLastError() == ERROR_DISK_FULL ? ENOSPC : EIO;
        return false;
    }
    if (written != size) {
        *cut = written > 0;
        errno = ENOSPC;
        return false;
    }
    return true;
}

// The report is opened for appending only, and cannot be read back.
bool EndsMidLine(int) {
    return false;
}

// An append with FILE_APPEND_DATA is whole to every reader, and the report
// is never read back here, so there is nothing to wait for.
bool CanLockForAppending(int) {
    return false;
}

bool LockForAppending(int) {
    return false;
}

void UnlockAfterAppending(int) {}

std::size_t RaiseDescriptorLimit() {
    return 0;
}

std::size_t LowestFreeDescriptor() {
    return 3;
}

bool ReadStandardInput(std::string* contents) {
    _setmode(kStdinDescriptor, _O_BINARY);
    char buffer[65536];
    for (long n; (n = ReadDescriptor(kStdinDescriptor, buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            return false;
        }
        contents->append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

std::string StandardInputPath() {
    return {};
}

std::FILE* OpenStandardInputBinary() {
    _setmode(kStdinDescriptor, _O_BINARY);
    return stdin;
}

bool IsStandardOutput(const std::string& output) {
    return output == "-";
}

void PrepareStandardOutputBinary() {
    std::fflush(stdout);
    _setmode(kStdoutDescriptor, _O_BINARY);
}

void CloseFileDescriptor(int fd) {
    _close(fd);
}

namespace {

// The C run time of Windows takes unsigned counts.
unsigned Chunk(std::size_t size) {
    return size > 0x10000 ? 0x10000u : static_cast<unsigned>(size);
}

long ReadSome(int fd, char* buffer, std::size_t size) {
    return _read(fd, buffer, Chunk(size));
}

long WriteSome(int fd, const char* data, std::size_t size) {
    return _write(fd, data, Chunk(size));
}

} // namespace

#else

namespace {

// Which of descriptors 0-2 hold a placeholder.
bool gPlaceholders[3] = {};

} // namespace

void OpenClosedStandardDescriptors() {
    for (int fd = 0; fd < 3; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lowest free descriptor is the closed one itself.
        const int placeholder =
            fd == 0 ? open("/dev/null", O_WRONLY) : open("/", O_RDONLY | O_DIRECTORY);
        if (placeholder >= 0 && placeholder != fd) {
            dup2(placeholder, fd);
            close(placeholder);
        }
        gPlaceholders[fd] = placeholder >= 0;
    }
}

bool IsStandardPlaceholder(const char* path) {
    struct stat named {};
    if (stat(path, &named) != 0) {
        return false;
    }
    for (int fd = 0; fd < 3; ++fd) {
        struct stat held {};
        if (gPlaceholders[fd] && fstat(fd, &held) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            return true;
        }
    }
    return false;
}

bool IsTerminal(int fd) {
    return isatty(fd) == 1;
}

unsigned TerminalColumns(int fd) {
    winsize size{};
    if (ioctl(fd, TIOCGWINSZ, &size) != 0) {
        return 0;
    }
    return size.ws_col;
}

unsigned CountProcessors() {
#if defined(__linux__)
    // Honours the affinity mask (taskset, cgroup cpusets), as nproc does.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) {
            return static_cast<unsigned>(n);
        }
    }
#endif
    return CountHardwareThreads();
}

// A regular file for reading too where allowed, so that its last line can
// be checked; anything else (a FIFO, a terminal) for writing only, as ever.
int OpenForAppending(const std::string& path) {
    struct stat named {};
    const bool regular = stat(path.c_str(), &named) != 0 || S_ISREG(named.st_mode);
    int fd = -1;
    for (const int access : {regular ? O_RDWR : O_WRONLY, O_WRONLY}) {
        do {
            fd = open(path.c_str(), access | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0 || (errno != EACCES && errno != EPERM)) {
            break;
        }
    }
    return fd;
}

namespace {

// Takes the last written bytes off the end of the file again; false when
// the file cannot be cut (not a regular file, or not allowed).
bool UndoShortWrite(int fd, ssize_t written) {
    struct stat file {};
    if (fstat(fd, &file) != 0 || !S_ISREG(file.st_mode)) {
        return false;
    }
    const off_t end = lseek(fd, 0, SEEK_CUR);
    return end >= written && ftruncate(fd, end - written) == 0;
}

} // namespace

bool WriteInOnePiece(int fd, const char* data, std::size_t size, bool* cut) {
    *cut = false;
    ssize_t n;
    do {
        n = write(fd, data, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return false;
    }
    if (static_cast<std::size_t>(n) != size) {
        // A short write to a regular file: the disk is full, or the file
        // at the size limit. To a pipe, the rest follows.
        struct stat file {};
        if (fstat(fd, &file) == 0 && !S_ISREG(file.st_mode)) {
            return WriteDescriptor(fd, data + n, size - static_cast<std::size_t>(n));
        }
        *cut = !UndoShortWrite(fd, n);
        errno = ENOSPC;
        return false;
    }
    return true;
}

bool EndsMidLine(int fd) {
    struct stat file {};
    if (fstat(fd, &file) != 0 || !S_ISREG(file.st_mode) || file.st_size == 0) {
        return false;
    }
    char last = '\n';
    return pread(fd, &last, 1, file.st_size - 1) == 1 && last != '\n';
}

// A write of a line that crosses a page grows the file a page at a time,
// so without the lock a reader can see it end mid-line. Only a regular
// file is looked at, so only one is locked.
bool CanLockForAppending(int fd) {
    struct stat file {};
    return fstat(fd, &file) == 0 && S_ISREG(file.st_mode);
}

bool LockForAppending(int fd) {
    constexpr int kTries = 2000;
    for (int k = 0; k < kTries; ++k) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

void UnlockAfterAppending(int fd) {
    flock(fd, LOCK_UN);
}

std::size_t RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 0;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    return limit.rlim_cur == RLIM_INFINITY ? 0 : static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t LowestFreeDescriptor() {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    close(fd);
    return static_cast<std::size_t>(fd);
}

bool ReadStandardInput(std::string* contents) {
    char buffer[65536];
    for (long n; (n = ReadDescriptor(kStdinDescriptor, buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            return false;
        }
        contents->append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

std::string StandardInputPath() {
    return "/dev/stdin";
}

std::FILE* OpenStandardInputBinary() {
    return stdin;
}

bool IsStandardOutput(const std::string& output) {
    if (output == "-") {
        return true;
    }
    struct stat named {};
    struct stat standard {};
    return stat(output.c_str(), &named) == 0 && fstat(kStdoutDescriptor, &standard) == 0 &&
           named.st_dev == standard.st_dev && named.st_ino == standard.st_ino;
}

void PrepareStandardOutputBinary() {}

void CloseFileDescriptor(int fd) {
    close(fd);
}

namespace {

long ReadSome(int fd, char* buffer, std::size_t size) {
    return static_cast<long>(read(fd, buffer, size));
}

long WriteSome(int fd, const char* data, std::size_t size) {
    return static_cast<long>(write(fd, data, size));
}

} // namespace

#endif

long ReadDescriptor(int fd, char* buffer, std::size_t size) {
    for (;;) {
        const long n = ReadSome(fd, buffer, size);
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
}

bool WriteDescriptor(int fd, const char* data, std::size_t size, const volatile int* cancel) {
    while (size > 0) {
        const long n = WriteSome(fd, data, size);
        if (n < 0 && errno == EINTR && (cancel == nullptr || *cancel == 0)) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace bmpbinary_cli
