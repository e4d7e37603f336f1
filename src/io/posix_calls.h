/* SPDX-License-Identifier: MIT */
// The POSIX system calls the input and output files are made of, each
// retried when a signal interrupts it (unless the call has been cancelled),
// and every descriptor numbered 3 or above from the moment it is opened: a
// host that has closed standard output must not find one call's messages,
// or another thread's, written into a file of the module through
// descriptor 1.
#pragma once

#if !defined(_WIN32)

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

namespace bmpbinary {

// The cancel flag of the call this thread is running, null when it has none.
// A pipe, a terminal or a FIFO can keep an open, a read or a write waiting
// for ever; a host that sets the flag and then sends the thread a signal
// ends that wait: the interrupted call fails with EINTR instead of being
// retried.
// Initial-exec: the slot lies in the thread's static block, so that the
// first use on a thread allocates nothing (the module's calls release every
// block they take).
inline thread_local const volatile int* tCallCancel __attribute__((tls_model("initial-exec"))) =
    nullptr;

// Sets tCallCancel for the lifetime of a call.
struct CallCancelScope {
    explicit CallCancelScope(const volatile int* cancel) { tCallCancel = cancel; }
    ~CallCancelScope() { tCallCancel = nullptr; }
    CallCancelScope(const CallCancelScope&) = delete;
    CallCancelScope& operator=(const CallCancelScope&) = delete;
};

// Whether a call that failed should be made again: it was interrupted by a
// signal, and the thread's call is not cancelled.
inline bool RetryAfterSignal() {
    if (errno != EINTR) {
        return false;
    }
    const volatile int* const cancel = tCallCancel;
    return cancel == nullptr || __atomic_load_n(cancel, __ATOMIC_RELAXED) == 0;
}

// Lowest descriptor a file of the module may have.
inline constexpr int kFirstPrivateDescriptor = 3;

// A descriptor numbered 0-2 is moved to 3 or above, close-on-exec; others
// pass unchanged. Returns -1 with errno set, the original closed, when no
// descriptor is left.
inline int MoveAboveStandardDescriptors(int fd) {
    if (fd < 0 || fd >= kFirstPrivateDescriptor) {
        return fd;
    }
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, kFirstPrivateDescriptor);
    const int error = errno;
    close(fd);
    errno = error;
    return moved;
}

#if defined(O_PATH)
inline constexpr int kPlaceholderFlags = O_PATH | O_CLOEXEC;
#else
inline constexpr int kPlaceholderFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
#endif

// The placeholders that fill the free standard descriptors while any open
// of the module is under way, and how many opens are. The lock is taken
// only while placeholders are held or wanted: with 0-2 in use, as almost
// always, the threads of a batch open files without waiting for each other.
struct StandardPlaceholders {
    std::mutex lock;
    std::atomic<int> users{0};
    int held[kFirstPrivateDescriptor] = {};
    std::atomic<int> count{0}; // of held, changed under the lock
};

inline StandardPlaceholders& TheStandardPlaceholders() {
    static StandardPlaceholders placeholders;
    return placeholders;
}

// Holds every free descriptor among 0-2 while it lives, so that a file the
// module opens meanwhile is numbered 3 or above from the start, not only
// once moved there: a host thread that writes to its closed standard output
// never reaches one of the module's files. A placeholder gives no access
// (O_PATH on /dev/null), so such a write still fails with EBADF, as on a free
// descriptor. The placeholders are closed when the last open ends.
class StandardDescriptorsHeld {
  public:
    // Counted as a user first, so that the last user cannot close the
    // placeholders unseen: a count of none read here means their closing has
    // ended, and the descriptors it freed are then seen free.
    StandardDescriptorsHeld() {
        StandardPlaceholders& p = TheStandardPlaceholders();
        p.users.fetch_add(1);
        if (p.count.load() == 0 && !AnyStandardDescriptorFree()) {
            return;
        }
        const std::lock_guard<std::mutex> guard(p.lock);
        FillFreeStandardDescriptors(&p);
    }
    ~StandardDescriptorsHeld() {
        StandardPlaceholders& p = TheStandardPlaceholders();
        if (p.users.fetch_sub(1) != 1 || p.count.load() == 0) {
            return;
        }
        const int saved = errno;
        const std::lock_guard<std::mutex> guard(p.lock);
        if (p.users.load() == 0) {
            for (int left = p.count.load(); left > 0; p.count.store(--left)) {
                close(p.held[left - 1]);
            }
        }
        errno = saved;
    }
    StandardDescriptorsHeld(const StandardDescriptorsHeld&) = delete;
    StandardDescriptorsHeld& operator=(const StandardDescriptorsHeld&) = delete;

  private:
    // One poll that waits for nothing tells of each of 0-2 whether it is
    // free (POLLNVAL), with no path lookup and no lock of the process's
    // descriptor table, which opening /dev/null only to close it again took
    // on every open, from every thread of a batch.
    static bool AnyStandardDescriptorFree() {
        pollfd standard[kFirstPrivateDescriptor] = {};
        for (int fd = 0; fd < kFirstPrivateDescriptor; ++fd) {
            standard[fd].fd = fd;
        }
        int polled;
        do {
            polled = poll(standard, kFirstPrivateDescriptor, 0);
        } while (polled < 0 && errno == EINTR);
        if (polled < 0) {
            return true; // unknown: placeholders are opened where free, as before
        }
        for (const pollfd& entry : standard) {
            if ((entry.revents & POLLNVAL) != 0) {
                return true;
            }
        }
        return false;
    }

    // The lowest free descriptor is what open returns: placeholders are
    // opened until one lands at 3 or above, which is closed again.
    static void FillFreeStandardDescriptors(StandardPlaceholders* p) {
        for (int count = p->count.load(); count < kFirstPrivateDescriptor;
             p->count.store(++count)) {
            const int fd = openat(AT_FDCWD, "/dev/null", kPlaceholderFlags);
            if (fd < 0) {
                return;
            }
            if (fd >= kFirstPrivateDescriptor) {
                close(fd);
                return;
            }
            p->held[count] = fd;
        }
    }
};

// openat, retried on EINTR (a FIFO's open blocks until the other end opens),
// unless cancelled, while the free standard descriptors are held; the
// descriptor is moved above them should a placeholder have been missing.
inline int OpenAt(int dirFd, const char* path, int flags, mode_t mode = 0) {
    const StandardDescriptorsHeld held;
    int fd;
    do {
        fd = openat(dirFd, path, flags, mode);
    } while (fd < 0 && RetryAfterSignal());
    return MoveAboveStandardDescriptors(fd);
}

// close that keeps errno. Linux releases the descriptor even when close
// reports EINTR, so it is never retried; EINTR is no failure of the file.
inline int CloseDescriptor(int fd) {
    if (fd < 0) {
        return 0;
    }
    const int saved = errno;
    if (close(fd) == 0 || errno == EINTR) {
        errno = saved;
        return 0;
    }
    return -1;
}

inline ssize_t ReadRetrying(int fd, void* buffer, std::size_t capacity) {
    ssize_t n;
    do {
        n = read(fd, buffer, capacity);
    } while (n < 0 && RetryAfterSignal());
    return n;
}

// An offset past what off_t holds lies past the end of any file: it reads
// nothing.
inline ssize_t PreadRetrying(int fd, void* buffer, std::size_t capacity, std::uint64_t offset) {
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) {
        return 0;
    }
    ssize_t n;
    do {
        n = pread(fd, buffer, capacity, static_cast<off_t>(offset));
    } while (n < 0 && RetryAfterSignal());
    return n;
}

inline ssize_t WriteRetrying(int fd, const void* data, std::size_t size) {
    ssize_t n;
    do {
        n = write(fd, data, size);
    } while (n < 0 && RetryAfterSignal());
    return n;
}

// Any other call that returns -1 with errno set, repeated while a signal
// interrupts it.
template <typename Call> int Retrying(Call call) {
    int r;
    do {
        r = call();
    } while (r < 0 && RetryAfterSignal());
    return r;
}

} // namespace bmpbinary

#endif // !_WIN32
