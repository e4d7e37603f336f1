// SPDX-License-Identifier: MIT
// bmpbinary: the command-line host. Loads the module at run time, as a host
// application does, and converts one file, or many into a folder.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <exception>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bmpbinary.h"
#include "cli/conversion.h"
#include "cli/module_loader.h"
#include "cli/options.h"
#include "cli/platform.h"
#include "cli/wide_arguments.h"

namespace {

using bmpbinary_cli::Conversion;
using bmpbinary_cli::Options;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

const char kUsage[] = "Usage: bmpbinary [OPTIONS] INPUT OUTPUT [THRESHOLD]\n"
                      "       bmpbinary [OPTIONS] -o DIR INPUT...\n";

void PrintHelp() {
    std::fputs(kUsage, stdout);
    std::fputs("\n"
               "Converts 24-bit BMP files into black-and-white BMP files. A pixel becomes\n"
               "black when its gray value (0.3 red + 0.59 green + 0.11 blue) is below the\n"
               "threshold, and white otherwise.\n"
               "\n"
               "The first form converts INPUT into OUTPUT (they may be the same file) and\n"
               "shows the module's five progress messages on standard output.\n"
               "\n"
               "The second form converts each INPUT into the file of the same name in the\n"
               "existing folder DIR, several files at a time; two INPUTs with the same file\n"
               "name are refused. A file that fails does not stop the others. Standard output\n"
               "stays empty: the module's messages are set aside so that parallel conversions\n"
               "cannot mix them. To see them, add -v.\n"
               "\n"
               "Options:\n"
               "  -t, --threshold=N     the threshold, an integer 0-255 (default 128); the same\n"
               "                        as THRESHOLD in the first form\n"
               "  -t, --threshold=otsu  pick each image's threshold from the histogram of its\n"
               "                        gray values by Otsu's method; the value chosen is\n"
               "                        printed on standard error\n"
               "  -o, --output-dir=DIR  convert every INPUT into DIR\n"
               "  -j, --jobs=N          with -o, convert up to N files at once (default: one\n"
               "                        per processor)\n"
               "  -v, --verbose         with -o, convert one file at a time and show the\n"
               "                        module's messages on standard output, each file's\n"
               "                        after a line '[K/N] INPUT -> OUTPUT'\n"
               "  -h, --help            show this help and exit\n"
               "      --version         show the module's version and exit\n"
               "\n"
               "Standard error carries one line for each file that failed, naming it and the\n"
               "reason; a warning for each INPUT whose header is not that of an uncompressed\n"
               "bottom-up 24-bit bitmap (bfType \"BM\", biBitCount 24, biCompression 0,\n"
               "bfOffBits 54, biHeight above 0), which the module converts all the same into\n"
               "a picture that is unlikely to be useful; the threshold chosen by otsu; and,\n"
               "with -o on a terminal, a progress line.\n"
               "\n"
               "Exit status: 0 when every file was converted, 1 when any failed, 2 for usage\n"
               "errors (nothing is converted then).\n",
               stdout);
}

int UsageError(const std::string& message) {
    std::fprintf(stderr, "bmpbinary: %s\n%s", message.c_str(), kUsage);
    return kExitUsage;
}

bool AddConversion(const std::string& input, const std::string& output,
                   std::vector<Conversion>* conversions) {
    Conversion c{input, output, {}, {}};
    if (!bmpbinary_cli::WidenArgument(c.input, &c.wideInput) ||
        !bmpbinary_cli::WidenArgument(c.output, &c.wideOutput)) {
        return false;
    }
    conversions->push_back(std::move(c));
    return true;
}

const char kBadEncoding[] = "a file name is not valid in the current locale's encoding";

// INPUT OUTPUT [THRESHOLD]
int PlanSingle(Options* options, std::vector<Conversion>* conversions) {
    const std::vector<std::string>& operands = options->operands;
    if (operands.size() < 2 || operands.size() > 3) {
        return UsageError("expected INPUT, OUTPUT and an optional THRESHOLD");
    }
    if (operands.size() == 3) {
        if (options->thresholdGiven) {
            return UsageError("the threshold is given both as an option and as THRESHOLD");
        }
        if (!bmpbinary_cli::ParseThreshold(operands[2], &options->threshold)) {
            return UsageError("invalid threshold '" + operands[2] +
                              "': expected an integer 0-255 or 'otsu'");
        }
    }
    return AddConversion(operands[0], operands[1], conversions) ? kExitOk
                                                                : UsageError(kBadEncoding);
}

// -o DIR INPUT...: each output is named after its input. Inputs that share a
// file name would overwrite each other's output (or, run in parallel, race
// for it), so they are refused before anything is converted.
int PlanBatch(const Options& options, std::vector<Conversion>* conversions) {
    namespace fs = std::filesystem;
    if (options.operands.empty()) {
        return UsageError("expected at least one INPUT after -o DIR");
    }
    if (options.verbose && options.jobs > 1) {
        return UsageError("-v converts one file at a time: it cannot be combined with -j " +
                          std::to_string(options.jobs));
    }
    std::error_code error;
    if (!fs::is_directory(bmpbinary_cli::ArgumentPath(options.outputDir), error)) {
        return UsageError("output folder '" + options.outputDir + "' is not an existing folder");
    }
    std::map<std::string, const std::string*> inputByName;
    for (const std::string& input : options.operands) {
        const fs::path name = bmpbinary_cli::ArgumentPath(input).filename();
        if (name.empty() || name == "." || name == "..") {
            return UsageError("input '" + input + "' names no file");
        }
        const std::string output =
            bmpbinary_cli::ArgumentText(bmpbinary_cli::ArgumentPath(options.outputDir) / name);
        const auto [at, added] = inputByName.emplace(bmpbinary_cli::FileNameKey(name), &input);
        if (!added) {
            return UsageError("inputs '" + *at->second + "' and '" + input +
                              "' would both be written to '" + output + "'");
        }
        if (!AddConversion(input, output, conversions)) {
            return UsageError(kBadEncoding);
        }
    }
    return kExitOk;
}

int Run(int argc, char** argv) {
    Options options;
    if (std::string error; !bmpbinary_cli::ParseOptions(argc, argv, &options, &error)) {
        return UsageError(error);
    }
    if (options.help) {
        PrintHelp();
        return kExitOk;
    }
    if (options.version) {
        std::printf("bmpbinary %s\n", BMPBINARY_VERSION_STRING);
        return kExitOk;
    }
    std::vector<Conversion> conversions;
    const int planned = options.outputDirGiven ? PlanBatch(options, &conversions)
                                               : PlanSingle(&options, &conversions);
    if (planned != kExitOk) {
        return planned;
    }

    std::string loadError;
    const BMPBinaryFunction convert = bmpbinary_cli::LoadModule(argv[0], &loadError);
    if (convert == nullptr) {
        std::fprintf(stderr, "bmpbinary: %s\n", loadError.c_str());
        return kExitFailed;
    }
    const bmpbinary_cli::ConversionSettings settings{convert, options.threshold};
    bmpbinary_cli::Console console;
    if (!options.outputDirGiven) {
        const bool converted = bmpbinary_cli::ConvertFile(conversions[0], settings, &console);
        std::fflush(stdout);
        return converted ? kExitOk : kExitFailed;
    }
    const bmpbinary_cli::BatchSettings batch{
        options.jobs != 0 ? options.jobs : bmpbinary_cli::CountProcessors(), options.verbose,
        !options.verbose && bmpbinary_cli::IsTerminal(bmpbinary_cli::kStderrDescriptor)};
    const std::size_t failed = bmpbinary_cli::ConvertBatch(conversions, settings, batch, &console);
    if (failed > 0) {
        std::fprintf(stderr, "bmpbinary: %zu of %zu files failed\n", failed, conversions.size());
        return kExitFailed;
    }
    return kExitOk;
}

int RunHost(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bmpbinary: internal error: %s\n", e.what());
    } catch (...) {
        std::fputs("bmpbinary: internal error\n", stderr);
    }
    return kExitFailed;
}

} // namespace

#if defined(_WIN32)
int wmain(int argc, wchar_t** argv) {
    return bmpbinary_cli::RunWithWideArguments(argc, argv, RunHost);
}
#else
int main(int argc, char** argv) {
    return RunHost(argc, argv);
}
#endif
