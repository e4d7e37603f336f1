// SPDX-License-Identifier: MIT
#include "quoting.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <vector>

namespace bmpbinary_cli {

namespace {

// One character of a name (or one byte that is not a character), with what
// the shell makes of it.
struct Unit {
    std::size_t start;
    std::size_t length;
    bool needsQuotes;         // the name cannot stand unquoted
    bool plainInDoubleQuotes; // needs no escape between double quotes either
    bool isSingleQuote;
    // Written as $'...' escapes: a C escape letter, or each byte in octal.
    char escapeLetter; // 0: octal
    bool escaped;
};

Unit Plain(std::size_t at, std::size_t length) {
    return Unit{at, length, false, true, false, 0, false};
}

Unit Special(std::size_t at, bool doubleQuotable) {
    return Unit{at, 1, true, doubleQuotable, false, 0, false};
}

Unit Escape(std::size_t at, std::size_t length, char letter) {
    return Unit{at, length, true, false, false, letter, true};
}

char ControlEscapeLetter(unsigned char c) {
    switch (c) {
    case '\a':
        return 'a';
    case '\b':
        return 'b';
    case '\f':
        return 'f';
    case '\n':
        return 'n';
    case '\r':
        return 'r';
    case '\t':
        return 't';
    case '\v':
        return 'v';
    default:
        return 0;
    }
}

// ASCII means the same in every encoding names come in.
Unit ClassifyAscii(std::string_view name, std::size_t at) {
    const auto c = static_cast<unsigned char>(name[at]);
    switch (c) {
    case '{':
    case '}':
        // Special only standing alone.
        return name.size() == 1 ? Special(at, true) : Unit{at, 1, false, false, false, 0, false};
    case '#':
    case '~':
        // Special only at the start.
        return at == 0 ? Special(at, true) : Unit{at, 1, false, false, false, 0, false};
    case ' ':
        return Special(at, true);
    case '\'':
        return Unit{at, 1, true, true, true, 0, false};
    case '!':
    case '"':
    case '$':
    case '&':
    case '(':
    case ')':
    case '*':
    case ';':
    case '<':
    case '=':
    case '>':
    case '?':
    case '[':
    case '^':
    case '`':
    case '|':
        return Special(at, false);
    case '\\':
#if defined(_WIN32)
        // The folder separator there: quoting every path for it would help
        // no one, since no Windows shell reads it as an escape.
        return Plain(at, 1);
#else
        return Special(at, false);
#endif
    default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
        return Escape(at, 1, ControlEscapeLetter(c));
    }
    return Plain(at, 1);
}

// The length of the UTF-8 sequence at the start of bytes and its code
// point, or 0 when it is not one (invalid, overlong, a surrogate, cut off).
std::size_t DecodeUtf8(std::string_view bytes, std::uint32_t* codePoint) {
    const auto lead = static_cast<unsigned char>(bytes[0]);
    std::size_t length = 0;
    std::uint32_t value = 0;
    std::uint32_t least = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1Fu, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0Fu, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07u, least = 0x10000;
    } else {
        return 0;
    }
    if (bytes.size() < length) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const auto c = static_cast<unsigned char>(bytes[k]);
        if ((c & 0xC0) != 0x80) {
            return 0;
        }
        value = value << 6 | (c & 0x3Fu);
    }
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return 0;
    }
    *codePoint = value;
    return length;
}

Unit ClassifyUtf8(std::string_view name, std::size_t at) {
    std::uint32_t codePoint = 0;
    const std::size_t length = DecodeUtf8(name.substr(at), &codePoint);
    if (length == 0) {
        return Escape(at, 1, 0);
    }
    // C1 controls are not printable; everything from U+00A0 on is taken as
    // printable, as terminals show it.
    if (codePoint < 0xA0) {
        return Escape(at, length, 0);
    }
    return Plain(at, length);
}

#if !defined(_WIN32)
// A multibyte character whose later bytes look like one of these would
// mislead an old shell that reads bytes, so such a name is quoted.
bool HasShellByteInside(std::string_view bytes) {
    for (std::size_t k = 1; k < bytes.size(); ++k) {
        switch (bytes[k]) {
        case '[':
        case '\\':
        case '^':
        case '`':
        case '|':
            return true;
        default:
            break;
        }
    }
    return false;
}

Unit ClassifyInLocale(std::string_view name, std::size_t at) {
    const auto c = static_cast<unsigned char>(name[at]);
    if (MB_CUR_MAX == 1) {
        return std::isprint(c) ? Plain(at, 1) : Escape(at, 1, 0);
    }
    std::mbstate_t state{};
    wchar_t wide = 0;
    const std::size_t n = std::mbrtowc(&wide, name.data() + at, name.size() - at, &state);
    if (n == static_cast<std::size_t>(-1) || n == 0) {
        return Escape(at, 1, 0);
    }
    if (n == static_cast<std::size_t>(-2)) {
        // Cut off by the end of the name: every byte left is escaped.
        return Escape(at, name.size() - at, 0);
    }
    if (!std::iswprint(static_cast<std::wint_t>(wide))) {
        return Escape(at, n, 0);
    }
    Unit unit = Plain(at, n);
    if (HasShellByteInside(name.substr(at, n))) {
        unit.needsQuotes = true;
        unit.plainInDoubleQuotes = false;
    }
    return unit;
}
#endif

std::vector<Unit> SplitName(std::string_view name, NameEncoding encoding) {
    std::vector<Unit> units;
    for (std::size_t at = 0; at < name.size();) {
        Unit unit{};
        if (static_cast<unsigned char>(name[at]) < 0x80) {
            unit = ClassifyAscii(name, at);
        } else if (encoding == NameEncoding::kUtf8) {
            unit = ClassifyUtf8(name, at);
        } else {
#if defined(_WIN32)
            unit = ClassifyUtf8(name, at);
#else
            unit = ClassifyInLocale(name, at);
#endif
        }
        units.push_back(unit);
        at += unit.length;
    }
    return units;
}

void AppendOctal(unsigned char c, std::string* out) {
    *out += '\\';
    *out += static_cast<char>('0' + (c >> 6));
    *out += static_cast<char>('0' + ((c >> 3) & 7));
    *out += static_cast<char>('0' + (c & 7));
}

// Single quotes around the name; a $'...' part for each run of escapes.
std::string SingleQuoted(std::string_view name, const std::vector<Unit>& units) {
    std::string out = "'";
    bool inEscapes = false;
    for (const Unit& unit : units) {
        if (unit.escaped) {
            if (!inEscapes) {
                out += "'$'";
                inEscapes = true;
            }
            if (unit.escapeLetter != 0) {
                out += '\\';
                out += unit.escapeLetter;
            } else {
                for (std::size_t k = 0; k < unit.length; ++k) {
                    AppendOctal(static_cast<unsigned char>(name[unit.start + k]), &out);
                }
            }
            continue;
        }
        if (unit.isSingleQuote) {
            out += "'\\''";
            inEscapes = false;
            continue;
        }
        if (inEscapes) {
            out += "''";
            inEscapes = false;
        }
        out.append(name.substr(unit.start, unit.length));
    }
    out += '\'';
    return out;
}

} // namespace

std::string QuoteName(std::string_view name, NameEncoding encoding) {
    if (name.empty()) {
        return "''";
    }
    const std::vector<Unit> units = SplitName(name, encoding);
    bool needsQuotes = false;
    bool hasSingleQuote = false;
    bool doubleQuotable = true;
    for (const Unit& unit : units) {
        needsQuotes = needsQuotes || unit.needsQuotes;
        hasSingleQuote = hasSingleQuote || unit.isSingleQuote;
        doubleQuotable = doubleQuotable && unit.plainInDoubleQuotes;
    }
    if (!needsQuotes) {
        return std::string(name);
    }
    if (hasSingleQuote && doubleQuotable) {
        std::string quoted(1, '"');
        quoted.append(name);
        quoted += '"';
        return quoted;
    }
    return SingleQuoted(name, units);
}

std::string QuoteAlways(std::string_view text) {
    std::string quoted = QuoteName(text);
    if (quoted.size() == text.size()) {
        quoted = "'" + quoted + "'";
    }
    return quoted;
}

std::string QuoteName(std::string_view name) {
#if defined(_WIN32)
    return QuoteName(name, NameEncoding::kUtf8);
#else
    return QuoteName(name, NameEncoding::kLocale);
#endif
}

} // namespace bmpbinary_cli
