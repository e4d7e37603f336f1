// SPDX-License-Identifier: MIT
#include "module_loader.h"

#include <vector>

#include "quoting.h"
#include "wide_arguments.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#ifndef BMPBINARY_MODULE_FILE
#if defined(_WIN32)
// Must stay a string literal, as must any value the build defines instead, because the code below
// pastes it to neighbouring literals at compile time.
#define BMPBINARY_MODULE_FILE "bmpbinary.dll"
#else
#define BMPBINARY_MODULE_FILE "libbmpbinary.so"
#endif
#endif
// Where the installed library folder lies, seen from the executable's folder.
#ifndef BMPBINARY_BIN_TO_LIB
#define BMPBINARY_BIN_TO_LIB "../lib"
#endif

namespace bmpbinary_cli {

namespace {

#if defined(_WIN32)

std::string DescribeError(DWORD error) {
    char* text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the buffer
    // argument, hence the cast of &text. IGNORE_INSERTS leaves placeholders such as %1 alone,
    // since no values are passed for them.
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = n > 0 ? std::string(text, n) : "error " + std::to_string(error);
    // The buffer belongs to the caller. It is released only after message has copied it, and text
    // is still null if formatting failed, which LocalFree accepts.
    LocalFree(text);
    // System messages end in a line break, which would split the list of reasons.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
        message.pop_back();
    }
    return message;
}

std::wstring ExecutableDirectory() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD n =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            return L".";
        }
        // A path that doesn't fit is cut off and n equals the buffer size, so only a smaller n
        // proves the path whole. Otherwise the buffer doubles, 260 to 520 and so on, and the call
        // is repeated.
        if (n < buffer.size()) {
            const std::wstring path(buffer.data(), n);
            const std::size_t slash = path.find_last_of(L"\\/");
            return slash == std::wstring::npos ? L"." : path.substr(0, slash);
        }
        buffer.resize(buffer.size() * 2);
    }
}

// Windows installs a DLL beside the programs that use it.
std::vector<std::string> Candidates(const char*) {
    return {WideToUtf8(ExecutableDirectory()) + "\\" BMPBINARY_MODULE_FILE, BMPBINARY_MODULE_FILE};
}

void* OpenModule(const std::string& path, std::string* reasons) {
    HMODULE module = LoadLibraryW(ArgumentPath(path).c_str());
    if (module == nullptr) {
        *reasons += "\n  " + QuoteName(path) + ": " + DescribeError(GetLastError());
    }
    return module;
}

void* FindSymbol(void* module, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

void CloseModule(void* module) {
    FreeLibrary(static_cast<HMODULE>(module));
}

#else

std::string ExecutableDirectory(const char* argv0) {
    std::vector<char> buffer(4096);
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    // readlink writes no terminating zero, so the string is built from the count n. If the link
    // can't be read, argv0 stands in, and a bare command name there gives "." below.
    std::string path = n > 0 ? std::string(buffer.data(), static_cast<std::size_t>(n)) : argv0;
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::vector<std::string> Candidates(const char* argv0) {
    const std::string dir = ExecutableDirectory(argv0);
    // For /usr/bin/tool this yields /usr/bin/libbmpbinary.so, then /usr/bin/../lib/libbmpbinary.so
    // with the default macros. The last entry has no slash, which makes dlopen search the system's
    // library path.
    return {dir + "/" BMPBINARY_MODULE_FILE,
            dir + "/" BMPBINARY_BIN_TO_LIB "/" BMPBINARY_MODULE_FILE, BMPBINARY_MODULE_FILE};
}

void* OpenModule(const std::string& path, std::string* reasons) {
    // RTLD_NOW resolves undefined functions here, so an unusable library fails while other
    // candidates can still be tried, not at a later call. RTLD_LOCAL keeps its symbols from
    // serving libraries loaded afterwards.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        *reasons += "\n  ";
        *reasons += dlerror();
    }
    return module;
}

void* FindSymbol(void* module, const char* name) {
    return dlsym(module, name);
}

void CloseModule(void* module) {
    dlclose(module);
}

#endif

// Function is deduced from the field passed in, so the cast follows the public header's
// declaration. A missing symbol leaves null in *f.
template <typename Function> bool FindFunction(void* handle, const char* name, Function* f) {
    *f = reinterpret_cast<Function>(FindSymbol(handle, name));
    return *f != nullptr;
}

// The first function the module lacks, or null when it has them all.
const char* FindFunctions(void* handle, Module* module) {
    // The search stops at the first gap, leaving the later fields null. The names returned are
    // literals and stay valid after the module is closed.
    if (!FindFunction(handle, "bmpbinary_convert_file", &module->convertFile)) {
        return "bmpbinary_convert_file";
    }
    if (!FindFunction(handle, "bmpbinary_convert_stream", &module->convertStream)) {
        return "bmpbinary_convert_stream";
    }
    if (!FindFunction(handle, "bmpbinary_gray_histogram_file", &module->grayHistogram)) {
        return "bmpbinary_gray_histogram_file";
    }
    if (!FindFunction(handle, "bmpbinary_threshold_from_histogram",
                      &module->thresholdFromHistogram)) {
        return "bmpbinary_threshold_from_histogram";
    }
    if (!FindFunction(handle, "bmpbinary_version", &module->version)) {
        return "bmpbinary_version";
    }
    if (!FindFunction(handle, "bmpbinary_result_string", &module->resultString)) {
        return "bmpbinary_result_string";
    }
    return nullptr;
}

} // namespace

bool LoadModule(const char* argv0, Module* module, std::string* error) {
    std::string reasons;
    for (const std::string& candidate : Candidates(argv0)) {
        void* handle = OpenModule(candidate, &reasons);
        if (handle == nullptr) {
            continue;
        }
        // Filled locally, so a candidate that lacks a function never leaves pointers into a closed
        // library in *module.
        Module found;
        if (const char* missing = FindFunctions(handle, &found); missing != nullptr) {
            reasons += "\n  " + QuoteName(candidate) + ": no function " + missing +
                       " (a module older than this program)";
            CloseModule(handle);
            continue;
        }
        found.path = candidate;
        *module = found;
        // The handle is dropped without closing, because the function pointers just copied out
        // point into the library. Reasons gathered from earlier candidates are discarded.
        return true;
    }
    *error = "cannot load the module " BMPBINARY_MODULE_FILE ":" + reasons;
    return false;
}

} // namespace bmpbinary_cli
