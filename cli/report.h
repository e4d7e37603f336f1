/* SPDX-License-Identifier: MIT */
// The --report file: one JSON object a line for each file of a run, appended
// with one write per line under a lock on the file, so that several
// processes can share one report.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace bmpbinary_cli {

struct ReportEntry {
    std::string_view input;
    std::string_view output;
    std::int32_t result;
    std::string_view message; // the failure, or a warning; empty when there is neither
    double seconds;
    bool skipped;              // -n found the output there already
    std::uint64_t filledBytes; // pixel bytes the input lacked, written as white
    int threshold = -1;        // the threshold used; negative when none was
    std::string_view method{}; // how it was chosen: "fixed", "otsu", "triangle"
};

// text as a JSON string, quotes included. A byte that is not part of valid
// UTF-8 becomes U+FFFD, and *valid tells whether any did.
std::string JsonString(std::string_view text, bool* valid);

// One line, with its line break: input, output, result, message, seconds,
// then "skipped": true for a skipped file, "filled_bytes" when the input was
// short, "threshold" and "method" once a threshold was chosen, and "input_hex" / "output_hex" (the
// name's bytes) after a name that is not valid UTF-8.
std::string FormatReportLine(const ReportEntry& entry);

class Report {
  public:
    Report() = default;
    ~Report();
    Report(const Report&) = delete;
    Report& operator=(const Report&) = delete;

    // Opens (creating if need be) the file for appending, or takes standard
    // output for "-"; false with the reason in *error.
    bool Open(const std::string& path, std::string* error);
    bool IsOpen() const { return fd_ >= 0; }
    // Appends the entry's line; from any thread. False if it could not be
    // written; only the first such failure returns a reason in *error.
    bool Append(const ReportEntry& entry, std::string* error);
    bool Failed() const { return failed_; }

  private:
    int fd_ = -1;
    bool ownsFd_ = false;
    std::string path_;
    std::atomic<bool> failed_{false};
    // Keeps this process's threads to one append at a time: the lock on the
    // file does not tell them apart.
    std::mutex appending_;
    // The next line must start with a line break: a short write was not
    // undone (a file that ends mid-line is also seen when appending).
    bool lineOpen_ = false;
    // The file cannot be locked, or someone held its lock too long once:
    // for the rest of the run, lines are appended without it rather than
    // wait each time.
    bool lockGivenUp_ = false;
};

} // namespace bmpbinary_cli
