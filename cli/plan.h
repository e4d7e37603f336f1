/* SPDX-License-Identifier: MIT */
// What a command line asks for, worked out and checked before any file is
// touched: which input goes to which output, in either form.
#pragma once

#include <string>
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

// Reads every --files-from list (at most one may be standard input).
bool ReadFileLists(const Options& options, std::vector<std::string>* names, PlanError* error);

} // namespace bmpbinary_cli
