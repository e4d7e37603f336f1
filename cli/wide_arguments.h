// The file names on the command line, as the wide paths BMPBinary takes.
#pragma once

#include <string>

namespace bmpbinary_cli {

#if defined(_WIN32)
// Windows hands main its arguments in the ANSI code page, which loses every
// character the code page lacks. The host starts in wmain instead, keeps the
// wide arguments, and runs on narrow copies of them, which serve for options,
// numbers and messages.
int RunWithWideArguments(int argc, wchar_t** argv, int (*run)(int argc, char** argv));
#endif

// The wide form of text, one of the arguments the host runs on: on Windows
// the wide argument it was copied from, elsewhere text decoded from the
// current locale's multibyte encoding. False when it cannot be decoded.
bool WidenArgument(const char* text, std::wstring* wide);

} // namespace bmpbinary_cli
