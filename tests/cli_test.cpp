// The command-line host, run as a separate process.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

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

std::string ReadAll(std::FILE* pipe) {
    std::string out;
    std::array<char, 4096> buffer{};
    for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) {
        out.append(buffer.data(), n);
    }
    return out;
}

#if defined(_WIN32)

// File names in the tests hold no double quotes.
std::string Quote(const std::string& s) {
    std::string q(1, '"');
    q += s;
    q += '"';
    return q;
}

// Runs the host with the arguments, given in UTF-8, under cmd.exe, capturing
// both streams; the command goes wide so that every name arrives whole.
Result RunHost(const std::string& args, const TempDir& dir, const std::string& = "") {
    const std::string errFile = dir.File("stderr.txt");
    // cmd /c drops the outer pair of quotes and runs what they enclose.
    const std::string command = Quote(Quote(bmpbinary_test::FileBesideTest(BMPBINARY_CLI_PATH)) +
                                      " " + args + " 2>" + Quote(errFile) + " <NUL");
    const std::wstring wide = Utf8Path(command).wstring();
    std::FILE* pipe = _wpopen(wide.c_str(), L"rb");
    const std::string out = ReadAll(pipe);
    const int status = _pclose(pipe);
    const Bytes err = ReadFile(errFile);
    std::remove(errFile.c_str());
    return Result{status, bmpbinary_test::ToUnixLineEnds(out),
                  bmpbinary_test::ToUnixLineEnds(std::string(err.begin(), err.end()))};
}

#else

std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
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

} // namespace
