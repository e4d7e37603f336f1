// SPDX-License-Identifier: MIT
#include "file_list.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform.h"
#include "quoting.h"
#include "wide_arguments.h"

namespace bmpbinary_cli {

namespace {

// unique_ptr calls its deleter only for a non-null pointer, so a failed open never reaches fclose.
struct FileCloser {
    void operator()(std::FILE* stream) const { std::fclose(stream); }
};

// Appends to *contents. A read that fails midway returns false with the bytes read so far left in
// it.
bool ReadWholeFile(const std::string& path, std::string* contents) {
    std::unique_ptr<std::FILE, FileCloser> stream(OpenArgumentFile(path, "rb"));
    if (!stream) {
        return false;
    }
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, stream.get())) > 0;) {
        contents->append(buffer, n);
    }
    // fread gives 0 both at the end and on an error, and only ferror tells them apart.
    return std::ferror(stream.get()) == 0;
}

} // namespace

// Appends to *names and drops empty names: "a\n\nb" split at '\n' adds "a" and "b", the last
// needing no separator.
void SplitNameList(std::string_view text, char separator, std::vector<std::string>* names) {
    while (!text.empty()) {
        const std::size_t end = text.find(separator);
        const std::string_view name = text.substr(0, end);
        if (!name.empty()) {
            names->emplace_back(name);
        }
        if (end == std::string_view::npos) {
            break;
        }
        // The break above keeps npos from getting here, where npos + 1 would wrap to 0 and the
        // loop would never end.
        text.remove_prefix(end + 1);
    }
}

bool ReadNameList(const std::string& source, bool nullSeparated, std::vector<std::string>* names,
                  std::string* error) {
    std::string contents;
    // Cleared so that a failure that sets no errno is told as "read error", not with a stale
    // reason.
    errno = 0;
    const bool read =
        source == "-" ? ReadStandardInput(&contents) : ReadWholeFile(source, &contents);
    if (!read) {
        // Saved before the message is built, since those calls may change errno.
        const int reason = errno;
        *error = "cannot read the file list " +
                 (source == "-" ? std::string("on standard input") : QuoteAlways(source)) + ": " +
                 (reason != 0 ? std::strerror(reason) : "read error");
        return false;
    }
    SplitNameList(contents, nullSeparated ? '\0' : '\n', names);
    return true;
}

NameStream OpenStandardInputNames(bool nullSeparated) {
    OpenStandardInputBinary();
    return NameStream{kStdinDescriptor, nullSeparated ? '\0' : '\n', {}, 0, false};
}

// Returns false both at the end and on a failed read; only the failure writes *error.
bool NextName(NameStream* stream, std::string* name, std::string* error) {
    for (;;) {
        const std::size_t end = stream->pending.find(stream->separator, stream->start);
        // Once the input has ended, a tail without a separator counts as the last name.
        if (end != std::string::npos || (stream->ended && stream->start < stream->pending.size())) {
            const std::size_t stop = end != std::string::npos ? end : stream->pending.size();
            name->assign(stream->pending, stream->start, stop - stream->start);
            stream->start = end != std::string::npos ? end + 1 : stop;
            if (!name->empty()) {
                return true;
            }
            continue;
        }
        if (stream->ended) {
            return false;
        }
        // What is handed out goes before more is read, so the buffer holds
        // at most one name and one read.
        stream->pending.erase(0, stream->start);
        // start is an offset into pending, so it must follow the erase.
        stream->start = 0;
        char buffer[65536];
        errno = 0;
        const long n = ReadDescriptor(stream->fd, buffer, sizeof buffer);
        if (n < 0) {
            *error = "cannot read the file list on standard input: " +
                     std::string(errno != 0 ? std::strerror(errno) : "read error");
            // With ended set and pending empty, later calls return false without reading again.
            stream->ended = true;
            stream->pending.clear();
            return false;
        }
        stream->ended = n == 0;
        stream->pending.append(buffer, static_cast<std::size_t>(n));
    }
}

} // namespace bmpbinary_cli
