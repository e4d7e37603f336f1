// SPDX-License-Identifier: MIT
// The command on its standard input and output, as a process.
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
        {Host() + " -v " + in + " - | cat", true},
        {Host() + " -v - - <" + in, true},
        {"cat " + in + " | " + Host() + " -v - - | cat", true},
        {"cat " + in + " | " + Host() + " -v - " + out, false},
        {Host() + " -v - " + out + " <" + in, false},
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
    const Result r = Shell(Host() + " -v " + in + " - >/dev/null", dir);
    EXPECT_EQ(r.err, kFiveMessages);
    const Result named = Shell(Host() + " -v " + in + " " + out + " >" + out, dir);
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
    const Result r = Shell(Host() + " -v " + Quote(dir.File("in.bmp")) + " /dev/stdout | cat", dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, kFiveMessages);
    EXPECT_EQ(Bytes(r.out.begin(), r.out.end()), ConvertAlone(dir.File("in.bmp"), "128", dir));
}

#endif

} // namespace
