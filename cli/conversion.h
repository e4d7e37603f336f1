/* SPDX-License-Identifier: MIT */
// Converting files through the module: one, or a batch on several threads.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "bmpbinary.h"
#include "cli/console.h"
#include "cli/options.h"

namespace bmpbinary_cli {

struct Conversion {
    std::string input; // as given on the command line
    std::string output;
    std::wstring wideInput; // as passed to the module
    std::wstring wideOutput;
};

struct ConversionSettings {
    BMPBinaryFunction convert;
    ThresholdChoice threshold;
};

// Warns about an unusual header, picks the threshold when asked to, and calls
// the module. Every failure has printed one line naming the file. Returns
// true when the file was converted.
bool ConvertFile(const Conversion& conversion, const ConversionSettings& settings,
                 Console* console);

struct BatchSettings {
    unsigned jobs;     // at least 1
    bool verbose;      // one at a time, with the module's messages on standard output
    bool showProgress; // a progress line on the console
};

// Converts every file, jobs at a time. Unless verbose, the module's standard
// output is discarded meanwhile and its standard error passed on line by
// line, so that nothing is interleaved. Returns how many failed.
std::size_t ConvertBatch(const std::vector<Conversion>& conversions,
                         const ConversionSettings& settings, const BatchSettings& batch,
                         Console* console);

} // namespace bmpbinary_cli
