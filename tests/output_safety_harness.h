/* SPDX-License-Identifier: MIT */
// The process-running harness of the output-safety tests: a call run in a
// child process (as the user nobody, or with the standard descriptors
// closed) or on a thread of its own whose input and output are FIFOs, so
// that a test knows where the call waits; and the descriptors a process holds.
#pragma once

#if !defined(_WIN32)

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bmpbinary.h"
#include "output_safety_support.h"
#include "test_support.h"

namespace bmpbinary_safety_test {

using bmpbinary_test::Bytes;

inline constexpr uid_t kNobody = 65534;

inline constexpr gid_t kNoGroup = 65534;

// Runs body in a child process as the user nobody and returns what it
// returned, or INT32_MIN when the child could not give up its privileges.
template <typename Body> inline int32_t AsNobody(Body body) {
    return bmpbinary_test::RunInChild(body, kNobody, kNoGroup, true);
}

// Every descriptor open in this process, with its close-on-exec flag.
struct OpenDescriptor {
    int fd;
    bool closeOnExec;
};

inline std::vector<OpenDescriptor> OpenDescriptors() {
    std::vector<OpenDescriptor> open;
    for (int fd = 0; fd < 1024; ++fd) {
        const int flags = fcntl(fd, F_GETFD);
        if (flags >= 0) {
            open.push_back({fd, (flags & FD_CLOEXEC) != 0});
        }
    }
    return open;
}

// What is wrong with the descriptors opened since before: any of them
// numbered 0-2, or inherited by a program the process runs.
inline std::string CheckNewDescriptors(const std::vector<int>& before, const char* when) {
    std::string problems;
    for (const OpenDescriptor& d : OpenDescriptors()) {
        if (std::find(before.begin(), before.end(), d.fd) != before.end()) {
            continue;
        }
        if (d.fd < 3) {
            problems += std::string(when) + ": descriptor " + std::to_string(d.fd) + "\n";
        }
        if (!d.closeOnExec) {
            problems += std::string(when) + ": descriptor " + std::to_string(d.fd) +
                        " is inherited across exec\n";
        }
    }
    return problems;
}

inline std::vector<int> OpenNumbers() {
    std::vector<int> numbers;
    for (const OpenDescriptor& d : OpenDescriptors()) {
        numbers.push_back(d.fd);
    }
    return numbers;
}

// Runs body in a child process whose descriptors 0, 1 and 2 are closed, as a
// host may have closed them; returns the text body returned.
template <typename Body> inline std::string WithStandardDescriptorsClosed(Body body) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return "pipe failed";
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        close(0);
        close(1);
        close(2);
        const std::string text = body();
        for (std::size_t at = 0; at < text.size();) {
            const ssize_t n = write(fds[1], text.data() + at, text.size() - at);
            if (n <= 0) {
                break;
            }
            at += static_cast<std::size_t>(n);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        text += "the child did not finish";
    }
    return text;
}

// Opens path with flags, its descriptor at 3 or above.
inline int OpenAbove2(const std::string& path, int flags) {
    int fd = open(path.c_str(), flags | O_CLOEXEC);
    if (fd >= 0 && fd < 3) {
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        close(fd);
        fd = moved;
    }
    return fd;
}

// A call of the module on a thread of its own, whose input and output are
// FIFOs that the test feeds and drains, so that the test knows where the
// call is: waiting to open the input until a writer comes, waiting for the
// input's bytes, waiting to open the output until a reader comes, waiting
// for room in the output.
class FifoCall {
  public:
    FifoCall(BMPBinaryFunction convert, const std::string& input, const std::string& output)
        : input_(input), output_(output) {
        thread_ = std::thread([this, convert] {
            tid_.store(gettid());
            const std::wstring in = Wide(input_);
            const std::wstring out = Wide(output_);
            result_.store(convert(in.c_str(), out.c_str(), 100));
            done_.store(true);
        });
        while (tid_.load() == 0) {
            std::this_thread::yield();
        }
    }
    ~FifoCall() { Finish(); }
    FifoCall(const FifoCall&) = delete;
    FifoCall& operator=(const FifoCall&) = delete;

    bool Done() const { return done_.load(); }

    // Waits until the call's thread sleeps in the given system call (where
    // the system shows it; under an emulator, sleeps at all). False when the
    // call has returned instead.
    bool WaitUntilBlockedIn(long call) {
        while (!Done()) {
            if (ThreadState() == 'S' && (BMPBINARY_TEST_EMULATED || CurrentCall() == call)) {
                return true;
            }
            usleep(200);
        }
        return false;
    }

    // A signal whose handler lacks SA_RESTART, as a host may have set.
    void Interrupt() { pthread_kill(thread_.native_handle(), SIGUSR1); }

    // Writes the input and closes it; false when no reader came.
    bool Feed(const Bytes& bytes, std::size_t first = SIZE_MAX) {
        if (writer_ < 0 && !OpenWriter()) {
            return false;
        }
        const std::size_t end = first < bytes.size() ? first : bytes.size();
        for (std::size_t at = fed_; at < end;) {
            const ssize_t n = write(writer_, bytes.data() + at, end - at);
            if (n <= 0) {
                return false;
            }
            at += static_cast<std::size_t>(n);
        }
        fed_ = end;
        if (end == bytes.size()) {
            close(writer_);
            writer_ = -1;
        }
        return true;
    }

    // Waits until the call has read all that was fed so far (and so holds
    // its input open); false when the call has returned instead.
    bool WaitUntilInputRead() {
        int left = 1;
        while (!Done() && ioctl(writer_, FIONREAD, &left) == 0 && left > 0) {
            usleep(200);
        }
        return left == 0 && !Done();
    }

    // Opens the output for reading, without reading yet.
    void OpenReader() {
        if (reader_ < 0) {
            reader_ = OpenAbove2(output_, O_RDONLY | O_NONBLOCK);
        }
    }

    // Reads the output until there is some (at least one byte) or until its end.
    void DrainSome() { Drain(true); }

    // Reads the output to its end and waits for the call; returns its result.
    int32_t Finish() {
        if (!thread_.joinable()) {
            return result_.load();
        }
        if (writer_ >= 0 || (!Done() && fed_ == 0)) {
            // Lets a call that waits for its input go on to the end.
            if (writer_ < 0) {
                writer_ = OpenAbove2(input_, O_WRONLY | O_NONBLOCK);
            }
            if (writer_ >= 0) {
                close(writer_);
                writer_ = -1;
            }
        }
        OpenReader();
        Drain(false);
        thread_.join();
        if (reader_ >= 0) {
            close(reader_);
            reader_ = -1;
        }
        return result_.load();
    }

    const Bytes& Output() const { return output_bytes_; }

  private:
    bool OpenWriter() {
        // The call's own open of the input makes it a reader of the FIFO.
        while (!Done()) {
            writer_ = OpenAbove2(input_, O_WRONLY | O_NONBLOCK);
            if (writer_ >= 0) {
                fcntl(writer_, F_SETFL, 0);
                return true;
            }
            usleep(200);
        }
        return false;
    }

    void Drain(bool untilSome) {
        const std::size_t had = output_bytes_.size();
        while (reader_ >= 0) {
            pollfd p{reader_, POLLIN, 0};
            if (poll(&p, 1, 100) == 0) {
                if (Done() && !sawWriter_) {
                    return; // the call ended without opening its output
                }
                continue;
            }
            char buffer[65536];
            const ssize_t n = read(reader_, buffer, sizeof buffer);
            if (n > 0) {
                sawWriter_ = true;
                output_bytes_.insert(output_bytes_.end(), buffer, buffer + n);
                if (untilSome && output_bytes_.size() > had) {
                    return;
                }
            } else if (n == 0 && (sawWriter_ || Done())) {
                return; // the writer has closed it
            } else if (n < 0 && errno != EAGAIN) {
                return;
            }
        }
    }

    char ThreadState() const {
        char buffer[512];
        if (!ReadProcFile("stat", buffer, sizeof buffer)) {
            return '?';
        }
        const char* end = std::strrchr(buffer, ')');
        return end != nullptr && end[1] == ' ' ? end[2] : '?';
    }

    long CurrentCall() const {
        char buffer[256];
        if (!ReadProcFile("syscall", buffer, sizeof buffer)) {
            return -1;
        }
        return std::strtol(buffer, nullptr, 10);
    }

    // No allocation while the call runs: it may hold the heap's lock.
    bool ReadProcFile(const char* name, char* buffer, std::size_t size) const {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%d/%s", static_cast<int>(tid_.load()),
                      name);
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        const ssize_t n = read(fd, buffer, size - 1);
        close(fd);
        if (n <= 0) {
            return false;
        }
        buffer[n] = '\0';
        return true;
    }

    std::string input_;
    std::string output_;
    std::thread thread_;
    std::atomic<pid_t> tid_{0};
    std::atomic<int32_t> result_{INT32_MIN};
    std::atomic<bool> done_{false};
    int writer_ = -1;
    int reader_ = -1;
    std::size_t fed_ = 0;
    bool sawWriter_ = false;
    Bytes output_bytes_;
};

// Installs a handler for SIGUSR1 without SA_RESTART, as a host may: a
// system call it interrupts fails with EINTR. Restores the old one.
class InterruptingSignal {
  public:
    InterruptingSignal() {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(SIGUSR1, &action, &saved_);
    }
    ~InterruptingSignal() { sigaction(SIGUSR1, &saved_, nullptr); }
    InterruptingSignal(const InterruptingSignal&) = delete;
    InterruptingSignal& operator=(const InterruptingSignal&) = delete;

  private:
    struct sigaction saved_ {};
};

} // namespace bmpbinary_safety_test

#endif // !_WIN32
