// SPDX-License-Identifier: MIT
#include "plan.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <utility>

#include "file_list.h"
#include "quoting.h"
#include "wide_arguments.h"

namespace bmpbinary_cli {

namespace fs = std::filesystem;

namespace {

bool Refuse(PlanError* error, std::string message) {
    error->message = std::move(message);
    error->usage = true;
    return false;
}

fs::path WorkingFolder() {
    std::error_code ignored;
    return fs::current_path(ignored);
}

// The key two paths name one file by when it is equal: absolute, with "."
// and ".." resolved by their spelling, and on Windows with ASCII letters
// folded, since its file systems ignore case.
std::string KeyIn(const fs::path& folder, const std::string& path) {
    fs::path p = ArgumentPath(path);
    if (p.is_relative()) {
        p = folder / p;
    }
    std::string key = ArgumentText(p.lexically_normal());
#if defined(_WIN32)
    std::replace(key.begin(), key.end(), '/', '\\');
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
#endif
    return key;
}

// FNV-1a: the batch keeps 64-bit hashes of its keys rather than the keys,
// so that a list of a million names costs little more than the names.
std::uint64_t HashKey(const std::string& key) {
    std::uint64_t h = 0xcbf29ce484222325u;
    for (const char c : key) {
        h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
    }
    return h;
}

bool LooksLikeThreshold(const std::string& operand) {
    ThresholdChoice ignored;
    return ParseThreshold(operand, &ignored);
}

// The output of input under dir, or false with the reason.
bool OutputFor(const std::string& input, const Options& options, std::string* output,
               PlanError* error) {
    if (input == kStandardStream) {
        return Refuse(error, "standard input ('-') can only be converted in the first form, "
                             "INPUT OUTPUT");
    }
    const fs::path path = ArgumentPath(input);
    const fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") {
        return Refuse(error, "input " + QuoteAlways(input) + " names no file");
    }
    fs::path relative = name;
    if (options.parents) {
        relative = path.relative_path().lexically_normal();
        if (relative.empty() || *relative.begin() == "..") {
            return Refuse(error, "input " + QuoteAlways(input) +
                                     " lies outside the current folder: with --parents it would "
                                     "be written outside " +
                                     QuoteAlways(options.outputDir));
        }
    }
    *output = ArgumentText(ArgumentPath(options.outputDir) / relative);
    return true;
}

bool SameInputFile(const fs::path& folder, const std::string& a, const std::string& b) {
    if (KeyIn(folder, a) == KeyIn(folder, b)) {
        return true;
    }
    std::error_code ignored;
    return fs::equivalent(ArgumentPath(a), ArgumentPath(b), ignored);
}

std::string DuplicateNotice(const std::string& first, const std::string& again) {
    if (first == again) {
        return "bmpbinary: " + QuoteAlways(first) +
               " is given more than once: it is converted once";
    }
    return "bmpbinary: " + QuoteAlways(again) + " is the same file as " + QuoteAlways(first) +
           ": it is converted once";
}

using KeyIndex = std::vector<std::pair<std::uint64_t, std::size_t>>;

KeyIndex SortedKeys(const fs::path& folder, const std::vector<Conversion>& conversions,
                    bool ofOutputs) {
    KeyIndex keys;
    keys.reserve(conversions.size());
    for (std::size_t k = 0; k < conversions.size(); ++k) {
        const Conversion& c = conversions[k];
        keys.emplace_back(HashKey(KeyIn(folder, ofOutputs ? c.output : c.input)), k);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Marks in *dropped each conversion whose output an earlier one has and whose
// input is the same file; refuses two different inputs for one output.
bool FindSharedOutputs(const fs::path& folder, Plan* plan, std::vector<bool>* dropped,
                       PlanError* error) {
    const std::vector<Conversion>& all = plan->conversions;
    const KeyIndex keys = SortedKeys(folder, all, true);
    for (std::size_t start = 0; start < keys.size();) {
        std::size_t end = start + 1;
        while (end < keys.size() && keys[end].first == keys[start].first) {
            ++end;
        }
        // Equal hashes: the keys themselves decide, in command-line order.
        for (std::size_t i = start; i < end; ++i) {
            const Conversion& first = all[keys[i].second];
            if ((*dropped)[keys[i].second]) {
                continue;
            }
            for (std::size_t j = i + 1; j < end; ++j) {
                const Conversion& other = all[keys[j].second];
                if ((*dropped)[keys[j].second] ||
                    KeyIn(folder, first.output) != KeyIn(folder, other.output)) {
                    continue;
                }
                if (!SameInputFile(folder, first.input, other.input)) {
                    return Refuse(error, "inputs " + QuoteAlways(first.input) + " and " +
                                             QuoteAlways(other.input) +
                                             " would both be written to " +
                                             QuoteAlways(first.output));
                }
                (*dropped)[keys[j].second] = true;
                plan->notices.push_back(DuplicateNotice(first.input, other.input));
            }
        }
        start = end;
    }
    return true;
}

// An output that is another conversion's input would be replaced before or
// while that one reads it, depending on the order the jobs run in.
bool FindOutputsThatAreInputs(const fs::path& folder, const Plan& plan,
                              const std::vector<bool>& dropped, PlanError* error) {
    const std::vector<Conversion>& all = plan.conversions;
    const KeyIndex outputs = SortedKeys(folder, all, true);
    const KeyIndex inputs = SortedKeys(folder, all, false);
    std::size_t i = 0;
    for (const auto& [hash, k] : outputs) {
        while (i < inputs.size() && inputs[i].first < hash) {
            ++i;
        }
        for (std::size_t j = i; j < inputs.size() && inputs[j].first == hash; ++j) {
            const std::size_t other = inputs[j].second;
            if (other == k || dropped[other] || dropped[k] ||
                KeyIn(folder, all[k].output) != KeyIn(folder, all[other].input)) {
                continue;
            }
            return Refuse(error, "the output of " + QuoteAlways(all[k].input) + ", " +
                                     QuoteAlways(all[k].output) + ", is also an input");
        }
    }
    return true;
}

} // namespace

bool CheckOptionCombinations(const Options& options, PlanError* error) {
    if (options.verbose && options.quiet) {
        return Refuse(error, "-v and -q cannot be combined");
    }
    if (!options.outputDirGiven) {
        if (options.jobsGiven) {
            return Refuse(error, "-j applies to the batch form, -o DIR INPUT...; the first form "
                                 "converts one file");
        }
        if (!options.fileLists.empty()) {
            return Refuse(error, "--files-from needs -o DIR");
        }
        if (options.parents) {
            return Refuse(error, "--parents needs -o DIR");
        }
    }
    if (options.nullSeparated && options.fileLists.empty()) {
        return Refuse(error, "-0 applies to the lists of --files-from, and none is given");
    }
    if (options.verbose && options.jobsGiven && options.jobs != 1) {
        return Refuse(error, "-v converts one file at a time: it cannot be combined with -j " +
                                 std::to_string(options.jobs));
    }
    const auto readsStdin = std::count(options.fileLists.begin(), options.fileLists.end(),
                                       std::string(kStandardStream));
    if (readsStdin > 1) {
        return Refuse(error, "standard input can be read as one --files-from list only");
    }
    return true;
}

bool PlanSingle(Options* options, Plan* plan, PlanError* error) {
    const std::vector<std::string>& operands = options->operands;
    if (operands.size() < 2 || operands.size() > 3) {
        return Refuse(error, operands.size() < 2 ? "expected INPUT and OUTPUT"
                                                 : "expected INPUT, OUTPUT and an optional "
                                                   "THRESHOLD, or -o DIR for more files");
    }
    if (operands.size() == 3) {
        if (options->thresholdGiven) {
            return Refuse(error, "the threshold is given both as an option and as THRESHOLD");
        }
        if (!ParseThreshold(operands[2], &options->threshold)) {
            return Refuse(error, "invalid threshold " + QuoteAlways(operands[2]) +
                                     ": expected an integer 0-255, 'otsu' or 'triangle'");
        }
    }
    if (options->threshold.method != kFixedThreshold && operands[0] == kStandardStream) {
        return Refuse(error, std::string("-t ") + ThresholdMethodName(options->threshold.method) +
                                 " cannot be used with standard input ('-') as INPUT: it reads "
                                 "the picture twice, once for the threshold");
    }
#if defined(_WIN32)
    // Windows has no path that opens standard input for the module's file
    // door; the stream door writes to standard output only.
    if (operands[0] == kStandardStream && operands[1] != kStandardStream) {
        return Refuse(error, "on Windows, standard input ('-') converts only to standard output "
                             "('-')");
    }
#endif
    plan->batch = false;
    plan->conversions.push_back(Conversion{operands[0], operands[1]});
    return true;
}

bool ReadFileLists(const Options& options, std::vector<std::string>* names, PlanError* error) {
    for (const std::string& list : options.fileLists) {
        if (!ReadNameList(list, options.nullSeparated, names, &error->message)) {
            error->usage = false;
            return false;
        }
    }
    return true;
}

bool PlanBatch(const Options& options, const std::vector<std::string>& listed, Plan* plan,
               PlanError* error) {
    const std::vector<std::string>& operands = options.operands;
    if (operands.empty() && options.fileLists.empty()) {
        return Refuse(error, "expected at least one INPUT after -o DIR");
    }
    if (!operands.empty() && LooksLikeThreshold(operands.back())) {
        return Refuse(error, "the last INPUT, " + QuoteAlways(operands.back()) +
                                 ", looks like a threshold: the batch form takes it as -t " +
                                 operands.back() + " (write ./" + operands.back() +
                                 " for a file of that name)");
    }
    std::error_code ignored;
    if (!fs::is_directory(ArgumentPath(options.outputDir), ignored)) {
        return Refuse(error, "output folder " + QuoteAlways(options.outputDir) +
                                 " is not an existing folder");
    }
    plan->batch = true;
    plan->conversions.reserve(operands.size() + listed.size());
    for (const std::vector<std::string>* names : {&operands, &listed}) {
        for (const std::string& input : *names) {
            std::string output;
            if (!OutputFor(input, options, &output, error)) {
                return false;
            }
            plan->conversions.push_back(Conversion{input, std::move(output)});
        }
    }
    std::vector<bool> dropped(plan->conversions.size(), false);
    const fs::path folder = WorkingFolder();
    if (!FindSharedOutputs(folder, plan, &dropped, error) ||
        !FindOutputsThatAreInputs(folder, *plan, dropped, error)) {
        return false;
    }
    std::size_t kept = 0;
    for (std::size_t k = 0; k < plan->conversions.size(); ++k) {
        if (dropped[k]) {
            continue;
        }
        if (kept != k) {
            plan->conversions[kept] = std::move(plan->conversions[k]);
        }
        ++kept;
    }
    plan->conversions.resize(kept);
    return true;
}

} // namespace bmpbinary_cli
