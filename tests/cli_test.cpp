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
Result RunHost(const std::string& args, const TempDir& dir, const std::string& = "") {
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE outRead = nullptr;
    HANDLE outWrite = nullptr;
    if (!CreatePipe(&outRead, &outWrite, &inherited, 0)) {
        return Result{-1, "", "CreatePipe failed"};
    }
    HandleCloser reader{outRead};
    HandleCloser writer{outWrite};
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    const std::filesystem::path errFile = Utf8Path(dir.File("stderr.txt"));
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

// Runs the host with the arguments under a shell, capturing both streams.
Result RunHost(const std::string& args, const TempDir& dir, const std::string& env = "") {
    const std::string errFile = dir.File("stderr.txt");
    const std::string command = env + " " BMPBINARY_CLI_LAUNCHER " " + Quote(BMPBINARY_CLI_PATH) +
                                " " + args + " 2>" + Quote(errFile) + " </dev/null";
    std::FILE* pipe = popen(command.c_str(), "r");
    const std::string out = ReadAll(pipe);
    const int status = pclose(pipe);
    const Bytes err = ReadFile(errFile);
    std::remove(errFile.c_str());
    return Result{WIFEXITED(status) ? WEXITSTATUS(status) : -1, out,
                  std::string(err.begin(), err.end())};
}

#endif

Bytes TwoTone() {
    return MakeBMP(4, 2, [](int x, int) { return x < 2 ? Rgb{20, 20, 20} : Rgb{200, 200, 200}; });
}

TEST(Cli, ConvertsWithTheDefaultAndAGivenThreshold) {
    TempDir dir;
    WriteFile(dir.File("in.bmp"), TwoTone());
    const Result r = RunHost(Quote(dir.File("in.bmp")) + " " + Quote(dir.File("out.bmp")), dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Input filename: Starting Binarization_func...\nSet threshold [0, 255]: "
                     "Binarization_func done\nComplete. Press any key: ");
    const Bytes out = ReadFile(dir.File("out.bmp"));
    ASSERT_EQ(out.size(), 54u + 24);
    EXPECT_EQ(out[54], 0);       // 20 is below 128
    EXPECT_EQ(out[54 + 6], 255); // 200 is not

    const Result low =
        RunHost(Quote(dir.File("in.bmp")) + " " + Quote(dir.File("out.bmp")) + " 10", dir);
    EXPECT_EQ(low.status, 0);
    EXPECT_EQ(ReadFile(dir.File("out.bmp"))[54], 255);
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

TEST(Cli, UsageErrorsExitTwo) {
    TempDir dir;
    WriteFile(dir.File("in.bmp"), TwoTone());
    const std::string files = Quote(dir.File("in.bmp")) + " " + Quote(dir.File("out.bmp"));
    for (const std::string& args :
         {std::string(""), Quote(dir.File("in.bmp")), files + " 256", files + " -1", files + " abc",
          files + " 12x", files + " ''", files + " 1 2", std::string("--frobnicate")}) {
        const Result r = RunHost(args, dir);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_NE(r.err.find("Usage: bmpbinary"), std::string::npos) << args;
        EXPECT_EQ(r.out, "") << args;
    }
    EXPECT_FALSE(FileExists(dir.File("out.bmp")));
}

TEST(Cli, HelpAndVersion) {
    TempDir dir;
    const Result help = RunHost("--help", dir);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("THRESHOLD"), std::string::npos);
    const Result version = RunHost("--version", dir);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "bmpbinary 1.0.0.1\n");
}

// ---- Batches into a folder, the automatic threshold, header warnings ----

const char kFiveMessages[] = "Input filename: Starting Binarization_func...\n"
                             "Set threshold [0, 255]: Binarization_func done\n"
                             "Complete. Press any key: ";

std::size_t CountOf(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// Pictures that differ in size, padding and content, so that a mix-up
// between parallel conversions shows.
Bytes Varied(int k) {
    return MakeBMP(3 + k, 2 + (k * 7) % 5, [k](int x, int y) {
        const auto v = static_cast<std::uint8_t>(31 * x + 17 * y + 40 * k);
        return Rgb{v, static_cast<std::uint8_t>(255 - v), static_cast<std::uint8_t>(v / 2)};
    });
}

TEST(CliBatch, ParallelOutputsMatchSingleConversions) {
    TempDir dir;
    std::filesystem::create_directory(dir.File("out"));
    std::filesystem::create_directory(dir.File("one"));
    std::string inputs;
    constexpr int kFiles = 12;
    for (int k = 0; k < kFiles; ++k) {
        const std::string name = dir.File("in" + std::to_string(k) + ".bmp");
        WriteFile(name, Varied(k));
        inputs.append(" ").append(Quote(name));
        const Result single =
            RunHost(Quote(name) + " " + Quote(dir.File("one/" + std::to_string(k))) + " 100", dir);
        ASSERT_EQ(single.status, 0) << single.err;
    }
    for (const std::string jobs : {"-j 4", "-j1", "--jobs=3", ""}) {
        std::filesystem::remove_all(dir.File("out"));
        std::filesystem::create_directory(dir.File("out"));
        const Result r = RunHost(jobs + " -t 100 -o " + Quote(dir.File("out")) + inputs, dir);
        EXPECT_EQ(r.status, 0) << jobs << ": " << r.err;
        // The module's messages are set aside, and nothing else is said:
        // standard error is not a terminal, so there is no progress line.
        EXPECT_EQ(r.out, "") << jobs;
        EXPECT_EQ(r.err, "") << jobs;
        for (int k = 0; k < kFiles; ++k) {
            EXPECT_EQ(ReadFile(dir.File("out/in" + std::to_string(k) + ".bmp")),
                      ReadFile(dir.File("one/" + std::to_string(k))))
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
        std::size_t start = 0;
        for (std::size_t end; (end = r.err.find('\n', start)) != std::string::npos;
             start = end + 1) {
            const std::string line = r.err.substr(start, end - start);
            if (line.find("missing.bmp") != std::string::npos) {
                ++missingLines;
                EXPECT_NE(line.find("No such file or directory"), std::string::npos) << line;
            }
            if (line.find("folder.bmp") != std::string::npos &&
                line.find("Otsu") == std::string::npos &&
                line.find("warning") == std::string::npos) {
                ++folderLines;
                // The module's reason, or with otsu the host's.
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

TEST(CliBatch, ProgressLineOnlyOnATerminal) {
    if (std::system("command -v script >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "script(1) is needed to run the host on a terminal";
    }
    TempDir dir;
    std::filesystem::create_directory(dir.File("out"));
    std::string inputs;
    for (int k = 0; k < 3; ++k) {
        WriteFile(dir.File(std::to_string(k) + ".bmp"), Varied(k));
        inputs.append(" ").append(Quote(dir.File(std::to_string(k) + ".bmp")));
    }
    const std::string host = BMPBINARY_CLI_LAUNCHER " " + Quote(BMPBINARY_CLI_PATH) + " -o " +
                             Quote(dir.File("out")) + inputs;
    // script gives the host a terminal for both of its streams.
    const Result terminal = RunHost("", dir, "script -qec " + Quote(host) + " /dev/null; true");
    EXPECT_NE(terminal.out.find("3/3 files"), std::string::npos) << terminal.out;
    EXPECT_NE(terminal.out.find("files/s"), std::string::npos) << terminal.out;
    const Result pipe = RunHost("-o " + Quote(dir.File("out")) + inputs, dir);
    EXPECT_EQ(pipe.status, 0);
    EXPECT_EQ(pipe.err, "");
}

TEST(CliBatch, UsageErrorsExitTwo) {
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
          "-o " + out + " " + a + " " + a,                            // same file twice
          "-o " + out + " " + Quote(dir.File("sub/")),                // no file name
          std::string("-o"),
          "-o=" + out + " " + a,
          "--output-dir= " + a, // missing or empty folder
          "-j 0 -o " + out + " " + a,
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
        EXPECT_NE(r.err.find("Usage: bmpbinary"), std::string::npos) << args;
        EXPECT_EQ(r.out, "") << args;
    }
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"a.bmp", "out", "sub"}));
    EXPECT_TRUE(std::filesystem::is_empty(dir.File("out")));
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

TEST(CliHelp, DescribesBatchesThresholdsAndHowToSeeTheMessages) {
    TempDir dir;
    const Result help = RunHost("--help", dir);
    EXPECT_EQ(help.status, 0);
    for (const char* part :
         {"-o DIR INPUT...", "--jobs=N", "--threshold=otsu", "-v", "Exit status"}) {
        EXPECT_NE(help.out.find(part), std::string::npos) << part;
    }
}

} // namespace
