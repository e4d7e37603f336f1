// SPDX-License-Identifier: MIT
#include "cli/options.h"

namespace bmpbinary_cli {

namespace {

// A limit well above any useful count, so that a typo cannot ask for a
// million threads.
constexpr unsigned kMostJobs = 1024;

bool ParseDecimal(std::string_view text, std::size_t maxDigits, unsigned* value) {
    if (text.empty() || text.size() > maxDigits) {
        return false;
    }
    unsigned v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    *value = v;
    return true;
}

struct ValueOption {
    const char* shortName; // "-t": value attached ("-t5") or next
    const char* longName;  // "--threshold": value after '=' or next
};

constexpr ValueOption kThresholdOption{"-t", "--threshold"};
constexpr ValueOption kJobsOption{"-j", "--jobs"};
constexpr ValueOption kOutputDirOption{"-o", "--output-dir"};

enum class Match { kNo, kYes, kMissingValue };

// Whether argv[*i] is the option; on a match *value is its value and *i
// points at the last argument used.
Match MatchValueOption(const ValueOption& option, int argc, char** argv, int* i,
                       std::string_view* value) {
    const std::string_view arg = argv[*i];
    const std::string_view shortName = option.shortName;
    const std::string_view longName = option.longName;
    if (arg == shortName || arg == longName) {
        if (*i + 1 >= argc) {
            return Match::kMissingValue;
        }
        *value = argv[++*i];
        return Match::kYes;
    }
    if (arg.size() > shortName.size() && arg.substr(0, shortName.size()) == shortName) {
        *value = arg.substr(shortName.size());
        return Match::kYes;
    }
    if (arg.size() > longName.size() && arg.substr(0, longName.size()) == longName &&
        arg[longName.size()] == '=') {
        *value = arg.substr(longName.size() + 1);
        return Match::kYes;
    }
    return Match::kNo;
}

} // namespace

bool ParseThreshold(std::string_view text, ThresholdChoice* choice) {
    if (text == "otsu") {
        *choice = ThresholdChoice{true, kDefaultThreshold};
        return true;
    }
    unsigned v = 0;
    if (!ParseDecimal(text, 3, &v) || v > 255) {
        return false;
    }
    *choice = ThresholdChoice{false, static_cast<int>(v)};
    return true;
}

bool ParseOptions(int argc, char** argv, Options* options, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            options->help = true;
            return true;
        }
        if (arg == "--version") {
            options->version = true;
            return true;
        }
        if (arg == "--") {
            options->operands.insert(options->operands.end(), argv + i + 1, argv + argc);
            break;
        }
        if (arg == "-v" || arg == "--verbose") {
            options->verbose = true;
            continue;
        }
        std::string_view value;
        const ValueOption* option = nullptr;
        for (const ValueOption* candidate : {&kThresholdOption, &kJobsOption, &kOutputDirOption}) {
            const Match m = MatchValueOption(*candidate, argc, argv, &i, &value);
            if (m == Match::kMissingValue) {
                *error = "option '" + arg + "' needs a value";
                return false;
            }
            if (m == Match::kYes) {
                option = candidate;
                break;
            }
        }
        if (option == &kThresholdOption) {
            if (!ParseThreshold(value, &options->threshold)) {
                *error = "invalid threshold '" + std::string(value) +
                         "': expected an integer 0-255 or 'otsu'";
                return false;
            }
            options->thresholdGiven = true;
            continue;
        }
        if (option == &kJobsOption) {
            unsigned jobs = 0;
            if (!ParseDecimal(value, 4, &jobs) || jobs == 0 || jobs > kMostJobs) {
                *error = "invalid job count '" + std::string(value) + "': expected an integer 1-" +
                         std::to_string(kMostJobs);
                return false;
            }
            options->jobs = jobs;
            continue;
        }
        if (option == &kOutputDirOption) {
            if (value.empty()) {
                *error = "empty output folder name";
                return false;
            }
            options->outputDir = value;
            options->outputDirGiven = true;
            continue;
        }
        if (arg.size() > 1 && arg[0] == '-') {
            *error = "unknown option '" + arg + "'";
            return false;
        }
        options->operands.push_back(arg);
    }
    return true;
}

} // namespace bmpbinary_cli
