// SPDX-License-Identifier: MIT
// bmpbinary: the command-line host. Loads the module at run time, as a host
// application does, and converts one file, or many into a folder.
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "bmpbinary.h"
#include "conversion.h"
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
constexpr int kExitUsage = 2;

const char kUsage[] = "Usage: bmpbinary [OPTIONS] INPUT OUTPUT [THRESHOLD]\n"
                      "       bmpbinary [OPTIONS] -o DIR [INPUT...]\n";

void PrintHelp() {
    std::fputs(kUsage, stdout);
    std::fputs("\n"
               "Converts BMP files into black-and-white BMP files. A pixel becomes black when\n"
               "its gray value (0.3 red + 0.59 green + 0.11 blue) is below the threshold, and\n"
               "white otherwise.\n"
               "\n"
               "The first form converts INPUT into OUTPUT (they may be the same file) and shows\n"
               "five progress messages on standard output. INPUT '-' is standard input, OUTPUT\n"
               "'-' standard output (the messages then go to standard error).\n"
               "\n"
               "The second form converts each INPUT into the file of the same name in the\n"
               "existing folder DIR, several files at a time. Two different INPUTs bound for\n"
               "one output are refused before anything is written; a file given twice is\n"
               "converted once. A file that fails does not stop the others.\n"
               "\n"
               "Options:\n"
               "  -t, --threshold=N     the threshold, an integer 0-255 (default 128); the same\n"
               "                        as THRESHOLD in the first form\n"
               "  -t, --threshold=otsu  pick each image's threshold from the histogram of its\n"
               "                        gray values by Otsu's method; the value chosen is\n"
               "                        printed on standard error\n"
               "  -o, --output-dir=DIR  convert every INPUT into DIR\n"
               "      --files-from=FILE\n"
               "                        with -o, also convert the files named in FILE, one a\n"
               "                        line ('-': standard input)\n"
               "  -0, --null            the --files-from lists are separated by NUL bytes, as\n"
               "                        find -print0 writes them\n"
               "      --parents         with -o, keep each INPUT's relative folder under DIR,\n"
               "                        creating folders as needed (a/b/p.bmp -> DIR/a/b/p.bmp)\n"
               "  -n, --no-clobber      leave an existing output alone and skip its input, so\n"
               "                        that an interrupted batch can be resumed\n"
               "      --report=FILE     append one JSON line for each file to FILE\n"
               "  -j, --jobs=N          with -o, convert up to N files at once (default, and 0:\n"
               "                        one per processor)\n"
               "  -v, --verbose         with -o, convert one file at a time and show the five\n"
               "                        messages on standard output, each file's after a line\n"
               "                        '[K/N] INPUT -> OUTPUT'\n"
               "  -q, --quiet           no progress messages, progress line or notices; only\n"
               "                        warnings and failures\n"
               "  -h, --help            show this help and exit\n"
               "      --version         show the versions of bmpbinary and its module and exit\n"
               "\n"
               "Standard error carries one line for each file that failed, naming it and the\n"
               "reason, warnings, the threshold chosen by otsu and, with -o on a terminal, a\n"
               "progress line.\n"
               "\n"
               "Exit status: 0 when every file was converted or skipped, 1 when any failed, 2\n"
               "for usage errors (nothing is converted then). The first SIGINT, SIGTERM,\n"
               "SIGHUP, SIGQUIT or SIGPIPE cancels the running conversions, which leave no\n"
               "file behind; bmpbinary then dies by that signal.\n"
               "\n"
               "Full documentation: man bmpbinary, or docs/cli.md in the sources.\n",
               stdout);
}

int UsageError(const std::string& message) {
    std::fprintf(stderr, "bmpbinary: %s\n%sTry 'bmpbinary --help' for more information.\n",
                 message.c_str(), kUsage);
    return kExitUsage;
}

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
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    const int reason = errno != 0 ? errno : FirstStreamError();
    const bool failed = !flushed || std::ferror(stdout) != 0;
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

bool MakePlan(Options* options, Plan* plan, PlanError* error) {
    if (!CheckOptionCombinations(*options, error)) {
        return false;
    }
    if (!options->outputDirGiven) {
        return PlanSingle(options, plan, error);
    }
    std::vector<std::string> listed;
    return ReadFileLists(*options, &listed, error) && PlanBatch(*options, listed, plan, error);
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
    if (!plan.batch || jobs <= 1) {
        return jobs;
    }
    const std::size_t limit = RaiseDescriptorLimit();
    const std::size_t held = LowestFreeDescriptor() + kDescriptorsHeld;
    if (limit == 0) {
        return jobs;
    }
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
    return static_cast<unsigned>(fit);
}

int Convert(const char* argv0, const Options& options, const Plan& plan) {
    Console console;
    if (!options.quiet) {
        for (const std::string& notice : plan.notices) {
            PrintLine(&console, notice);
        }
    }
    Report report;
    if (std::string error; options.reportGiven && !report.Open(options.report, &error)) {
        PrintLine(&console, "bmpbinary: " + error);
        return kExitFailed;
    }
    Module module;
    if (std::string error; !LoadModule(argv0, &module, &error)) {
        PrintLine(&console, "bmpbinary: " + error);
        return kExitFailed;
    }
    CatchInterruptions();
    RunSettings settings{};
    settings.module = &module;
    settings.cancel = CancelFlag();
    settings.threshold = options.threshold;
    settings.noClobber = options.noClobber;
    settings.makeFolders = options.parents;
    settings.quiet = options.quiet;
    settings.verbose = options.verbose;
    settings.jobs = JobsWithinDescriptorLimit(options.jobs != 0 ? options.jobs : CountProcessors(),
                                              plan, options.quiet, &console);
    settings.showProgress =
        plan.batch && !options.quiet && !options.verbose && IsTerminal(kStderrDescriptor);
    settings.report = report.IsOpen() ? &report : nullptr;
    if (!plan.batch) {
        const Totals totals = ConvertSingle(plan.conversions[0], settings, &console);
        DieIfInterrupted();
        return totals.failed == 0 && !report.Failed() ? kExitOk : kExitFailed;
    }
    const Totals totals = ConvertBatch(plan.conversions, settings, &console);
    DieIfInterrupted();
    if (totals.failed > 0) {
        PrintLine(&console, "bmpbinary: " + std::to_string(totals.failed) + " of " +
                                std::to_string(plan.conversions.size()) + " files failed");
    }
    return totals.failed == 0 && !report.Failed() ? kExitOk : kExitFailed;
}

int Run(int argc, char** argv) {
    Options options;
    if (std::string error; !ParseOptions(argc, argv, &options, &error)) {
        return UsageError(error);
    }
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
    OpenClosedStandardDescriptors();
    std::setlocale(LC_ALL, "");
    // Numbers in the report and the progress line are written the C way.
    std::setlocale(LC_NUMERIC, "C");
    int status = kExitFailed;
    try {
        status = Run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bmpbinary: internal error: %s\n", e.what());
    } catch (...) {
        std::fputs("bmpbinary: internal error\n", stderr);
    }
    const bool closed = CloseStandardOutput();
    // A signal during the last write: the host still dies by it.
    DieIfInterrupted();
    if (!closed && status == kExitOk) {
        status = kExitFailed;
    }
    return status;
}

} // namespace

#if defined(_WIN32)
int wmain(int argc, wchar_t** argv) {
    return RunWithWideArguments(argc, argv, RunHost);
}
#else
int main(int argc, char** argv) {
    return RunHost(argc, argv);
}
#endif
