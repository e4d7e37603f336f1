// SPDX-License-Identifier: MIT
#include "api/messages.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace bmpbinary {

namespace {

constexpr char kEllipsis[] = "\xE2\x80\xA6"; // U+2026

// A fixed buffer being filled; text past its end is dropped.
struct Line {
    char* text;
    std::size_t size;
    std::size_t used;
};

void Append(Line* line, const char* text, std::size_t length) {
    const std::size_t room = line->size - 1 - line->used;
    const std::size_t n = length < room ? length : room;
    std::memcpy(line->text + line->used, text, n);
    line->used += n;
    line->text[line->used] = '\0';
}

void Append(Line* line, const char* text) {
    Append(line, text, std::strlen(text));
}

// The length of the UTF-8 sequence at p (of at most n bytes), or 0 when it
// is not a valid one.
std::size_t SequenceLength(const unsigned char* p, std::size_t n) {
    const unsigned char b = p[0];
    std::size_t length = 0;
    unsigned minimum = 0;
    unsigned value = 0;
    if (b < 0x80) {
        return b >= 0x20 && b != 0x7F ? 1 : 0; // control characters are escaped too
    } else if ((b & 0xE0) == 0xC0) {
        length = 2, minimum = 0x80, value = b & 0x1Fu;
    } else if ((b & 0xF0) == 0xE0) {
        length = 3, minimum = 0x800, value = b & 0x0Fu;
    } else if ((b & 0xF8) == 0xF0) {
        length = 4, minimum = 0x10000, value = b & 0x07u;
    } else {
        return 0;
    }
    if (length > n) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80) {
            return 0;
        }
        value = value << 6 | (p[i] & 0x3Fu);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return 0;
    }
    return length;
}

// The name as shown: valid UTF-8 as it is, every other byte as \xNN.
std::size_t ShowName(const char* name, char* shown, std::size_t size) {
    Line line{shown, size, 0};
    shown[0] = '\0';
    const auto* p = reinterpret_cast<const unsigned char*>(name);
    std::size_t n = std::strlen(name);
    while (n > 0) {
        const std::size_t length = SequenceLength(p, n);
        if (length == 0) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(*p));
            Append(&line, escaped);
            ++p, --n;
        } else {
            Append(&line, reinterpret_cast<const char*>(p), length);
            p += length, n -= length;
        }
    }
    return line.used;
}

// Backs up from position to the start of a UTF-8 sequence.
std::size_t SequenceStart(const char* text, std::size_t position) {
    while (position > 0 && (static_cast<unsigned char>(text[position]) & 0xC0) == 0x80) {
        --position;
    }
    return position;
}

// Appends the name, shortened in the middle when it exceeds room bytes.
void AppendShortened(Line* line, const char* shown, std::size_t length, std::size_t room) {
    if (length <= room) {
        Append(line, shown, length);
        return;
    }
    const std::size_t keep = room > 3 ? room - 3 : 0; // the ellipsis is 3 bytes
    const std::size_t head = SequenceStart(shown, keep / 2);
    std::size_t tail = SequenceStart(shown, length - (keep - keep / 2));
    if (tail < length - (keep - keep / 2)) { // keep whole sequences within the budget
        while (tail < length && (static_cast<unsigned char>(shown[tail]) & 0xC0) == 0x80) {
            ++tail;
        }
    }
    Append(line, shown, head);
    Append(line, kEllipsis);
    Append(line, shown + tail, length - tail);
}

#if defined(_WIN32)
// The name in UTF-8. One too long for the buffer keeps its first and last
// 200 characters, which is more than a message shows of it.
void NameAsUTF8(const wchar_t* name, char* utf8, std::size_t size) {
    const int capacity = static_cast<int>(size);
    if (WideCharToMultiByte(CP_UTF8, 0, name, -1, utf8, capacity, nullptr, nullptr) > 0) {
        return;
    }
    constexpr int kKept = 200;
    const int length = static_cast<int>(std::wcslen(name));
    int n = WideCharToMultiByte(CP_UTF8, 0, name, kKept, utf8, capacity, nullptr, nullptr);
    std::memcpy(utf8 + n, kEllipsis, 3);
    n += 3;
    n += WideCharToMultiByte(CP_UTF8, 0, name + length - kKept, kKept, utf8 + n, capacity - n - 1,
                             nullptr, nullptr);
    utf8[n] = '\0';
}
#endif

} // namespace

const char* ReasonOf(int error) {
    return error != 0 ? std::strerror(error) : "unknown error";
}

void ComposeMessage(char* message, const char* what, const NativeChar* name, const char* reason) {
    Line line{message, kMessageSize, 0};
    message[0] = '\0';
    Append(&line, what);
    if (name != nullptr) {
#if defined(_WIN32)
        char utf8[4 * kMessageSize];
        NameAsUTF8(name, utf8, sizeof utf8);
        const char* narrow = utf8;
#else
        const char* narrow = name;
#endif
        // Showing a byte can take four; names longer than this are cut anyway.
        char shown[4 * kMessageSize];
        const std::size_t length = ShowName(narrow, shown, sizeof shown);
        const std::size_t fixed = line.used + 5 + std::strlen(reason) + 1; // " '", "': "
        const std::size_t room = fixed < kMessageSize ? kMessageSize - fixed : 0;
        Append(&line, " '");
        AppendShortened(&line, shown, length, room);
        Append(&line, "'");
    }
    Append(&line, ": ");
    Append(&line, reason);
}

void DescribeFailure(char* message, const ConvertOutcome& outcome, const MessageNames& names,
                     const NativeChar* prepareName) {
    char what[64];
    switch (outcome.step) {
    case FailedStep::kRead:
        std::snprintf(what, sizeof what, "cannot read %s", names.inputKind);
        ComposeMessage(message, what, names.input, ReasonOf(outcome.systemError));
        return;
    case FailedStep::kFormat:
        std::snprintf(what, sizeof what, "cannot convert %s", names.inputKind);
        ComposeMessage(message, what, names.input, outcome.reason);
        return;
    case FailedStep::kPrepare:
        if (outcome.result == BMPBINARY_ERROR_BUFFER_TOO_SMALL) {
            std::snprintf(what, sizeof what, "cannot write %s", names.outputKind);
            ComposeMessage(message, what, prepareName, "too small for the output");
            return;
        }
        if (outcome.result == BMPBINARY_ERROR_BAD_ARGUMENT) {
            std::snprintf(what, sizeof what, "cannot convert %s in place", names.inputKind);
            ComposeMessage(message, what, prepareName,
                           "the 1-bit output would overwrite input not yet read");
            return;
        }
        std::snprintf(what, sizeof what, "cannot create %s", names.outputKind);
        ComposeMessage(message, what, prepareName,
                       outcome.result == BMPBINARY_ERROR_OUTPUT_EXISTS && outcome.systemError == 0
                           ? ReasonOf(EEXIST)
                           : ReasonOf(outcome.systemError));
        return;
    case FailedStep::kWrite:
        std::snprintf(what, sizeof what, "cannot write %s", names.outputKind);
        ComposeMessage(message, what, names.output, ReasonOf(outcome.systemError));
        return;
    case FailedStep::kMemory:
        std::snprintf(what, sizeof what, "cannot convert %s", names.inputKind);
        ComposeMessage(message, what, names.input, ReasonOf(ENOMEM));
        return;
    case FailedStep::kCancel:
        std::snprintf(what, sizeof what, "cannot convert %s", names.inputKind);
        ComposeMessage(message, what, names.input, "cancelled");
        return;
    case FailedStep::kNone:
        message[0] = '\0';
        return;
    }
}

} // namespace bmpbinary
