// SPDX-License-Identifier: MIT
// inprocess_bench: calls of BMPBinary looped inside one process, or the copy
// floor looped the same way, so that what a call costs is measured without
// the cost of starting a process.
//
//   bmpbinary_inprocess_bench [--module LIBRARY | --through-temporary]
//                             [--seconds S] [--min-calls N]
//                             INPUT OUTPUT [INPUT OUTPUT]...
//
// With --module the library is loaded by file name and BMPBinary looked up by
// name, as a host does; without it each call is the copy floor, which with
// --through-temporary writes a new file beside the output and renames it over
// the output. Each INPUT
// OUTPUT pair gets a thread of its own (the first runs on the main thread),
// which makes one untimed call and then converts its pair over and over until
// S seconds have passed and it has made at least N calls. Prints one line:
//   calls=C seconds=T peak_kib=P start_kib=K
// C calls in all, T seconds from the common start to the last thread's end,
// P the process's peak resident memory (VmHWM) at the end, K the same before
// the first call. The module's messages go to the null device.
#include <algorithm>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include "bmpbinary.h"
#include "copy_floor.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    const char* module = nullptr;
    bool throughTemporary = false;
    double seconds = 0.3;
    long minCalls = 3;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
};

// One way of converting a file; the module's wide paths are made once.
struct Converter {
    BMPBinaryFunction convert = nullptr;
    bool throughTemporary = false;

    struct Pair {
        std::string input;
        std::string output;
        std::wstring wideInput;
        std::wstring wideOutput;
    };

    bool Run(const Pair& pair) const {
        if (convert != nullptr) {
            return convert(pair.wideInput.c_str(), pair.wideOutput.c_str(), 128) == BMPBINARY_OK;
        }
        if (throughTemporary) {
            return bmpbinary_bench::CopyThroughTemporaryFile(pair.input.c_str(),
                                                             pair.output.c_str());
        }
        return bmpbinary_bench::CopyThroughMemory(pair.input.c_str(), pair.output.c_str());
    }
};

struct Worker {
    long calls = 0;
    Clock::time_point end{};
    bool failed = false;
    int error = 0; // errno of a failed copy
};

[[noreturn]] void Usage() {
    std::fprintf(stderr,
                 "Usage: bmpbinary_inprocess_bench [--module LIBRARY | --through-temporary] "
                 "[--seconds S] [--min-calls N] INPUT OUTPUT [INPUT OUTPUT]...\n");
    std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
    Options options;
    int i = 1;
    // Options come first; each but --through-temporary takes a value.
    while (i < argc && std::strncmp(argv[i], "--", 2) == 0) {
        const char* name = argv[i++];
        if (std::strcmp(name, "--through-temporary") == 0) {
            options.throughTemporary = true;
            continue;
        }
        if (i >= argc) {
            Usage();
        }
        const char* value = argv[i++];
        if (std::strcmp(name, "--module") == 0) {
            options.module = value;
        } else if (std::strcmp(name, "--seconds") == 0) {
            options.seconds = std::strtod(value, nullptr);
        } else if (std::strcmp(name, "--min-calls") == 0) {
            options.minCalls = std::strtol(value, nullptr, 10);
        } else {
            Usage();
        }
    }
    if (i >= argc || (argc - i) % 2 != 0 || options.seconds < 0 || options.minCalls < 1) {
        Usage();
    }
    for (; i < argc; i += 2) {
        options.inputs.emplace_back(argv[i]);
        options.outputs.emplace_back(argv[i + 1]);
    }
    return options;
}

std::wstring Widen(const std::string& narrow) {
    std::wstring wide(narrow.size() + 1, L'\0');
    const std::size_t n = std::mbstowcs(wide.data(), narrow.c_str(), wide.size());
    if (n == static_cast<std::size_t>(-1)) {
        std::fprintf(stderr, "inprocess_bench: '%s' is not valid in this locale\n", narrow.c_str());
        std::exit(2);
    }
    wide.resize(n);
    return wide;
}

// The process's peak resident memory so far, in KiB, from /proc/self/status.
long PeakResidentKiB() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) {
        return -1;
    }
    char line[256];
    long peak = -1;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "VmHWM:", 6) == 0) {
            peak = std::strtol(line + 6, nullptr, 10);
            break;
        }
    }
    std::fclose(status);
    return peak;
}

// Standard output pointed at the null device while it lives, so the module's
// five messages a call cost a write to it and nothing more.
class QuietStdout {
  public:
    QuietStdout() {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        if (saved_ < 0 || null < 0 || dup2(null, STDOUT_FILENO) < 0) {
            std::perror("inprocess_bench: /dev/null");
            std::exit(1);
        }
        close(null);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

  private:
    int saved_ = -1;
};

// Takes the common start when the last thread has made its untimed call,
// before any is let go.
struct TakeStart {
    Clock::time_point* start;
    void operator()() noexcept { *start = Clock::now(); }
};
using StartBarrier = std::barrier<TakeStart>;

void RunWorker(const Converter& converter, const Converter::Pair& pair, const Options& options,
               StartBarrier& barrier, const Clock::time_point& start, Worker* worker) {
    errno = 0;
    const bool warmed = converter.Run(pair);
    worker->error = errno;
    barrier.arrive_and_wait();
    if (!warmed) {
        worker->failed = true;
        return;
    }
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(options.seconds));
    while (worker->calls < options.minCalls || Clock::now() < deadline) {
        if (!converter.Run(pair)) {
            worker->failed = true;
            worker->error = errno;
            return;
        }
        ++worker->calls;
    }
    worker->end = Clock::now();
}

} // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    const Options options = ParseOptions(argc, argv);
    Converter converter;
    converter.throughTemporary = options.throughTemporary;
    if (options.module != nullptr) {
        void* module = dlopen(options.module, RTLD_NOW);
        if (module == nullptr) {
            std::fprintf(stderr, "inprocess_bench: %s\n", dlerror());
            return 1;
        }
        converter.convert = reinterpret_cast<BMPBinaryFunction>(dlsym(module, "BMPBinary"));
        if (converter.convert == nullptr) {
            std::fprintf(stderr, "inprocess_bench: no BMPBinary in %s\n", options.module);
            return 1;
        }
    }
    std::vector<Converter::Pair> pairs;
    for (std::size_t i = 0; i < options.inputs.size(); ++i) {
        pairs.push_back({options.inputs[i], options.outputs[i], Widen(options.inputs[i]),
                         Widen(options.outputs[i])});
    }
    const long startKiB = PeakResidentKiB();
    std::vector<Worker> workers(pairs.size());
    Clock::time_point start{};
    {
        QuietStdout quiet;
        StartBarrier barrier(static_cast<std::ptrdiff_t>(pairs.size()), TakeStart{&start});
        std::vector<std::thread> threads;
        for (std::size_t i = 1; i < pairs.size(); ++i) {
            threads.emplace_back(
                [&, i] { RunWorker(converter, pairs[i], options, barrier, start, &workers[i]); });
        }
        RunWorker(converter, pairs[0], options, barrier, start, &workers[0]);
        for (auto& t : threads) {
            t.join();
        }
    }
    long calls = 0;
    Clock::time_point end = start;
    for (std::size_t i = 0; i < workers.size(); ++i) {
        if (workers[i].failed) {
            std::fprintf(stderr, "inprocess_bench: converting %s to %s failed: %s\n",
                         pairs[i].input.c_str(), pairs[i].output.c_str(),
                         converter.convert != nullptr ? "see the module's message"
                         : workers[i].error != 0      ? std::strerror(workers[i].error)
                                                      : "short read or write");
            return 1;
        }
        calls += workers[i].calls;
        end = std::max(end, workers[i].end);
    }
    const double seconds = std::chrono::duration<double>(end - start).count();
    std::printf("calls=%ld seconds=%.6f peak_kib=%ld start_kib=%ld\n", calls, seconds,
                PeakResidentKiB(), startKiB);
    return 0;
}
