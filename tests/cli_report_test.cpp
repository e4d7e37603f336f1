// SPDX-License-Identifier: MIT
// The command's report of a batch, as a process.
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

// A name as a JSON string holds it (the test's names have no quotes or
// control characters; Windows paths have backslashes).
std::string Json(const std::string& name) {
    // Doubling the backslash is enough because no other character in these names needs escaping:
    // C:\t\a.bmp becomes C:\\t\\a.bmp, and a path with forward slashes comes back unchanged.
    std::string json;
    for (const char c : name) {
        json += c == '\\' ? std::string("\\\\") : std::string(1, c);
    }
    return json;
}

// One good input and one that does not exist go through the same batch, so a single run shows the
// line of a success and that of a failure.
TEST(CliReport, OneLinePerFileWithEveryField) {
    TempDir dir;
    std::filesystem::create_directory(dir.File("out"));
    WriteFile(dir.File("a.bmp"), Varied(1));
    const std::string report = dir.File("r.json");
    const Result r = RunHost("--report=" + Quote(report) + " -o " + Quote(dir.File("out")) + " " +
                                 Quote(dir.File("a.bmp")) + " " + Quote(dir.File("missing.bmp")),
                             dir);
    // One missing input is enough for status 1, although a.bmp is converted.
    EXPECT_EQ(r.status, 1);
    const Bytes bytes = ReadFile(report);
    std::vector<std::string> lines = Lines(std::string(bytes.begin(), bytes.end()));
    ASSERT_EQ(lines.size(), 2u);
    // Sorting frees the checks from the order in which the files finish. Both lines share the text
    // up to the file name, so a.bmp comes first and missing.bmp second.
    std::sort(lines.begin(), lines.end());
    const std::string out = dir.File("out") + kSeparator;
    // rfind with position 0 can match only at the start, so this is a prefix test. The prefix
    // stops before the value of seconds, which differs from run to run.
    EXPECT_EQ(lines[0].rfind("{\"input\":\"" + Json(dir.File("a.bmp")) + "\",\"output\":\"" +
                                 Json(out) + "a.bmp\",\"result\":999,\"message\":\"\",\"seconds\":",
                             0),
              0u)
        << lines[0];
    // The prefix ends inside the message's opening quote, leaving the wording of the error open.
    EXPECT_EQ(lines[1].rfind("{\"input\":\"" + Json(dir.File("missing.bmp")) + "\",\"output\":\"" +
                                 Json(out) + "missing.bmp\",\"result\":-2,\"message\":\"",
                             0),
              0u)
        << lines[1];
    // With no -t given, both lines close with threshold 128 and method fixed, the failed file's
    // too.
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
    // Equal channels make the picture gray, with two groups far apart: 30 to 60 where x * y is a
    // multiple of 4, and 179, 188 or 197 elsewhere.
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
        // The expected threshold comes from the library's own functions, so no number is fixed
        // here and the command must agree with them.
        const int threshold = bmpbinary_threshold_from_histogram(histogram, method, nullptr);
        // A report is appended to, so each method needs a file of its own; a shared one would hold
        // four lines in the second round.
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
        // Converting with the reported threshold and comparing the bytes shows that the host
        // applied that value and did not merely print it.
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
        // Only the report is shared: each process has its own output folder, so equal input names
        // do not collide.
        const std::string out = dir.File("out" + std::to_string(p));
        std::filesystem::create_directory(out);
        command += Host();
        command.append(" -j 4 --report ").append(Quote(report)).append(" -o ").append(Quote(out));
        for (int k = 0; k < kFiles; ++k) {
            const std::string name = dir.File("in" + std::to_string(k) + ".bmp");
            // All processes read the same inputs, so the first pass writes them, before any host
            // starts.
            if (p == 0) {
                WriteFile(name, Varied(k % 5));
            }
            command.append(" ").append(Quote(name));
        }
        command += " & ";
    }
    // The shell waits for every background host, so the report is complete when read. A plain wait
    // returns 0 whatever the hosts returned, hence the checks on the messages and on each line's
    // result.
    const Result r = Shell(command + " wait", dir);
    EXPECT_EQ(r.err, "");
    const Bytes bytes = ReadFile(report);
    const std::vector<std::string> lines = Lines(std::string(bytes.begin(), bytes.end()));
    // 4 processes with 40 files each make 160 lines; a lost line or a stray break changes the
    // count.
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(kProcesses * kFiles));
    for (const std::string& line : lines) {
        EXPECT_EQ(line.rfind("{\"input\":", 0), 0u) << line;
        // Two records run together would show a second brace, and a torn one would lack its start
        // or its end.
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
    // The byte e9 opens a three-byte sequence in UTF-8, and the dot after it cannot continue one,
    // so the name is invalid there.
    const std::string name = dir.File("caf\xe9.bmp");
    WriteFile(name, Varied(2));
    const std::string report = dir.File("r.json");
    // The variable stands before the command, so it sets the locale for the host alone.
    RunHost("--report " + Quote(report) + " -o " + Quote(dir.File("out")) + " " + Quote(name), dir,
            "LC_ALL=C.UTF-8");
    const Bytes bytes = ReadFile(report);
    const std::string line(bytes.begin(), bytes.end());
    EXPECT_NE(line.find("caf\xef\xbf\xbd.bmp\""), std::string::npos) << line;
    std::string hex;
    // The hex covers the whole path as passed, folder included; its caf\xe9 part gives 636166e9.
    // Without the cast a signed char would be sign-extended, and e9 would print as ffffffe9, cut
    // to ff by the buffer.
    for (const char c : name) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(c));
        hex += pair;
    }
    EXPECT_NE(line.find("\"input_hex\":\"" + hex + "\""), std::string::npos) << line;
}
#endif

} // namespace
