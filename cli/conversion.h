/* SPDX-License-Identifier: MIT */
// Converting files through the module's quiet API: one, or a batch on
// several threads, with the -n skip, --parents folders, the report, the
// progress line and every message composed here.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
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
    bool noClobber;              // -n: an existing output is left alone and its input skipped
    bool makeFolders;            // --parents: the output's folders are created
    bool quiet;                  // -q
    bool verbose;                // -v
    bool oneBit;                 // -1: 1-bit outputs
    bool invert;                 // -i
    std::uint32_t method;        // -m: BMPBINARY_METHOD_*
    std::uint32_t window;        // --window, 0 for the module's default
    std::uint32_t sauvolaKMilli; // --sauvola-k, 0 for the module's default
    unsigned jobs;               // at least 1
    bool showProgress;           // a progress line on the console
    Report* report;              // null without --report
    const volatile int* cancel;
    bool dryRun = false; // --dry-run: each file's plan is printed, nothing is written
    // The batch's stop: the system error of a failure that every later file
    // would repeat (a read-only or full output folder), 0 while there is none.
    std::atomic<int>* stop = nullptr;
};

struct Totals {
    std::size_t converted = 0;
    std::size_t failed = 0;
    std::size_t skipped = 0;
    std::size_t notStarted = 0; // files a stop kept from starting
    int stopReason = 0;         // the stop's system error, 0 when the batch did not stop
};

// The first form: silent on success; with -v the five progress messages (on
// standard output, or on standard error when the output is standard
// output), and a line break after them when they go to a terminal.
Totals ConvertSingle(const Conversion& conversion, const RunSettings& settings, Console* console);

// The batch form: every file, jobs at a time, until done or cancelled.
Totals ConvertBatch(const std::vector<Conversion>& conversions, const RunSettings& settings,
                    Console* console);

enum class FeedStep {
    kConvert, // *next is the next file
    kRefuse,  // *next (its input at least) is refused for the reason in *refusal
    kEnd,
};

// Hands out a batch's files one at a time; called from any thread.
using ConversionFeed = std::function<FeedStep(Conversion* next, std::string* refusal)>;

// The batch form over files that come as the batch runs: total is their
// number, 0 while unknown. A refused file is told, reported and counted as
// failed.
Totals ConvertFed(const ConversionFeed& feed, std::size_t total, const RunSettings& settings,
                  Console* console);

// The reason in a quiet-API error: the system's for a system error, else the
// text after the message's last ": ", else the result's description.
std::string ReasonOf(const bmpbinary_error& error, const Module& module);

// The warning for an input that lacked filledBytes of its pixel data, or
// empty when it lacked none. fileSize: the input's size, 0 when unknown.
std::string DescribeShortInput(const std::string& input, std::uint64_t filledBytes,
                               std::uint64_t fileSize);

} // namespace bmpbinary_cli
