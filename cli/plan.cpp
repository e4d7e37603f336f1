// SPDX-License-Identifier: MIT
#include "plan.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string_view>
#include <system_error>
#include <utility>

#include "file_list.h"
#include "platform.h"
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

#if !defined(_WIN32)

// Whether path, from start on, is plain: names joined by single slashes,
// none of them "." or "..", and no slash at either end. For such paths the
// key and the output name are cut from the text itself, which costs a batch
// of a million names far less than std::filesystem's parsing and
// lexically_normal, with the same result.
bool IsPlainFrom(const std::string& path, std::size_t start) {
    for (std::size_t name = start; name <= path.size();) {
        const std::size_t slash = std::min(path.find('/', name), path.size());
        const std::size_t length = slash - name;
        if (length == 0 || (length <= 2 && path.compare(name, length, "..", length) == 0)) {
            return false;
        }
        name = slash + 1;
    }
    return true;
}

// Where a relative path's plain rest begins after its leading "./" parts;
// std::string::npos for an absolute path or one whose rest is not plain.
std::size_t PlainRelativeStart(const std::string& path) {
    std::size_t start = 0;
    while (path.compare(start, 2, "./") == 0) {
        start += 2;
    }
    return !path.empty() && path[0] != '/' && IsPlainFrom(path, start) ? start : std::string::npos;
}

#endif

// The key two paths name one file by when it is equal: absolute, with "."
// and ".." resolved by their spelling, and on Windows with ASCII letters
// folded, since its file systems ignore case.
std::string KeyIn(const fs::path& folder, const std::string& path) {
#if !defined(_WIN32)
    // A plain absolute path is in normal form already, and so is a plain
    // relative one joined to a plain absolute folder (the working folder,
    // as getcwd gives it).
    if (!path.empty() && path[0] == '/') {
        if (IsPlainFrom(path, 1)) {
            return path;
        }
    } else if (const std::string& base = folder.native();
               base.size() > 1 && base[0] == '/' && IsPlainFrom(base, 1)) {
        const std::size_t start = PlainRelativeStart(path);
        if (start != std::string::npos) {
            return base + '/' + path.substr(start);
        }
    }
#endif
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

// The batch keeps hashes of its keys rather than the keys, so that a list
// of a million names costs little more than the names; keys of equal hash
// are compared. The standard library's hash takes eight bytes a step, where
// FNV-1a's chain of one multiplication a byte took a quarter of the plan.
std::uint64_t HashKey(const std::string& key) {
    return std::hash<std::string_view>{}(key);
}

bool LooksLikeThreshold(const std::string& operand) {
    ThresholdChoice ignored;
    return ParseThreshold(operand, &ignored);
}

// p.bmp with the suffix -bw is p-bw.bmp; a name without an extension (or
// with a leading dot only) takes the suffix at its end.
fs::path WithSuffix(const fs::path& name, const std::string& suffix) {
    if (suffix.empty()) {
        return name;
    }
    return ArgumentPath(ArgumentText(name.stem()) + suffix + ArgumentText(name.extension()));
}

// The output of input under dir, or false with the reason.
bool OutputFor(const std::string& input, const Options& options, std::string* output,
               PlanError* error) {
    if (input == kStandardStream) {
        return Refuse(error, "standard input ('-') can only be converted in the first form, "
                             "INPUT OUTPUT");
    }
#if !defined(_WIN32)
    // A plain relative input without a suffix: its output is its own text
    // (with --parents) or its last name, after DIR.
    if (const std::size_t start = PlainRelativeStart(input);
        start != std::string::npos && options.suffix.empty()) {
        const std::size_t from =
            options.parents || options.recursive ? start : input.rfind('/') + 1;
        const std::string& dir = options.outputDir;
        *output = dir;
        if (!dir.empty() && dir.back() != '/') {
            *output += '/';
        }
        output->append(input, from, std::string::npos);
        return true;
    }
#endif
    const fs::path path = ArgumentPath(input);
    const fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") {
        return Refuse(error, "input " + QuoteAlways(input) + " names no file");
    }
    fs::path relative = WithSuffix(name, options.suffix);
    if (options.parents || options.recursive) {
        relative = path.relative_path().lexically_normal().parent_path() / relative;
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
bool FindSharedOutputs(const fs::path& folder, const KeyIndex& keys, Plan* plan,
                       std::vector<bool>* dropped, PlanError* error) {
    const std::vector<Conversion>& all = plan->conversions;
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
bool FindOutputsThatAreInputs(const fs::path& folder, const KeyIndex& outputs, const Plan& plan,
                              const std::vector<bool>& dropped, PlanError* error) {
    const std::vector<Conversion>& all = plan.conversions;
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

bool IsBmpName(const fs::path& path) {
    std::string extension = ArgumentText(path.extension());
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return extension == ".bmp";
}

void AddFolderFailure(const fs::path& folder, const std::error_code& failure,
                      std::vector<std::string>* failures) {
    failures->push_back("cannot read folder " + QuoteAlways(ArgumentText(folder)) + ": " +
                        failure.message());
}

// Adds the .bmp files below folder to *found. Each folder is read on its
// own, so that one that cannot be read costs only itself; links to folders
// are not followed, as find does not follow them, and the output folder is
// passed over, so that -o bw -r . does not take a former run's outputs in.
void FindBmpFilesIn(const fs::path& folder, const fs::path& outputDir,
                    std::vector<std::string>* found, std::vector<std::string>* failures) {
    std::error_code failure;
    fs::directory_iterator entries(folder, failure);
    std::vector<fs::path> subfolders;
    for (const fs::directory_iterator end; !failure && entries != end; entries.increment(failure)) {
        std::error_code ignored;
        if (entries->is_directory(ignored) && !entries->is_symlink(ignored)) {
            if (!fs::equivalent(entries->path(), outputDir, ignored)) {
                subfolders.push_back(entries->path());
            }
        } else if (IsBmpName(entries->path()) && entries->is_regular_file(ignored)) {
            found->push_back(ArgumentText(entries->path()));
        }
    }
    if (failure) {
        AddFolderFailure(folder, failure, failures);
    }
    for (const fs::path& subfolder : subfolders) {
        FindBmpFilesIn(subfolder, outputDir, found, failures);
    }
}

// The .bmp files below folder, sorted, so that a run's order does not
// depend on the file system's.
std::vector<std::string> FindBmpFiles(const std::string& folder, const std::string& outputDir,
                                      std::vector<std::string>* failures) {
    std::vector<std::string> found;
    FindBmpFilesIn(ArgumentPath(folder), ArgumentPath(outputDir), &found, failures);
    std::sort(found.begin(), found.end());
    return found;
}

// Only a regular file is read: a report may be a pipe (--report >(jq ...)),
// which reading would block on or rob.
bool StartsAsBmp(const std::string& path) {
    std::error_code ignored;
    if (!fs::is_regular_file(ArgumentPath(path), ignored)) {
        return false;
    }
    std::FILE* file = OpenArgumentFile(path, "rb");
    if (file == nullptr) {
        return false;
    }
    char magic[2] = {};
    const bool bmp = std::fread(magic, 1, 2, file) == 2 && magic[0] == 'B' && magic[1] == 'M';
    std::fclose(file);
    return bmp;
}

} // namespace

namespace {

// Whether a name ends in the extension of an image format that is not BMP,
// in any case: such a file would hold BMP bytes under a name that says
// otherwise.
bool NamesAnotherImageFormat(const std::string& name) {
    static const char* const kOtherExtensions[] = {
        ".png", ".jpg", ".jpeg", ".gif", ".tif", ".tiff", ".webp", ".pbm", ".pgm", ".ppm", ".pnm"};
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::any_of(
        std::begin(kOtherExtensions), std::end(kOtherExtensions), [&lower](const char* extension) {
            const std::size_t n = std::strlen(extension);
            return lower.size() > n && lower.compare(lower.size() - n, n, extension) == 0;
        });
}

} // namespace
void ExpandFolders(const std::string& outputDir, std::vector<std::string>* operands,
                   std::vector<std::string>* failures) {
    std::vector<std::string> expanded;
    for (std::string& operand : *operands) {
        std::error_code ignored;
        if (operand == kStandardStream || !fs::is_directory(ArgumentPath(operand), ignored)) {
            expanded.push_back(std::move(operand));
            continue;
        }
        for (std::string& file : FindBmpFiles(operand, outputDir, failures)) {
            expanded.push_back(std::move(file));
        }
    }
    *operands = std::move(expanded);
}

bool CheckReportName(const Options& options, const Plan& plan, PlanError* error) {
    if (!options.reportGiven || options.report == kStandardStream) {
        return true;
    }
    const fs::path folder = WorkingFolder();
    const std::string key = KeyIn(folder, options.report);
    // Names are compared by spelling only, which costs no system call for a
    // list of a million: another name for an input picture is a BMP file,
    // which the check below refuses.
    for (const Conversion& c : plan.conversions) {
        const bool isOutput = key == KeyIn(folder, c.output);
        if (isOutput || key == KeyIn(folder, c.input)) {
            return Refuse(error, "the report file " + QuoteAlways(options.report) + " is also " +
                                     (isOutput ? "an output" : "an input") +
                                     " (a report name forgotten before the inputs?)");
        }
    }
    if (StartsAsBmp(options.report)) {
        return Refuse(error, "the report file " + QuoteAlways(options.report) +
                                 " is a BMP picture: a report is appended to, never written "
                                 "over a picture");
    }
    return true;
}

void IndexPlan(const Options& options, const Plan& plan, PlanIndex* index) {
    index->folder = WorkingFolder();
    if (options.reportGiven && options.report != kStandardStream) {
        index->report = options.report;
    }
    for (const Conversion& c : plan.conversions) {
        const std::size_t k = index->all.size();
        index->all.push_back(c);
        index->outputs.emplace(HashKey(KeyIn(index->folder, c.output)), k);
        index->inputs.emplace(HashKey(KeyIn(index->folder, c.input)), k);
    }
}

Verdict PlanNext(const Options& options, const std::string& input, PlanIndex* index,
                 Conversion* next, std::string* line) {
    PlanError error;
    std::string output;
    if (!OutputFor(input, options, &output, &error)) {
        *line = error.message;
        return Verdict::kRefuse;
    }
    const fs::path& folder = index->folder;
    const std::string outKey = KeyIn(folder, output);
    const std::string inKey = KeyIn(folder, input);
    if (!index->report.empty() &&
        (KeyIn(folder, index->report) == outKey || KeyIn(folder, index->report) == inKey)) {
        *line = QuoteAlways(input) + " or its output is the report file " +
                QuoteAlways(index->report) + ": it is not converted";
        return Verdict::kRefuse;
    }
    const auto sameOutputs = index->outputs.equal_range(HashKey(outKey));
    for (auto at = sameOutputs.first; at != sameOutputs.second; ++at) {
        const Conversion& earlier = index->all[at->second];
        if (KeyIn(folder, earlier.output) != outKey) {
            continue;
        }
        if (SameInputFile(folder, earlier.input, input)) {
            *line = DuplicateNotice(earlier.input, input);
            return Verdict::kDrop;
        }
        *line = "inputs " + QuoteAlways(earlier.input) + " and " + QuoteAlways(input) +
                " would both be written to " + QuoteAlways(output) + ": " + QuoteAlways(input) +
                " is not converted";
        return Verdict::kRefuse;
    }
    const auto readers = index->inputs.equal_range(HashKey(outKey));
    for (auto at = readers.first; at != readers.second; ++at) {
        if (KeyIn(folder, index->all[at->second].input) == outKey) {
            *line = "the output of " + QuoteAlways(input) + ", " + QuoteAlways(output) +
                    ", is an earlier input: " + QuoteAlways(input) + " is not converted";
            return Verdict::kRefuse;
        }
    }
    const auto writers = index->outputs.equal_range(HashKey(inKey));
    for (auto at = writers.first; at != writers.second; ++at) {
        const Conversion& earlier = index->all[at->second];
        if (KeyIn(folder, earlier.output) == inKey) {
            *line = "input " + QuoteAlways(input) + " is the output of " +
                    QuoteAlways(earlier.input) + ": it is not converted";
            return Verdict::kRefuse;
        }
    }
    const std::size_t k = index->all.size();
    index->all.push_back(Conversion{input, output});
    index->outputs.emplace(HashKey(outKey), k);
    index->inputs.emplace(HashKey(inKey), k);
    *next = index->all.back();
    return Verdict::kConvert;
}

std::string OutputInFolder(const std::string& input, const std::string& output) {
    std::error_code ignored;
    if (output == kStandardStream || input == kStandardStream ||
        !fs::is_directory(ArgumentPath(output), ignored) || IsStandardPlaceholder(output.c_str())) {
        return {};
    }
    const fs::path name = ArgumentPath(input).filename();
    if (name.empty() || name == "." || name == "..") {
        return {};
    }
    return ArgumentText(ArgumentPath(output) / name);
}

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
        if (options.recursive) {
            return Refuse(error, "-r needs -o DIR");
        }
        if (!options.suffix.empty()) {
            return Refuse(error, "--suffix needs -o DIR");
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
            return Refuse(error, "invalid threshold " + QuoteAlways(operands[2]) + ": expected " +
                                     kThresholdForms);
        }
    }
    if (options->reportGiven && options->report == kStandardStream &&
        IsStandardOutput(operands[1])) {
        return Refuse(error, "--report - and OUTPUT '-' would both be written to standard output");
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
    if (NamesAnotherImageFormat(operands[1])) {
        return Refuse(error, "output " + QuoteAlways(operands[1]) +
                                 " names another image format: bmpbinary writes BMP files only");
    }
    plan->batch = false;
    const std::string inFolder = OutputInFolder(operands[0], operands[1]);
    plan->conversions.push_back(Conversion{operands[0], inFolder.empty() ? operands[1] : inFolder});
    return true;
}

bool ReadFileLists(const Options& options, std::vector<std::string>* names, PlanError* error) {
    for (const std::string& list : options.fileLists) {
        if (list != kStandardStream &&
            !ReadNameList(list, options.nullSeparated, names, &error->message)) {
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
    const KeyIndex outputs = SortedKeys(folder, plan->conversions, true);
    if (!FindSharedOutputs(folder, outputs, plan, &dropped, error) ||
        !FindOutputsThatAreInputs(folder, outputs, *plan, dropped, error)) {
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
