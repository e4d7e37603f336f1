/* SPDX-License-Identifier: MIT */
// The process-running harness of the command's tests: the host run with
// arguments as a process of its own (directly on Windows, through a POSIX
// shell elsewhere, through qemu when cross-built) and on a terminal, with
// both streams and the status captured.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

#include "test_support.h"

namespace bmpbinary_cli_test {

using bmpbinary_test::Bytes;
using bmpbinary_test::FileExists;
using bmpbinary_test::ReadFile;
using bmpbinary_test::TempDir;

struct Result {
    int status;
    std::string out;
    std::string err;
};

// A UTF-8 file name as a path, on Windows too.
inline std::filesystem::path Utf8Path(const std::string& name) {
    return std::filesystem::path(
        std::u8string(reinterpret_cast<const char8_t*>(name.data()), name.size()));
}

#if defined(_WIN32)

// File names in the tests hold no double quotes.
inline std::string Quote(const std::string& s) {
    std::string q(1, '"');
    q += s;
    q += '"';
    return q;
}

// Closes a handle when it goes.
struct HandleCloser {
    HANDLE handle;
    ~HandleCloser() {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
        }
    }
};

// Runs the host with the arguments, given in UTF-8 and quoted for the C run
// time's parser, capturing both streams. The process is started directly,
// without cmd.exe, and its command line goes wide so that every name arrives
// whole.
inline Result RunHost(const std::string& args, const TempDir& dir, const std::string& = "",
                      const std::string& = "") {
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE outRead = nullptr;
    HANDLE outWrite = nullptr;
    if (!CreatePipe(&outRead, &outWrite, &inherited, 0)) {
        return Result{-1, "", "CreatePipe failed"};
    }
    HandleCloser reader{outRead};
    HandleCloser writer{outWrite};
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    const std::filesystem::path errFile = Utf8Path(dir.path() + ".stderr");
    HandleCloser err{CreateFileW(errFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherited,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)};
    HandleCloser in{CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &inherited, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in.handle;
    startup.hStdOutput = outWrite;
    startup.hStdError = err.handle;
    std::wstring commandLine =
        Utf8Path(Quote(bmpbinary_test::FileBesideTest(BMPBINARY_CLI_PATH)) + " " + args).wstring();
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &process)) {
        return Result{-1, "", "CreateProcess failed: " + std::to_string(GetLastError())};
    }
    HandleCloser processHandle{process.hProcess};
    HandleCloser threadHandle{process.hThread};
    // Only the child may hold the pipe's writing end now, so that reading
    // ends when the child does.
    CloseHandle(outWrite);
    writer.handle = nullptr;
    CloseHandle(err.handle);
    err.handle = nullptr;
    std::string out;
    std::array<char, 4096> buffer{};
    for (DWORD n = 0;
         ::ReadFile(outRead, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr) &&
         n > 0;) {
        out.append(buffer.data(), n);
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    const Bytes errBytes = ReadFile(errFile);
    std::filesystem::remove(errFile);
    return Result{static_cast<int>(status), bmpbinary_test::ToUnixLineEnds(out),
                  bmpbinary_test::ToUnixLineEnds(std::string(errBytes.begin(), errBytes.end()))};
}

#else

inline std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

inline std::string ReadAll(std::FILE* pipe) {
    std::string out;
    std::array<char, 4096> buffer{};
    for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) {
        out.append(buffer.data(), n);
    }
    return out;
}

// The host as a shell command: through qemu when cross-built.
inline std::string Host() {
    std::string host = BMPBINARY_CLI_LAUNCHER " ";
    host += Quote(BMPBINARY_CLI_PATH);
    return host;
}

// Runs a shell command whose standard output is captured and whose standard
// error goes to a file beside dir's contents; a status of 128 + N means the
// command died by signal N.
inline Result Shell(const std::string& command, const TempDir& dir) {
    const std::string errFile = dir.path() + ".stderr";
    const std::string line = "{ " + command + " ; } 2>" + Quote(errFile);
    std::FILE* pipe = popen(line.c_str(), "r");
    const std::string out = ReadAll(pipe);
    const int status = pclose(pipe);
    std::string err;
    if (FileExists(errFile)) {
        const Bytes bytes = ReadFile(errFile);
        err.assign(bytes.begin(), bytes.end());
        std::remove(errFile.c_str());
    }
    return Result{WIFEXITED(status) ? WEXITSTATUS(status) : -1, out, err};
}

// Runs the host with the arguments under a shell, capturing both streams.
// env comes first on the command line (variables, or a command and "&&").
inline Result RunHost(const std::string& args, const TempDir& dir, const std::string& env = "",
                      const std::string& input = "/dev/null") {
    return Shell(env + " " + Host() + " " + args + " <" + Quote(input), dir);
}

#endif

#if !defined(_WIN32)
// script(1) gives the host a terminal for both of its streams.
inline bool HaveScript() {
    return std::system("command -v script >/dev/null 2>&1") == 0;
}

inline Result OnTerminal(const std::string& command, const TempDir& dir) {
    return Shell("script -qec " + Quote(command) + " /dev/null", dir);
}
#endif

} // namespace bmpbinary_cli_test
