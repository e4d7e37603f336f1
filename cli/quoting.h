/* SPDX-License-Identifier: MIT */
// File names as messages show them: quoted the way GNU coreutils quotes them
// (ls --quoting-style=shell-escape), so that any name, a newline or an
// invalid byte included, shows on one line and can be pasted into a shell.
#pragma once

#include <string>
#include <string_view>

namespace bmpbinary_cli {

// How the bytes of a name are read as characters.
enum class NameEncoding {
    kLocale, // the current C locale (LC_CTYPE), as coreutils reads names
    kUtf8,   // UTF-8 whatever the locale (Windows, where names arrive wide)
};

// The name unchanged when a shell would read it as it stands; else in single
// quotes, with ' as '\'' and every control character, byte that is not a
// character, or unprintable character in a $'...' part ($'\n', $'\377').
// A name whose only unusual characters are spaces and single quotes goes in
// double quotes instead ("it's").
std::string QuoteName(std::string_view name, NameEncoding encoding);

// The same, but a name that needs no quotes gets single quotes all the same
// (ls --quoting-style=shell-escape-always): for names inside a sentence, as
// coreutils' messages quote them.
std::string QuoteAlways(std::string_view text);

// QuoteName with the platform's encoding of names: the locale on POSIX
// systems, UTF-8 on Windows.
std::string QuoteName(std::string_view name);

} // namespace bmpbinary_cli
