/* SPDX-License-Identifier: MIT */
// Lists of input names for --files-from: one name a line, or NUL-separated
// (-0) as find -print0 writes them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bmpbinary_cli {

// Appends each name of text to names. Empty names (blank lines, a final
// separator) are skipped; nothing else is changed, so a name may hold
// spaces, quotes, and with -0 also line breaks.
void SplitNameList(std::string_view text, char separator, std::vector<std::string>* names);

// Reads the list in the file source ("-": standard input). On failure returns
// false with the reason, naming the file, in *error.
bool ReadNameList(const std::string& source, bool nullSeparated, std::vector<std::string>* names,
                  std::string* error);

// A list read name by name as it arrives, so that a batch fed by a pipe
// starts before the list ends.
struct NameStream {
    int fd;
    char separator;
    std::string pending; // read; what lies from start on is not yet handed out
    std::size_t start = 0;
    bool ended = false;
};

// Standard input, binary, separated by NUL (-0) or line breaks.
NameStream OpenStandardInputNames(bool nullSeparated);

// The next non-empty name; false at the end of the list, or on a read error
// with the reason in *error (empty at a plain end).
bool NextName(NameStream* stream, std::string* name, std::string* error);

} // namespace bmpbinary_cli
