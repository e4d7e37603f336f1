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

// How one unit of the name shows: a valid UTF-8 sequence as it is, any
// other byte as \xNN. Names are shown unit by unit, so that a shortened name
// never ends in a cut sequence or a cut escape.
struct ShownUnit {
    std::size_t length; // bytes of the name
    std::size_t shown;  // bytes shown
};

ShownUnit UnitAt(const char* name, std::size_t at, std::size_t n) {
    const std::size_t length =
        SequenceLength(reinterpret_cast<const unsigned char*>(name) + at, n - at);
    return length == 0 ? ShownUnit{1, 4} : ShownUnit{length, length};
}

std::size_t ShownLength(const char* name, std::size_t n) {
    std::size_t shown = 0;
    for (std::size_t at = 0; at < n;) {
        const ShownUnit u = UnitAt(name, at, n);
        shown += u.shown;
        at += u.length;
    }
    return shown;
}

// Appends the units of the name that lie in [from, to).
void AppendShown(Line* line, const char* name, std::size_t from, std::size_t to) {
    for (std::size_t at = from; at < to;) {
        const ShownUnit u = UnitAt(name, at, to);
        if (u.shown == 4 && u.length == 1) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X",
                          static_cast<unsigned>(static_cast<unsigned char>(name[at])));
            Append(line, escaped);
        } else {
            Append(line, name + at, u.length);
        }
        at += u.length;
    }
}

// Where the name's first units end when they show in at most budget bytes.
std::size_t HeadEnd(const char* name, std::size_t n, std::size_t budget) {
    std::size_t shown = 0;
    std::size_t at = 0;
    while (at < n) {
        const ShownUnit u = UnitAt(name, at, n);
        if (shown + u.shown > budget) {
            break;
        }
        shown += u.shown;
        at += u.length;
    }
    return at;
}

// Where the name's last units begin when they show in at most budget
// bytes, total being what the whole name shows.
std::size_t TailStart(const char* name, std::size_t n, std::size_t total, std::size_t budget) {
    std::size_t before = 0; // shown bytes of the units before at
    std::size_t at = 0;
    while (at < n && total - before > budget) {
        const ShownUnit u = UnitAt(name, at, n);
        before += u.shown;
        at += u.length;
    }
    return at;
}

// Appends the name as shown, shortened in the middle with an ellipsis when
// it would take more than room bytes: its start and its real end are kept.
void AppendNameWithin(Line* line, const char* name, std::size_t room) {
    const std::size_t n = std::strlen(name);
    const std::size_t total = ShownLength(name, n);
    if (total <= room) {
        AppendShown(line, name, 0, n);
        return;
    }
    const std::size_t keep = room > 3 ? room - 3 : 0; // the ellipsis is 3 bytes
    const std::size_t head = HeadEnd(name, n, keep / 2);
    std::size_t tail = TailStart(name, n, total, keep - keep / 2);
    if (tail < head) {
        tail = head;
    }
    AppendShown(line, name, 0, head);
    Append(line, kEllipsis);
    AppendShown(line, name, tail, n);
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

const char* ReasonOfErrno(int error) {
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
        const std::size_t fixed = line.used + 5 + std::strlen(reason) + 1; // " '", "': "
        const std::size_t room = fixed < kMessageSize ? kMessageSize - fixed : 0;
        Append(&line, " '");
        AppendNameWithin(&line, narrow, room);
        Append(&line, "'");
    }
    Append(&line, ": ");
    Append(&line, reason);
}

void DescribeConvertFailure(char* message, const ConvertOutcome& outcome, const MessageNames& names,
                            const NativeChar* prepareName) {
    char what[64];
    switch (outcome.step) {
    case FailedStep::kRead:
        std::snprintf(what, sizeof what, "cannot read %s", names.inputKind);
        ComposeMessage(message, what, names.input, ReasonOfErrno(outcome.systemError));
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
                           ? ReasonOfErrno(EEXIST)
                           : ReasonOfErrno(outcome.systemError));
        return;
    case FailedStep::kWrite:
        std::snprintf(what, sizeof what, "cannot write %s", names.outputKind);
        ComposeMessage(message, what, names.output, ReasonOfErrno(outcome.systemError));
        return;
    case FailedStep::kMemory:
        std::snprintf(what, sizeof what, "cannot convert %s", names.inputKind);
        ComposeMessage(message, what, names.input, ReasonOfErrno(ENOMEM));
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
