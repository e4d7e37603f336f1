// SPDX-License-Identifier: MIT
#include "conversion.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "auto_threshold.h"
#include "folder_queue.h"
#include "interruption.h"
#include "platform.h"
#include "quoting.h"
#include "wide_arguments.h"

namespace bmpbinary_cli {

namespace {

using Clock = std::chrono::steady_clock;

#if defined(_WIN32)
constexpr const char* kFolderSeparators = "/\\";
#else
constexpr const char* kFolderSeparators = "/";
#endif

// ---- Names and reasons in messages ----

std::string InputName(const std::string& input) {
    return input == kStandardStream ? "standard input" : "input file " + QuoteAlways(input);
}

std::string OutputName(const std::string& output) {
    return output == kStandardStream ? "standard output" : "output file " + QuoteAlways(output);
}

std::string SystemReason(int error) {
    return error != 0 ? std::strerror(error) : "unknown error";
}

// What became of one file.
struct Outcome {
    std::int32_t result = BMPBINARY_OK;
    std::string failure; // the failure's line, without "bmpbinary: "
    std::uint64_t filledBytes = 0;
    bool skipped = false;
    int systemError = 0; // the system's reason for a failure, 0 for none or the module's
    int threshold = -1;  // the threshold used, once it is known
    // The module got past the input's headers: the first form's second and
    // third messages are due.
    bool pastHeaders = false;
};

bool IsPastHeaders(std::int32_t result) {
    return result == BMPBINARY_OK || result == BMPBINARY_ERROR_CREATE_OUTPUT ||
           result == BMPBINARY_ERROR_WRITE_OUTPUT || result == BMPBINARY_ERROR_OUTPUT_EXISTS;
}

std::string DescribeFailure(const Conversion& c, std::int32_t result, const std::string& reason) {
    switch (result) {
    case BMPBINARY_ERROR_OPEN_INPUT:
        return "cannot open " + InputName(c.input) + ": " + reason;
    case BMPBINARY_ERROR_READ_INPUT:
        return "cannot read " + InputName(c.input) + ": " + reason;
    case BMPBINARY_ERROR_CREATE_OUTPUT:
        return "cannot create " + OutputName(c.output) + ": " + reason;
    case BMPBINARY_ERROR_WRITE_OUTPUT:
        return "cannot write " + OutputName(c.output) + ": " + reason;
    case BMPBINARY_ERROR_CANCELLED:
        return "conversion of " + InputName(c.input) + " cancelled";
    default:
        return "cannot convert " + InputName(c.input) + ": " + reason;
    }
}

// ---- The steps of one conversion ----

bool OutputExists(const std::string& output) {
    std::error_code ignored;
    return std::filesystem::symlink_status(ArgumentPath(output), ignored).type() !=
           std::filesystem::file_type::not_found;
}

Outcome Skipped() {
    Outcome outcome;
    outcome.result = BMPBINARY_ERROR_OUTPUT_EXISTS;
    outcome.skipped = true;
    return outcome;
}

// The folders MakeOutputFolders made for one output, deepest last, so that
// a conversion that fails can take them away again.
using FoldersMade = std::vector<std::filesystem::path>;

// The output folder this thread last made or found with --parents, so that
// a batch asks the file system about a folder once, not once a file. Should
// the folder go meanwhile, the conversion fails with ENOENT, and
// ConvertIntoFolders then makes it again without trusting this.
thread_local std::filesystem::path tKnownFolder;

bool IsKnownFolder(const std::string& output) {
    const std::filesystem::path folder = ArgumentPath(output).parent_path();
    return !folder.empty() && folder == tKnownFolder;
}

// --parents: the folders an output goes in, made as mkdir -p makes them;
// nothing is asked of a folder this thread knows, if trustKnown.
bool MakeOutputFolders(const std::string& output, bool trustKnown, FoldersMade* made,
                       Outcome* outcome) {
    const std::filesystem::path folder = ArgumentPath(output).parent_path();
    if (folder.empty() || (trustKnown && folder == tKnownFolder)) {
        return true;
    }
    tKnownFolder.clear();
    std::error_code failure;
    for (std::filesystem::path missing = folder;
         !missing.empty() && !std::filesystem::exists(missing, failure) && !failure;
         missing = missing.parent_path()) {
        made->insert(made->begin(), missing);
    }
    failure.clear();
    if (std::filesystem::create_directories(folder, failure) || !failure) {
        tKnownFolder = folder;
        return true;
    }
    outcome->result = BMPBINARY_ERROR_CREATE_OUTPUT;
    outcome->systemError = failure.value();
    outcome->failure =
        "cannot create folder " + QuoteAlways(ArgumentText(folder)) + ": " + failure.message();
    return false;
}

// Takes away, deepest first, the folders made for an output that was not
// written. A folder another file has meanwhile gone into is not empty and
// stays; one that another conversion is about to fill is made again by it.
void RemoveFoldersMade(const FoldersMade& made) {
    for (auto folder = made.rbegin(); folder != made.rend(); ++folder) {
        std::error_code ignored;
        if (!std::filesystem::remove(*folder, ignored)) {
            return;
        }
    }
}

// An OUTPUT that ends with a folder separator names a folder; an existing
// one has been joined with the input's name already, so this one is missing
// (or is a file).
bool CheckOutputName(const Conversion& c, Outcome* outcome) {
    const std::string& out = c.output;
    const bool namesFolder = !out.empty() && (out.back() == '/'
#if defined(_WIN32)
                                              || out.back() == '\\'
#endif
                                             );
    if (!namesFolder || out == kStandardStream) {
        return true;
    }
    std::error_code ignored;
    const bool exists =
        std::filesystem::exists(ArgumentPath(out.substr(0, out.size() - 1)), ignored);
    outcome->result = BMPBINARY_ERROR_CREATE_OUTPUT;
    outcome->systemError = exists ? ENOTDIR : ENOENT;
    outcome->failure = DescribeFailure(c, outcome->result, SystemReason(outcome->systemError));
    return false;
}

// Whether the input opens, asked before anything is made for it: a list of
// stale names must not leave a folder for each. Only regular files and
// folders are looked at: opening a FIFO would take its writer's place. An
// output whose folder this thread knows to exist makes nothing, so its
// input is left to the conversion to open.
bool CheckInputOpens(const Conversion& c, Outcome* outcome) {
    if (c.input == kStandardStream) {
        return true;
    }
    std::error_code failure;
    const std::filesystem::file_type type =
        std::filesystem::status(ArgumentPath(c.input), failure).type();
    int reason = failure ? failure.value() : 0;
    if (type == std::filesystem::file_type::directory) {
        outcome->result = BMPBINARY_ERROR_READ_INPUT;
        reason = EISDIR;
    } else if (type == std::filesystem::file_type::regular) {
        errno = 0;
        if (std::FILE* file = OpenArgumentFile(c.input, "rb")) {
            std::fclose(file);
            return true;
        }
        reason = errno != 0 ? errno : EACCES;
    } else if (reason == 0) {
        return true;
    }
    if (outcome->result == BMPBINARY_OK) {
        outcome->result = BMPBINARY_ERROR_OPEN_INPUT;
    }
    outcome->systemError = reason;
    outcome->failure = DescribeFailure(c, outcome->result, SystemReason(reason));
    return false;
}

bmpbinary_options OptionsFor(const Conversion& c, const RunSettings& settings) {
    bmpbinary_options options{};
    options.size = sizeof options;
    options.flags = settings.noClobber && c.output != kStandardStream ? BMPBINARY_NO_REPLACE : 0;
    options.flags |= settings.invert ? BMPBINARY_INVERT : 0;
    options.output = settings.oneBit ? BMPBINARY_OUTPUT_1BIT : BMPBINARY_OUTPUT_SAME;
    options.cancel = settings.cancel;
    options.method = settings.method;
    options.window = settings.window;
    options.sauvola_k_milli = settings.sauvolaKMilli;
    return options;
}

void TakeError(const Conversion& c, const bmpbinary_error& error, const Module& module,
               Outcome* outcome) {
    outcome->result = error.result;
    outcome->systemError = error.system_error;
    outcome->filledBytes = error.filled_bytes;
    outcome->pastHeaders = IsPastHeaders(error.result);
    if (error.result == BMPBINARY_ERROR_OUTPUT_EXISTS) {
        outcome->skipped = true; // another process was first to it
    } else if (error.result != BMPBINARY_OK) {
        outcome->failure = DescribeFailure(c, error.result, ReasonOf(error, module));
    }
}

// Word for the automatic threshold's notice and failures: "Otsu", "triangle".
std::string AutomaticName(std::uint32_t method) {
    return method == BMPBINARY_AUTO_OTSU ? "Otsu" : ThresholdMethodName(method);
}

// The given threshold, or the one the module chooses from its gray counts of
// the input.
bool PickThreshold(const Conversion& c, const RunSettings& settings, Console* console,
                   int* threshold, Outcome* outcome) {
    *threshold = settings.threshold.value;
    const std::uint32_t method = settings.threshold.method;
    if (method == kFixedThreshold) {
        return true;
    }
    // A FIFO or a device yields its bytes once, and the conversion needs
    // them; opening a FIFO a second time would wait for another writer.
    std::error_code ignored;
    const std::filesystem::file_type type =
        std::filesystem::status(ArgumentPath(c.input), ignored).type();
    if (type == std::filesystem::file_type::fifo || type == std::filesystem::file_type::character ||
        type == std::filesystem::file_type::socket) {
        outcome->result = BMPBINARY_ERROR_READ_INPUT;
        const std::string article = method == BMPBINARY_AUTO_OTSU ? "an " : "a ";
        outcome->failure = "cannot pick " + article + AutomaticName(method) + " threshold for " +
                           InputName(c.input) + ": not a regular file, so it can be read only once";
        return false;
    }
    GrayHistogram histogram{};
    bmpbinary_error error{};
    const bmpbinary_options options = OptionsFor(c, settings);
    if (settings.module->grayHistogram(c.input.c_str(), &options, histogram.data(), &error) !=
        BMPBINARY_OK) {
        TakeError(c, error, *settings.module, outcome);
        outcome->pastHeaders = false;
        return false;
    }
    const std::int32_t chosen =
        settings.module->thresholdFromHistogram(histogram.data(), method, &error);
    if (chosen < 0) {
        TakeError(c, error, *settings.module, outcome);
        return false;
    }
    *threshold = chosen;
    if (!settings.quiet) {
        PrintLine(console, "bmpbinary: " + QuoteAlways(c.input) + ": " + AutomaticName(method) +
                               " threshold " + std::to_string(*threshold));
    }
    return true;
}

// Where a conversion to standard output reads from and writes to, with the
// system's reason for a failure, which the module cannot know.
struct StreamEnds {
    std::FILE* input;
    const volatile int* cancel;
    int readError = 0;
    int writeError = 0;
};

struct FileCloser {
    void operator()(std::FILE* stream) const {
        if (stream != stdin) {
            std::fclose(stream);
        }
    }
};

std::ptrdiff_t ReadInput(void* user, void* buffer, std::size_t capacity) {
    auto* ends = static_cast<StreamEnds*>(user);
    errno = 0;
    const std::size_t n = std::fread(buffer, 1, capacity, ends->input);
    if (n == 0 && std::ferror(ends->input) != 0) {
        ends->readError = errno != 0 ? errno : EIO;
        return -1;
    }
    return static_cast<std::ptrdiff_t>(n);
}

int WriteOutput(void* user, const void* data, std::size_t size) {
    auto* ends = static_cast<StreamEnds*>(user);
    if (WriteDescriptor(kStdoutDescriptor, static_cast<const char*>(data), size, ends->cancel)) {
        return 0;
    }
    ends->writeError = errno != 0 ? errno : EIO;
    return 1;
}

// OUTPUT "-": the module hands the picture over piece by piece.
void ConvertToStandardOutput(const Conversion& c, const RunSettings& settings, int threshold,
                             Outcome* outcome) {
    errno = 0;
    std::unique_ptr<std::FILE, FileCloser> input(
        c.input == kStandardStream ? OpenStandardInputBinary() : OpenArgumentFile(c.input, "rb"));
    if (!input) {
        outcome->result = BMPBINARY_ERROR_OPEN_INPUT;
        outcome->failure = DescribeFailure(c, outcome->result, SystemReason(errno));
        return;
    }
    PrepareStandardOutputBinary();
    StreamEnds ends{input.get(), settings.cancel};
    bmpbinary_error error{};
    const bmpbinary_options options = OptionsFor(c, settings);
    settings.module->convertStream(ReadInput, WriteOutput, &ends, threshold, &options, &error);
    if (error.result == BMPBINARY_ERROR_READ_INPUT && ends.readError != 0) {
        error.system_error = ends.readError;
    } else if (error.result == BMPBINARY_ERROR_WRITE_OUTPUT && ends.writeError != 0) {
        error.system_error = ends.writeError;
    }
    TakeError(c, error, *settings.module, outcome);
}

void RunConversion(const Conversion& c, const RunSettings& settings, int threshold,
                   Outcome* outcome) {
    if (c.output == kStandardStream) {
        ConvertToStandardOutput(c, settings, threshold, outcome);
        return;
    }
    // INPUT "-" goes through the file door too: a pipe or a file, whichever
    // standard input is, read once.
    const std::string input = c.input == kStandardStream ? StandardInputPath() : c.input;
    bmpbinary_error error{};
    const bmpbinary_options options = OptionsFor(c, settings);
    settings.module->convertFile(input.c_str(), c.output.c_str(), threshold, &options, &error);
    TakeError(c, error, *settings.module, outcome);
}

std::uint64_t SizeOf(const std::string& input) {
    if (input == kStandardStream) {
        return 0;
    }
    std::error_code failure;
    const std::uintmax_t size = std::filesystem::file_size(ArgumentPath(input), failure);
    return failure ? 0 : size;
}

// The warning for an input that ends short of its pixels, empty for one that
// does not; the input's size is asked only for a short one.
std::string ShortInputWarning(const Conversion& c, const Outcome& outcome) {
    return outcome.filledBytes == 0
               ? std::string()
               : DescribeShortInput(c.input, outcome.filledBytes, SizeOf(c.input));
}

// ---- The first form's five messages ----

struct ProgressMessages {
    std::FILE* stream = nullptr; // null: none
    bool endLine = false;        // a line break after the last, or before a failure
    // On standard error, where a warning or a failure's line must not join
    // the last message's line.
    bool onStandardError = false;
};

// The stream whose last message has no line break yet, or null.
std::atomic<std::FILE*> gOpenMessageLine{nullptr};

void Say(const ProgressMessages& messages, const char* text) {
    if (messages.stream == nullptr) {
        return;
    }
    errno = 0;
    if (std::fputs(text, messages.stream) < 0 || std::fflush(messages.stream) != 0) {
        NoteStreamError(errno);
    }
    const std::size_t length = std::strlen(text);
    gOpenMessageLine = length > 0 && text[length - 1] != '\n' ? messages.stream : nullptr;
}

// Once interrupted, the messages stop where they are: the last one's line
// is ended, so that a reader of the stream never gets half a line. Writes
// past stdio, whose lock a blocked worker may hold.
void EndMessageLine() {
    std::FILE* const stream = gOpenMessageLine.exchange(nullptr);
    if (stream != nullptr) {
        WriteDescriptor(fileno(stream), "\n", 1);
    }
}

// --dry-run: what would become of the file, one line on standard output.
void PrintPlanLine(const Conversion& c, const Outcome& outcome) {
    std::string line;
    if (outcome.skipped) {
        line = "skip " + QuoteName(c.input) + ": " + QuoteName(c.output) + " exists";
    } else if (outcome.result != BMPBINARY_OK) {
        line = "refuse " + QuoteName(c.input) + ": " + outcome.failure;
    } else {
        line = QuoteName(c.input) + " -> " + QuoteName(c.output);
    }
    line += '\n';
    errno = 0;
    if (std::fputs(line.c_str(), stdout) < 0) {
        NoteStreamError(errno);
    }
}

// A failure that every later file of the batch would repeat: the output
// folder's file system is read-only or full, or (without --parents, where
// every output goes into DIR itself) DIR refuses new files.
bool RepeatsForEveryFile(const Outcome& outcome, const RunSettings& settings) {
    if (outcome.result != BMPBINARY_ERROR_CREATE_OUTPUT &&
        outcome.result != BMPBINARY_ERROR_WRITE_OUTPUT) {
        return false;
    }
    switch (outcome.systemError) {
    case EROFS:
    case ENOSPC:
#if defined(EDQUOT)
    case EDQUOT:
#endif
        return true;
    case EACCES:
    case EPERM:
        return !settings.makeFolders;
    default:
        return false;
    }
}

// Converts the file, making its folders first with --parents and taking them
// away again if it fails. A folder another job took away between its making
// and the output's creation is made again.
void ConvertIntoFolders(const Conversion& c, const RunSettings& settings, int threshold,
                        Outcome* outcome) {
    FoldersMade made;
    for (int attempt = 0; attempt < 3; ++attempt) {
        *outcome = Outcome{};
        if (!MakeOutputFolders(c.output, attempt == 0, &made, outcome)) {
            return;
        }
        RunConversion(c, settings, threshold, outcome);
        if (outcome->result != BMPBINARY_ERROR_CREATE_OUTPUT || outcome->systemError != ENOENT) {
            break;
        }
    }
    if (outcome->result != BMPBINARY_OK && !outcome->skipped) {
        RemoveFoldersMade(made);
    }
}

// One file from start to end: messages, warnings and failure lines included.
Outcome ConvertOne(const Conversion& c, const RunSettings& settings, Console* console,
                   const ProgressMessages& messages) {
    if (settings.noClobber && c.output != kStandardStream && OutputExists(c.output)) {
        if (settings.dryRun) {
            PrintPlanLine(c, Skipped());
        }
        return Skipped();
    }
    Outcome outcome;
    const bool checkInput = settings.dryRun || (settings.makeFolders && !IsKnownFolder(c.output));
    const bool named =
        CheckOutputName(c, &outcome) && (!checkInput || CheckInputOpens(c, &outcome));
    if (settings.dryRun) {
        PrintPlanLine(c, outcome);
        return outcome;
    }
    int threshold = 0;
    const bool ready = named && PickThreshold(c, settings, console, &threshold, &outcome);
    Say(messages, "Input filename: ");
    if (ready) {
        outcome.threshold = threshold;
    }
    if (ready && settings.makeFolders) {
        ConvertIntoFolders(c, settings, threshold, &outcome);
    } else if (ready) {
        RunConversion(c, settings, threshold, &outcome);
    }
    if (outcome.pastHeaders) {
        Say(messages, "Starting Binarization_func...\n");
        Say(messages, "Set threshold [0, 255]: ");
    }
    if (outcome.result == BMPBINARY_OK) {
        Say(messages, "Binarization_func done\n");
        Say(messages, "Complete. Press any key: ");
    }
    // Once interrupted, a failure is the interruption's doing (a reader gone
    // from a pipe): the host ends by the signal without more words. Once the
    // batch has stopped, the failures it stopped for are told once, at the end.
    const bool stopped = settings.stop != nullptr && RepeatsForEveryFile(outcome, settings) &&
                         settings.stop->load() == outcome.systemError;
    const std::string line =
        outcome.result == BMPBINARY_OK
            ? ShortInputWarning(c, outcome)
            : (*settings.cancel == 0 && !stopped ? outcome.failure : std::string());
    if (messages.endLine || (messages.onStandardError && !line.empty())) {
        Say(messages, "\n");
    }
    if (!line.empty()) {
        PrintLine(console, "bmpbinary: " + line);
    }
    if (*settings.cancel != 0) {
        EndMessageLine();
    }
    return outcome;
}

// On a worker thread an escaping exception would end the process; a file
// that meets one (memory running out for a message) just fails.
Outcome ConvertCaught(const Conversion& c, const RunSettings& settings, Console* console,
                      const ProgressMessages& messages) {
    try {
        return ConvertOne(c, settings, console, messages);
    } catch (const std::exception& e) {
        Outcome outcome;
        outcome.result = BMPBINARY_ERROR_OUT_OF_MEMORY;
        outcome.failure = "cannot convert " + InputName(c.input) + ": " + e.what();
        PrintLine(console, "bmpbinary: " + outcome.failure);
        return outcome;
    }
}

void WriteReportLine(const Conversion& c, const Outcome& outcome, double seconds,
                     const RunSettings& settings, Console* console) {
    std::string error;
    const std::string message = outcome.skipped                  ? std::string("the output exists")
                                : outcome.result == BMPBINARY_OK ? ShortInputWarning(c, outcome)
                                                                 : outcome.failure;
    const ReportEntry entry{c.input,
                            c.output,
                            outcome.result,
                            message,
                            seconds,
                            outcome.skipped,
                            outcome.filledBytes,
                            outcome.threshold,
                            settings.method == BMPBINARY_METHOD_THRESHOLD
                                ? ThresholdMethodName(settings.threshold.method)
                                : DecisionMethodName(settings.method)};
    if (!settings.report->Append(entry, &error) && !error.empty()) {
        PrintLine(console, "bmpbinary: " + error);
    }
}

// Converts one file and writes its report line.
Outcome ConvertAndReport(const Conversion& c, const RunSettings& settings, Console* console,
                         const ProgressMessages& messages) {
    const Clock::time_point start = Clock::now();
    Outcome outcome = ConvertCaught(c, settings, console, messages);
    if (outcome.skipped && settings.verbose) {
        PrintLine(console, "bmpbinary: " + QuoteAlways(c.output) +
                               " exists: " + QuoteAlways(c.input) + " is skipped");
    }
    if (settings.report != nullptr) {
        WriteReportLine(c, outcome, std::chrono::duration<double>(Clock::now() - start).count(),
                        settings, console);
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

// ---- The batch's progress line ----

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

std::size_t Done(const Totals& totals) {
    return totals.converted + totals.failed + totals.skipped;
}

std::string DescribeProgress(const Totals& totals, std::size_t total, double seconds) {
    char text[200];
    if (total != 0) {
        std::snprintf(text, sizeof text, "bmpbinary: %zu/%zu files", Done(totals), total);
    } else {
        std::snprintf(text, sizeof text, "bmpbinary: %zu files", Done(totals));
    }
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
    if (Done(totals) > 0 && seconds > 0) {
        std::snprintf(text, sizeof text, ", %.1f files/s",
                      static_cast<double>(Done(totals)) / seconds);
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
    if (meter->enabled && (Done(meter->totals) == meter->total ||
                           now - meter->lastDrawn >= std::chrono::milliseconds(100))) {
        DrawProgress(meter, now);
    }
}

// A file the feed refused: its line, a report line, and a failure counted.
Outcome RefuseFed(const Conversion& c, const std::string& refusal, const RunSettings& settings,
                  Console* console) {
    Outcome outcome;
    outcome.result = BMPBINARY_ERROR_BAD_ARGUMENT;
    outcome.failure = refusal;
    PrintLine(console, "bmpbinary: " + refusal);
    if (settings.report != nullptr) {
        WriteReportLine(c, outcome, 0, settings, console);
    }
    return outcome;
}

// The next file to convert, refusals along the way told and counted.
bool TakeFed(const ConversionFeed& feed, const RunSettings& settings, Console* console,
             Conversion* next, const std::function<void(const Outcome&)>& count) {
    for (std::string refusal;;) {
        refusal.clear();
        const FeedStep step = feed(next, &refusal);
        if (step != FeedStep::kRefuse) {
            return step == FeedStep::kConvert;
        }
        count(RefuseFed(*next, refusal, settings, console));
    }
}

std::vector<std::string> OutputFolders(const std::vector<Conversion>& conversions) {
    std::vector<std::string> folders;
    folders.reserve(conversions.size());
    for (const Conversion& c : conversions) {
        const std::size_t slash = c.output.find_last_of(kFolderSeparators);
        folders.push_back(slash == std::string::npos ? std::string() : c.output.substr(0, slash));
    }
    return folders;
}

// -v: one at a time, each file's five messages after a line naming it
// ([K/N], or [K] while the list's length is unknown).
void ConvertInTurn(const ConversionFeed& feed, std::size_t total, const RunSettings& settings,
                   Console* console, const ProgressMessages& messages, Totals* totals) {
    const auto count = [totals](const Outcome& outcome) { Count(outcome, totals); };
    Conversion c;
    for (std::size_t k = 1; *settings.cancel == 0 && TakeFed(feed, settings, console, &c, count);
         ++k) {
        // Built in steps: GCC 12 warns wrongly (-Wrestrict) on "/" + std::to_string.
        std::string of;
        if (total != 0) {
            of = std::to_string(total);
            of.insert(0, 1, '/');
        }
        std::printf("[%zu%s] %s -> %s\n", k, of.c_str(), QuoteName(c.input).c_str(),
                    QuoteName(c.output).c_str());
        std::fflush(stdout);
        Count(ConvertAndReport(c, settings, console, messages), totals);
    }
}

Totals ConvertOneByOne(const ConversionFeed& feed, std::size_t total, const RunSettings& settings,
                       Console* console) {
    Totals totals;
    const ProgressMessages messages{stdout, true, false};
    RunWatched(
        1, [&] { ConvertInTurn(feed, total, settings, console, messages, &totals); },
        EndMessageLine);
    return totals;
}

// --dry-run: in order, for a plan that reads as the list does.
Totals PrintPlan(const ConversionFeed& feed, const RunSettings& settings, Console* console) {
    Totals totals;
    const auto count = [&totals](const Outcome& outcome) { Count(outcome, &totals); };
    for (Conversion c; TakeFed(feed, settings, console, &c, count);) {
        Count(ConvertOne(c, settings, console, {}), &totals);
    }
    return totals;
}

// What the workers of a batch share: the progress, and the failure that
// stops the batch because every later file would repeat it.
struct BatchRun {
    ProgressMeter meter;
    std::atomic<int> stop{0};
    RunSettings settings;

    bool Going() const { return *settings.cancel == 0 && stop.load() == 0; }
};

void StartBatchRun(BatchRun* run, std::size_t total, const RunSettings& settings,
                   Console* console) {
    run->settings = settings;
    run->settings.stop = &run->stop;
    run->meter.console = console;
    run->meter.enabled = settings.showProgress;
    run->meter.total = total;
    if (run->meter.enabled) {
        std::lock_guard<std::mutex> lock(run->meter.mutex);
        DrawProgress(&run->meter, Clock::now());
    }
}

void ConvertInBatch(const Conversion& c, BatchRun* run, Console* console) {
    const Outcome outcome = ConvertAndReport(c, run->settings, console, {});
    if (RepeatsForEveryFile(outcome, run->settings)) {
        int none = 0;
        run->stop.compare_exchange_strong(none, outcome.systemError);
    }
    CountFinished(&run->meter, outcome);
}

Totals EndBatchRun(BatchRun* run, Console* console) {
    EndProgress(console);
    Totals totals = run->meter.totals;
    totals.stopReason = run->stop.load();
    return totals;
}

} // namespace

std::string ReasonOf(const bmpbinary_error& error, const Module& module) {
    if (error.system_error != 0) {
        return SystemReason(error.system_error);
    }
    const std::string message = error.message;
    const std::size_t colon = message.rfind(": ");
    if (colon != std::string::npos && colon + 2 < message.size()) {
        return message.substr(colon + 2);
    }
    return module.resultString(error.result);
}

std::string DescribeShortInput(const std::string& input, std::uint64_t filledBytes,
                               std::uint64_t fileSize) {
    if (filledBytes == 0) {
        return {};
    }
    // Far beyond: a header that declares a picture of many times the file's
    // size, such as 10000 x 10000 pixels in 54 bytes, gives a huge white
    // output, which is rarely what anyone meant.
    if (fileSize > 0 && filledBytes >= (1u << 20) && filledBytes / fileSize >= 64) {
        return "warning: the header of " + InputName(input) +
               " declares a picture far larger than the file (" + std::to_string(fileSize) +
               " bytes): its " + std::to_string(filledBytes) +
               " missing pixel bytes are written as white";
    }
    return "warning: " + InputName(input) + " ends " + std::to_string(filledBytes) +
           " bytes short of its pixel data: they are written as white";
}

Totals ConvertSingle(const Conversion& conversion, const RunSettings& settings, Console* console) {
    ProgressMessages messages;
    if (settings.verbose) {
        // With the picture on standard output, every message goes to
        // standard error.
        const bool toStdout = !IsStandardOutput(conversion.output);
        messages.stream = toStdout ? stdout : stderr;
        messages.onStandardError = !toStdout;
        // The last message has no line break of its own: on a terminal the
        // prompt, or a failure's line, would follow on the same line.
        messages.endLine = IsTerminal(toStdout ? kStdoutDescriptor : kStderrDescriptor);
    }
    Outcome outcome;
    RunWatched(
        1, [&] { outcome = ConvertAndReport(conversion, settings, console, messages); },
        EndMessageLine);
    Totals totals;
    Count(outcome, &totals);
    return totals;
}

Totals ConvertBatch(const std::vector<Conversion>& conversions, const RunSettings& settings,
                    Console* console) {
    if (settings.dryRun || settings.verbose) {
        std::atomic<std::size_t> next{0};
        const ConversionFeed feed = [&conversions, &next](Conversion* c, std::string*) {
            const std::size_t k = next++;
            if (k >= conversions.size()) {
                return FeedStep::kEnd;
            }
            *c = conversions[k];
            return FeedStep::kConvert;
        };
        Totals totals = ConvertFed(feed, conversions.size(), settings, console);
        totals.notStarted = conversions.size() - Done(totals);
        return totals;
    }
    BatchRun run;
    StartBatchRun(&run, conversions.size(), settings, console);
    const std::size_t wanted = std::min<std::size_t>(settings.jobs, conversions.size());
    // One worker takes the files in the list's order.
    FolderQueue queue(wanted > 1 ? OutputFolders(conversions)
                                 : std::vector<std::string>(conversions.size()),
                      wanted);
    const auto work = [&] {
        FolderQueue::Cursor cursor;
        std::vector<std::size_t> files;
        while (run.Going() && queue.Take(&cursor, &files)) {
            for (std::size_t k = 0; k < files.size() && run.Going(); ++k) {
                ConvertInBatch(conversions[files[k]], &run, console);
            }
        }
    };
    RunWatched(static_cast<unsigned>(wanted), work, [console] { EndProgressUnlessBusy(console); });
    Totals totals = EndBatchRun(&run, console);
    totals.notStarted = conversions.size() - Done(totals);
    return totals;
}

Totals ConvertFed(const ConversionFeed& feed, std::size_t total, const RunSettings& settings,
                  Console* console) {
    if (settings.dryRun) {
        return PrintPlan(feed, settings, console);
    }
    if (settings.verbose) {
        return ConvertOneByOne(feed, total, settings, console);
    }
    BatchRun run;
    StartBatchRun(&run, total, settings, console);
    const auto count = [&run](const Outcome& outcome) { CountFinished(&run.meter, outcome); };
    const auto work = [&] {
        for (Conversion c; run.Going() && TakeFed(feed, run.settings, console, &c, count);) {
            ConvertInBatch(c, &run, console);
        }
    };
    const std::size_t wanted =
        total != 0 ? std::min<std::size_t>(settings.jobs, total) : settings.jobs;
    RunWatched(static_cast<unsigned>(wanted), work, [console] { EndProgressUnlessBusy(console); });
    return EndBatchRun(&run, console);
}

} // namespace bmpbinary_cli
