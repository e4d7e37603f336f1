/* SPDX-License-Identifier: MIT */
// The host's command line, read GNU-style: short options may be bundled
// (-nq, -j4), long ones abbreviated, options and operands mixed, "--" ends
// the options.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "auto_threshold.h"
#include "bmpbinary.h"

namespace bmpbinary_cli {

struct ThresholdChoice {
    std::uint32_t method = kFixedThreshold; // or BMPBINARY_AUTO_OTSU, _TRIANGLE
    int value = kDefaultThreshold;          // used for kFixedThreshold
};

struct Options {
    bool help = false;
    bool version = false;
    bool verbose = false;
    bool quiet = false;
    bool oneBit = false; // -1: 1-bit outputs
    bool invert = false; // -i: black at or above the threshold
    // -m: BMPBINARY_METHOD_THRESHOLD, _SAUVOLA or _DITHER.
    std::uint32_t method = BMPBINARY_METHOD_THRESHOLD;
    std::uint32_t window = 0;        // --window: Sauvola's, 0 for the module's default
    std::uint32_t sauvolaKMilli = 0; // --sauvola-k in thousandths, 0 for the default
    bool thresholdGiven = false;
    ThresholdChoice threshold;
    bool outputDirGiven = false;
    std::string outputDir;
    bool jobsGiven = false;
    unsigned jobs = 0;                  // 0: one per processor
    std::vector<std::string> fileLists; // --files-from, in order; "-" is standard input
    bool nullSeparated = false;         // -0: the lists are NUL-separated
    bool parents = false;
    bool noClobber = false;
    bool reportGiven = false;
    std::string report;     // "-" is standard output
    bool recursive = false; // -r: folders among the inputs are searched for .bmp files
    bool dryRun = false;    // --dry-run: the plan is printed and nothing is written
    std::string suffix;     // --suffix: put before each output's extension
    std::vector<std::string> operands;
};

// The most jobs -j accepts: well above any useful count, so that a typo
// cannot ask for a million threads.
inline constexpr unsigned kMostJobs = 1024;

// The text of a threshold that ParseThreshold refuses.
inline constexpr const char* kThresholdForms =
    "an integer 0-255, a percentage 0-100%, 'otsu' or 'triangle'";

// Accepts a decimal integer 0-255 (leading zeros allowed), a percentage N%
// (N from 0 to 100, decimals allowed) taken as floor(N * 255 / 100 + 0.5),
// or "otsu" or "triangle" in any case.
bool ParseThreshold(std::string_view text, ThresholdChoice* choice);

// "threshold", "sauvola" or "dither": the word -m takes for a
// BMPBINARY_METHOD_* value.
const char* DecisionMethodName(std::uint32_t method);

// Reads options and operands. Returns false with the reason in *error for a
// usage error.
bool ParseOptions(int argc, char** argv, Options* options, std::string* error);

} // namespace bmpbinary_cli
