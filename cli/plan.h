/* SPDX-License-Identifier: MIT */
// What a command line asks for, worked out and checked before any file is
// touched: which input goes to which output, in either form.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "options.h"

namespace bmpbinary_cli {

// The name "-": standard input as an input, standard output as an output.
inline constexpr const char* kStandardStream = "-";

struct Conversion {
    std::string input; // the bytes given (UTF-8 on Windows)
    std::string output;
};

struct Plan {
    bool batch = false;
    std::vector<Conversion> conversions;
    // One line each, for inputs given more than once and converted once.
    std::vector<std::string> notices;
    // One line each, for folders -r could not search: the run goes on
    // without them and ends with exit status 1.
    std::vector<std::string> failures;
    // --files-from -: standard input's names come after the rest, read and
    // checked one at a time while the batch runs (see PlanNext).
    bool streamsStandardInput = false;
};

struct PlanError {
    std::string message;
    bool usage = true; // a mistake in the command line, answered with a pointer to --help
};

// Checks options that do not fit together or do not fit the form chosen.
bool CheckOptionCombinations(const Options& options, PlanError* error);

// INPUT OUTPUT [THRESHOLD]: takes a positional threshold into *options.
bool PlanSingle(Options* options, Plan* plan, PlanError* error);

// -o DIR INPUT...: the operands, then the names of every --files-from list.
// Each output is DIR and the input's file name, or with --parents its
// relative path. Two inputs bound for one output are refused unless they are
// the same file, which is then converted once with a notice; so is an output
// that is another input.
bool PlanBatch(const Options& options, const std::vector<std::string>& listed, Plan* plan,
               PlanError* error);

// Reads every --files-from list but standard input's, which the batch
// streams.
bool ReadFileLists(const Options& options, std::vector<std::string>* names, PlanError* error);

// -r: replaces each operand that is a folder by the .bmp files below it
// (any case, in name order, links to folders and outputDir not entered).
// Folders that cannot be read get a line in *failures.
void ExpandFolders(const std::string& outputDir, std::vector<std::string>* operands,
                   std::vector<std::string>* failures);

// A report must not land on a picture: one of the inputs or outputs, or an
// existing BMP file (a report name forgotten before *.bmp).
bool CheckReportName(const Options& options, const Plan& plan, PlanError* error);

// The inputs and outputs of a batch so far, for checking each streamed
// input against all before it.
struct PlanIndex {
    std::filesystem::path folder;
    std::deque<Conversion> all;
    std::unordered_multimap<std::uint64_t, std::size_t> outputs; // key hash -> index in all
    std::unordered_multimap<std::uint64_t, std::size_t> inputs;
    std::string report; // --report's file, which no input or output may be; "" for none
};

void IndexPlan(const Options& options, const Plan& plan, PlanIndex* index);

enum class Verdict {
    kConvert, // *next is the conversion
    kDrop,    // the same file as an earlier input: *line is the notice
    kRefuse,  // *line is the failure (without "bmpbinary: "), and the file is not converted
};

// The verdict on one more input: the checks PlanBatch makes of the whole
// list, made against the inputs before it, which may be converted already.
// So a later input is refused where the whole list would be.
Verdict PlanNext(const Options& options, const std::string& input, PlanIndex* index,
                 Conversion* next, std::string* line);

// OUTPUT in the first form, as cp takes it: an existing folder receives the
// input's file name. "" when output needs no change.
std::string OutputInFolder(const std::string& input, const std::string& output);

} // namespace bmpbinary_cli
