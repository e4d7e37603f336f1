#include "wide_arguments.h"

#include <cwchar>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace bmpbinary_cli {

#if defined(_WIN32)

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
    for (std::string& argument : arguments) {
        narrow.push_back(argument.data());
    }
    narrow.push_back(nullptr);
    return run(argc, narrow.data());
}

bool WidenArgument(const std::string& text, std::wstring* wide) {
    if (text.empty()) {
        wide->clear();
        return true;
    }
    const int length = static_cast<int>(text.size());
    const int n =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
    if (n <= 0) {
        return false;
    }
    wide->assign(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, wide->data(), n);
    return true;
}

std::filesystem::path ArgumentPath(const std::string& text) {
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

bool WidenArgument(const std::string& text, std::wstring* wide) {
    std::mbstate_t state{};
    const char* source = text.c_str();
    const std::size_t length = std::mbsrtowcs(nullptr, &source, 0, &state);
    if (length == static_cast<std::size_t>(-1)) {
        return false;
    }
    std::vector<wchar_t> buffer(length + 1);
    source = text.c_str();
    state = std::mbstate_t{};
    std::mbsrtowcs(buffer.data(), &source, buffer.size(), &state);
    wide->assign(buffer.data(), length);
    return true;
}

std::filesystem::path ArgumentPath(const std::string& text) {
    return std::filesystem::path(text);
}

std::string ArgumentText(const std::filesystem::path& path) {
    return path.string();
}

std::FILE* OpenArgumentFile(const std::string& text, const char* mode) {
    return std::fopen(text.c_str(), mode);
}

#endif

std::string FileNameKey(const std::filesystem::path& name) {
    std::string key = ArgumentText(name);
#if defined(_WIN32)
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
#endif
    return key;
}

} // namespace bmpbinary_cli
