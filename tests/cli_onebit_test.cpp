// SPDX-License-Identifier: MIT
// The command's 1-bit output, inversion, percentage thresholds, its silent
// first form and its refusal of names of other image formats, run as a
// user runs it, against the plain model of tests/bmp_fixtures.cpp.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bmp_fixtures.h"
#include "bmpbinary.h"
#include "test_support.h"

#if !defined(_WIN32) // a POSIX shell's redirections

namespace {

using bmpbinary_test::Bytes;
using bmpbinary_test::TempDir;

// The outcome of one finished run. status is the exit code, or -1 when the call did not end in a
// normal exit, so a check against 0, 1 or 2 fails then as well.
struct CommandRun {
    int status;
    std::string out;
    std::string err;
};

// Makes s one literal word for the shell. Nothing is special inside single quotes except the quote
// itself, so each one closes the string, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'.
std::string Quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

std::string Contents(const std::string& path) {
    const Bytes bytes = bmpbinary_test::ReadFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// The host with args, its streams caught in files beside dir.
CommandRun RunCommand(const std::string& args, const TempDir& dir) {
    // The names extend the folder's path and do not lie inside it, so the captures never mix with
    // a test's own files. Runs on the same dir share both names and have to follow one another.
    const std::string out = dir.path() + ".out";
    const std::string err = dir.path() + ".err";
    // args goes in unquoted because it holds several words; callers quote each file name
    // themselves. Standard input is /dev/null, so a host that reads it meets the end at once and
    // does not wait.
    const std::string command = std::string(BMPBINARY_CLI_LAUNCHER) + " " +
                                Quoted(BMPBINARY_CLI_PATH) + " " + args + " >" + Quoted(out) +
                                " 2>" + Quoted(err) + " </dev/null";
    const int status = std::system(command.c_str());
    // The braces evaluate from left to right and read both captures here, before the files are
    // removed below.
    CommandRun run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, Contents(out), Contents(err)};
    std::remove(out.c_str());
    std::remove(err.c_str());
    return run;
}

// Gives each test a fresh folder with one small picture, in.bmp. The expected images are computed
// from the same shape_ and built_ that made this file, so the three must stay in step: a change to
// shape_ after SetUp would make the model describe another picture.
class CliOneBit : public ::testing::Test {
  protected:
    void SetUp() override {
        // At 1 bit a pixel, 23 pixels fill two bytes and seven bits of a third, and BMP pads the
        // row to four bytes, so the output has both an unused bit and a padding byte in each row.
        shape_.width = 23;
        shape_.height = 4;
        built_ = bmpbinary_test::BuildBMP(shape_);
        bmpbinary_test::WriteFile(dir_.File("in.bmp"), built_.bytes);
        // Already quoted for the shell: it goes into a command line as it is and must not pass
        // through Quoted again.
        in_ = Quoted(dir_.File("in.bmp"));
    }
    Bytes Model(int threshold, bool invert) const {
        return bmpbinary_test::ExpectedBilevel(shape_, built_, threshold, SIZE_MAX, invert);
    }
    // The expectation for runs without -1, where the output keeps the input's layout. It has no
    // invert argument; a test of -i alone calls ExpectedConversion directly.
    Bytes Same(int threshold) const {
        return bmpbinary_test::ExpectedConversion(shape_, built_, threshold);
    }
    // Takes the plain name inside the folder, not the shell-quoted path that the command lines
    // use.
    Bytes Output(const std::string& name) const {
        return bmpbinary_test::ReadFile(dir_.File(name));
    }

    TempDir dir_;
    bmpbinary_test::LayoutShape shape_;
    bmpbinary_test::BuiltBMP built_;
    std::string in_;
};

TEST_F(CliOneBit, OneBitAndInvertInBothForms) {
    const std::string out = Quoted(dir_.File("out.bmp"));
    struct Case {
        std::string options;
        bool invert;
    };
    // Separate, long and bundled spellings must agree: -1i means the same as -1 -i. From the
    // second case on, out.bmp exists already and has to be replaced.
    for (const Case& c : {Case{"-1", false}, Case{"--one-bit", false}, Case{"-1 -i", true},
                          Case{"-1i", true}, Case{"--one-bit --invert", true}}) {
        SCOPED_TRACE(c.options);
        const CommandRun r = RunCommand(c.options + " -t 90 " + in_ + " " + out, dir_);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Output("out.bmp"), Model(90, c.invert));
    }
    // The folder has to exist before the run, since -o with a missing folder is a usage error.
    std::filesystem::create_directory(dir_.File("dir"));
    bmpbinary_test::WriteFile(dir_.File("second.bmp"), built_.bytes);
    const CommandRun batch = RunCommand("-1 -i -o " + Quoted(dir_.File("dir")) + " " + in_ + " " +
                                            Quoted(dir_.File("second.bmp")),
                                        dir_);
    ASSERT_EQ(batch.status, 0) << batch.err;
    // The batch gives no threshold, so this also pins the default of 128.
    EXPECT_EQ(Output("dir/in.bmp"), Model(128, true));
    EXPECT_EQ(Output("dir/second.bmp"), Model(128, true));
    // Without -1 but with -i, the input's layout with every decision turned.
    const CommandRun same = RunCommand("-i " + in_ + " " + out + " 90", dir_);
    ASSERT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(Output("out.bmp"),
              bmpbinary_test::ExpectedConversion(shape_, built_, 90, SIZE_MAX, true));
}

// -m, --window and --sauvola-k reach the module as its options say: the
// command's files equal the library's own conversion of the same input.
TEST_F(CliOneBit, MethodsInBothFormsEqualTheLibrarys) {
    // Converts the fixture's picture in memory with the options a command line should lead to. Its
    // result is the expected file, so these cases check how options are passed on, not the
    // methods' arithmetic.
    const auto library = [this](std::uint32_t method, std::uint32_t window, std::uint32_t kMilli,
                                int threshold, bool oneBit, bool invert) {
        bmpbinary_options o{};
        o.size = sizeof o;
        o.flags = invert ? BMPBINARY_INVERT : 0u;
        o.output = oneBit ? BMPBINARY_OUTPUT_1BIT : BMPBINARY_OUTPUT_SAME;
        o.method = method;
        o.window = window;
        // The library takes k in thousandths: --sauvola-k=0.35 has to arrive as 350, and 2 as
        // 2000.
        o.sauvola_k_milli = kMilli;
        // The extra 1024 bytes leave room for an output larger than the input; size then receives
        // the real length and the buffer is cut to it.
        Bytes out(built_.bytes.size() + 1024);
        std::size_t size = 0;
        // EXPECT and not ASSERT, because an ASSERT macro returns without a value and this lambda
        // returns bytes.
        EXPECT_EQ(bmpbinary_convert_memory(built_.bytes.data(), built_.bytes.size(), threshold,
                                           out.data(), out.size(), &size, &o, nullptr),
                  BMPBINARY_OK);
        out.resize(size);
        return out;
    };
    struct Case {
        std::string options;
        Bytes expected;
    };
    // The first case gives neither window nor k and so fixes their defaults at 31 and 0.2. The
    // last shows that method names ignore case and that naming the threshold method changes
    // nothing.
    const Case cases[] = {
        {"-m sauvola", library(BMPBINARY_METHOD_SAUVOLA, 31, 200, 128, false, false)},
        {"--method=sauvola --window=5 --sauvola-k=0.35",
         library(BMPBINARY_METHOD_SAUVOLA, 5, 350, 128, false, false)},
        {"-1 -m sauvola --window 3 --sauvola-k 2",
         library(BMPBINARY_METHOD_SAUVOLA, 3, 2000, 128, true, false)},
        {"-m dither -t 129 -1", library(BMPBINARY_METHOD_DITHER, 0, 0, 129, true, false)},
        {"--method dither -1i -t 60", library(BMPBINARY_METHOD_DITHER, 0, 0, 60, true, true)},
        {"-m THRESHOLD -t 90", Same(90)},
    };
    const std::string out = Quoted(dir_.File("out.bmp"));
    std::filesystem::create_directory(dir_.File("dir"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const CommandRun single = RunCommand(c.options + " " + in_ + " " + out, dir_);
        ASSERT_EQ(single.status, 0) << single.err;
        EXPECT_EQ(Output("out.bmp"), c.expected);
        const CommandRun batch =
            RunCommand(c.options + " -o " + Quoted(dir_.File("dir")) + " " + in_, dir_);
        ASSERT_EQ(batch.status, 0) << batch.err;
        EXPECT_EQ(Output("dir/in.bmp"), c.expected);
    }
}

// Separates two kinds of refusal: a bad command line exits with 2, while a valid one that does not
// suit the input's layout exits with 1. Neither may leave an output.
TEST_F(CliOneBit, MethodUsageErrorsAndTheIndexedRefusal) {
    const std::string out = Quoted(dir_.File("out.bmp"));
    struct Case {
        const char* options;
        const char* message;
    };
    // The windows tried are an even one, one too large and one too small. For k, 0.2345 would be
    // 234.5 thousandths, which is no whole number, and "0." lacks digits after its point.
    for (const Case& c : {Case{"-m otsu", "invalid method 'otsu'"},
                          Case{"-m sauvola --window=4", "invalid window '4'"},
                          Case{"-m sauvola --window=1025", "invalid window '1025'"},
                          Case{"-m sauvola --window=1", "invalid window '1'"},
                          Case{"--window=5", "--window applies to -m sauvola only"},
                          Case{"-m dither --sauvola-k=0.5", "--sauvola-k applies to -m sauvola"},
                          Case{"-m sauvola --sauvola-k=0", "invalid Sauvola k '0'"},
                          Case{"-m sauvola --sauvola-k=0.2345", "invalid Sauvola k '0.2345'"},
                          Case{"-m sauvola --sauvola-k=1001", "invalid Sauvola k '1001'"},
                          Case{"-m sauvola --sauvola-k=x", "invalid Sauvola k 'x'"},
                          Case{"-m sauvola --sauvola-k=0.", "invalid Sauvola k '0.'"}}) {
        SCOPED_TRACE(c.options);
        const CommandRun r = RunCommand(std::string(c.options) + " " + in_ + " " + out, dir_);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(bmpbinary_test::FileExists(dir_.File("out.bmp")));
    }
    bmpbinary_test::LayoutShape indexed;
    indexed.bits = 8;
    bmpbinary_test::WriteFile(dir_.File("indexed.bmp"), bmpbinary_test::BuildBMP(indexed).bytes);
    const CommandRun refused =
        RunCommand("-m dither " + Quoted(dir_.File("indexed.bmp")) + " " + out, dir_);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("need the 1-bit output"), std::string::npos) << refused.err;
    EXPECT_FALSE(bmpbinary_test::FileExists(dir_.File("out.bmp")));
    // The same input and method succeed once -1 is added, so the refusal above came from the
    // output layout alone.
    const CommandRun oneBit =
        RunCommand("-1 -m dither " + Quoted(dir_.File("indexed.bmp")) + " " + out, dir_);
    EXPECT_EQ(oneBit.status, 0) << oneBit.err;
}

TEST_F(CliOneBit, PercentThresholds) {
    const std::string out = Quoted(dir_.File("out.bmp"));
    struct Case {
        std::string given;
        int threshold;
    };
    // 50% is 127.5, rounded up; 12.5% is 31.875; 0.2% is 0.51.
    for (const Case& c : {Case{"-t 50%", 128}, Case{"-t 100%", 255}, Case{"-t 0%", 0},
                          Case{"--threshold=12.5%", 32}, Case{"-t 0.2%", 1}, Case{"", 0}}) {
        SCOPED_TRACE(c.given);
        // The empty case passes the percentage as the third operand instead of through -t: 0.1% of
        // 255 is 0.255, which rounds to 0.
        const std::string args =
            c.given.empty() ? in_ + " " + out + " 0.1%" : c.given + " " + in_ + " " + out;
        const CommandRun r = RunCommand(args, dir_);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Output("out.bmp"), Same(c.threshold));
    }
    // The report names the integer used.
    const CommandRun reported =
        RunCommand("--report " + Quoted(dir_.File("r.json")) + " -t 50% " + in_ + " " + out, dir_);
    ASSERT_EQ(reported.status, 0) << reported.err;
    // The comma ends the number in the search, so a longer value such as 1280 cannot match.
    EXPECT_NE(Contents(dir_.File("r.json")).find("\"threshold\":128,"), std::string::npos)
        << Contents(dir_.File("r.json"));
    for (const std::string bad : {"101%", "100.01%", "-5%", "%", "50%%", "5 0%", "1e2%"}) {
        SCOPED_TRACE(bad);
        // Quoting keeps "5 0%" one argument. The output is x.bmp because out.bmp exists from the
        // runs above, and the check for no file would fail on it.
        const CommandRun r =
            RunCommand("-t " + Quoted(bad) + " " + in_ + " " + Quoted(dir_.File("x.bmp")), dir_);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("invalid threshold"), std::string::npos) << r.err;
        EXPECT_FALSE(bmpbinary_test::FileExists(dir_.File("x.bmp")));
    }
}

TEST_F(CliOneBit, TheFirstFormIsSilentUnlessVerbose) {
    const std::string out = Quoted(dir_.File("out.bmp"));
    const CommandRun quiet = RunCommand(in_ + " " + out, dir_);
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");
    const CommandRun verbose = RunCommand("-v " + in_ + " " + out, dir_);
    EXPECT_EQ(verbose.status, 0);
    // The whole text is compared, including the last prompt without a newline. The prompts are
    // printed even though both names come from the command line.
    EXPECT_EQ(verbose.out, "Input filename: Starting Binarization_func...\n"
                           "Set threshold [0, 255]: Binarization_func done\n"
                           "Complete. Press any key: ");
    EXPECT_EQ(verbose.err, "");
    // A failure still says why, on standard error alone.
    const CommandRun failed = RunCommand(Quoted(dir_.File("missing.bmp")) + " " + out, dir_);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_NE(failed.err.find("cannot open input file"), std::string::npos) << failed.err;
}

// The refusal goes by the last extension in any case, as a usage error before a file is made. So
// out.png.bmp passes below, and so does png, which has no dot.
TEST_F(CliOneBit, OutputsNamedAsAnotherImageFormatAreRefused) {
    for (const std::string name : {"out.png", "OUT.JPG", "a.jpeg", "b.Gif", "c.tif", "d.TIFF",
                                   "e.webp", "f.pbm", "g.pgm", "h.ppm", "i.pnm"}) {
        SCOPED_TRACE(name);
        const CommandRun r = RunCommand("-1 " + in_ + " " + Quoted(dir_.File(name)), dir_);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("bmpbinary writes BMP files only"), std::string::npos) << r.err;
        EXPECT_FALSE(bmpbinary_test::FileExists(dir_.File(name)));
    }
    // Every other name is taken as it is.
    for (const std::string name : {"out.png.bmp", "png", "picture.dib"}) {
        SCOPED_TRACE(name);
        const CommandRun r = RunCommand(in_ + " " + Quoted(dir_.File(name)), dir_);
        EXPECT_EQ(r.status, 0) << r.err;
        // Neither -1 nor a threshold is given, so the file is the same-layout conversion at the
        // default 128, whatever its name.
        EXPECT_EQ(Output(name), Same(128));
    }
}

} // namespace

#endif
