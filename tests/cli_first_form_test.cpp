// SPDX-License-Identifier: MIT
// The command's first form, one input and one output, as a process.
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

TEST(Cli, ConvertsWithTheDefaultAndAGivenThreshold) {
    TempDir dir;
    WriteFile(dir.File("in.bmp"), TwoTone());
    const Result r =
        RunHost("-v " + Quote(dir.File("in.bmp")) + " " + Quote(dir.File("out.bmp")), dir);
    EXPECT_EQ(r.status, 0) << r.err;
    // Through a pipe the five messages stay exactly as they always were.
    EXPECT_EQ(r.out, kFiveMessages);
    EXPECT_EQ(r.err, "");
    const Bytes out = ReadFile(dir.File("out.bmp"));
    ASSERT_EQ(out.size(), 54u + 24);
    EXPECT_EQ(out[54], 0);       // 20 is below 128
    EXPECT_EQ(out[54 + 6], 255); // 200 is not

    const Result low =
        RunHost("-v " + Quote(dir.File("in.bmp")) + " " + Quote(dir.File("out.bmp")) + " 10", dir);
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
        {files + " -7", "invalid option -- '7'"},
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
    for (const std::string& args :
         {std::string("--help"), std::string("--version"),
          "-v " + Quote(dir.File("in.bmp")) + " " + Quote(dir.File("out.bmp"))}) {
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
              "-v " + Quote(dir.File("a.bmp")) + " " + Quote(dir.File("out/single.bmp"))}) {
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

// On a terminal the shell's prompt would follow "Press any key: " on the same
// line; through a pipe the five messages stay exact (checked above).
TEST(CliTerminal, SingleFormEndsItsLastLine) {
    if (!HaveScript()) {
        GTEST_SKIP() << "script(1) is needed to run the host on a terminal";
    }
    TempDir dir;
    WriteFile(dir.File("in.bmp"), TwoTone());
    const Result r = OnTerminal(
        Host() + " -v " + Quote(dir.File("in.bmp")) + " " + Quote(dir.File("out.bmp")), dir);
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

} // namespace
