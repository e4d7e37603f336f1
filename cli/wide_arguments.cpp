#include "cli/wide_arguments.h"

#include <cwchar>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace bmpbinary_cli {

#if defined(_WIN32)

namespace {

std::vector<std::wstring> wideArguments;
std::vector<std::string> narrowArguments;

std::string ToAnsi(const std::wstring& wide) {
    const int n = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) {
        WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), narrow.data(), n,
                            nullptr, nullptr);
    }
    return narrow;
}

} // namespace

int RunWithWideArguments(int argc, wchar_t** argv, int (*run)(int argc, char** argv)) {
    wideArguments.assign(argv, argv + argc);
    narrowArguments.clear();
    for (const std::wstring& argument : wideArguments) {
        narrowArguments.push_back(ToAnsi(argument));
    }
    std::vector<char*> narrow;
    for (std::string& argument : narrowArguments) {
        narrow.push_back(argument.data());
    }
    narrow.push_back(nullptr);
    return run(argc, narrow.data());
}

bool WidenArgument(const char* text, std::wstring* wide) {
    for (std::size_t i = 0; i < narrowArguments.size(); ++i) {
        if (narrowArguments[i].c_str() == text) {
            *wide = wideArguments[i];
            return true;
        }
    }
    const int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (n <= 0) {
        return false;
    }
    std::vector<wchar_t> buffer(static_cast<std::size_t>(n));
    MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text, -1, buffer.data(), n);
    wide->assign(buffer.data(), static_cast<std::size_t>(n - 1));
    return true;
}

#else

bool WidenArgument(const char* text, std::wstring* wide) {
    std::mbstate_t state{};
    const char* source = text;
    const std::size_t length = std::mbsrtowcs(nullptr, &source, 0, &state);
    if (length == static_cast<std::size_t>(-1)) {
        return false;
    }
    std::vector<wchar_t> buffer(length + 1);
    source = text;
    state = std::mbstate_t{};
    std::mbsrtowcs(buffer.data(), &source, buffer.size(), &state);
    wide->assign(buffer.data(), length);
    return true;
}

#endif

} // namespace bmpbinary_cli
