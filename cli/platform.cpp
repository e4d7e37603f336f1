// SPDX-License-Identifier: MIT
#include "cli/platform.h"

#include <cerrno>
#include <thread>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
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

bool IsTerminal(int fd) {
    return _isatty(fd) != 0;
}

unsigned CountProcessors() {
    return CountHardwareThreads();
}

int DuplicateDescriptor(int fd) {
    return _dup(fd);
}

bool ReplaceDescriptor(int source, int target) {
    return _dup2(source, target) == 0;
}

bool OpenPipe(int* readEnd, int* writeEnd) {
    int fds[2];
    if (_pipe(fds, 64 * 1024, _O_BINARY | _O_NOINHERIT) != 0) {
        return false;
    }
    *readEnd = fds[0];
    *writeEnd = fds[1];
    return true;
}

int OpenNullDevice() {
    return _open("NUL", _O_WRONLY | _O_BINARY);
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

bool IsTerminal(int fd) {
    return isatty(fd) == 1;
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

int DuplicateDescriptor(int fd) {
    return fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

bool ReplaceDescriptor(int source, int target) {
    while (dup2(source, target) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool OpenPipe(int* readEnd, int* writeEnd) {
    int fds[2];
    if (pipe(fds) != 0) {
        return false;
    }
    for (const int fd : fds) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    *readEnd = fds[0];
    *writeEnd = fds[1];
    return true;
}

int OpenNullDevice() {
    return open("/dev/null", O_WRONLY | O_CLOEXEC);
}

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
