/* SPDX-License-Identifier: MIT */
// File names as the host holds them: the bytes it was given on POSIX
// systems, UTF-8 on Windows, where it starts from the wide arguments. The
// module takes them as they are; these turn them into the paths the host's
// own file operations need.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace bmpbinary_cli {

#if defined(_WIN32)
// Windows hands main its arguments in the ANSI code page, which loses every
// character the code page lacks. The host starts in wmain instead and runs on
// UTF-8 copies of the wide arguments, so that each name survives whole.
int RunWithWideArguments(int argc, wchar_t** argv, int (*run)(int argc, char** argv));

// A wide string of the system's as UTF-8.
std::string WideToUtf8(const std::wstring& wide);
#endif

// The file a name names, for std::filesystem, and back.
std::filesystem::path ArgumentPath(const std::string& text);
std::string ArgumentText(const std::filesystem::path& path);

// fopen of the file a name names.
std::FILE* OpenArgumentFile(const std::string& text, const char* mode);

} // namespace bmpbinary_cli
