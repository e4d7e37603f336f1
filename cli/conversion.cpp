#include "conversion.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "input_check.h"
#include "platform.h"
#include "quoting.h"
#include "wide_arguments.h"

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

// What became of one file.
struct Outcome {
    std::int32_t result = BMPBINARY_ERROR_INTERNAL;
    // The failure as the report gives it; the module has printed its own line.
    std::string message;
    bool skipped = false;
};

const char* DescribeResult(std::int32_t result) {
    switch (result) {
    case BMPBINARY_OK:
        return "";
    case BMPBINARY_ERROR_BAD_ARGUMENT:
        return "bad argument";
    case BMPBINARY_ERROR_OPEN_INPUT:
        return "cannot open the input";
    case BMPBINARY_ERROR_READ_INPUT:
        return "cannot read the input";
    case BMPBINARY_ERROR_IMAGE_TOO_LARGE:
        return "the image is too large";
    case BMPBINARY_ERROR_OUT_OF_MEMORY:
        return "out of memory";
    case BMPBINARY_ERROR_CREATE_OUTPUT:
        return "cannot create the output";
    case BMPBINARY_ERROR_WRITE_OUTPUT:
        return "cannot write the output";
    case BMPBINARY_ERROR_OUTPUT_EXISTS:
        return "the output exists";
    default:
        return "internal error";
    }
}

bool OutputExists(const std::string& output) {
    std::error_code ignored;
    return std::filesystem::symlink_status(ArgumentPath(output), ignored).type() !=
           std::filesystem::file_type::not_found;
}

// --parents: the folders an output goes in, made as mkdir -p makes them.
bool MakeOutputFolders(const std::string& output, std::string* error) {
    const std::filesystem::path folder = ArgumentPath(output).parent_path();
    std::error_code failure;
    if (folder.empty() || std::filesystem::create_directories(folder, failure) || !failure) {
        return true;
    }
    *error = "cannot create folder " + QuoteAlways(ArgumentText(folder)) + ": " + failure.message();
    return false;
}

// Warns about an unusual header and picks the threshold when asked to;
// false (with the line printed) when the file cannot go to the module.
bool PrepareInput(const Conversion& conversion, const RunSettings& settings, Console* console,
                  int* threshold, std::string* error) {
    InputInspection inspection{};
    const std::string name = QuoteAlways(conversion.input);
    if (!CanReadTwice(conversion.input)) {
        // A pipe or a device yields its bytes once, and they are the module's.
        if (settings.threshold.otsu) {
            *error = "cannot pick a threshold for " + name +
                     ": not a regular file, so only the module can read it";
            return false;
        }
    } else if (InspectInput(conversion.input, settings.threshold.otsu, &inspection, error)) {
        if (const std::string problems = DescribeLayoutProblems(inspection); !problems.empty()) {
            PrintLine(console, "bmpbinary: warning: " + name +
                                   " is not an uncompressed bottom-up 24-bit bitmap (" + problems +
                                   "); it is converted as one all the same");
        }
    } else if (settings.threshold.otsu) {
        return false;
    }
    // Otherwise an unreadable input is the module's to report, in its words.
    *threshold = settings.threshold.value;
    if (settings.threshold.otsu) {
        *threshold = SelectOtsuThreshold(inspection.histogram);
        if (!settings.quiet) {
            PrintLine(console, "bmpbinary: " + name + ": Otsu threshold " +
                                   std::to_string(*threshold));
        }
    }
    return true;
}

Outcome Failure(std::string message, Console* console) {
    PrintLine(console, "bmpbinary: " + message);
    Outcome outcome;
    outcome.message = std::move(message);
    return outcome;
}

Outcome ConvertThroughModule(const Conversion& conversion, const RunSettings& settings,
                             Console* console) {
    if (settings.noClobber && conversion.output != kStandardStream &&
        OutputExists(conversion.output)) {
        Outcome skipped;
        skipped.result = BMPBINARY_ERROR_OUTPUT_EXISTS;
        skipped.message = "the output exists";
        skipped.skipped = true;
        return skipped;
    }
    std::string error;
    if (settings.makeFolders && !MakeOutputFolders(conversion.output, &error)) {
        return Failure(error, console);
    }
    int threshold = 0;
    if (!PrepareInput(conversion, settings, console, &threshold, &error)) {
        return Failure(error, console);
    }
    std::wstring input;
    std::wstring output;
    if (!WidenArgument(conversion.input, &input) || !WidenArgument(conversion.output, &output)) {
        return Failure("cannot convert " + QuoteAlways(conversion.input) +
                           ": a name is not valid in the current locale's encoding",
                       console);
    }
    Outcome outcome;
    outcome.result = settings.module->convert(input.c_str(), output.c_str(), threshold);
    outcome.message = DescribeResult(outcome.result);
    return outcome;
}

// On a worker thread an escaping exception would end the process; a file
// that meets one (memory running out for a message) just fails.
Outcome ConvertCaught(const Conversion& conversion, const RunSettings& settings,
                      Console* console) {
    try {
        return ConvertThroughModule(conversion, settings, console);
    } catch (const std::exception& e) {
        return Failure("cannot convert " + QuoteAlways(conversion.input) + ": " + e.what(), console);
    }
}

// Converts one file and writes its report line.
Outcome ConvertAndReport(const Conversion& conversion, const RunSettings& settings,
                         Console* console) {
    const Clock::time_point start = Clock::now();
    Outcome outcome = ConvertCaught(conversion, settings, console);
    if (outcome.skipped && settings.verbose) {
        PrintLine(console, "bmpbinary: " + QuoteAlways(conversion.output) + " exists: " +
                               QuoteAlways(conversion.input) + " is skipped");
    }
    if (settings.report != nullptr) {
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::string error;
        const ReportEntry entry{conversion.input, conversion.output, outcome.result,
                                outcome.message,  seconds,           outcome.skipped};
        if (!settings.report->Append(entry, &error) && !error.empty()) {
            PrintLine(console, "bmpbinary: " + error);
        }
    }
    return outcome;
}

void Count(const Outcome& outcome, Totals* totals) {
    if (outcome.skipped) {
        ++totals->skipped;
    } else if (outcome.result == BMPBINARY_OK) {
        ++totals->converted;
    } else {
        ++totals->failed;
    }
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
    Totals totals;
};

std::string DescribeProgress(const Totals& totals, std::size_t total, double seconds) {
    const std::size_t done = totals.converted + totals.failed + totals.skipped;
    char text[200];
    std::snprintf(text, sizeof text, "bmpbinary: %zu/%zu files", done, total);
    std::string line = text;
    if (totals.failed > 0 && totals.skipped > 0) {
        std::snprintf(text, sizeof text, " (%zu failed, %zu skipped)", totals.failed,
                      totals.skipped);
        line += text;
    } else if (totals.failed > 0 || totals.skipped > 0) {
        std::snprintf(text, sizeof text, " (%zu %s)", totals.failed + totals.skipped,
                      totals.failed > 0 ? "failed" : "skipped");
        line += text;
    }
    if (done > 0 && seconds > 0) {
        std::snprintf(text, sizeof text, ", %.1f files/s", static_cast<double>(done) / seconds);
        line += text;
    }
    return line;
}

void DrawProgress(ProgressMeter* meter, Clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - meter->start).count();
    ShowProgress(meter->console, DescribeProgress(meter->totals, meter->total, seconds));
    meter->lastDrawn = now;
}

void CountFinished(ProgressMeter* meter, const Outcome& outcome) {
    std::lock_guard<std::mutex> lock(meter->mutex);
    Count(outcome, &meter->totals);
    const Clock::time_point now = Clock::now();
    const std::size_t done =
        meter->totals.converted + meter->totals.failed + meter->totals.skipped;
    if (meter->enabled &&
        (done == meter->total || now - meter->lastDrawn >= std::chrono::milliseconds(100))) {
        DrawProgress(meter, now);
    }
}

Totals ConvertOneByOne(const std::vector<Conversion>& conversions, const RunSettings& settings,
                       Console* console) {
    Totals totals;
    for (std::size_t k = 0; k < conversions.size(); ++k) {
        const Conversion& c = conversions[k];
        std::printf("[%zu/%zu] %s -> %s\n", k + 1, conversions.size(), QuoteName(c.input).c_str(),
                    QuoteName(c.output).c_str());
        std::fflush(stdout);
        const Outcome outcome = ConvertAndReport(c, settings, console);
        Count(outcome, &totals);
        // The module's last message has no line break of its own.
        if (!outcome.skipped) {
            std::fputs("\n", stdout);
        }
        std::fflush(stdout);
    }
    return totals;
}

} // namespace

Totals ConvertSingle(const Conversion& conversion, const RunSettings& settings, Console* console) {
    Totals totals;
    if (settings.quiet) {
        QuietModuleStreams quiet(console);
        std::string error;
        if (!quiet.Start(&error)) {
            PrintLine(console, "bmpbinary: cannot set the module's messages aside: " + error);
            ++totals.failed;
            return totals;
        }
        Count(ConvertAndReport(conversion, settings, console), &totals);
        return totals;
    }
    const Outcome outcome = ConvertAndReport(conversion, settings, console);
    Count(outcome, &totals);
    // The last message has no line break: on a terminal the prompt would
    // follow it on the same line.
    if (!outcome.skipped && IsTerminal(kStdoutDescriptor)) {
        std::fputs("\n", stdout);
    }
    return totals;
}

Totals ConvertBatch(const std::vector<Conversion>& conversions, const RunSettings& settings,
                    Console* console) {
    if (settings.verbose) {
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
    meter.enabled = settings.showProgress;
    meter.total = conversions.size();
    if (meter.enabled) {
        std::lock_guard<std::mutex> lock(meter.mutex);
        DrawProgress(&meter, Clock::now());
    }
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t k; (k = next++) < conversions.size();) {
            CountFinished(&meter, ConvertAndReport(conversions[k], settings, console));
        }
    };
    // This thread works too, so the batch proceeds even if no thread can start.
    std::vector<std::thread> workers;
    const std::size_t wanted = std::min<std::size_t>(settings.jobs, conversions.size());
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
    return meter.totals;
}

} // namespace bmpbinary_cli
