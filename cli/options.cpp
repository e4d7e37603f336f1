// SPDX-License-Identifier: MIT
#include "options.h"

#include <getopt.h>

#include <algorithm>
#include <cstring>

#include "bmpbinary.h"
#include "quoting.h"

namespace bmpbinary_cli {

namespace {

// Values for the long options that have no short form.
enum : int {
    kVersionOption = 256,
    kFilesFromOption,
    kParentsOption,
    kReportOption,
    kDryRunOption,
    kSuffixOption,
    kWindowOption,
    kSauvolaKOption,
};

const option kLongOptions[] = {
    {"threshold", required_argument, nullptr, 't'},
    {"output-dir", required_argument, nullptr, 'o'},
    {"jobs", required_argument, nullptr, 'j'},
    {"verbose", no_argument, nullptr, 'v'},
    {"one-bit", no_argument, nullptr, '1'},
    {"invert", no_argument, nullptr, 'i'},
    {"method", required_argument, nullptr, 'm'},
    {"window", required_argument, nullptr, kWindowOption},
    {"sauvola-k", required_argument, nullptr, kSauvolaKOption},
    {"quiet", no_argument, nullptr, 'q'},
    {"silent", no_argument, nullptr, 'q'},
    {"no-clobber", no_argument, nullptr, 'n'},
    {"null", no_argument, nullptr, '0'},
    {"files-from", required_argument, nullptr, kFilesFromOption},
    {"parents", no_argument, nullptr, kParentsOption},
    {"report", required_argument, nullptr, kReportOption},
    {"recursive", no_argument, nullptr, 'r'},
    {"dry-run", no_argument, nullptr, kDryRunOption},
    {"suffix", required_argument, nullptr, kSuffixOption},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersionOption},
    {nullptr, 0, nullptr, 0},
};

// ':' first: a missing value is told apart from an unknown option.
const char kShortOptions[] = ":t:o:j:m:vqn0r1ih";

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

// A decimal number: its whole part, and the digits after a point if there
// is one, as an integer with their count.
struct DecimalParts {
    unsigned whole = 0;
    unsigned fraction = 0;
    std::size_t places = 0;
};

// A whole part of 1 to wholeDigits digits, then optionally a point and 1 to
// placeDigits digits.
bool ParseDecimalParts(std::string_view text, std::size_t wholeDigits, std::size_t placeDigits,
                       DecimalParts* parts) {
    const std::size_t point = text.find('.');
    if (!ParseDecimal(text.substr(0, point), wholeDigits, &parts->whole)) {
        return false;
    }
    if (point == std::string_view::npos) {
        return true;
    }
    const std::string_view fraction = text.substr(point + 1);
    parts->places = fraction.size();
    return ParseDecimal(fraction, placeDigits, &parts->fraction);
}

std::string ShortName(int c) {
    return std::string(1, static_cast<char>(c));
}

// The long option whose value is val, for messages.
const char* LongName(int val) {
    for (const option& o : kLongOptions) {
        if (o.name != nullptr && o.val == val) {
            return o.name;
        }
    }
    return "";
}

// The long options that start with the name typed (up to any '='), each
// once: --quiet and --silent are one option under two names.
std::vector<const option*> MatchLongOptions(std::string_view typed) {
    typed = typed.substr(0, typed.find('='));
    std::vector<const option*> matched;
    for (const option& o : kLongOptions) {
        if (o.name == nullptr) {
            continue;
        }
        const std::string_view name = o.name;
        if (name == typed) {
            return {&o};
        }
        const auto sameOption = [&o](const option* m) { return m->val == o.val; };
        if (name.substr(0, typed.size()) == typed &&
            std::none_of(matched.begin(), matched.end(), sameOption)) {
            matched.push_back(&o);
        }
    }
    return matched;
}

// The message for what getopt_long refused in argument, as GNU tools say it.
std::string DescribeRefusal(int result, int refused, std::string_view argument) {
    const bool isLong = argument.substr(0, 2) == "--";
    // Some getopt_long (BSD's, mingw-w64's) answer a value given to an option
    // that takes none with ':' too.
    const std::vector<const option*> named =
        isLong ? MatchLongOptions(argument.substr(2)) : std::vector<const option*>{};
    const bool takesNoValue = named.size() == 1 && named[0]->has_arg == no_argument;
    if (result == ':' && !takesNoValue) {
        return isLong ? "option '--" + std::string(LongName(refused)) + "' requires an argument"
                      : "option requires an argument -- '" + ShortName(refused) + "'";
    }
    if (!isLong) {
        return "invalid option -- " + QuoteAlways(ShortName(refused));
    }
    if (refused != 0 || result == ':') {
        return "option '--" + std::string(LongName(refused)) + "' doesn't allow an argument";
    }
    const std::string_view typed = argument.substr(0, argument.find('='));
    const std::vector<const option*> matches = MatchLongOptions(typed.substr(2));
    if (matches.size() > 1) {
        std::string message = "option " + QuoteAlways(typed) + " is ambiguous; possibilities:";
        for (const option* o : matches) {
            message += " '--" + std::string(o->name) + "'";
        }
        return message;
    }
    return "unrecognized option " + QuoteAlways(typed);
}

bool ApplyThreshold(const char* value, Options* options, std::string* error) {
    if (!ParseThreshold(value, &options->threshold)) {
        *error = "invalid threshold " + QuoteAlways(value) + ": expected " + kThresholdForms;
        return false;
    }
    options->thresholdGiven = true;
    return true;
}

bool ApplyJobs(const char* value, Options* options, std::string* error) {
    unsigned jobs = 0;
    if (!ParseDecimal(value, 4, &jobs) || jobs > kMostJobs) {
        *error = "invalid job count " + QuoteAlways(value) + ": expected an integer 0-" +
                 std::to_string(kMostJobs) + " (0: one per processor)";
        return false;
    }
    options->jobs = jobs;
    options->jobsGiven = true;
    return true;
}

bool ApplyName(const char* value, const char* what, std::string* target, std::string* error) {
    if (*value == '\0') {
        *error = std::string("empty ") + what;
        return false;
    }
    *target = value;
    return true;
}

// -o and --report name one place each: a second one is more likely a
// mistake (a forgotten name) than a change of mind.
bool ApplyOnce(const char* value, const char* what, const char* option, bool* given,
               std::string* target, std::string* error) {
    if (*given) {
        *error = std::string(option) + " is given twice";
        return false;
    }
    *given = true;
    return ApplyName(value, what, target, error);
}

// The suffix goes into a file name: it may not lead into another folder.
bool ApplySuffix(const char* value, Options* options, std::string* error) {
    const std::string_view suffix = value;
    if (suffix.find('/') != std::string_view::npos
#if defined(_WIN32)
        || suffix.find('\\') != std::string_view::npos
#endif
    ) {
        *error = "invalid suffix " + QuoteAlways(suffix) + ": it may not hold a folder separator";
        return false;
    }
    return ApplyName(value, "suffix", &options->suffix, error);
}

// Compares text with a lower-case name, folding ASCII capitals only.
bool EqualsIgnoringCase(std::string_view text, std::string_view lowerName) {
    if (text.size() != lowerName.size()) {
        return false;
    }
    for (std::size_t k = 0; k < text.size(); ++k) {
        const char c =
            text[k] >= 'A' && text[k] <= 'Z' ? static_cast<char>(text[k] - 'A' + 'a') : text[k];
        if (c != lowerName[k]) {
            return false;
        }
    }
    return true;
}

bool ApplyMethod(const char* value, Options* options, std::string* error) {
    for (const std::uint32_t method :
         {BMPBINARY_METHOD_THRESHOLD, BMPBINARY_METHOD_SAUVOLA, BMPBINARY_METHOD_DITHER}) {
        if (EqualsIgnoringCase(value, DecisionMethodName(method))) {
            options->method = method;
            return true;
        }
    }
    *error =
        "invalid method " + QuoteAlways(value) + ": expected 'threshold', 'sauvola' or 'dither'";
    return false;
}

bool ApplyWindow(const char* value, Options* options, std::string* error) {
    unsigned window = 0;
    if (!ParseDecimal(value, 4, &window) || window % 2 == 0 || window < 3 || window > 1023) {
        *error = "invalid window " + QuoteAlways(value) + ": expected an odd integer 3-1023";
        return false;
    }
    options->window = window;
    return true;
}

// K as a decimal with at most three places, above 0 and at most 1000,
// taken exactly in thousandths.
bool ApplySauvolaK(const char* value, Options* options, std::string* error) {
    DecimalParts k;
    const bool parsed = ParseDecimalParts(value, 4, 3, &k);
    unsigned milli = k.fraction;
    for (std::size_t i = k.places; i < 3; ++i) {
        milli *= 10;
    }
    milli += k.whole * 1000;
    if (!parsed || milli == 0 || milli > 1000000) {
        *error = "invalid Sauvola k " + QuoteAlways(value) +
                 ": expected a decimal above 0, at most 1000, with at most three places";
        return false;
    }
    options->sauvolaKMilli = milli;
    return true;
}

// Takes one option getopt_long has recognised.
bool ApplyOption(int c, const char* value, Options* options, std::string* error) {
    switch (c) {
    case 't':
        return ApplyThreshold(value, options, error);
    case 'o':
        return ApplyOnce(value, "output folder name", "-o", &options->outputDirGiven,
                         &options->outputDir, error);
    case 'j':
        return ApplyJobs(value, options, error);
    case 'v':
        options->verbose = true;
        return true;
    case 'q':
        options->quiet = true;
        return true;
    case 'n':
        options->noClobber = true;
        return true;
    case '1':
        options->oneBit = true;
        return true;
    case 'i':
        options->invert = true;
        return true;
    case 'm':
        return ApplyMethod(value, options, error);
    case kWindowOption:
        return ApplyWindow(value, options, error);
    case kSauvolaKOption:
        return ApplySauvolaK(value, options, error);
    case '0':
        options->nullSeparated = true;
        return true;
    case kFilesFromOption:
        options->fileLists.emplace_back();
        return ApplyName(value, "file list name", &options->fileLists.back(), error);
    case kParentsOption:
        options->parents = true;
        return true;
    case kReportOption:
        return ApplyOnce(value, "report file name", "--report", &options->reportGiven,
                         &options->report, error);
    case 'r':
        options->recursive = true;
        return true;
    case kDryRunOption:
        options->dryRun = true;
        return true;
    case kSuffixOption:
        return ApplySuffix(value, options, error);
    case 'h':
        options->help = true;
        return true;
    case kVersionOption:
        options->version = true;
        return true;
    default:
        *error = "internal error: unexpected option";
        return false;
    }
}

// "N%": N with up to six decimals, at most 100, rounded half up to the
// threshold in exact integer arithmetic, so that no binary fraction moves a
// value that lies half-way (50% is 127.5, and so 128).
bool ParsePercentage(std::string_view text, int* threshold) {
    if (text.size() < 2 || text.back() != '%') {
        return false;
    }
    text.remove_suffix(1);
    DecimalParts n;
    if (!ParseDecimalParts(text, 3, 6, &n)) {
        return false;
    }
    unsigned long long scale = 1;
    for (std::size_t i = 0; i < n.places; ++i) {
        scale *= 10;
    }
    const unsigned long long scaled = n.whole * scale + n.fraction; // N * scale
    if (scaled > 100 * scale) {
        return false;
    }
    // floor(N * 255 / 100 + 1/2) = floor((2 * 255 * N + 100) / 200), times scale.
    *threshold = static_cast<int>((2 * 255 * scaled + 100 * scale) / (200 * scale));
    return true;
}

} // namespace

const char* DecisionMethodName(std::uint32_t method) {
    switch (method) {
    case BMPBINARY_METHOD_SAUVOLA:
        return "sauvola";
    case BMPBINARY_METHOD_DITHER:
        return "dither";
    default:
        return "threshold";
    }
}

bool ParseThreshold(std::string_view text, ThresholdChoice* choice) {
    for (const std::uint32_t method : {BMPBINARY_AUTO_OTSU, BMPBINARY_AUTO_TRIANGLE}) {
        if (EqualsIgnoringCase(text, ThresholdMethodName(method))) {
            *choice = ThresholdChoice{method, kDefaultThreshold};
            return true;
        }
    }
    if (int threshold = 0; ParsePercentage(text, &threshold)) {
        *choice = ThresholdChoice{kFixedThreshold, threshold};
        return true;
    }
    // Leading zeros are dropped, as strtol drops them: 0128 is 128, as 012 is 12.
    while (text.size() > 1 && text[0] == '0') {
        text.remove_prefix(1);
    }
    unsigned v = 0;
    if (!ParseDecimal(text, 3, &v) || v > 255) {
        return false;
    }
    *choice = ThresholdChoice{kFixedThreshold, static_cast<int>(v)};
    return true;
}

bool ParseOptions(int argc, char** argv, Options* options, std::string* error) {
    // getopt_long reorders what it is given: it works on a copy of the list.
    std::vector<char*> arguments(argv, argv + argc);
    arguments.push_back(nullptr);
    opterr = 0;
    optind = 0; // starts afresh, so that the parser can run more than once
    for (;;) {
        const int c = getopt_long(argc, arguments.data(), kShortOptions, kLongOptions, nullptr);
        if (c == -1) {
            break;
        }
        if (c == '?' || c == ':') {
            const char* argument = arguments[static_cast<std::size_t>(optind - 1)];
            *error = DescribeRefusal(c, optopt, argument != nullptr ? argument : "");
            return false;
        }
        if (!ApplyOption(c, optarg, options, error)) {
            return false;
        }
    }
    for (int i = optind; i < argc; ++i) {
        options->operands.emplace_back(arguments[static_cast<std::size_t>(i)]);
    }
    // Sauvola's settings with another method would be dropped unseen.
    if ((options->window != 0 || options->sauvolaKMilli != 0) &&
        options->method != BMPBINARY_METHOD_SAUVOLA) {
        *error = std::string(options->window != 0 ? "--window" : "--sauvola-k") +
                 " applies to -m sauvola only";
        return false;
    }
    return true;
}

} // namespace bmpbinary_cli
