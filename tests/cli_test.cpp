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
#include <sys/wait.h>
#endif

#include "test_support.h"

namespace {

using bmpbinary_test::Bytes;
using bmpbinary_test::FileExists;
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

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    if (start < text.size()) {
        lines.push_back(text.substr(start));
    }
    return lines;
}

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
        {files + " ''", "invalid threshold ''"},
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
    for (const std::string& args :
         {std::string("--help"), std::string("--version"),
          Quote(dir.File("in.bmp")) + " " + Quote(dir.File("out.bmp"))}) {
        const Result r = Shell(Host() + " " + args + " >/dev/full", dir);
        EXPECT_EQ(r.status, 1) << args;
        EXPECT_NE(r.err.find("bmpbinary: write error"), std::string::npos)
            << args << ": " << r.err;
    }
}

// The module's messages, its failure lines and the host's own files must
// never land on a standard descriptor the caller closed: each closed one is
// opened on the null device first thing.
TEST(Cli, ClosedStandardDescriptorsAreOpenedOnTheNullDevice) {
    TempDir dir;
    std::filesystem::create_directory(dir.File("out"));
    WriteFile(dir.File("a.bmp"), Varied(1));
    WriteFile(dir.File("b.bmp"), Varied(2));
    const Bytes reference = ConvertAlone(dir.File("a.bmp"), "128", dir);
    const std::string report = dir.File("report.json");
    const std::string batch = "--report " + Quote(report) + " -o " + Quote(dir.File("out")) +
                              " " + Quote(dir.File("a.bmp")) + " " + Quote(dir.File("missing.bmp")) +
                              " " + Quote(dir.File("b.bmp"));
    for (const char* closed : {"0<&-", "1>&-", "2>&-"}) {
        for (const std::string& args :
             {batch, "-v " + batch,
              Quote(dir.File("a.bmp")) + " " + Quote(dir.File("out/single.bmp"))}) {
            std::filesystem::remove(report);
            const Result r = Shell(Host() + " " + args + " " + closed + "; echo \"status $?\"", dir);
            const bool isBatch = args.find("-o ") != std::string::npos;
            EXPECT_NE(r.out.find(isBatch ? "status 1" : "status 0"), std::string::npos)
                << closed << " " << args << ": " << r.out << r.err;
            if (isBatch) {
                EXPECT_EQ(ReadFile(dir.File("out/a.bmp")), reference) << closed;
                // The report holds its lines alone: no message went into it.
                const Bytes bytes = ReadFile(report);
                const std::vector<std::string> lines = Lines(std::string(bytes.begin(), bytes.end()));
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
            if (piece.rfind("bmpbinary: ", 0) == 0 && piece.find("files failed") == std::string::npos &&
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
            EXPECT_EQ(ReadFile(dir.File("out/in" + std::to_string(k) + ".bmp")), references[k])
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
        EXPECT_EQ(ReadFile(Utf8Path(dir.File("out") + dir.File(file))),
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
    EXPECT_EQ(ReadFile(Utf8Path(out + dir.File("tree/a/p1.bmp"))),
              ConvertAlone(dir.File("tree/a/p1.bmp"), "128", dir));
    EXPECT_EQ(ReadFile(Utf8Path(out + dir.File("tree/b/p1.bmp"))),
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
    EXPECT_EQ(lines[0].rfind("{\"input\":\"" + dir.File("a.bmp") + "\",\"output\":\"" + out +
                                 "a.bmp\",\"result\":999,\"message\":\"\",\"seconds\":",
                             0),
              0u)
        << lines[0];
    EXPECT_EQ(lines[1].rfind("{\"input\":\"" + dir.File("missing.bmp") + "\",\"output\":\"" + out +
                                 "missing.bmp\",\"result\":-2,\"message\":\"",
                             0),
              0u)
        << lines[1];
    for (const std::string& line : lines) {
        EXPECT_EQ(line.back(), '}') << line;
        EXPECT_EQ(line.find("skipped"), std::string::npos) << line;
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

// ---- Thresholds and warnings ----

TEST(CliThreshold, OptionFormsMatchThePositionalThreshold) {
    TempDir dir;
    WriteFile(dir.File("in.bmp"), Varied(3));
    const std::string in = Quote(dir.File("in.bmp"));
    ASSERT_EQ(RunHost(in + " " + Quote(dir.File("ref.bmp")) + " 90", dir).status, 0);
    const Bytes reference = ReadFile(dir.File("ref.bmp"));
    ASSERT_NE(reference, ReadFile(dir.File("in.bmp")));
    for (const std::string option : {"-t 90", "-t90", "--threshold=90", "--threshold 90"}) {
        const Result r = RunHost(option + " " + in + " " + Quote(dir.File("out.bmp")), dir);
        EXPECT_EQ(r.status, 0) << option << r.err;
        EXPECT_EQ(r.out, kFiveMessages) << option;
        EXPECT_EQ(ReadFile(dir.File("out.bmp")), reference) << option;
    }
}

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

TEST(CliThreshold, OtsuPicksAThresholdBetweenTheTones) {
    TempDir dir;
    WriteFile(dir.File("in.bmp"), LightTwoTone());
    const std::string files = Quote(dir.File("in.bmp")) + " " + Quote(dir.File("out.bmp"));
    for (const std::string& args :
         {"-t otsu " + files, "-totsu " + files, "--threshold=otsu " + files,
          files + " --threshold otsu", files + " otsu"}) {
        std::remove(dir.File("out.bmp").c_str());
        const Result r = RunHost(args, dir);
        EXPECT_EQ(r.status, 0) << args << r.err;
        // The module's own messages stay as they are; the choice goes to
        // standard error, naming the file.
        EXPECT_EQ(r.out, kFiveMessages) << args;
        EXPECT_NE(r.err.find("in.bmp"), std::string::npos) << r.err;
        const int t = ReportedThreshold(r.err);
        // The tones' gray values are 149 or 150 and 229 or 230; the pixels
        // below tell exactly which side of the cut each tone fell on.
        EXPECT_GT(t, 148) << r.err;
        EXPECT_LE(t, 230) << r.err;
        const Bytes out = ReadFile(dir.File("out.bmp"));
        ASSERT_EQ(out.size(), 54u + 3 * 16);
        for (int y = 0; y < 3; ++y) {
            for (int x = 0; x < 5; ++x) {
                EXPECT_EQ(out[54 + 16 * y + 3 * x], (x + y) % 2 == 0 ? 0 : 255) << x << "," << y;
            }
        }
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
    EXPECT_GT(darkThreshold, 20);
    EXPECT_LE(darkThreshold, 200);
    EXPECT_EQ(ReadFile(dir.File("out/dark.bmp"))[54], 0);
    EXPECT_EQ(ReadFile(dir.File("out/light.bmp"))[54], 0);
}

// A pipe can be read only once: the host leaves it to the module, and
// cannot pick a threshold for it.
#if !defined(_WIN32) // FIFOs and a POSIX shell
TEST(CliThreshold, PipeInputIsTheModulesAlone) {
    TempDir dir;
    WriteFile(dir.File("in.bmp"), LightTwoTone());
    const std::string fifo = Quote(dir.File("fifo"));
    const std::string feed =
        "mkfifo " + fifo + " && { cat " + Quote(dir.File("in.bmp")) + " >" + fifo + " & } &&";
    Result r = RunHost(fifo + " " + Quote(dir.File("out.bmp")) + " 200", dir, feed);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kFiveMessages);
    EXPECT_EQ(r.err, "");
    RunHost(Quote(dir.File("in.bmp")) + " " + Quote(dir.File("ref.bmp")) + " 200", dir);
    EXPECT_EQ(ReadFile(dir.File("out.bmp")), ReadFile(dir.File("ref.bmp")));

    std::remove(dir.File("fifo").c_str());
    r = RunHost("-t otsu " + fifo + " " + Quote(dir.File("out2.bmp")), dir,
                feed + " { exec 3<" + fifo + "; } &&");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("fifo"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
    EXPECT_FALSE(FileExists(dir.File("out2.bmp")));
}
#endif

struct HeaderCase {
    const char* name;
    std::size_t offset; // where the field's bytes go
    std::vector<std::uint8_t> bytes;
    const char* mention; // what the warning says of it
};

TEST(CliWarning, NamesEachUnusualHeaderFieldAndConvertsAnyway) {
    const HeaderCase cases[] = {
        {"8-bit", 28, {8, 0}, "biBitCount 8"},
        {"type", 0, {'B', 'A'}, "bfType \"BA\""},
        {"unprintable type", 0, {0, 1}, "bfType 0x100"},
        {"RLE", 30, {1, 0, 0, 0}, "biCompression 1"},
        {"palette offset", 10, {0x36, 4, 0, 0}, "bfOffBits 1078"},
        {"top-down", 22, {0xFE, 0xFF, 0xFF, 0xFF}, "biHeight -2"},
        {"zero height", 22, {0, 0, 0, 0}, "biHeight 0"},
    };
    TempDir dir;
    for (const HeaderCase& c : cases) {
        Bytes in = MakeBMP(4, 2, [](int x, int) {
            return x < 2 ? Rgb{20, 20, 20} : Rgb{200, 200, 200};
        });
        std::copy(c.bytes.begin(), c.bytes.end(),
                  in.begin() + static_cast<std::ptrdiff_t>(c.offset));
        WriteFile(dir.File("odd.bmp"), in);
        const Result r =
            RunHost(Quote(dir.File("odd.bmp")) + " " + Quote(dir.File("out.bmp")), dir);
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.out, kFiveMessages) << c.name;
        EXPECT_EQ(CountOf(r.err, "\n"), 1u) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find("warning"), std::string::npos) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find("odd.bmp"), std::string::npos) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.mention), std::string::npos) << c.name << ": " << r.err;
        // The output is the module's: the headers unchanged.
        const Bytes out = ReadFile(dir.File("out.bmp"));
        ASSERT_GE(out.size(), 54u) << c.name;
        EXPECT_TRUE(std::equal(in.begin(), in.begin() + 54, out.begin())) << c.name;
    }

    // Several at once, in one line; a file too short for its headers.
    Bytes many = TwoTone();
    many[28] = 8;
    PutLE32(many, 10, 1078);
    WriteFile(dir.File("odd.bmp"), many);
    Result r = RunHost(Quote(dir.File("odd.bmp")) + " " + Quote(dir.File("out.bmp")), dir);
    EXPECT_EQ(CountOf(r.err, "\n"), 1u) << r.err;
    EXPECT_NE(r.err.find("biBitCount 8"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("bfOffBits 1078"), std::string::npos) << r.err;
    Bytes cut = MakeHeaders(4, 2);
    cut.resize(20);
    WriteFile(dir.File("odd.bmp"), cut);
    r = RunHost(Quote(dir.File("odd.bmp")) + " " + Quote(dir.File("out.bmp")), dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("shorter than the 54 header bytes"), std::string::npos) << r.err;

    // A plain 24-bit bitmap draws no warning.
    WriteFile(dir.File("plain.bmp"), TwoTone());
    r = RunHost(Quote(dir.File("plain.bmp")) + " " + Quote(dir.File("out.bmp")), dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

} // namespace
