/* SPDX-License-Identifier: MIT */
// The quiet API's paths: UTF-8 on Windows, opened as UTF-16 (with the
// "\\?\" form for long absolute paths); plain bytes elsewhere, used as they are.
#pragma once

#include <string>

#include "io/narrow_path.h"

namespace bmpbinary {

#if defined(_WIN32)
struct NativePath {
    std::wstring text;
    const NativeChar* c_str() const { return text.c_str(); }
};
#else
struct NativePath {
    const char* text = nullptr;
    const NativeChar* c_str() const { return text; }
};
#endif

// False when the path cannot be a name (not UTF-8 on Windows).
bool ToNativePath(const char* path, NativePath* native);

} // namespace bmpbinary
