// SPDX-License-Identifier: MIT
// The names the command takes and the messages it words, as a process.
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
        Host() + " -v " + Quote(dir.File("missing.bmp")) + " " + Quote(dir.File("out.bmp")), dir);
    EXPECT_NE(r.out.find("Input filename: \r\nbmpbinary: cannot open input file '" +
                         dir.File("missing.bmp") + "'"),
              std::string::npos)
        << r.out;
}

#endif

} // namespace
