// bmpbinary: the command-line host. Loads the module at run time, as a host
// application does, and converts one file.
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "bmpbinary.h"
#include "cli/module_loader.h"
#include "cli/wide_arguments.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kDefaultThreshold = 128;

const char kUsage[] = "Usage: bmpbinary [--help] [--version] INPUT OUTPUT [THRESHOLD]\n";

void PrintHelp() {
    std::fputs(kUsage, stdout);
    std::fputs("\n"
               "Converts the 24-bit BMP file INPUT into a black-and-white BMP file OUTPUT.\n"
               "A pixel becomes black when its gray value (0.3 red + 0.59 green + 0.11 blue)\n"
               "is below THRESHOLD, an integer 0-255 (default 128), and white otherwise.\n"
               "INPUT and OUTPUT may be the same file.\n"
               "\n"
               "  --help     show this help and exit\n"
               "  --version  show the module's version and exit\n"
               "\n"
               "Exit status: 0 when converted, 1 when the conversion failed, 2 for usage errors.\n",
               stdout);
}

int UsageError(const std::string& message) {
    std::fprintf(stderr, "bmpbinary: %s\n%s", message.c_str(), kUsage);
    return kExitUsage;
}

// Accepts a plain decimal integer 0-255 and nothing else.
bool ParseThreshold(const char* text, int* value) {
    if (*text == '\0' || std::strlen(text) > 3) {
        return false;
    }
    int v = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        v = v * 10 + (*p - '0');
    }
    if (v > 255) {
        return false;
    }
    *value = v;
    return true;
}

} // namespace

static int RunHost(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    std::vector<const char*> operands;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            PrintHelp();
            return kExitOk;
        }
        if (arg == "--version") {
            std::printf("bmpbinary %s\n", BMPBINARY_VERSION_STRING);
            return kExitOk;
        }
        if (arg == "--") {
            operands.insert(operands.end(), argv + i + 1, argv + argc);
            break;
        }
        if (arg.size() > 1 && arg[0] == '-') {
            return UsageError("unknown option '" + arg + "'");
        }
        operands.push_back(argv[i]);
    }
    if (operands.size() < 2 || operands.size() > 3) {
        return UsageError("expected INPUT, OUTPUT and an optional THRESHOLD");
    }
    int threshold = kDefaultThreshold;
    if (operands.size() == 3 && !ParseThreshold(operands[2], &threshold)) {
        return UsageError(std::string("invalid threshold '") + operands[2] +
                          "': expected an integer 0-255");
    }
    std::wstring input;
    std::wstring output;
    if (!bmpbinary_cli::WidenArgument(operands[0], &input) ||
        !bmpbinary_cli::WidenArgument(operands[1], &output)) {
        return UsageError("a file name is not valid in the current locale's encoding");
    }

    std::string loadError;
    const BMPBinaryFunction convert = bmpbinary_cli::LoadModule(argv[0], &loadError);
    if (convert == nullptr) {
        std::fprintf(stderr, "bmpbinary: %s\n", loadError.c_str());
        return kExitFailed;
    }
    const int32_t result = convert(input.c_str(), output.c_str(), threshold);
    std::fflush(stdout);
    return result == BMPBINARY_OK ? kExitOk : kExitFailed;
}

#if defined(_WIN32)
int wmain(int argc, wchar_t** argv) {
    return bmpbinary_cli::RunWithWideArguments(argc, argv, RunHost);
}
#else
int main(int argc, char** argv) {
    return RunHost(argc, argv);
}
#endif
