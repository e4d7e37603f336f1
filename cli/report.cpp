// SPDX-License-Identifier: MIT
#include "report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform.h"
#include "quoting.h"

namespace bmpbinary_cli {

namespace {

// The length of the valid UTF-8 sequence at the start of text, or 0.
std::size_t Utf8SequenceLength(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = 0;
    if (lead < 0x80) {
        return 1;
    }
    // C0 and C1 could only start overlong forms, and F5 and above would pass U+10FFFF, so those
    // bytes, like a stray continuation byte, fall through to 0.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
    } else {
        return 0;
    }
    if (text.size() < length) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) {
            return 0;
        }
    }
    // There is a second byte here, since the length is at least 2 and was checked against the
    // text.
    const auto second = static_cast<unsigned char>(text[1]);
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
        (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F)) {
        return 0;
    }
    return length;
}

void AppendEscaped(unsigned char c, std::string* out) {
    switch (c) {
    case '"':
        *out += "\\\"";
        return;
    case '\\':
        *out += "\\\\";
        return;
    case '\n':
        *out += "\\n";
        return;
    case '\r':
        *out += "\\r";
        return;
    case '\t':
        *out += "\\t";
        return;
    default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
        char code[8];
        std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(c));
        *out += code;
        return;
    }
    *out += static_cast<char>(c);
}

std::string Hex(std::string_view bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    return hex;
}

// The field is written unescaped, so it must be plain text. A name that is not valid UTF-8 gets a
// second member with all its bytes, so that it can still be recovered: the bytes 61 FF as "input"
// give "a" and U+FFFD there, and "input_hex":"61ff".
void AppendName(const char* field, std::string_view name, std::string* line) {
    bool valid = true;
    *line += "\"";
    *line += field;
    *line += "\":" + JsonString(name, &valid);
    if (!valid) {
        *line += ",\"";
        *line += field;
        *line += "_hex\":\"" + Hex(name) + "\"";
    }
}

} // namespace

std::string JsonString(std::string_view text, bool* valid) {
    *valid = true;
    std::string out = "\"";
    while (!text.empty()) {
        const std::size_t n = Utf8SequenceLength(text);
        if (n == 0) {
            out += "\xEF\xBF\xBD"; // U+FFFD
            *valid = false;
            // Only one byte is dropped, so reading resumes at the next possible start: E2 82 41
            // becomes two replacement characters and then A.
            text.remove_prefix(1);
        } else if (n == 1) {
            AppendEscaped(static_cast<unsigned char>(text[0]), &out);
            text.remove_prefix(1);
        } else {
            out.append(text.substr(0, n));
            text.remove_prefix(n);
        }
    }
    out += "\"";
    return out;
}

// Line breaks inside names and messages are escaped, so the only raw one is at the end and an
// entry stays on one line.
std::string FormatReportLine(const ReportEntry& entry) {
    std::string line = "{";
    AppendName("input", entry.input, &line);
    line += ",";
    AppendName("output", entry.output, &line);
    bool ignored = true;
    char numbers[96];
    std::snprintf(numbers, sizeof numbers,
                  ",\"result\":%d,\"message\":", static_cast<int>(entry.result));
    line += numbers;
    line += JsonString(entry.message, &ignored);
    std::snprintf(numbers, sizeof numbers, ",\"seconds\":%.6f", entry.seconds);
    line += numbers;
    if (entry.skipped) {
        line += ",\"skipped\":true";
    }
    if (entry.filledBytes > 0) {
        std::snprintf(numbers, sizeof numbers, ",\"filled_bytes\":%llu",
                      static_cast<unsigned long long>(entry.filledBytes));
        line += numbers;
    }
    // A negative threshold leaves out both members, while 0 is a value and is written.
    if (entry.threshold >= 0) {
        std::snprintf(numbers, sizeof numbers, ",\"threshold\":%d,\"method\":", entry.threshold);
        line += numbers;
        line += JsonString(entry.method, &ignored);
    }
    line += "}\n";
    return line;
}

Report::~Report() {
    // Standard output is used without being owned, so it stays open.
    if (ownsFd_) {
        CloseFileDescriptor(fd_);
    }
}

bool Report::Open(const std::string& path, std::string* error) {
    path_ = path;
    if (path == "-") {
        path_ = "standard output";
        fd_ = kStdoutDescriptor;
        lockGivenUp_ = !CanLockForAppending(fd_);
        return true;
    }
    fd_ = OpenForAppending(path);
    ownsFd_ = fd_ >= 0;
    if (fd_ < 0) {
        *error = "cannot open report file " + QuoteAlways(path) + ": " + std::strerror(errno);
        return false;
    }
    // What the file is does not change while it is open: looked at once.
    lockGivenUp_ = !CanLockForAppending(fd_);
    return true;
}

// A report that ends in part of a line (a run killed mid-write, another
// tool's, or a short write not undone) gets the next line on a line of its
// own. The end is looked at under the file's lock, where every bmpbinary
// process's line is whole.
bool Report::Append(const ReportEntry& entry, std::string* error) {
    // Held for the whole append: it guards lineOpen_ and lockGivenUp_, and keeps apart threads
    // that share fd_, which a flock on the same open file would not.
    const std::lock_guard<std::mutex> oneThread(appending_);
    const bool locked = !lockGivenUp_ && LockForAppending(fd_);
    // One failed attempt ends locking for good, so a lock held elsewhere delays the run once and
    // not at every line.
    lockGivenUp_ = !locked;
    // The flag covers a file whose end cannot be read back. It is cleared here and set again below
    // if this write fails too.
    const bool afterBreak = std::exchange(lineOpen_, false) || EndsMidLine(fd_);
    // The line break travels in the same write as the entry, so no other process can get between
    // them.
    std::string line(afterBreak ? 1 : 0, '\n');
    line += FormatReportLine(entry);
    bool cut = false;
    const bool written = WriteInOnePiece(fd_, line.data(), line.size(), &cut);
    // Saved before unlocking, which may change errno.
    const int reason = errno;
    if (locked) {
        UnlockAfterAppending(fd_);
    }
    if (written) {
        return true;
    }
    lineOpen_ = cut || afterBreak;
    // Only the first failure fills in the error; later ones return false and leave it untouched.
    if (!failed_.exchange(true)) {
        *error = "cannot write report file " +
                 (fd_ == kStdoutDescriptor ? path_ : QuoteAlways(path_)) + ": " +
                 std::strerror(reason);
    }
    return false;
}

} // namespace bmpbinary_cli
