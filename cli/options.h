/* SPDX-License-Identifier: MIT */
// The host's command line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/auto_threshold.h"

namespace bmpbinary_cli {

struct ThresholdChoice {
    bool otsu = false;
    int value = kDefaultThreshold; // used when otsu is false
};

struct Options {
    bool help = false;
    bool version = false;
    bool verbose = false;
    bool thresholdGiven = false;
    ThresholdChoice threshold;
    bool outputDirGiven = false;
    std::string outputDir;
    unsigned jobs = 0; // 0: one per processor
    std::vector<std::string> operands;
};

// Accepts a plain decimal integer 0-255, or "otsu".
bool ParseThreshold(std::string_view text, ThresholdChoice* choice);

// Reads options and operands; options may come anywhere before "--". Stops at
// --help or --version. Returns false with the reason in *error for a usage
// error.
bool ParseOptions(int argc, char** argv, Options* options, std::string* error);

} // namespace bmpbinary_cli
