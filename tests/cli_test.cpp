// SPDX-License-Identifier: MIT
// The command-line host, run as a separate process.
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

#include "bmp_fixtures.h"
#include "bmpbinary.h"
#include "test_support.h"

namespace {

using bmpbinary_test::Bytes;
using bmpbinary_test::FileExists;
using bmpbinary_test::Lines;
using bmpbinary_test::MakeBMP;
using bmpbinary_test::MakeHeaders;
using bmpbinary_test::PutLE32;
using bmpbinary_test::ReadFile;
using bmpbinary_test::Rgb;
using bmpbinary_test::TempDir;
using bmpbinary_test::WriteFile;

struct Result {
    int status;
    std::string out;
    std::string err;
};

// A UTF-8 file name as a path, on Windows too.
std::filesystem::path Utf8Path(const std::string& name) {
    return std::filesystem::path(
        std::u8string(reinterpret_cast<const char8_t*>(name.data()), name.size()));
}

#if defined(_WIN32)

// File names in the tests hold no double quotes.
std::string Quote(const std::string& s) {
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
Result RunHost(const std::string& args, const TempDir& dir, const std::string& = "",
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

std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

std::string ReadAll(std::FILE* pipe) {
    std::string out;
    std::array<char, 4096> buffer{};
    for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) {
        out.append(buffer.data(), n);
    }
    return out;
}

// The host as a shell command: through qemu when cross-built.
std::string Host() {
    std::string host = BMPBINARY_CLI_LAUNCHER " ";
    host += Quote(BMPBINARY_CLI_PATH);
    return host;
}

// Runs a shell command whose standard output is captured and whose standard
// error goes to a file beside dir's contents; a status of 128 + N means the
// command died by signal N.
Result Shell(const std::string& command, const TempDir& dir) {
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
Result RunHost(const std::string& args, const TempDir& dir, const std::string& env = "",
               const std::string& input = "/dev/null") {
    return Shell(env + " " + Host() + " " + args + " <" + Quote(input), dir);
}

#endif

const char kFiveMessages[] = "Input filename: Starting Binarization_func...\n"
                             "Set threshold [0, 255]: Binarization_func done\n"
                             "Complete. Press any key: ";

const char kTryHelp[] = "Try 'bmpbinary --help' for more information.";

Bytes TwoTone() {
    return MakeBMP(4, 2, [](int x, int) { return x < 2 ? Rgb{20, 20, 20} : Rgb{200, 200, 200}; });
}

// Pictures that differ in size, padding and content, so that a mix-up
// between parallel conversions shows.
Bytes Varied(int k) {
    return MakeBMP(3 + k, 2 + (k * 7) % 5, [k](int x, int y) {
        const auto v = static_cast<std::uint8_t>(31 * x + 17 * y + 40 * k);
        return Rgb{v, static_cast<std::uint8_t>(255 - v), static_cast<std::uint8_t>(v / 2)};
    });
}

std::size_t CountOf(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

#if !defined(_WIN32)
// Every file below folder, as paths relative to it, sorted.
std::vector<std::string> FilesBelow(const std::string& folder) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Utf8Path(folder))) {
        if (!entry.is_directory()) {
            const std::u8string relative =
                entry.path().lexically_relative(Utf8Path(folder)).generic_u8string();
            files.emplace_back(relative.begin(), relative.end());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}
#endif

// The single form's output for input at threshold, as the reference.
Bytes ConvertAlone(const std::string& input, const std::string& threshold, const TempDir& dir) {
    const std::string reference = dir.path() + ".reference.bmp";
    const Result r = RunHost("-t " + threshold + " " + Quote(input) + " " + Quote(reference), dir);
    EXPECT_EQ(r.status, 0) << r.err;
    const Bytes bytes = ReadFile(Utf8Path(reference));
    std::filesystem::remove(Utf8Path(reference));
    return bytes;
}

// ---- The first form ----

TEST(Cli, ConvertsWithTheDefaultAndAGivenThreshold) {
    TempDir dir;
    WriteFile(dir.File("in.bmp"), TwoTone());
    const Result r = RunHost(Quote(dir.File("in.bmp")) + " " + Quote(dir.File("out.bmp")), dir);
    EXPECT_EQ(r.status, 0) << r.err;
    // Through a pipe the five messages stay exactly as they always were.
    EXPECT_EQ(r.out, kFiveMessages);
    EXPECT_EQ(r.err, "");
    const Bytes out = ReadFile(dir.File("out.bmp"));
    ASSERT_EQ(out.size(), 54u + 24);
    EXPECT_EQ(out[54], 0);       // 20 is below 128
    EXPECT_EQ(out[54 + 6], 255); // 200 is not

    const Result low =
        RunHost(Quote(dir.File("in.bmp")) + " " + Quote(dir.File("out.bmp")) + " 10", dir);
    EXPECT_EQ(low.status, 0);
    EXPECT_EQ(ReadFile(dir.File("out.bmp"))[54], 255);

    const Result quiet =
        RunHost("-q " + Quote(dir.File("in.bmp")) + " " + Quote(dir.File("q.bmp")), dir);
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(ReadFile(dir.File("q.bmp")), out);
}

// Under a UTF-8 locale on POSIX systems; on Windows the names reach the host
// wide, and the second is outside every Western ANSI code page.
TEST(Cli, NonAsciiFileNamesUnderUtf8) {
    TempDir dir;
    const std::string name = dir.File("\xc3\xa9t\xc3\xa9.bmp");
    WriteFile(Utf8Path(name), TwoTone());
    const Result r =
        RunHost(Quote(name) + " " + Quote(dir.File("\xe5\x86\x99.bmp")), dir, "LC_ALL=C.UTF-8");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(FileExists(Utf8Path(dir.File("\xe5\x86\x99.bmp"))));
}

TEST(Cli, FailedConversionExitsOne) {
    TempDir dir;
    const Result r =
        RunHost(Quote(dir.File("missing.bmp")) + " " + Quote(dir.File("out.bmp")), dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("missing.bmp"), std::string::npos);
    EXPECT_FALSE(FileExists(dir.File("out.bmp")));
}

// Each refusal names the problem, shows the usage and points to --help; no
// file is written.
TEST(Cli, UsageErrorsExitTwoAndPointToHelp) {
    TempDir dir;
    WriteFile(dir.File("in.bmp"), TwoTone());
    std::filesystem::create_directory(dir.File("out"));
    const std::string files = Quote(dir.File("in.bmp")) + " " + Quote(dir.File("out.bmp"));
    const std::string batch = "-o " + Quote(dir.File("out")) + " " + Quote(dir.File("in.bmp"));
    struct Case {
        std::string args;
        const char* says;
    };
    const Case cases[] = {
        {"", "expected INPUT and OUTPUT"},
        {Quote(dir.File("in.bmp")), "expected INPUT and OUTPUT"},
        {files + " 256", "invalid threshold '256'"},
        {files + " -1", "invalid option -- '1'"},
        {files + " abc", "invalid threshold 'abc'"},
        {files + " 12x", "invalid threshold '12x'"},
        {files + " " + Quote(""), "invalid threshold ''"},
        {files + " 1 2", "expected INPUT, OUTPUT and an optional THRESHOLD"},
        {"--frobnicate " + files, "unrecognized option '--frobnicate'"},
        {"-z " + files, "invalid option -- 'z'"},
        {"--n " + files, "option '--n' is ambiguous"},
        // -j means nothing for one file.
        {"-j 4 " + files, "-j applies to the batch form"},
        // A trailing number in the batch form is no file name.
        {batch + " 100", "the last INPUT, '100', looks like a threshold: the batch form takes it "
                         "as -t 100"},
        {"--parents " + files, "--parents needs -o DIR"},
    };
    for (const Case& c : cases) {
        const Result r = RunHost(c.args, dir);
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_NE(r.err.find(std::string("bmpbinary: ") + c.says), std::string::npos)
            << c.args << ": " << r.err;
        EXPECT_NE(r.err.find("Usage: bmpbinary"), std::string::npos) << c.args;
        EXPECT_NE(r.err.find(kTryHelp), std::string::npos) << c.args;
        EXPECT_EQ(r.out, "") << c.args;
    }
    EXPECT_FALSE(FileExists(dir.File("out.bmp")));
    EXPECT_TRUE(std::filesystem::is_empty(dir.File("out")));
}

TEST(Cli, HelpAndVersion) {
    TempDir dir;
    const Result help = RunHost("--help", dir);
    EXPECT_EQ(help.status, 0);
    for (const char* part :
         {"-o DIR [INPUT...]", "--jobs=N", "--threshold=otsu", "--files-from=FILE", "--null",
          "--parents", "--no-clobber", "--report=FILE", "--quiet", "-v", "Exit status"}) {
        EXPECT_NE(help.out.find(part), std::string::npos) << part;
    }
    // The host's version, then the module's and where it was found.
    const Result version = RunHost("--version", dir);
    EXPECT_EQ(version.status, 0) << version.err;
    const std::vector<std::string> lines = Lines(version.out);
    ASSERT_EQ(lines.size(), 2u) << version.out;
    EXPECT_EQ(lines[0], "bmpbinary 1.0.0.1");
    EXPECT_EQ(lines[1].rfind("module ", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find(BMPBINARY_MODULE_FILE), std::string::npos) << lines[1];
}

#if !defined(_WIN32) // /dev/full, a POSIX shell's redirections
// What standard output was given must reach it, as for any tool whose output
// is its result.
TEST(Cli, WriteErrorsOnStandardOutputFail) {
    TempDir dir;
    WriteFile(dir.File("in.bmp"), TwoTone());
    for (const std::string& args : {std::string("--help"), std::string("--version"),
                                    Quote(dir.File("in.bmp")) + " " + Quote(dir.File("out.bmp"))}) {
        const Result r = Shell(Host() + " " + args + " >/dev/full", dir);
        EXPECT_EQ(r.status, 1) << args;
        EXPECT_NE(r.err.find("bmpbinary: write error: No space left on device"), std::string::npos)
            << args << ": " << r.err;
    }
}

// The module's messages, its failure lines and the host's own files must
// never land on a standard descriptor the caller closed: each closed one is
// opened first thing on a placeholder that fails every use, so the single
// form's messages to a closed standard output are a write error.
TEST(Cli, ClosedStandardDescriptorsAreOpenedOnTheNullDevice) {
    TempDir dir;
    std::filesystem::create_directory(dir.File("out"));
    WriteFile(dir.File("a.bmp"), Varied(1));
    WriteFile(dir.File("b.bmp"), Varied(2));
    const Bytes reference = ConvertAlone(dir.File("a.bmp"), "128", dir);
    const std::string report = dir.File("report.json");
    const std::string batch = "--report " + Quote(report) + " -o " + Quote(dir.File("out")) + " " +
                              Quote(dir.File("a.bmp")) + " " + Quote(dir.File("missing.bmp")) +
                              " " + Quote(dir.File("b.bmp"));
    for (const char* closed : {"0<&-", "1>&-", "2>&-"}) {
        for (const std::string& args :
             {batch, "-v " + batch,
              Quote(dir.File("a.bmp")) + " " + Quote(dir.File("out/single.bmp"))}) {
            std::filesystem::remove(report);
            const Result r =
                Shell(Host() + " " + args + " " + closed + "; echo \"status $?\"", dir);
            const bool isBatch = args.find("-o ") != std::string::npos;
            const bool lost = isBatch || std::string(closed) == "1>&-";
            EXPECT_NE(r.out.find(lost ? "status 1" : "status 0"), std::string::npos)
                << closed << " " << args << ": " << r.out << r.err;
            if (isBatch) {
                EXPECT_EQ(ReadFile(dir.File("out/a.bmp")), reference) << closed;
                // The report holds its lines alone: no message went into it.
                const Bytes bytes = ReadFile(report);
                const std::vector<std::string> lines =
                    Lines(std::string(bytes.begin(), bytes.end()));
                EXPECT_EQ(lines.size(), 3u) << closed;
                for (const std::string& line : lines) {
                    EXPECT_EQ(line.rfind("{\"input\":", 0), 0u) << closed << ": " << line;
                }
            } else {
                EXPECT_EQ(ReadFile(dir.File("out/single.bmp")), reference) << closed;
            }
        }
    }
}

// script(1) gives the host a terminal for both of its streams.
bool HaveScript() {
    return std::system("command -v script >/dev/null 2>&1") == 0;
}

Result OnTerminal(const std::string& command, const TempDir& dir) {
    return Shell("script -qec " + Quote(command) + " /dev/null", dir);
}

// On a terminal the shell's prompt would follow "Press any key: " on the same
// line; through a pipe the five messages stay exact (checked above).
TEST(CliTerminal, SingleFormEndsItsLastLine) {
    if (!HaveScript()) {
        GTEST_SKIP() << "script(1) is needed to run the host on a terminal";
    }
    TempDir dir;
    WriteFile(dir.File("in.bmp"), TwoTone());
    const Result r = OnTerminal(
        Host() + " " + Quote(dir.File("in.bmp")) + " " + Quote(dir.File("out.bmp")), dir);
    EXPECT_NE(r.out.find("Complete. Press any key: \r\n"), std::string::npos) << r.out;
}

TEST(CliTerminal, ProgressLineFitsTheWidthAndRedrawsInPlace) {
    if (!HaveScript()) {
        GTEST_SKIP() << "script(1) is needed to run the host on a terminal";
    }
    TempDir dir;
    std::filesystem::create_directory(dir.File("out"));
    std::string inputs;
    for (int k = 0; k < 3; ++k) {
        WriteFile(dir.File(std::to_string(k) + ".bmp"), Varied(k));
        inputs.append(" ").append(Quote(dir.File(std::to_string(k) + ".bmp")));
    }
    inputs.append(" ").append(Quote(dir.File("missing.bmp")));
    const std::string batch = Host() + " -o " + Quote(dir.File("out")) + inputs;
    const Result wide = OnTerminal("stty cols 100; " + batch, dir);
    EXPECT_NE(wide.out.find("bmpbinary: 4/4 files (1 failed)"), std::string::npos) << wide.out;
    EXPECT_NE(wide.out.find("files/s"), std::string::npos) << wide.out;

    // Every state of the line, between carriage returns and line breaks,
    // fits in 19 columns of a 20-column terminal: none wraps onto a new line.
    const Result narrow = OnTerminal("stty cols 20; " + batch, dir);
    EXPECT_NE(narrow.out.find("bmpbinary: 4/4 file"), std::string::npos) << narrow.out;
    std::size_t start = 0;
    for (std::size_t k = 0; k <= narrow.out.size(); ++k) {
        if (k == narrow.out.size() || narrow.out[k] == '\r' || narrow.out[k] == '\n') {
            const std::string piece = narrow.out.substr(start, k - start);
            if (piece.rfind("bmpbinary: ", 0) == 0 &&
                piece.find("files failed") == std::string::npos &&
                piece.find("missing") == std::string::npos) {
                EXPECT_LE(piece.size(), 19u) << piece;
            }
            start = k + 1;
        }
    }
    // -q: the failure and the summary only, no progress line.
    const Result quiet = OnTerminal("stty cols 100; " + batch + " -q", dir);
    EXPECT_EQ(quiet.out.find("files/s"), std::string::npos) << quiet.out;
    EXPECT_NE(quiet.out.find("1 of 4 files failed"), std::string::npos) << quiet.out;
    // Not a terminal: nothing of it at all.
    const Result pipe = RunHost("-o " + Quote(dir.File("out")) + inputs, dir);
    EXPECT_EQ(pipe.status, 1);
    EXPECT_EQ(pipe.err.find("files/s"), std::string::npos) << pipe.err;
}
#endif

// ---- Batches into a folder ----

TEST(CliBatch, ParallelOutputsMatchSingleConversions) {
    TempDir dir;
    std::filesystem::create_directory(dir.File("out"));
    std::string inputs;
    constexpr int kFiles = 12;
    std::vector<Bytes> references;
    for (int k = 0; k < kFiles; ++k) {
        const std::string name = dir.File("in" + std::to_string(k) + ".bmp");
        WriteFile(name, Varied(k));
        inputs.append(" ").append(Quote(name));
        references.push_back(ConvertAlone(name, "100", dir));
    }
    for (const std::string jobs : {"-j 4", "-j1", "--jobs=3", "-j 0", "-j0", ""}) {
        std::filesystem::remove_all(dir.File("out"));
        std::filesystem::create_directory(dir.File("out"));
        const Result r = RunHost(jobs + " -t 100 -o " + Quote(dir.File("out")) + inputs, dir);
        EXPECT_EQ(r.status, 0) << jobs << ": " << r.err;
        // Nothing is said: standard error is not a terminal, so there is no
        // progress line, and standard output stays empty.
        EXPECT_EQ(r.out, "") << jobs;
        EXPECT_EQ(r.err, "") << jobs;
        for (int k = 0; k < kFiles; ++k) {
            EXPECT_EQ(ReadFile(dir.File("out/in" + std::to_string(k) + ".bmp")),
                      references[static_cast<std::size_t>(k)])
                << jobs << ", file " << k;
        }
    }
}

TEST(CliBatch, OneBadFileDoesNotStopTheOthers) {
    TempDir dir;
    std::filesystem::create_directory(dir.File("out"));
    std::filesystem::create_directory(dir.File("folder.bmp"));
    for (int k = 0; k < 4; ++k) {
        WriteFile(dir.File("good" + std::to_string(k) + ".bmp"), Varied(k));
    }
    for (const std::string threshold : {"", "-t otsu"}) {
        const std::string args =
            threshold + " -j 3 -o " + Quote(dir.File("out")) + " " + Quote(dir.File("good0.bmp")) +
            " " + Quote(dir.File("missing.bmp")) + " " + Quote(dir.File("good1.bmp")) + " " +
            Quote(dir.File("folder.bmp")) + " " + Quote(dir.File("good2.bmp")) + " " +
            Quote(dir.File("good3.bmp"));
        const Result r = RunHost(args, dir);
        EXPECT_EQ(r.status, 1) << threshold << r.err;
        for (int k = 0; k < 4; ++k) {
            EXPECT_TRUE(FileExists(dir.File("out/good" + std::to_string(k) + ".bmp")))
                << threshold << k;
        }
        EXPECT_FALSE(FileExists(dir.File("out/missing.bmp"))) << threshold;
        EXPECT_FALSE(FileExists(dir.File("out/folder.bmp"))) << threshold;
        // One line for each failure, naming the file and the reason.
        std::size_t missingLines = 0;
        std::size_t folderLines = 0;
        for (const std::string& line : Lines(r.err)) {
            if (line.find("missing.bmp") != std::string::npos) {
                ++missingLines;
                EXPECT_NE(line.find("No such file or directory"), std::string::npos) << line;
            }
            if (line.find("folder.bmp") != std::string::npos &&
                line.find("Otsu") == std::string::npos &&
                line.find("warning") == std::string::npos) {
                ++folderLines;
                EXPECT_TRUE(line.find("Is a directory") != std::string::npos ||
                            line.find("not a regular file") != std::string::npos)
                    << line;
            }
        }
        EXPECT_EQ(missingLines, 1u) << r.err;
        EXPECT_EQ(folderLines, 1u) << r.err;
        EXPECT_NE(r.err.find("2 of 6 files failed"), std::string::npos) << r.err;
        std::filesystem::remove_all(dir.File("out"));
        std::filesystem::create_directory(dir.File("out"));
    }
}

// The separator the host puts between its output folder and a file name.
#if defined(_WIN32)
const char kSeparator[] = "\\";
#else
const char kSeparator[] = "/";
#endif

TEST(CliBatch, VerboseShowsEachFilesMessagesInTurn) {
    TempDir dir;
    std::filesystem::create_directory(dir.File("out"));
    WriteFile(dir.File("a.bmp"), Varied(1));
    WriteFile(dir.File("b.bmp"), Varied(2));
    const Result r = RunHost("-v -o " + Quote(dir.File("out")) + " " + Quote(dir.File("a.bmp")) +
                                 " " + Quote(dir.File("b.bmp")),
                             dir);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string out = dir.File("out") + kSeparator;
    EXPECT_EQ(r.out, "[1/2] " + dir.File("a.bmp") + " -> " + out + "a.bmp\n" + kFiveMessages +
                         "\n[2/2] " + dir.File("b.bmp") + " -> " + out + "b.bmp\n" + kFiveMessages +
                         "\n");
}

TEST(CliBatch, UsageErrorsExitTwoBeforeAnythingIsWritten) {
    TempDir dir;
    std::filesystem::create_directory(dir.File("out"));
    std::filesystem::create_directory(dir.File("sub"));
    WriteFile(dir.File("a.bmp"), TwoTone());
    WriteFile(dir.File("sub/a.bmp"), TwoTone());
    const std::string out = Quote(dir.File("out"));
    const std::string a = Quote(dir.File("a.bmp"));
    const std::string pair = a + " " + Quote(dir.File("b.bmp"));
    for (const std::string& args :
         {"-o " + out,                                                // no inputs
          "-o " + Quote(dir.File("nowhere")) + " " + a,               // no such folder
          "-o " + a + " " + a,                                        // not a folder
          "-o " + out + " " + a + " " + Quote(dir.File("sub/a.bmp")), // same name twice
          "-o " + out + " " + Quote(dir.File("sub/")),                // no file name
          "-o " + out + " " + a + " -",                               // standard input
          "-o " + out + " " + a + " 7",                               // a threshold, or a file?
          std::string("-o"),
          "-o=" + out + " " + a,
          "--output-dir= " + a, // missing or empty folder
          "-j x -o " + out + " " + a,
          "-j2000 -o " + out + " " + a,
          "-o " + out + " " + a + " -j", // -j without its value
          "-v -j 2 -o " + out + " " + a, // serial and parallel at once
          "-t 256 " + pair,
          "-t otsu2 " + pair,
          "--threshold= " + pair,
          "--threshold " + pair,
          "-t 5 " + pair + " 5", // threshold given twice
          "-x " + pair,
          "--jobs " + pair}) {
        const Result r = RunHost(args, dir);
        EXPECT_EQ(r.status, 2) << args << ": " << r.err;
        EXPECT_NE(r.err.find(kTryHelp), std::string::npos) << args << ": " << r.err;
        EXPECT_EQ(r.out, "") << args;
    }
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"a.bmp", "out", "sub"}));
    EXPECT_TRUE(std::filesystem::is_empty(dir.File("out")));
}

TEST(CliBatch, TheSameInputTwiceIsConvertedOnceWithANotice) {
    TempDir dir;
    std::filesystem::create_directory(dir.File("out"));
    WriteFile(dir.File("a.bmp"), Varied(3));
    const std::string a = Quote(dir.File("a.bmp"));
    const Result r = RunHost("--report " + Quote(dir.File("r.json")) + " -o " +
                                 Quote(dir.File("out")) + " " + a + " " + a,
                             dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "bmpbinary: '" + dir.File("a.bmp") +
                         "' is given more than once: it is converted once\n");
    EXPECT_EQ(ReadFile(dir.File("out/a.bmp")), ConvertAlone(dir.File("a.bmp"), "128", dir));
    const Bytes report = ReadFile(dir.File("r.json"));
    EXPECT_EQ(Lines(std::string(report.begin(), report.end())).size(), 1u);
    // -q keeps the notice back.
    const Result quiet = RunHost("-q -o " + Quote(dir.File("out")) + " " + a + " " + a, dir);
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
}

#if defined(_WIN32)
// Windows file names ignore case: P.BMP and p.bmp would be one output file.
TEST(CliBatch, NamesDifferingOnlyInCaseAreOneOutputOnWindows) {
    TempDir dir;
    std::filesystem::create_directory(dir.File("out"));
    std::filesystem::create_directory(dir.File("sub"));
    WriteFile(dir.File("p.bmp"), TwoTone());
    WriteFile(dir.File("sub/P.BMP"), TwoTone());
    const Result r = RunHost("-o " + Quote(dir.File("out")) + " " + Quote(dir.File("p.bmp")) + " " +
                                 Quote(dir.File("sub/P.BMP")),
                             dir);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(std::filesystem::is_empty(dir.File("out")));
}
#endif

// Where --parents puts an absolute input: its whole path, less any drive,
// below the folder.
std::filesystem::path Below(const std::string& folder, const std::string& input) {
    return Utf8Path(folder) / Utf8Path(input).relative_path();
}

// A small tree whose file names repeat in different folders, as scanners
// and cameras name their files.
struct Tree {
    std::vector<std::string> files; // relative to the tree's folder
};

Tree MakeTree(const TempDir& dir) {
    Tree tree{{"tree/a/p1.bmp", "tree/a/p2.bmp", "tree/b/p1.bmp", "tree/b/c/p1.bmp",
               "tree/with space/it's.bmp"}};
    for (std::size_t k = 0; k < tree.files.size(); ++k) {
        const std::filesystem::path path = Utf8Path(dir.File(tree.files[k]));
        std::filesystem::create_directories(path.parent_path());
        WriteFile(path, Varied(static_cast<int>(k)));
    }
    return tree;
}

#if !defined(_WIN32) // lists through a POSIX shell
TEST(CliBatch, FilesFromListsOfEitherKindAndStandardInput) {
    TempDir dir;
    const Tree tree = MakeTree(dir);
    std::filesystem::create_directory(dir.File("out"));
    // One name a line, in a file; NUL-separated on standard input, where a
    // name may hold any byte but NUL.
    std::string lines;
    std::string nul;
    for (const std::string& file : tree.files) {
        lines += dir.File(file) + "\n";
        nul += dir.File(file) + '\0';
    }
    WriteFile(dir.File("list.txt"), Bytes(lines.begin(), lines.end()));
    const std::string odd = dir.File("line\nbreak.bmp");
    WriteFile(odd, Varied(9));
    nul = dir.File("tree/a/p2.bmp") + '\0' + odd + '\0';
    WriteFile(dir.File("list0"), Bytes(nul.begin(), nul.end()));

    Result r = RunHost("--parents --files-from " + Quote(dir.File("list.txt")) + " -o " +
                           Quote(dir.File("out")),
                       dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(FilesBelow(dir.File("out")).size(), tree.files.size());
    for (const std::string& file : tree.files) {
        EXPECT_EQ(ReadFile(Below(dir.File("out"), dir.File(file))),
                  ConvertAlone(dir.File(file), "128", dir))
            << file;
    }

    std::filesystem::remove_all(dir.File("out"));
    std::filesystem::create_directory(dir.File("out"));
    r = RunHost("-0 --files-from=- -o " + Quote(dir.File("out")) + " " +
                    Quote(dir.File("tree/a/p1.bmp")),
                dir, "", dir.File("list0"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(FilesBelow(dir.File("out")),
              (std::vector<std::string>{"line\nbreak.bmp", "p1.bmp", "p2.bmp"}));
    EXPECT_EQ(ReadFile(dir.File("out/line\nbreak.bmp")), ConvertAlone(odd, "128", dir));

    // An empty list is an empty batch; a missing list stops everything.
    r = RunHost("--files-from - -o " + Quote(dir.File("out")), dir);
    EXPECT_EQ(r.status, 0) << r.err;
    r = RunHost("--files-from " + Quote(dir.File("nolist")) + " -o " + Quote(dir.File("out")) +
                    " " + Quote(dir.File("tree/b/p1.bmp")),
                dir);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("cannot read the file list '" + dir.File("nolist") +
                         "': No such file or directory"),
              std::string::npos)
        << r.err;
}
#endif

// find | xargs splits a long list over several calls: a later call must not
// replace what an earlier one wrote for another file of the same name.
TEST(CliBatch, ParentsKeepEachInputsFolderAndNoClobberSkipsWhatExists) {
    TempDir dir;
    const Tree tree = MakeTree(dir);
    const std::string out = dir.File("bw");
    std::filesystem::create_directory(out);
    // Within one call the two p1.bmp would collide; with --parents they
    // do not.
    const std::string p1a = Quote(dir.File("tree/a/p1.bmp"));
    const std::string p1b = Quote(dir.File("tree/b/p1.bmp"));
    EXPECT_EQ(RunHost("-o " + Quote(out) + " " + p1a + " " + p1b, dir).status, 2);
    Result r = RunHost("--parents -o " + Quote(out) + " " + p1a + " " + p1b, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(Below(out, dir.File("tree/a/p1.bmp"))),
              ConvertAlone(dir.File("tree/a/p1.bmp"), "128", dir));
    EXPECT_EQ(ReadFile(Below(out, dir.File("tree/b/p1.bmp"))),
              ConvertAlone(dir.File("tree/b/p1.bmp"), "128", dir));

    // Across two calls without --parents: with -n the second leaves the
    // first's output alone and says so in the report.
    std::filesystem::remove_all(out);
    std::filesystem::create_directory(out);
    const std::string report = dir.File("report.json");
    ASSERT_EQ(RunHost("-n --report " + Quote(report) + " -o " + Quote(out) + " " + p1a, dir).status,
              0);
    r = RunHost("-n --report " + Quote(report) + " -o " + Quote(out) + " " + p1b + " " +
                    Quote(dir.File("tree/a/p2.bmp")),
                dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ReadFile(out + "/p1.bmp"), ConvertAlone(dir.File("tree/a/p1.bmp"), "128", dir));
    EXPECT_EQ(ReadFile(out + "/p2.bmp"), ConvertAlone(dir.File("tree/a/p2.bmp"), "128", dir));
    const Bytes bytes = ReadFile(report);
    const std::vector<std::string> lines = Lines(std::string(bytes.begin(), bytes.end()));
    ASSERT_EQ(lines.size(), 3u);
    std::size_t skipped = 0;
    for (const std::string& line : lines) {
        if (line.find("\"skipped\":true") != std::string::npos) {
            ++skipped;
            EXPECT_NE(line.find("tree/b/p1.bmp"), std::string::npos) << line;
            EXPECT_NE(line.find("\"result\":-11"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(skipped, 1u);
}

// ---- The report ----

// A name as a JSON string holds it (the test's names have no quotes or
// control characters; Windows paths have backslashes).
std::string Json(const std::string& name) {
    std::string json;
    for (const char c : name) {
        json += c == '\\' ? std::string("\\\\") : std::string(1, c);
    }
    return json;
}

TEST(CliReport, OneLinePerFileWithEveryField) {
    TempDir dir;
    std::filesystem::create_directory(dir.File("out"));
    WriteFile(dir.File("a.bmp"), Varied(1));
    const std::string report = dir.File("r.json");
    const Result r = RunHost("--report=" + Quote(report) + " -o " + Quote(dir.File("out")) + " " +
                                 Quote(dir.File("a.bmp")) + " " + Quote(dir.File("missing.bmp")),
                             dir);
    EXPECT_EQ(r.status, 1);
    const Bytes bytes = ReadFile(report);
    std::vector<std::string> lines = Lines(std::string(bytes.begin(), bytes.end()));
    ASSERT_EQ(lines.size(), 2u);
    std::sort(lines.begin(), lines.end());
    const std::string out = dir.File("out") + kSeparator;
    EXPECT_EQ(lines[0].rfind("{\"input\":\"" + Json(dir.File("a.bmp")) + "\",\"output\":\"" +
                                 Json(out) + "a.bmp\",\"result\":999,\"message\":\"\",\"seconds\":",
                             0),
              0u)
        << lines[0];
    EXPECT_EQ(lines[1].rfind("{\"input\":\"" + Json(dir.File("missing.bmp")) + "\",\"output\":\"" +
                                 Json(out) + "missing.bmp\",\"result\":-2,\"message\":\"",
                             0),
              0u)
        << lines[1];
    for (const std::string& line : lines) {
        EXPECT_EQ(line.back(), '}') << line;
        EXPECT_EQ(line.find("skipped"), std::string::npos) << line;
        EXPECT_NE(line.find(",\"threshold\":128,\"method\":\"fixed\"}"), std::string::npos) << line;
    }
}

// The threshold an automatic method chose is in the report, -q or not; a
// file whose histogram could not be counted has none.
TEST(CliReport, HoldsTheChosenThresholdAndItsMethodEvenWhenQuiet) {
    TempDir dir;
    std::filesystem::create_directory(dir.File("out"));
    const Bytes picture = MakeBMP(7, 5, [](int x, int y) {
        const auto v = static_cast<std::uint8_t>(x * y % 4 == 0 ? 30 + 5 * x : 170 + 9 * y);
        return Rgb{v, v, v};
    });
    WriteFile(dir.File("a.bmp"), picture);
    std::uint64_t histogram[256];
    ASSERT_EQ(bmpbinary_gray_histogram_file(dir.File("a.bmp").c_str(), nullptr, histogram, nullptr),
              BMPBINARY_OK);
    for (const std::uint32_t method : {BMPBINARY_AUTO_OTSU, BMPBINARY_AUTO_TRIANGLE}) {
        const std::string name = method == BMPBINARY_AUTO_OTSU ? "otsu" : "triangle";
        SCOPED_TRACE(name);
        const int threshold = bmpbinary_threshold_from_histogram(histogram, method, nullptr);
        const std::string report = dir.File(name + ".json");
        const Result r = RunHost("-q -t " + name + " --report=" + Quote(report) + " -o " +
                                     Quote(dir.File("out")) + " " + Quote(dir.File("a.bmp")) + " " +
                                     Quote(dir.File("missing.bmp")),
                                 dir);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.find("threshold "), std::string::npos) << r.err;
        const Bytes bytes = ReadFile(report);
        std::vector<std::string> lines = Lines(std::string(bytes.begin(), bytes.end()));
        ASSERT_EQ(lines.size(), 2u);
        std::sort(lines.begin(), lines.end());
        const std::string chosen =
            ",\"threshold\":" + std::to_string(threshold) + ",\"method\":\"" + name + "\"}";
        EXPECT_EQ(lines[0].substr(lines[0].size() - chosen.size()), chosen) << lines[0];
        EXPECT_EQ(lines[1].find("threshold"), std::string::npos) << lines[1];
        ASSERT_EQ(bmpbinary_convert_file(dir.File("a.bmp").c_str(), dir.File("want.bmp").c_str(),
                                         threshold, nullptr, nullptr),
                  BMPBINARY_OK);
        EXPECT_EQ(ReadFile(dir.File("out/a.bmp")), ReadFile(dir.File("want.bmp")));
    }
}

#if !defined(_WIN32) // processes in parallel through a POSIX shell; byte names
// Lines appended by processes running at once stay whole: each is one write
// to a file opened for appending.
TEST(CliReport, ProcessesRunningAtOnceShareOneReport) {
    TempDir dir;
    const std::string report = dir.File("r.json");
    std::string command;
    constexpr int kProcesses = 4;
    constexpr int kFiles = 40;
    for (int p = 0; p < kProcesses; ++p) {
        const std::string out = dir.File("out" + std::to_string(p));
        std::filesystem::create_directory(out);
        command += Host();
        command.append(" -j 4 --report ").append(Quote(report)).append(" -o ").append(Quote(out));
        for (int k = 0; k < kFiles; ++k) {
            const std::string name = dir.File("in" + std::to_string(k) + ".bmp");
            if (p == 0) {
                WriteFile(name, Varied(k % 5));
            }
            command.append(" ").append(Quote(name));
        }
        command += " & ";
    }
    const Result r = Shell(command + " wait", dir);
    EXPECT_EQ(r.err, "");
    const Bytes bytes = ReadFile(report);
    const std::vector<std::string> lines = Lines(std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(kProcesses * kFiles));
    for (const std::string& line : lines) {
        EXPECT_EQ(line.rfind("{\"input\":", 0), 0u) << line;
        EXPECT_EQ(CountOf(line, "{"), 1u) << line;
        EXPECT_EQ(CountOf(line, "\"result\":999"), 1u) << line;
        EXPECT_EQ(line.back(), '}') << line;
    }
}

// A name that is not UTF-8 (Latin-1 here) is written with U+FFFD, and its
// bytes in input_hex.
TEST(CliReport, NamesThatAreNotUtf8CarryTheirBytes) {
    TempDir dir;
    std::filesystem::create_directory(dir.File("out"));
    const std::string name = dir.File("caf\xe9.bmp");
    WriteFile(name, Varied(2));
    const std::string report = dir.File("r.json");
    RunHost("--report " + Quote(report) + " -o " + Quote(dir.File("out")) + " " + Quote(name), dir,
            "LC_ALL=C.UTF-8");
    const Bytes bytes = ReadFile(report);
    const std::string line(bytes.begin(), bytes.end());
    EXPECT_NE(line.find("caf\xef\xbf\xbd.bmp\""), std::string::npos) << line;
    std::string hex;
    for (const char c : name) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(c));
        hex += pair;
    }
    EXPECT_NE(line.find("\"input_hex\":\"" + hex + "\""), std::string::npos) << line;
}
#endif

// ---- Thresholds, layouts and warnings ----

// Two tones, both above the default 128: a fixed threshold loses the
// picture, Otsu's keeps it.
Bytes LightTwoTone() {
    return MakeBMP(5, 3, [](int x, int y) {
        return (x + y) % 2 == 0 ? Rgb{150, 150, 150} : Rgb{230, 230, 230};
    });
}

int ReportedThreshold(const std::string& err) {
    const std::string marker = "Otsu threshold ";
    const std::size_t at = err.find(marker);
    return at == std::string::npos ? -1 : std::atoi(err.c_str() + at + marker.size());
}

TEST(CliThreshold, OptionFormsMatchThePositionalThreshold) {
    TempDir dir;
    WriteFile(dir.File("in.bmp"), Varied(3));
    const std::string in = Quote(dir.File("in.bmp"));
    ASSERT_EQ(RunHost(in + " " + Quote(dir.File("ref.bmp")) + " 90", dir).status, 0);
    const Bytes reference = ReadFile(dir.File("ref.bmp"));
    ASSERT_NE(reference, ReadFile(dir.File("in.bmp")));
    for (const std::string option :
         {"-t 90", "-t90", "--threshold=90", "--threshold 90", "--thr=90"}) {
        const Result r = RunHost(option + " " + in + " " + Quote(dir.File("out.bmp")), dir);
        EXPECT_EQ(r.status, 0) << option << r.err;
        EXPECT_EQ(r.out, kFiveMessages) << option;
        EXPECT_EQ(ReadFile(dir.File("out.bmp")), reference) << option;
    }
}

TEST(CliThreshold, OtsuPicksAThresholdBetweenTheTones) {
    TempDir dir;
    WriteFile(dir.File("in.bmp"), LightTwoTone());
    const std::string files = Quote(dir.File("in.bmp")) + " " + Quote(dir.File("out.bmp"));
    for (const std::string& args :
         {"-t otsu " + files, "-totsu " + files, "--threshold=otsu " + files,
          files + " --threshold otsu", files + " otsu"}) {
        std::filesystem::remove(dir.File("out.bmp"));
        const Result r = RunHost(args, dir);
        EXPECT_EQ(r.status, 0) << args << r.err;
        // The five messages stay as they are; the choice goes to standard
        // error, naming the file.
        EXPECT_EQ(r.out, kFiveMessages) << args;
        EXPECT_NE(r.err.find(dir.File("in.bmp") + "': Otsu threshold "), std::string::npos)
            << r.err;
        const int t = ReportedThreshold(r.err);
        // The tones' gray values are 149 or 150 and 229 or 230; the pixels
        // below tell exactly which side of the cut each tone fell on.
        EXPECT_GT(t, 148) << r.err;
        EXPECT_LE(t, 230) << r.err;
        const Bytes out = ReadFile(dir.File("out.bmp"));
        ASSERT_EQ(out.size(), 54u + 3 * 16);
        for (int y = 0; y < 3; ++y) {
            for (int x = 0; x < 5; ++x) {
                EXPECT_EQ(out[static_cast<std::size_t>(54 + 16 * y + 3 * x)],
                          (x + y) % 2 == 0 ? 0 : 255)
                    << x << "," << y;
            }
        }
    }
}

// Every layout the module converts gets Otsu's threshold from the module's
// gray counts of all its pixels, palette indices and RLE runs included.
TEST(CliThreshold, OtsuOnEveryLayoutUsesTheModulesGrayCounts) {
    TempDir dir;
    std::filesystem::create_directory(dir.File("out"));
    const std::vector<bmpbinary_test::LayoutShape> layouts = bmpbinary_test::AllLayouts();
    std::vector<bmpbinary_test::BuiltBMP> built;
    std::string inputs;
    for (std::size_t k = 0; k < layouts.size(); ++k) {
        built.push_back(bmpbinary_test::BuildBMP(layouts[k]));
        const std::string name = dir.File("layout" + std::to_string(k) + ".bmp");
        WriteFile(name, built.back().bytes);
        inputs.append(" ").append(Quote(name));
    }
    const Result r = RunHost("-t otsu -o " + Quote(dir.File("out")) + inputs, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    for (std::size_t k = 0; k < layouts.size(); ++k) {
        const std::string name = "layout" + std::to_string(k) + ".bmp";
        const std::size_t line = r.err.find(dir.File(name) + "': Otsu threshold ");
        ASSERT_NE(line, std::string::npos) << layouts[k].name << ": " << r.err;
        const int threshold = ReportedThreshold(r.err.substr(line));
        const std::vector<std::uint64_t> counts =
            bmpbinary_test::ExpectedHistogram(layouts[k], built[k]);
        EXPECT_EQ(threshold,
                  bmpbinary_threshold_from_histogram(counts.data(), BMPBINARY_AUTO_OTSU, nullptr))
            << layouts[k].name;
        EXPECT_EQ(ReadFile(dir.File("out/" + name)),
                  bmpbinary_test::ExpectedConversion(layouts[k], built[k], threshold))
            << layouts[k].name;
    }
}

TEST(CliThreshold, OtsuInABatchReportsEachFile) {
    TempDir dir;
    std::filesystem::create_directory(dir.File("out"));
    WriteFile(dir.File("light.bmp"), LightTwoTone());
    WriteFile(dir.File("dark.bmp"), TwoTone());
    const Result r = RunHost("-t otsu -o " + Quote(dir.File("out")) + " " +
                                 Quote(dir.File("light.bmp")) + " " + Quote(dir.File("dark.bmp")),
                             dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(CountOf(r.err, "Otsu threshold"), 2u) << r.err;
    const std::size_t light = r.err.find("light.bmp': Otsu threshold ");
    const std::size_t dark = r.err.find("dark.bmp': Otsu threshold ");
    ASSERT_NE(light, std::string::npos) << r.err;
    ASSERT_NE(dark, std::string::npos) << r.err;
    EXPECT_GT(ReportedThreshold(r.err.substr(light)), 148);
    const int darkThreshold = ReportedThreshold(r.err.substr(dark));
    // Gray 19 and 199: any cut between them splits alike.
    EXPECT_GT(darkThreshold, 19);
    EXPECT_LE(darkThreshold, 199);
    EXPECT_EQ(ReadFile(dir.File("out/dark.bmp"))[54], 0);
    EXPECT_EQ(ReadFile(dir.File("out/light.bmp"))[54], 0);
}

#if !defined(_WIN32) // FIFOs and a POSIX shell
// A FIFO yields its bytes once: the module converts it, but Otsu's threshold,
// which needs a first pass, is refused without opening it (a second open
// would wait for another writer).
TEST(CliThreshold, FifoInputConvertsButOtsuRefusesIt) {
    TempDir dir;
    WriteFile(dir.File("in.bmp"), LightTwoTone());
    const std::string fifo = Quote(dir.File("fifo"));
    Result r = RunHost(fifo + " " + Quote(dir.File("out.bmp")) + " 200", dir,
                       "mkfifo " + fifo + " && { cat " + Quote(dir.File("in.bmp")) + " >" + fifo +
                           " & } &&");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kFiveMessages);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ReadFile(dir.File("out.bmp")), ConvertAlone(dir.File("in.bmp"), "200", dir));

    for (const auto& [method, words] : {std::pair{"otsu", "an Otsu"}, {"triangle", "a triangle"}}) {
        r = RunHost(std::string("-t ") + method + " " + fifo + " " + Quote(dir.File("out2.bmp")),
                    dir);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(std::string("cannot pick ") + words + " threshold for input file '" +
                             dir.File("fifo") + "': not a regular file"),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(FileExists(dir.File("out2.bmp")));
    }
}
#endif

// A file the module cannot convert is refused with its reason, and nothing
// is written.
TEST(CliThreshold, UnsupportedInputsNameTheModulesReason) {
    TempDir dir;
    Bytes odd = TwoTone();
    odd[28] = 7; // bits per pixel
    WriteFile(dir.File("odd.bmp"), odd);
    WriteFile(dir.File("text.bmp"), Bytes{'h', 'e', 'l', 'l', 'o'});
    for (const std::string name : {"odd.bmp", "text.bmp"}) {
        const Result r = RunHost(Quote(dir.File(name)) + " " + Quote(dir.File("out.bmp")), dir);
        EXPECT_EQ(r.status, 1) << name;
        // Stopped where the headers were refused, before the second message.
        EXPECT_EQ(r.out, "Input filename: ") << name;
        const std::vector<std::string> lines = Lines(r.err);
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_EQ(
            lines[0].rfind("bmpbinary: cannot convert input file '" + dir.File(name) + "': ", 0),
            0u)
            << lines[0];
        EXPECT_GT(lines[0].size(),
                  ("bmpbinary: cannot convert input file '" + dir.File(name) + "': ").size())
            << lines[0];
        EXPECT_FALSE(FileExists(dir.File("out.bmp"))) << name;
    }
}

// A file cut short converts (the missing pixels white), with a warning in
// either form; a tiny file whose header declares a huge picture gets a
// warning of its own.
TEST(CliWarning, ShortPixelDataAndHugeDeclaredPictures) {
    TempDir dir;
    const Bytes whole = MakeBMP(120, 80, [](int x, int y) {
        return Rgb{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 90};
    });
    const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 6));
    WriteFile(dir.File("cut.bmp"), cut);
    WriteFile(dir.File("huge.bmp"), MakeHeaders(2000, 2000));
    const std::uint64_t missing = whole.size() - cut.size();
    Result r = RunHost(Quote(dir.File("cut.bmp")) + " " + Quote(dir.File("out.bmp")), dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kFiveMessages);
    EXPECT_EQ(r.err, "bmpbinary: warning: input file '" + dir.File("cut.bmp") + "' ends " +
                         std::to_string(missing) +
                         " bytes short of its pixel data: they are written as white\n");
    EXPECT_EQ(ReadFile(dir.File("out.bmp")).size(), whole.size());

    std::filesystem::create_directory(dir.File("out"));
    r = RunHost("--report " + Quote(dir.File("r.json")) + " -o " + Quote(dir.File("out")) + " " +
                    Quote(dir.File("cut.bmp")) + " " + Quote(dir.File("huge.bmp")),
                dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("'" + dir.File("cut.bmp") + "' ends " + std::to_string(missing) +
                         " bytes short"),
              std::string::npos)
        << r.err;
    const std::uint64_t declared = 2000ull * 6000;
    EXPECT_NE(r.err.find("warning: the header of input file '" + dir.File("huge.bmp") +
                         "' declares a picture far larger than the file (54 bytes): its " +
                         std::to_string(declared) + " missing pixel bytes"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(Lines(r.err).size(), 2u) << r.err;
    const Bytes report = ReadFile(dir.File("r.json"));
    const std::string text(report.begin(), report.end());
    EXPECT_NE(text.find("\"filled_bytes\":" + std::to_string(missing)), std::string::npos) << text;
    EXPECT_NE(text.find("\"filled_bytes\":" + std::to_string(declared)), std::string::npos) << text;

    // A whole file draws no warning.
    WriteFile(dir.File("whole.bmp"), whole);
    r = RunHost(Quote(dir.File("whole.bmp")) + " " + Quote(dir.File("out.bmp")), dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

// ---- Names and messages ----

// Every failure names its file in full, so that failures in a batch tell
// apart; a newline in a name shows as $'\n' and cannot forge a line.
TEST(CliMessages, NamesAreWholeAndQuotedOnOneLine) {
    TempDir dir;
    std::filesystem::create_directory(dir.File("out"));
    std::string deep = dir.path();
    for (int k = 0; k < 8; ++k) {
        deep += "/a-rather-long-folder-name-" + std::to_string(k);
    }
    const std::string first = deep + "/scan-0001.bmp";
    const std::string second = deep + "/scan-0002.bmp";
#if defined(_WIN32)
    const std::string forged = dir.File("x.bmp");
#else
    const std::string forged = dir.File("x\nbmpbinary: 0 of 3 files failed\n.bmp");
#endif
    const Result r = RunHost("-o " + Quote(dir.File("out")) + " " + Quote(first) + " " +
                                 Quote(second) + " " + Quote(forged),
                             dir);
    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> lines = Lines(r.err);
    ASSERT_EQ(lines.size(), 4u) << r.err;
    std::vector<std::string> sorted(lines.begin(), lines.begin() + 3);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted[0],
              "bmpbinary: cannot open input file '" + first + "': No such file or directory");
    EXPECT_EQ(sorted[1],
              "bmpbinary: cannot open input file '" + second + "': No such file or directory");
#if !defined(_WIN32)
    EXPECT_EQ(sorted[2], "bmpbinary: cannot open input file '" + dir.File("x") +
                             "'$'\\n''bmpbinary: 0 of 3 files failed'$'\\n''.bmp': No such file "
                             "or directory");
#endif
    EXPECT_EQ(lines[3], "bmpbinary: 3 of 3 files failed");
}

#if !defined(_WIN32) // byte names and env -i
// Names are bytes: one that is not valid in the locale's encoding (Latin-1
// under UTF-8), or any non-ASCII name under the C locale of env -i, converts
// as any other. Only its display is quoted.
TEST(CliNames, NamesOutsideTheLocalePassThroughAsBytes) {
    TempDir dir;
    std::filesystem::create_directory(dir.File("out"));
    const std::string latin1 = dir.File("caf\xe9.bmp");
    const std::string utf8 = dir.File("\xc3\xa9t\xc3\xa9.bmp");
    WriteFile(latin1, Varied(1));
    WriteFile(utf8, Varied(2));
    const Bytes latinReference = ConvertAlone(latin1, "128", dir);
    for (const std::string env : {"LC_ALL=C.UTF-8", "env -i"}) {
        std::filesystem::remove_all(dir.File("out"));
        std::filesystem::create_directory(dir.File("out"));
        Result r = RunHost("-o " + Quote(dir.File("out")) + " " + Quote(latin1) + " " + Quote(utf8),
                           dir, env);
        EXPECT_EQ(r.status, 0) << env << ": " << r.err;
        EXPECT_EQ(ReadFile(dir.File("out/caf\xe9.bmp")), latinReference) << env;
        EXPECT_TRUE(FileExists(dir.File("out/\xc3\xa9t\xc3\xa9.bmp"))) << env;
        r = RunHost(Quote(latin1) + " " + Quote(dir.File("out/single\xe9.bmp")), dir, env);
        EXPECT_EQ(r.status, 0) << env << ": " << r.err;
        EXPECT_EQ(ReadFile(dir.File("out/single\xe9.bmp")), latinReference) << env;
    }
    // Shown as ls shows them: under UTF-8 the UTF-8 name as it is, under the
    // C locale its bytes escaped.
    const std::string missing =
        " " + Quote(dir.File("\xc3\xa9.bmp")) + " " + Quote(dir.File("o.bmp"));
    Result r = RunHost("-q" + missing, dir, "LC_ALL=C.UTF-8");
    EXPECT_NE(r.err.find("'" + dir.File("\xc3\xa9.bmp") + "'"), std::string::npos) << r.err;
    r = RunHost("-q" + missing, dir, "env -i");
    EXPECT_NE(r.err.find("'" + dir.File("") + "'$'\\303\\251''.bmp'"), std::string::npos) << r.err;
    r = RunHost("-q " + Quote(latin1 + "x") + " " + Quote(dir.File("o.bmp")), dir,
                "LC_ALL=C.UTF-8");
    EXPECT_NE(r.err.find("'" + dir.File("caf") + "'$'\\351''.bmpx'"), std::string::npos) << r.err;
}

TEST(CliTerminal, AFailureStartsOnALineOfItsOwn) {
    if (!HaveScript()) {
        GTEST_SKIP() << "script(1) is needed to run the host on a terminal";
    }
    TempDir dir;
    const Result r = OnTerminal(
        Host() + " " + Quote(dir.File("missing.bmp")) + " " + Quote(dir.File("out.bmp")), dir);
    EXPECT_NE(r.out.find("Input filename: \r\nbmpbinary: cannot open input file '" +
                         dir.File("missing.bmp") + "'"),
              std::string::npos)
        << r.out;
}

// ---- Standard input and output ----

TEST(CliStreams, DashAndDevStdoutReadAndWriteThePictureThroughPipes) {
    TempDir dir;
    WriteFile(dir.File("in.bmp"), Varied(4));
    const Bytes reference = ConvertAlone(dir.File("in.bmp"), "128", dir);
    const std::string in = Quote(dir.File("in.bmp"));
    const std::string out = Quote(dir.File("out.bmp"));
    struct Case {
        std::string command;
        bool pictureOnStdout;
    };
    const Case cases[] = {
        {Host() + " " + in + " - | cat", true},
        {Host() + " - - <" + in, true},
        {"cat " + in + " | " + Host() + " - - | cat", true},
        {"cat " + in + " | " + Host() + " - " + out, false},
        {Host() + " - " + out + " <" + in, false},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(dir.File("out.bmp"));
        const Result r = Shell(c.command, dir);
        EXPECT_EQ(r.status, 0) << c.command << ": " << r.err;
        if (c.pictureOnStdout) {
            EXPECT_EQ(Bytes(r.out.begin(), r.out.end()), reference) << c.command;
        } else {
            EXPECT_EQ(r.out, kFiveMessages) << c.command;
            EXPECT_EQ(ReadFile(dir.File("out.bmp")), reference) << c.command;
        }
    }
    // With the picture on standard output, the messages go to standard error.
    const Result r = Shell(Host() + " " + in + " - >/dev/null", dir);
    EXPECT_EQ(r.err, kFiveMessages);
    const Result named = Shell(Host() + " " + in + " " + out + " >" + out, dir);
    EXPECT_EQ(named.err, kFiveMessages);
    EXPECT_EQ(ReadFile(dir.File("out.bmp")), reference);
    // A second pass over standard input is impossible.
    const Result otsu = Shell(Host() + " -t otsu - " + out + " <" + in, dir);
    EXPECT_EQ(otsu.status, 2);
    EXPECT_NE(otsu.err.find("-t otsu cannot be used with standard input"), std::string::npos)
        << otsu.err;
}

// The module writes an output that is not a regular file directly: here a
// pipe, named as /dev/stdout, with the messages on standard error.
TEST(CliStreams, DevStdoutAsTheOutputWritesThePipe) {
    TempDir dir;
    WriteFile(dir.File("in.bmp"), Varied(5));
    const Result r = Shell(Host() + " " + Quote(dir.File("in.bmp")) + " /dev/stdout | cat", dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, kFiveMessages);
    EXPECT_EQ(Bytes(r.out.begin(), r.out.end()), ConvertAlone(dir.File("in.bmp"), "128", dir));
}

// ---- Interruption ----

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
