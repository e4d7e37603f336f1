// SPDX-License-Identifier: MIT
#include "wide_arguments.h"

#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace bmpbinary_cli {

#if defined(_WIN32)

// Carries file names between the byte strings the host keeps and the paths and streams the system
// wants. On Windows, RunWithWideArguments makes UTF-8 copies with WideToUtf8, and the three
// functions after it count on names being in that form. Elsewhere the bytes pass through
// unchanged.
std::string WideToUtf8(const std::wstring& wide) {
    const int length = static_cast<int>(wide.size());
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) {
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, narrow.data(), n, nullptr, nullptr);
    }
    return narrow;
}

int RunWithWideArguments(int argc, wchar_t** argv, int (*run)(int argc, char** argv)) {
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) {
        arguments.push_back(WideToUtf8(argv[i]));
    }
    std::vector<char*> narrow;
    // Pointers are taken only once the vector has stopped growing: growth can move a short string,
    // whose characters may lie inside the string object, and leave an earlier pointer dangling.
    for (std::string& argument : arguments) {
        narrow.push_back(argument.data());
    }
    // The list ends in a null pointer that argc does not count, as main's does.
    narrow.push_back(nullptr);
    return run(argc, narrow.data());
}

std::filesystem::path ArgumentPath(const std::string& text) {
    // Typed as char8_t, the bytes are decoded as UTF-8; plain char would be read in the ANSI code
    // page.
    return std::filesystem::path(
        std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string ArgumentText(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

std::FILE* OpenArgumentFile(const std::string& text, const char* mode) {
    const std::wstring wideMode(mode, mode + std::char_traits<char>::length(mode));
    return _wfopen(ArgumentPath(text).c_str(), wideMode.c_str());
}

#else

// A POSIX path is bytes: no conversion, whatever the locale.
std::filesystem::path ArgumentPath(const std::string& text) {
    return std::filesystem::path(text);
}

std::string ArgumentText(const std::filesystem::path& path) {
    return path.native();
}

std::FILE* OpenArgumentFile(const std::string& text, const char* mode) {
    return std::fopen(text.c_str(), mode);
}

#endif

} // namespace bmpbinary_cli
