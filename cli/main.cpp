// SPDX-License-Identifier: MIT
// bmpbinary: the command-line host. Loads the module at run time, as a host
// application does, and converts one file, or many into a folder.
#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "bmpbinary.h"
#include "conversion.h"
#include "file_list.h"
#include "interruption.h"
#include "module_loader.h"
#include "options.h"
#include "plan.h"
#include "platform.h"
#include "quoting.h"
#include "report.h"
#include "wide_arguments.h"

namespace {

using namespace bmpbinary_cli;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
// Also the status for a plan that is refused, even when the message comes without the usage text
// (PlanFailed).
constexpr int kExitUsage = 2;

const char kUsage[] = "Usage: bmpbinary [OPTIONS] INPUT OUTPUT [THRESHOLD]\n"
                      "       bmpbinary [OPTIONS] -o DIR [INPUT...]\n";

// Writes text to standard output; a failed write keeps its reason, which a
// later flush of the failed stream no longer gives.
void PutOnStandardOutput(const char* text) {
    // errno is read at once, before another call can change it. The caller is told nothing: the
    // stream's error flag stays set, and CloseStandardOutput finds it at the end and turns a
    // status of 0 into 1.
    if (std::fputs(text, stdout) == EOF) {
        NoteStreamError(errno);
    }
}

void PrintHelp() {
    PutOnStandardOutput(kUsage);
    PutOnStandardOutput(
        "\n"
        "Converts BMP files into black-and-white BMP files. A pixel becomes black when\n"
        "its gray value (0.3 red + 0.59 green + 0.11 blue, in double arithmetic,\n"
        "truncated) is below the threshold, and white otherwise. The sum falls just\n"
        "short for some grays: (40, 40, 40) has the gray value 39, so it is black at\n"
        "-t 40 (docs/cli.md lists the 67 such levels).\n"
        "\n"
        "The first form converts INPUT into OUTPUT (they may be the same file), silent\n"
        "on success; -v shows five progress messages on standard output. INPUT '-' is\n"
        "standard input, OUTPUT '-' standard output (the messages then go to standard\n"
        "error). An OUTPUT that is an existing folder receives INPUT's file name, as with\n"
        "cp. An OUTPUT named as another image format (.png, .jpg, .jpeg, .gif, .tif,\n"
        ".tiff, .webp, .pbm, .pgm, .ppm, .pnm, in any case) is refused: the command\n"
        "writes BMP files only.\n"
        "\n"
        "The second form converts each INPUT into the file of the same name in the\n"
        "existing folder DIR, several files at a time. Two different INPUTs bound for\n"
        "one output are refused before anything is written; a file given twice is\n"
        "converted once. A file that fails does not stop the others, unless DIR is\n"
        "read-only or full: the batch then stops with one message.\n"
        "\n"
        "Options:\n"
        "  -t, --threshold=N     the threshold, a decimal integer 0-255, leading zeros\n"
        "                        allowed (default 128), or a percentage N% (0-100,\n"
        "                        decimals allowed), taken as floor(N * 255 / 100 + 0.5);\n"
        "                        the same as THRESHOLD in the first form\n"
        "  -t, --threshold=otsu  pick each image's threshold from the histogram of its\n"
        "                        gray values by Otsu's method; the value chosen is\n"
        "                        printed on standard error (any case: OTSU)\n"
        "  -1, --one-bit         write 1-bit BMP files (two colours, one bit a pixel)\n"
        "                        instead of files of the input's layout\n"
        "  -i, --invert          black where the gray value is at or above the\n"
        "                        threshold, white below it (for white-on-black text)\n"
        "  -m, --method=METHOD   how each pixel is decided: 'threshold' (the default)\n"
        "                        against the threshold; 'sauvola', against a threshold\n"
        "                        of its own from the mean m and the deviation s of the\n"
        "                        gray values in a square window around it,\n"
        "                        m * (1 + k * (s / 128 - 1)) (the threshold is ignored);\n"
        "                        'dither', Floyd-Steinberg error diffusion around the\n"
        "                        threshold (-t 129 gives what Pillow's convert('1')\n"
        "                        gives). For inputs with a colour table or RLE both need\n"
        "                        -1\n"
        "      --window=N        with -m sauvola, the window's side, odd, 3-1023\n"
        "                        (default 31)\n"
        "      --sauvola-k=K     with -m sauvola, k, a decimal above 0 with at most\n"
        "                        three places (default 0.2)\n"
        "  -o, --output-dir=DIR  convert every INPUT into DIR (given once)\n"
        "  -r, --recursive       with -o, search each INPUT that is a folder for .bmp\n"
        "                        files (any case) and keep their folders under DIR, as\n"
        "                        --parents does\n"
        "      --suffix=TEXT     with -o, put TEXT before each output's extension\n"
        "                        (--suffix=-bw: p.bmp -> DIR/p-bw.bmp)\n"
        "  -t, --threshold=triangle\n"
        "                        the same by the triangle method (any case)\n"
        "      --files-from=FILE\n"
        "                        with -o, also convert the files named in FILE, one a\n"
        "                        line ('-': standard input, converted as it comes;\n"
        "                        a name that collides with an earlier one fails)\n"
        "  -0, --null            the --files-from lists are separated by NUL bytes, as\n"
        "                        find -print0 writes them\n"
        "      --parents         with -o, keep each INPUT's relative folder under DIR,\n"
        "                        creating folders as needed (a/b/p.bmp -> DIR/a/b/p.bmp)\n"
        "  -n, --no-clobber      leave an existing output alone and skip its input, so\n"
        "                        that an interrupted batch can be resumed\n"
        "      --report=FILE     append one JSON line for each file to FILE ('-':\n"
        "                        standard output; given once); an input, an output or\n"
        "                        an existing BMP file is refused as FILE\n"
        "      --dry-run         print what would be done, one line a file (IN -> OUT,\n"
        "                        skip, refuse), and write nothing\n"
        "  -j, --jobs=N          with -o, convert up to N files at once (default, and 0:\n"
        "                        one per processor)\n"
        "  -v, --verbose         show the five messages on standard output; with -o,\n"
        "                        convert one file at a time, each file's messages\n"
        "                        after a line '[K/N] INPUT -> OUTPUT'\n"
        "  -q, --quiet, --silent no progress messages, progress line or notices; only\n"
        "                        warnings and failures\n"
        "  -h, --help            show this help and exit\n"
        "      --version         show the versions of bmpbinary and its module and exit\n"
        "\n"
        "Standard error carries one line for each file that failed, naming it and the\n"
        "reason, warnings, the threshold chosen by otsu or triangle and, with -o on a\n"
        "terminal, a progress line.\n"
        "\n"
        "Exit status: 0 when every file was converted or skipped, 1 when any failed, 2\n"
        "for usage errors (nothing is converted then). The first SIGINT, SIGTERM,\n"
        "SIGHUP, SIGQUIT or SIGPIPE cancels the running conversions, which leave no\n"
        "file behind; bmpbinary then dies by that signal.\n"
        "\n"
        "Full documentation: man bmpbinary, or docs/cli.md in the sources.\n");
}

int UsageError(const std::string& message) {
    std::fprintf(stderr, "bmpbinary: %s\n%sTry 'bmpbinary --help' for more information.\n",
                 message.c_str(), kUsage);
    return kExitUsage;
}

// Both kinds of refusal end with status 2. Only a mistake in how the command was written gets the
// usage text, which would not help with, say, a list that cannot be read.
int PlanFailed(const PlanError& error) {
    if (error.usage) {
        return UsageError(error.message);
    }
    std::fprintf(stderr, "bmpbinary: %s\n", error.message.c_str());
    return kExitUsage;
}

// What standard output was given must have reached it: a full disk or a
// closed pipe is a failure, as for any tool whose output is its result.
bool CloseStandardOutput() {
    // Cleared so that a nonzero value after the flush belongs to the flush. If an earlier write
    // failed, the flush itself may succeed and leave errno at 0; the reason is then the one
    // PutOnStandardOutput noted, and failed is still set through ferror.
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    const int reason = errno != 0 ? errno : FirstStreamError();
    const bool failed = !flushed || std::ferror(stdout) != 0;
    // fclose stands first in the condition so that the stream is closed in either case. Its own
    // failure is reported here only when nothing failed before, which keeps the output to one
    // error line.
    if (std::fclose(stdout) != 0 && !failed) {
        std::fprintf(stderr, "bmpbinary: write error: %s\n", std::strerror(errno));
        return false;
    }
    if (failed) {
        std::fprintf(stderr, "bmpbinary: write error%s%s\n", reason != 0 ? ": " : "",
                     reason != 0 ? std::strerror(reason) : "");
        return false;
    }
    return true;
}

// The host's own version is printed before the module is loaded, so it appears even when no module
// is found; the status is then 1.
int PrintVersion(const char* argv0) {
    std::printf("bmpbinary %s\n", BMPBINARY_VERSION_STRING);
    Module module;
    std::string error;
    if (!LoadModule(argv0, &module, &error)) {
        std::fprintf(stderr, "bmpbinary: no module found: %s\n", error.c_str());
        return kExitFailed;
    }
    std::printf("module %s (%s)\n", module.version(), QuoteName(module.path).c_str());
    return kExitOk;
}

// Fills the plan, or stops at the first step that fails with the reason in *error. The order
// counts: option combinations are checked before any list is read, folders are replaced by their
// files in the operands before PlanBatch sees them, and the report's name is compared last because
// that needs the finished plan. The options are changed on the way, so later code must use them as
// they are left here.
bool MakePlan(Options* options, Plan* plan, PlanError* error) {
    if (!CheckOptionCombinations(*options, error)) {
        return false;
    }
    if (!options->outputDirGiven) {
        return PlanSingle(options, plan, error) && CheckReportName(*options, *plan, error);
    }
    if (options->recursive) {
        // A folder that cannot be searched does not end the planning: its message goes to
        // plan->failures, which Convert prints and counts as a failure in the exit status.
        ExpandFolders(options->outputDir, &options->operands, &plan->failures);
    }
    plan->streamsStandardInput =
        std::find(options->fileLists.begin(), options->fileLists.end(),
                  std::string(kStandardStream)) != options->fileLists.end();
    std::vector<std::string> listed;
    return ReadFileLists(*options, &listed, error) && PlanBatch(*options, listed, plan, error) &&
           CheckReportName(*options, *plan, error);
}

// The batch's last line: how many failed, or why it stopped.
// total: the number of files, 0 for a streamed list.
void PrintBatchEnd(const Totals& totals, std::size_t total, const Options& options,
                   Console* console) {
    // A stop is told in place of the count of failures, not along with it. With total 10 and 7
    // files not started the line ends in "7 of 10 files not converted"; with total 0 no number can
    // be given.
    if (totals.stopReason != 0) {
        const std::string rest = total != 0 ? std::to_string(totals.notStarted) + " of " +
                                                  std::to_string(total) + " files not converted"
                                            : "the rest of the list is not converted";
        PrintLine(console, "bmpbinary: the batch stops: every later file would fail with '" +
                               std::string(std::strerror(totals.stopReason)) + "' in " +
                               QuoteAlways(options.outputDir) + "; " + rest);
    } else if (totals.failed > 0 && !options.dryRun) {
        // For a streamed list the total is what was met: 5 converted, 2 failed and 1 skipped give
        // "2 of 8 files failed".
        const std::size_t seen = totals.converted + totals.failed + totals.skipped;
        PrintLine(console, "bmpbinary: " + std::to_string(totals.failed) + " of " +
                               std::to_string(total != 0 ? total : seen) + " files failed");
    }
}

// --files-from -: the plan's files, then standard input's names as they
// come, each checked against all before it.
Totals ConvertStreamed(const Options& options, const Plan& plan, const RunSettings& settings,
                       Console* console, bool* listFailed) {
    std::mutex mutex;
    PlanIndex index;
    // Must come before the first name is read, so that a streamed name bound for the same output
    // as a planned file is noticed.
    IndexPlan(options, plan, &index);
    NameStream names = OpenStandardInputNames(options.nullSeparated);
    std::size_t planned = 0;
    const ConversionFeed feed = [&](Conversion* next, std::string* refusal) {
        // Guards planned, names and index, which all callers of the feed share. It is held through
        // reading a name and checking it, so that two threads cannot both find the same output
        // free. While one caller waits for standard input, the others wait here.
        std::lock_guard<std::mutex> lock(mutex);
        // Files already planned go out first; standard input is not read until they are all handed
        // out.
        if (planned < plan.conversions.size()) {
            *next = plan.conversions[planned++];
            return FeedStep::kConvert;
        }
        std::string name;
        std::string error;
        // Converting or refusing a name leaves the loop by returning. A dropped name only leaves
        // the switch, and the next name is read within the same call, so the caller never sees it.
        while (NextName(&names, &name, &error)) {
            std::string line;
            switch (PlanNext(options, name, &index, next, &line)) {
            case Verdict::kConvert:
                return FeedStep::kConvert;
            // The refused name is still handed on, as a conversion holding nothing but the input,
            // so that the failure can be tied to a file. The reason travels in *refusal.
            case Verdict::kRefuse:
                *next = Conversion{name, {}};
                *refusal = line;
                return FeedStep::kRefuse;
            case Verdict::kDrop:
                if (!options.quiet) {
                    PrintLine(console, line);
                }
                break;
            }
        }
        // NextName returns false both at the plain end and on a read error; only the text in error
        // tells them apart. A read error ends the list like a plain end, but makes the exit status
        // 1 through listFailed.
        if (!error.empty()) {
            *listFailed = true;
            PrintLine(console, "bmpbinary: " + error);
        }
        return FeedStep::kEnd;
    };
    // The feed refers to the locals above, so it must not be called any more once ConvertFed has
    // returned.
    return ConvertFed(feed, 0, settings, console);
}

// Descriptors a running conversion may hold: the input, the output's folder
// and the output, and one to spare.
constexpr std::size_t kDescriptorsPerJob = 4;
// Descriptors kept for the host besides: the report, the module, stdio.
constexpr std::size_t kDescriptorsHeld = 16;

// A batch on more threads than the limit on open files allows would fail
// files with "Too many open files": the limit is raised as far as it goes,
// and the jobs cut to fit, with a notice.
unsigned JobsWithinDescriptorLimit(unsigned jobs, const Plan& plan, bool quiet, Console* console) {
    // A single job needs no room made for it, so the process's limit is left as it is.
    if (!plan.batch || jobs <= 1) {
        return jobs;
    }
    const std::size_t limit = RaiseDescriptorLimit();
    // Counting from the lowest free descriptor takes in those the host inherited or has already
    // opened. With 0 to 2 in use this is 3 + 16 = 19.
    const std::size_t held = LowestFreeDescriptor() + kDescriptorsHeld;
    if (limit == 0) {
        return jobs;
    }
    // With a limit of 256 and 19 held, (256 - 19) / 4 gives 59 jobs. The comparison comes first
    // because the numbers are unsigned: a limit of 10 less 19 would wrap to a huge count. Where
    // there is no room to spare the result is 1, never 0.
    const std::size_t fit =
        limit > held + kDescriptorsPerJob ? (limit - held) / kDescriptorsPerJob : 1;
    if (jobs <= fit || plan.conversions.size() <= fit) {
        return jobs;
    }
    if (!quiet) {
        PrintLine(console, "bmpbinary: -j " + std::to_string(jobs) + " lowered to " +
                               std::to_string(fit) + ": the limit of " + std::to_string(limit) +
                               " open files (ulimit -n) allows no more");
    }
    // The cast loses nothing: fit is below jobs here, and jobs is an unsigned itself.
    return static_cast<unsigned>(fit);
}

// Carries out a finished plan and returns the exit status. Whatever can fail for the whole run,
// the report file and the module, is opened before the first conversion, so such a failure leaves
// no outputs behind.
int Convert(const char* argv0, const Options& options, const Plan& plan) {
    Console console;
    if (!options.quiet) {
        for (const std::string& notice : plan.notices) {
            PrintLine(&console, notice);
        }
    }
    for (const std::string& failure : plan.failures) {
        PrintLine(&console, "bmpbinary: " + failure);
    }
    // Report and module are declared ahead of settings, which only points to them; they must stay
    // in place until the conversions have returned. A dry run does not open the report.
    Report report;
    if (std::string error;
        options.reportGiven && !options.dryRun && !report.Open(options.report, &error)) {
        PrintLine(&console, "bmpbinary: " + error);
        return kExitFailed;
    }
    Module module;
    if (std::string error; !LoadModule(argv0, &module, &error)) {
        PrintLine(&console, "bmpbinary: " + error);
        return kExitFailed;
    }
    // Until here a signal acts as it did when the host started. From here on it sets the flag that
    // settings.cancel points to, so every way out below must pass DieIfInterrupted, or the signal
    // would be swallowed.
    CatchInterruptions();
    RunSettings settings{};
    settings.module = &module;
    settings.cancel = CancelFlag();
    settings.threshold = options.threshold;
    settings.noClobber = options.noClobber;
    // A recursive search keeps the folders it finds under the output folder, so it needs them
    // created just as --parents does.
    settings.makeFolders = options.parents || options.recursive;
    settings.quiet = options.quiet;
    settings.verbose = options.verbose;
    settings.oneBit = options.oneBit;
    settings.invert = options.invert;
    settings.method = options.method;
    settings.window = options.window;
    settings.sauvolaKMilli = options.sauvolaKMilli;
    // 0 jobs stands for one per processor, and that number is cut to the descriptor limit just
    // like one given with -j.
    settings.jobs = JobsWithinDescriptorLimit(options.jobs != 0 ? options.jobs : CountProcessors(),
                                              plan, options.quiet, &console);
    // The progress line is for a person watching: not for a log file, and not between the messages
    // of -v.
    settings.showProgress =
        plan.batch && !options.quiet && !options.verbose && IsTerminal(kStderrDescriptor);
    settings.report = report.IsOpen() ? &report : nullptr;
    settings.dryRun = options.dryRun;
    const bool folderFailed = !plan.failures.empty();
    if (!plan.batch) {
        // Relies on PlanSingle having put exactly the one conversion into the plan; an empty list
        // must not get here.
        const Totals totals = ConvertSingle(plan.conversions[0], settings, &console);
        DieIfInterrupted();
        return totals.failed == 0 && !report.Failed() ? kExitOk : kExitFailed;
    }
    bool listFailed = false;
    const Totals totals = plan.streamsStandardInput
                              ? ConvertStreamed(options, plan, settings, &console, &listFailed)
                              : ConvertBatch(plan.conversions, settings, &console);
    // Comes before the closing line, so an interrupted batch ends by its signal without a count
    // that would take files never reached for finished ones.
    DieIfInterrupted();
    PrintBatchEnd(totals, plan.streamsStandardInput ? 0 : plan.conversions.size(), options,
                  &console);
    // Skipped files do not count against the run: a batch that skips everything still returns 0. A
    // stopped batch, a folder that could not be searched, a list that broke off or a report that
    // could not be written each make it 1, even if no single file failed.
    return totals.failed == 0 && totals.stopReason == 0 && !folderFailed && !listFailed &&
                   !report.Failed()
               ? kExitOk
               : kExitFailed;
}

int Run(int argc, char** argv) {
    Options options;
    if (std::string error; !ParseOptions(argc, argv, &options, &error)) {
        return UsageError(error);
    }
    // Help and version are answered before any planning, so neither needs an input or an output
    // folder to exist. If both are set, help wins.
    if (options.help) {
        PrintHelp();
        return kExitOk;
    }
    if (options.version) {
        return PrintVersion(argv[0]);
    }
    Plan plan;
    if (PlanError error; !MakePlan(&options, &plan, &error)) {
        return PlanFailed(error);
    }
    return Convert(argv[0], options, plan);
}

int RunHost(int argc, char** argv) {
    // Has to come before any file is opened. A new file gets the lowest free descriptor, so with
    // standard error closed an image opened later could become descriptor 2 and have messages
    // written into it.
    OpenClosedStandardDescriptors();
    // LC_ALL covers LC_NUMERIC too, so the two calls cannot change places: the second would undo
    // the first, and a locale with a decimal comma would then print 0.5 as 0,5.
    std::setlocale(LC_ALL, "");
    // Numbers in the report and the progress line are written the C way.
    std::setlocale(LC_NUMERIC, "C");
    // The status that stands if Run throws, since the assignment below is then not reached.
    int status = kExitFailed;
    try {
        status = Run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bmpbinary: internal error: %s\n", e.what());
    } catch (...) {
        std::fputs("bmpbinary: internal error\n", stderr);
    }
    // Done after Run has returned or thrown, when its report and module are already destroyed.
    // Nothing may be written to standard output from here on.
    const bool closed = CloseStandardOutput();
    // A signal during the last write: the host still dies by it.
    DieIfInterrupted();
    // Lost output turns a success into a failure, but a status of 1 or 2 is kept, so that a usage
    // error is still told apart.
    if (!closed && status == kExitOk) {
        status = kExitFailed;
    }
    return status;
}

} // namespace

#if defined(_WIN32)
// Windows passes the arguments as wide strings. RunHost is handed over as a function, so both
// entry points run the same host code on char arguments.
int wmain(int argc, wchar_t** argv) {
    return RunWithWideArguments(argc, argv, RunHost);
}
#else
int main(int argc, char** argv) {
    return RunHost(argc, argv);
}
#endif
