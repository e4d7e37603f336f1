// Converting files through the module: one, or a batch on several threads,
// with the -n skip, --parents folders, the report and the progress line.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "console.h"
#include "module_loader.h"
#include "options.h"
#include "plan.h"
#include "report.h"

namespace bmpbinary_cli {

struct RunSettings {
    const Module* module;
    ThresholdChoice threshold;
    bool noClobber;    // -n: an existing output is skipped
    bool makeFolders;  // --parents: the output's folders are created
    bool quiet;        // -q
    bool verbose;      // -v
    unsigned jobs;     // at least 1
    bool showProgress; // a progress line on the console
    Report* report;    // null without --report
};

struct Totals {
    std::size_t converted = 0;
    std::size_t failed = 0;
    std::size_t skipped = 0;
};

// The first form: the five progress messages on standard output (unless
// -q), then a line break if standard output is a terminal.
Totals ConvertSingle(const Conversion& conversion, const RunSettings& settings, Console* console);

// The batch form: every file, jobs at a time. Unless verbose, the module's
// standard output is discarded meanwhile and its standard error passed on
// line by line, so that nothing is interleaved.
Totals ConvertBatch(const std::vector<Conversion>& conversions, const RunSettings& settings,
                    Console* console);

} // namespace bmpbinary_cli
