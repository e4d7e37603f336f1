// SPDX-License-Identifier: MIT
#include "platform.h"

#include <cerrno>
#include <cstdio>
#include <thread>

#include "wide_arguments.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/ioctl.h>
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
            std::freopen("NUL", fd == 0 ? "rb" : "wb", streams[fd]);
        }
    }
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

bool WriteInOnePiece(int fd, const char* data, std::size_t size) {
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    DWORD written = 0;
    if (!WriteFile(handle, data, static_cast<DWORD>(size), &written, nullptr)) {
        errno = GetLastError() == ERROR_DISK_FULL ? ENOSPC : EIO;
        return false;
    }
    if (written != size) {
        errno = ENOSPC;
        return false;
    }
    return true;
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

void CloseDescriptor(int fd) {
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

void OpenClosedStandardDescriptors() {
    for (int fd = 0; fd < 3; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lowest free descriptor is the closed one itself.
        const int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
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

int OpenForAppending(const std::string& path) {
    int fd;
    do {
        fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool WriteInOnePiece(int fd, const char* data, std::size_t size) {
    ssize_t n;
    do {
        n = write(fd, data, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return false;
    }
    if (static_cast<std::size_t>(n) != size) {
        errno = ENOSPC; // a short write to a regular file: the disk is full
        return false;
    }
    return true;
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

void CloseDescriptor(int fd) {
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

bool WriteDescriptor(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const long n = WriteSome(fd, data, size);
        if (n < 0 && errno == EINTR) {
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
