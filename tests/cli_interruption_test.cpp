// SPDX-License-Identifier: MIT
// The command interrupted, and run without a module beside it, as a process.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bmp_fixtures.h"
#include "bmpbinary.h"
#include "cli_cases.h"
#include "cli_process.h"
#include "test_support.h"

namespace {

using namespace bmpbinary_cli_test;

#if !defined(_WIN32) // byte names and env -i

// The host started directly (through qemu when cross-built), its streams in
// files, no core file for SIGQUIT.
pid_t StartHost(const std::string& args, const std::string& errFile) {
    const std::string command =
        "exec " + Host() + " " + args + " </dev/null >>" + Quote(errFile) + " 2>&1";
    const pid_t pid = fork();
    if (pid == 0) {
        const rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// Writes all of data to fd; a write to a pipe returns once the reader has
// taken all but what the pipe holds.
bool WriteAll(int fd, const Bytes& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Each signal, sent while a conversion is under way (the host is reading a
// FIFO that the test feeds, and has taken more than a pipe holds of it, so it
// is past the headers and writing), cancels every running conversion and
// ends the host by that signal. The interrupted output is not left behind,
// in any form; the finished ones are whole.
TEST(CliSignals, EachSignalCancelsTheConversionsAndEndsTheHostByIt) {
    const Bytes big = MakeBMP(700, 500, [](int x, int y) {
        return Rgb{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 7};
    });
    const Bytes headAndSome(big.begin(), big.begin() + 300 * 1024);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
        for (const bool batch : {true, false}) {
            TempDir dir;
            std::filesystem::create_directory(dir.File("out"));
            WriteFile(dir.File("done.bmp"), Varied(1));
            WriteFile(dir.File("later.bmp"), Varied(2));
            ASSERT_EQ(mkfifo(dir.File("fifo.bmp").c_str(), 0600), 0);
            const std::string err = dir.path() + ".log";
            // -j 1: done.bmp first, then the FIFO; later.bmp must not start.
            const std::string args =
                batch ? "-j 1 -o " + Quote(dir.File("out")) + " " + Quote(dir.File("done.bmp")) +
                            " " + Quote(dir.File("fifo.bmp")) + " " + Quote(dir.File("later.bmp"))
                      : Quote(dir.File("fifo.bmp")) + " " + Quote(dir.File("out/fifo.bmp"));
            const pid_t pid = StartHost(args, err);
            ASSERT_GT(pid, 0);
            const int fifo = open(dir.File("fifo.bmp").c_str(), O_WRONLY);
            ASSERT_GE(fifo, 0);
            ASSERT_TRUE(WriteAll(fifo, headAndSome));
            ASSERT_EQ(kill(pid, signal), 0);
            close(fifo); // the rest of the file never comes
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            const Bytes log = FileExists(err) ? ReadFile(err) : Bytes{};
            std::filesystem::remove(err);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal)
                << "signal " << signal << (batch ? " batch" : " single") << ": status " << status
                << ", " << std::string(log.begin(), log.end());
            const std::vector<std::string> left = FilesBelow(dir.File("out"));
            if (batch) {
                EXPECT_EQ(left, std::vector<std::string>{"done.bmp"}) << signal;
                EXPECT_EQ(ReadFile(dir.File("out/done.bmp")),
                          ConvertAlone(dir.File("done.bmp"), "128", dir));
            } else {
                EXPECT_EQ(left, std::vector<std::string>{}) << signal;
            }
        }
    }
}

// A reader that goes away ends a conversion to standard output the same way:
// the host dies by SIGPIPE.
TEST(CliSignals, AClosedPipeOnStandardOutputEndsTheHostBySigpipe) {
    TempDir dir;
    WriteFile(dir.File("big.bmp"), MakeBMP(800, 600, [](int x, int y) {
                  return Rgb{static_cast<std::uint8_t>(x ^ y), 9, 200};
              }));
    const Result r = Shell("{ " + Host() + " -q " + Quote(dir.File("big.bmp")) + " -; echo $? >" +
                               Quote(dir.File("status")) + "; } | head -c 100",
                           dir);
    EXPECT_EQ(r.out.size(), 100u);
    const Bytes status = ReadFile(dir.File("status"));
    EXPECT_EQ(std::string(status.begin(), status.end()), std::to_string(128 + SIGPIPE) + "\n");
}

#endif

#if defined(_WIN32)
HANDLE gCtrlCSeen = nullptr;

BOOL WINAPI TakeCtrlC(DWORD) {
    SetEvent(gCtrlCSeen);
    return TRUE;
}

// Ctrl-C, through the console control handler, while the host reads a named
// pipe the test feeds (its pipe buffer is small, so a write returns only once
// the host has read nearly all of it): the running conversion is cancelled,
// later.bmp never starts, and the host ends with the status of a program
// stopped by Ctrl-C. The console hands the event to each process on a thread
// of its own; once the test's has seen it, the test goes on feeding the
// picture, which the host stops reading when it polls its cancel flag.
TEST(CliSignals, CtrlCCancelsTheConversionsAndEndsTheHost) {
    TempDir dir;
    std::filesystem::create_directory(dir.File("out"));
    WriteFile(dir.File("done.bmp"), Varied(1));
    WriteFile(dir.File("later.bmp"), Varied(2));
    const Bytes done = ConvertAlone(dir.File("done.bmp"), "128", dir);
    // A console of the test's own, which the host shares: Ctrl-C goes to
    // every process on it, the test included, which takes it and goes on.
    FreeConsole();
    ASSERT_TRUE(AllocConsole());
    HandleCloser seen{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    gCtrlCSeen = seen.handle;
    ASSERT_TRUE(SetConsoleCtrlHandler(TakeCtrlC, TRUE));
    const std::string pipeText = "\\\\.\\pipe\\bmpbinary-test-" +
                                 std::to_string(GetCurrentProcessId()) + "-" +
                                 std::to_string(GetTickCount());
    HandleCloser pipe{CreateNamedPipeW(Utf8Path(pipeText).c_str(), PIPE_ACCESS_OUTBOUND,
                                       PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr)};
    ASSERT_NE(pipe.handle, INVALID_HANDLE_VALUE);
    std::wstring commandLine =
        Utf8Path(Quote(bmpbinary_test::FileBesideTest(BMPBINARY_CLI_PATH)) + " -j 1 -o " +
                 Quote(dir.File("out")) + " " + Quote(dir.File("done.bmp")) + " " +
                 Quote(pipeText) + " " + Quote(dir.File("later.bmp")))
            .wstring();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &process));
    HandleCloser processHandle{process.hProcess};
    HandleCloser threadHandle{process.hThread};
    ASSERT_TRUE(ConnectNamedPipe(pipe.handle, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED);
    const Bytes big = MakeBMP(2000, 1500, [](int x, int y) {
        return Rgb{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 7};
    });
    constexpr std::size_t kChunk = 64 * 1024;
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(pipe.handle, big.data(), kChunk, &written, nullptr));
    ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
    ASSERT_EQ(WaitForSingleObject(seen.handle, 60000), WAIT_OBJECT_0);
    std::size_t fed = kChunk;
    while (fed < big.size() &&
           ::WriteFile(pipe.handle, big.data() + fed,
                       static_cast<DWORD>(std::min(kChunk, big.size() - fed)), &written, nullptr)) {
        fed += written;
    }
    EXPECT_LT(fed, big.size()); // the host stopped reading
    CloseHandle(pipe.handle);
    pipe.handle = nullptr;
    ASSERT_EQ(WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0);
    SetConsoleCtrlHandler(TakeCtrlC, FALSE);
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    EXPECT_EQ(status, static_cast<DWORD>(STATUS_CONTROL_C_EXIT));
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir.File("out"))) {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"done.bmp"});
    EXPECT_EQ(ReadFile(dir.File("out/done.bmp")), done);
}
#endif

#if !defined(_WIN32)
// --version says which module it found; with none beside it, that none was.
TEST(Cli, VersionWithoutAModuleSaysSoAndFails) {
    TempDir dir;
    const std::string alone = dir.File("bmpbinary");
    std::filesystem::copy_file(BMPBINARY_CLI_PATH, alone);
    std::filesystem::permissions(alone, std::filesystem::perms::owner_all);
    const Result r = Shell(BMPBINARY_CLI_LAUNCHER " " + Quote(alone) + " --version", dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "bmpbinary 1.0.0.1\n");
    EXPECT_NE(r.err.find("bmpbinary: no module found: cannot load the module"), std::string::npos)
        << r.err;
}
#endif

} // namespace
