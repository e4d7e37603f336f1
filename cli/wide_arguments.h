// The file names on the command line: the wide paths BMPBinary takes, and the
// paths the host itself opens.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace bmpbinary_cli {

#if defined(_WIN32)
// Windows hands main its arguments in the ANSI code page, which loses every
// character the code page lacks. The host starts in wmain instead and runs on
// UTF-8 copies of the wide arguments, so that each name survives whole
// through the host's string handling.
int RunWithWideArguments(int argc, wchar_t** argv, int (*run)(int argc, char** argv));

// A wide string of the system's as UTF-8.
std::string WideToUtf8(const std::wstring& wide);
#endif

// The wide form of an argument (or of a path built from arguments): decoded
// from the current locale's multibyte encoding, or from UTF-8 on Windows.
// False when it cannot be decoded.
bool WidenArgument(const std::string& text, std::wstring* wide);

// The file an argument names, for std::filesystem, and back.
std::filesystem::path ArgumentPath(const std::string& text);
std::string ArgumentText(const std::filesystem::path& path);

// The key under which two file names name the same file in one folder: the
// name itself, with ASCII letters folded on Windows, whose file systems
// ignore case.
std::string FileNameKey(const std::filesystem::path& name);

// fopen of the file an argument names.
std::FILE* OpenArgumentFile(const std::string& text, const char* mode);

} // namespace bmpbinary_cli
