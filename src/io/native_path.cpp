// SPDX-License-Identifier: MIT
#include "io/native_path.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace bmpbinary {

#if defined(_WIN32)

namespace {

// Paths from this length on need the \\?\ form, which lifts the 260-character
// limit but takes the path as it is: only absolute ones with backslashes.
constexpr std::size_t kLongPath = 248;

bool IsAbsoluteDrivePath(const std::wstring& p) {
    return p.size() >= 3 && p[1] == L':' && (p[2] == L'\\' || p[2] == L'/');
}

bool IsUNCPath(const std::wstring& p) {
    return p.size() >= 2 && (p[0] == L'\\' || p[0] == L'/') && (p[1] == L'\\' || p[1] == L'/');
}

void UseLongForm(std::wstring* p) {
    if (p->size() < kLongPath || p->rfind(L"\\\\?\\", 0) == 0) {
        return;
    }
    const bool unc = IsUNCPath(*p);
    if (!unc && !IsAbsoluteDrivePath(*p)) {
        return;
    }
    for (wchar_t& c : *p) {
        if (c == L'/') {
            c = L'\\';
        }
    }
    *p = unc ? L"\\\\?\\UNC\\" + p->substr(2) : L"\\\\?\\" + *p;
}

} // namespace

bool ToNativePath(const char* path, NativePath* native) {
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
    if (n <= 0) {
        return false;
    }
    native->text.resize(static_cast<std::size_t>(n));
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, native->text.data(), n);
    native->text.resize(static_cast<std::size_t>(n - 1));
    UseLongForm(&native->text);
    return true;
}

#else

bool ToNativePath(const char* path, NativePath* native) {
    native->text = path;
    return true;
}

#endif

} // namespace bmpbinary
