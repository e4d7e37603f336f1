// SPDX-License-Identifier: MIT
#include "cli/conversion.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cli/input_check.h"
#include "cli/platform.h"

namespace bmpbinary_cli {

namespace {

using Clock = std::chrono::steady_clock;

// While it is active, file descriptor 1 (where the module prints its
// progress messages) leads nowhere, and descriptor 2 into a pipe whose lines
// a relay thread passes on to the console, so that the module's error lines
// and the host's progress line never break into each other. The console
// writes to a saved copy of the real standard error meanwhile.
class QuietModuleStreams {
  public:
    explicit QuietModuleStreams(Console* console) : console_(console) {}
    ~QuietModuleStreams() { Stop(); }
    QuietModuleStreams(const QuietModuleStreams&) = delete;
    QuietModuleStreams& operator=(const QuietModuleStreams&) = delete;

    bool Start(std::string* error);
    // Puts both descriptors back; safe to call more than once.
    void Stop();

  private:
    Console* console_;
    int savedOut_ = -1;
    int savedErr_ = -1;
    int pipeRead_ = -1;
    std::thread relay_;
};

void RelayLines(int fd, Console* console) {
    std::string pending;
    char buffer[4096];
    for (long n; (n = ReadDescriptor(fd, buffer, sizeof buffer)) > 0;) {
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos;
             start = end + 1) {
            PrintLine(console, std::string_view(pending).substr(start, end - start));
        }
        pending.erase(0, start);
    }
    if (!pending.empty()) {
        PrintLine(console, pending);
    }
}

bool QuietModuleStreams::Start(std::string* error) {
    std::fflush(stdout);
    std::fflush(stderr);
    int pipeWrite = -1;
    int null = -1;
    savedOut_ = DuplicateDescriptor(kStdoutDescriptor);
    savedErr_ = savedOut_ < 0 ? -1 : DuplicateDescriptor(kStderrDescriptor);
    null = savedErr_ < 0 ? -1 : OpenNullDevice();
    const bool ready = null >= 0 && OpenPipe(&pipeRead_, &pipeWrite) &&
                       ReplaceDescriptor(null, kStdoutDescriptor) &&
                       ReplaceDescriptor(pipeWrite, kStderrDescriptor);
    const int reason = errno;
    if (null >= 0) {
        CloseDescriptor(null);
    }
    if (pipeWrite >= 0) {
        CloseDescriptor(pipeWrite);
    }
    if (!ready) {
        Stop();
        *error = std::strerror(reason);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(console_->mutex);
        console_->fd = savedErr_;
    }
    try {
        relay_ = std::thread(RelayLines, pipeRead_, console_);
    } catch (const std::system_error& e) {
        Stop();
        *error = e.what();
        return false;
    }
    return true;
}

// Restoring descriptor 2 closes the pipe's last writing end, so the relay
// thread reads to the end and stops.
void QuietModuleStreams::Stop() {
    std::fflush(stdout);
    std::fflush(stderr);
    if (savedOut_ >= 0) {
        ReplaceDescriptor(savedOut_, kStdoutDescriptor);
        CloseDescriptor(savedOut_);
    }
    if (savedErr_ >= 0) {
        ReplaceDescriptor(savedErr_, kStderrDescriptor);
    }
    if (relay_.joinable()) {
        relay_.join();
    }
    {
        std::lock_guard<std::mutex> lock(console_->mutex);
        console_->fd = kStderrDescriptor;
    }
    if (savedErr_ >= 0) {
        CloseDescriptor(savedErr_);
    }
    if (pipeRead_ >= 0) {
        CloseDescriptor(pipeRead_);
    }
    savedOut_ = savedErr_ = pipeRead_ = -1;
}

// Counts finished files and redraws the progress line, at most ten times a
// second and once more at the end.
struct ProgressMeter {
    Console* console;
    bool enabled;
    std::size_t total;
    Clock::time_point start = Clock::now();
    std::mutex mutex;
    Clock::time_point lastDrawn{};
    std::size_t done = 0;
    std::size_t failed = 0;
};

void DrawProgress(ProgressMeter* meter, Clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - meter->start).count();
    char text[160];
    const int n =
        std::snprintf(text, sizeof text, "bmpbinary: %zu/%zu files", meter->done, meter->total);
    std::string line(text, static_cast<std::size_t>(n));
    if (meter->failed > 0) {
        std::snprintf(text, sizeof text, " (%zu failed)", meter->failed);
        line += text;
    }
    if (meter->done > 0 && seconds > 0) {
        std::snprintf(text, sizeof text, ", %.1f files/s",
                      static_cast<double>(meter->done) / seconds);
        line += text;
    }
    ShowProgress(meter->console, line);
    meter->lastDrawn = now;
}

void CountFinished(ProgressMeter* meter, bool converted) {
    std::lock_guard<std::mutex> lock(meter->mutex);
    ++meter->done;
    meter->failed += converted ? 0 : 1;
    const Clock::time_point now = Clock::now();
    if (meter->enabled &&
        (meter->done == meter->total || now - meter->lastDrawn >= std::chrono::milliseconds(100))) {
        DrawProgress(meter, now);
    }
}

// On a worker thread an escaping exception would end the process; a file
// that meets one (memory running out for a message) just fails.
bool ConvertFileCaught(const Conversion& conversion, const ConversionSettings& settings,
                       Console* console) {
    try {
        return ConvertFile(conversion, settings, console);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bmpbinary: cannot convert '%s': %s\n", conversion.input.c_str(),
                     e.what());
        return false;
    }
}

std::size_t ConvertOneByOne(const std::vector<Conversion>& conversions,
                            const ConversionSettings& settings, Console* console) {
    std::size_t failed = 0;
    for (std::size_t k = 0; k < conversions.size(); ++k) {
        const Conversion& c = conversions[k];
        std::printf("[%zu/%zu] %s -> %s\n", k + 1, conversions.size(), c.input.c_str(),
                    c.output.c_str());
        std::fflush(stdout);
        failed += ConvertFile(c, settings, console) ? 0 : 1;
        // The module's last message has no line break of its own.
        std::fputs("\n", stdout);
        std::fflush(stdout);
    }
    return failed;
}

} // namespace

bool ConvertFile(const Conversion& conversion, const ConversionSettings& settings,
                 Console* console) {
    InputInspection inspection{};
    std::string error;
    if (!CanReadTwice(conversion.input)) {
        // A pipe or a device yields its bytes once, and they are the module's.
        if (settings.threshold.otsu) {
            PrintLine(console, "bmpbinary: cannot pick a threshold for '" + conversion.input +
                                   "': not a regular file, so only the module can read it");
            return false;
        }
    } else if (InspectInput(conversion.input, settings.threshold.otsu, &inspection, &error)) {
        if (const std::string problems = DescribeLayoutProblems(inspection); !problems.empty()) {
            PrintLine(console, "bmpbinary: warning: '" + conversion.input +
                                   "' is not an uncompressed bottom-up 24-bit bitmap (" + problems +
                                   "); it is converted as one all the same");
        }
    } else if (settings.threshold.otsu) {
        PrintLine(console, "bmpbinary: " + error);
        return false;
    }
    // Otherwise an unreadable input is the module's to report, in its words.
    int threshold = settings.threshold.value;
    if (settings.threshold.otsu) {
        threshold = SelectOtsuThreshold(inspection.histogram);
        PrintLine(console, "bmpbinary: '" + conversion.input + "': Otsu threshold " +
                               std::to_string(threshold));
    }
    const int32_t result =
        settings.convert(conversion.wideInput.c_str(), conversion.wideOutput.c_str(), threshold);
    return result == BMPBINARY_OK;
}

std::size_t ConvertBatch(const std::vector<Conversion>& conversions,
                         const ConversionSettings& settings, const BatchSettings& batch,
                         Console* console) {
    if (batch.verbose) {
        return ConvertOneByOne(conversions, settings, console);
    }
    QuietModuleStreams quiet(console);
    if (std::string error; !quiet.Start(&error)) {
        PrintLine(console, "bmpbinary: cannot set the module's messages aside (" + error +
                               "); converting one file at a time with them shown");
        return ConvertOneByOne(conversions, settings, console);
    }
    ProgressMeter meter;
    meter.console = console;
    meter.enabled = batch.showProgress;
    meter.total = conversions.size();
    if (meter.enabled) {
        std::lock_guard<std::mutex> lock(meter.mutex);
        DrawProgress(&meter, Clock::now());
    }
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t k; (k = next++) < conversions.size();) {
            CountFinished(&meter, ConvertFileCaught(conversions[k], settings, console));
        }
    };
    // This thread works too, so the batch proceeds even if no thread can start.
    std::vector<std::thread> workers;
    const std::size_t wanted = std::min<std::size_t>(batch.jobs, conversions.size());
    try {
        while (workers.size() + 1 < wanted) {
            workers.emplace_back(work);
        }
    } catch (const std::system_error&) {
        // Fewer workers than asked for: the ones started share the files.
    }
    work();
    for (std::thread& worker : workers) {
        worker.join();
    }
    // The module's last lines first, above the progress line's final state.
    quiet.Stop();
    EndProgress(console);
    return meter.failed;
}

} // namespace bmpbinary_cli
