// SPDX-License-Identifier: MIT
// The host's own logic: quoting of names, the report's JSON, file lists,
// the command line, the plan of a batch, and Otsu's choice of threshold.
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "auto_threshold.h"
#include "bmpbinary.h"
#include "console.h"
#include "file_list.h"
#include "folder_queue.h"
#include "options.h"
#include "plan.h"
#include "quoting.h"
#include "report.h"
#include "test_support.h"

namespace bmpbinary_cli {
namespace {

using bmpbinary_test::TempDir;

// ---- Quoting, as ls --quoting-style=shell-escape quotes ----

struct QuoteCase {
    const char* name;
    const char* quoted;
};

// Expected forms as GNU ls 9.1 prints them under LC_ALL=C.UTF-8 (for a name
// with both a single quote and an escape, ls adds a redundant '' in front;
// the form here is the same string without it).
const QuoteCase kPortableQuotes[] = {
    {"plain.bmp", "plain.bmp"},
    {"a%b+c,d:e]f", "a%b+c,d:e]f"},
    {"-x", "-x"},
    {"@x", "@x"},
    {"a b", "'a b'"},
    {"a\"b", "'a\"b'"},
    {"a=b", "'a=b'"},
    {"a?b", "'a?b'"},
    {"a$b", "'a$b'"},
    {"a!b", "'a!b'"},
    {"a*b", "'a*b'"},
    {"a|b", "'a|b'"},
    {"a`b", "'a`b'"},
    {"#x", "'#x'"},
    {"x#", "x#"},
    {"~x", "'~x'"},
    {"a~", "a~"},
    {"{", "'{'"},
    {"a{", "a{"},
    {"it's", "\"it's\""},
    {"a'b'c", "\"a'b'c\""},
    {"x'y z", "\"x'y z\""},
    {"it's $x", "'it'\\''s $x'"},
    {"it's?", "'it'\\''s?'"},
    {"a\nb", "'a'$'\\n''b'"},
    {"\nb", "''$'\\n''b'"},
    {"a\n", "'a'$'\\n'"},
    {"a\tb", "'a'$'\\t''b'"},
    {"\r", "''$'\\r'"},
    {"a\vb\fc\ad\be", "'a'$'\\v''b'$'\\f''c'$'\\a''d'$'\\b''e'"},
    {"\x01"
     "a",
     "''$'\\001''a'"},
    {"a\x7f", "'a'$'\\177'"},
    {"it's\n", "'it'\\''s'$'\\n'"},
    {"\xff", "''$'\\377'"},
    {"a\xe9"
     "b",
     "'a'$'\\351''b'"},
    {"\xc3", "''$'\\303'"},
    {"\xc0\xaf", "''$'\\300\\257'"},
    {"\xed\xa0\x80", "''$'\\355\\240\\200'"},
    {"\xc2\x85", "''$'\\302\\205'"},
    {"", "''"},
};

TEST(Quoting, MatchesCoreutilsForUtf8Names) {
    for (const QuoteCase& c : kPortableQuotes) {
        EXPECT_EQ(QuoteName(c.name, NameEncoding::kUtf8), c.quoted) << c.name;
    }
    EXPECT_EQ(QuoteName("\xc3\xa9t\xc3\xa9.bmp", NameEncoding::kUtf8), "\xc3\xa9t\xc3\xa9.bmp");
    EXPECT_EQ(QuoteName("\xe6\x97\xa5 x", NameEncoding::kUtf8), "'\xe6\x97\xa5 x'");
}

#if !defined(_WIN32)
// Restores the C locale's character classes when it goes.
struct CharacterLocale {
    explicit CharacterLocale(const char* name) { ok = std::setlocale(LC_CTYPE, name) != nullptr; }
    ~CharacterLocale() { std::setlocale(LC_CTYPE, "C"); }
    bool ok;
};

TEST(Quoting, FollowsTheLocaleLikeLs) {
    {
        CharacterLocale utf8("C.UTF-8");
        ASSERT_TRUE(utf8.ok);
        for (const QuoteCase& c : kPortableQuotes) {
            EXPECT_EQ(QuoteName(c.name, NameEncoding::kLocale), c.quoted) << c.name;
        }
        EXPECT_EQ(QuoteName("\xc3\xa9", NameEncoding::kLocale), "\xc3\xa9");
    }
    // In the C locale every byte past ASCII is unprintable, as ls shows it.
    CharacterLocale c("C");
    EXPECT_EQ(QuoteName("\xc3\xa9", NameEncoding::kLocale), "''$'\\303\\251'");
    EXPECT_EQ(QuoteName("\xc3\xa9 x", NameEncoding::kLocale), "''$'\\303\\251'' x'");
    EXPECT_EQ(QuoteName("a b", NameEncoding::kLocale), "'a b'");
}
#endif

TEST(Quoting, BackslashIsPlainOnlyOnWindows) {
#if defined(_WIN32)
    EXPECT_EQ(QuoteName("C:\\scans\\p.bmp"), "C:\\scans\\p.bmp");
#else
    EXPECT_EQ(QuoteName("a\\b"), "'a\\b'");
#endif
}

TEST(Quoting, AlwaysFormQuotesPlainNamesToo) {
    EXPECT_EQ(QuoteAlways("plain.bmp"), "'plain.bmp'");
    EXPECT_EQ(QuoteAlways("a b"), "'a b'");
    EXPECT_EQ(QuoteAlways("it's"), "\"it's\"");
    EXPECT_EQ(QuoteAlways("a\nb"), "'a'$'\\n''b'");
}

// ---- The report's JSON ----

TEST(Report, JsonStringsEscapeAndReplaceInvalidBytes) {
    struct Case {
        std::string text;
        std::string json;
        bool valid;
    };
    const Case cases[] = {
        {"plain", "\"plain\"", true},
        {"a\"b\\c", "\"a\\\"b\\\\c\"", true},
        {"a\nb\tc\rd", "\"a\\nb\\tc\\rd\"", true},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\"", true},
        {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\"", true},
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", true},
        {"a\xe9"
         "b",
         "\"a\xef\xbf\xbd"
         "b\"",
         false},
        {"\xc3", "\"\xef\xbf\xbd\"", false},
        {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\"", false},                 // overlong '/'
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"", false}, // a surrogate
        {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"", false},
    };
    for (const Case& c : cases) {
        bool valid = !c.valid;
        EXPECT_EQ(JsonString(c.text, &valid), c.json) << c.text;
        EXPECT_EQ(valid, c.valid) << c.text;
    }
}

TEST(Report, LineHoldsEveryFieldAndTheBytesOfAnInvalidName) {
    const std::string line =
        FormatReportLine(ReportEntry{"in/a.bmp", "out/a.bmp", 999, "", 0.25, false, 0});
    EXPECT_EQ(line, "{\"input\":\"in/a.bmp\",\"output\":\"out/a.bmp\",\"result\":999,"
                    "\"message\":\"\",\"seconds\":0.250000}\n");
    const std::string skipped = FormatReportLine(
        ReportEntry{"caf\xe9.bmp", "o/caf\xe9.bmp", -11, "the output exists", 0, true, 0});
    EXPECT_EQ(skipped,
              "{\"input\":\"caf\xef\xbf\xbd.bmp\",\"input_hex\":\"636166e92e626d70\","
              "\"output\":\"o/caf\xef\xbf\xbd.bmp\",\"output_hex\":\"6f2f636166e92e626d70\","
              "\"result\":-11,\"message\":\"the output exists\",\"seconds\":0.000000,"
              "\"skipped\":true}\n");
    ReportEntry chosen{"a.bmp", "b.bmp", 999, "", 0.5, false, 3};
    chosen.threshold = 0;
    chosen.method = "triangle";
    EXPECT_EQ(FormatReportLine(chosen),
              "{\"input\":\"a.bmp\",\"output\":\"b.bmp\",\"result\":999,\"message\":\"\","
              "\"seconds\":0.500000,\"filled_bytes\":3,\"threshold\":0,\"method\":\"triangle\"}\n");
}

// ---- File lists ----

TEST(FileList, SplitsOnTheSeparatorAndSkipsEmptyNames) {
    struct Case {
        std::string text;
        char separator;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"a.bmp\nb c.bmp\n", '\n', {"a.bmp", "b c.bmp"}},
        {"a.bmp\n\n\nb.bmp", '\n', {"a.bmp", "b.bmp"}},
        {"", '\n', {}},
        {"\n", '\n', {}},
        {std::string("a\nb\0c\0\0", 7), '\0', {"a\nb", "c"}},
        {std::string(" lead\0trail \0", 13), '\0', {" lead", "trail "}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> names;
        SplitNameList(c.text, c.separator, &names);
        EXPECT_EQ(names, c.names) << c.text;
    }
}

// ---- The command line ----

bool Parse(std::vector<std::string> args, Options* options, std::string* error) {
    args.insert(args.begin(), "bmpbinary");
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    *options = Options{};
    return ParseOptions(static_cast<int>(args.size()), argv.data(), options, error);
}

TEST(Options, ShortOptionsBundleAndTakeAttachedValues) {
    Options o;
    std::string error;
    ASSERT_TRUE(Parse({"-nqj4", "-t90", "-o", "out", "a.bmp"}, &o, &error)) << error;
    EXPECT_TRUE(o.noClobber);
    EXPECT_TRUE(o.quiet);
    EXPECT_EQ(o.jobs, 4u);
    EXPECT_TRUE(o.jobsGiven);
    EXPECT_EQ(o.threshold.value, 90);
    EXPECT_EQ(o.outputDir, "out");
    EXPECT_EQ(o.operands, std::vector<std::string>{"a.bmp"});

    ASSERT_TRUE(Parse({"-0vtotsu", "--files-from", "-", "-oout"}, &o, &error)) << error;
    EXPECT_TRUE(o.nullSeparated);
    EXPECT_TRUE(o.verbose);
    EXPECT_EQ(o.threshold.method, BMPBINARY_AUTO_OTSU);
    EXPECT_EQ(o.fileLists, std::vector<std::string>{"-"});
    EXPECT_EQ(o.outputDir, "out");
}

TEST(Options, LongOptionsAbbreviateAndMixWithOperands) {
    Options o;
    std::string error;
    ASSERT_TRUE(Parse({"a.bmp", "--thr=12", "--par", "b.bmp", "--no-c", "--report", "r.json",
                       "--jobs=0", "--out", "d", "--silent"},
                      &o, &error))
        << error;
    EXPECT_EQ(o.threshold.value, 12);
    EXPECT_TRUE(o.parents);
    EXPECT_TRUE(o.noClobber);
    EXPECT_EQ(o.report, "r.json");
    EXPECT_TRUE(o.jobsGiven);
    EXPECT_EQ(o.jobs, 0u);
    EXPECT_EQ(o.outputDir, "d");
    EXPECT_TRUE(o.quiet);
    EXPECT_EQ(o.operands, (std::vector<std::string>{"a.bmp", "b.bmp"}));

    // "--" ends the options; "-" is an operand.
    ASSERT_TRUE(Parse({"--", "-t", "-"}, &o, &error)) << error;
    EXPECT_EQ(o.operands, (std::vector<std::string>{"-t", "-"}));
    EXPECT_FALSE(o.thresholdGiven);
}

TEST(Options, RefusalsSayWhatIsWrongAsGnuToolsDo) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"-x"}, "invalid option -- 'x'"},
        {{"--frobnicate"}, "unrecognized option '--frobnicate'"},
        {{"--frob=3"}, "unrecognized option '--frob'"},
        {{"--ver"}, "option '--ver' is ambiguous; possibilities: '--verbose' '--version'"},
        {{"--verbose=2"}, "option '--verbose' doesn't allow an argument"},
        {{"a", "b", "-t"}, "option requires an argument -- 't'"},
        {{"a", "b", "--threshold"}, "option '--threshold' requires an argument"},
        {{"-t", "256"},
         "invalid threshold '256': expected an integer 0-255, a percentage 0-100%, 'otsu' or "
         "'triangle'"},
        {{"-t", "-1"}, "invalid threshold '-1'"},
        {{"--threshold="}, "invalid threshold ''"},
        {{"-j", "1025"}, "invalid job count '1025'"},
        {{"-jx"}, "invalid job count 'x'"},
        {{"-o", ""}, "empty output folder name"},
        {{"--report="}, "empty report file name"},
        {{"--files-from="}, "empty file list name"},
    };
    for (const Case& c : cases) {
        Options o;
        std::string error;
        EXPECT_FALSE(Parse(c.args, &o, &error)) << c.args[0];
        EXPECT_NE(error.find(c.message), std::string::npos) << c.args[0] << ": " << error;
    }
}

// ---- Plans ----

bool PlanOf(std::vector<std::string> args, Plan* plan, PlanError* error) {
    Options o;
    std::string parseError;
    if (!Parse(std::move(args), &o, &parseError)) {
        error->message = parseError;
        return false;
    }
    *plan = Plan{};
    if (!CheckOptionCombinations(o, error)) {
        return false;
    }
    return o.outputDirGiven ? PlanBatch(o, {}, plan, error) : PlanSingle(&o, plan, error);
}

std::filesystem::path P(const std::string& text) {
    return std::filesystem::path(text);
}

TEST(Plan, RefusesOptionsThatDoNotFitTheForm) {
    TempDir dir;
    const std::string out = dir.path();
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"-j", "2", "a", "b"}, "-j applies to the batch form"},
        {{"--parents", "a", "b"}, "--parents needs -o DIR"},
        {{"--files-from", "list", "a", "b"}, "--files-from needs -o DIR"},
        {{"-0", "-o", out, "a"}, "-0 applies to the lists of --files-from"},
        {{"-v", "-q", "a", "b"}, "-v and -q cannot be combined"},
        {{"-v", "-j", "2", "-o", out, "a"}, "-v converts one file at a time"},
        {{"--files-from", "-", "--files-from", "-", "-o", out}, "one --files-from list only"},
        {{"a"}, "expected INPUT and OUTPUT"},
        {{"a", "b", "5", "6"}, "expected INPUT, OUTPUT and an optional THRESHOLD"},
        {{"-t", "5", "a", "b", "6"}, "given both as an option and as THRESHOLD"},
        {{"a", "b", "12x"}, "invalid threshold '12x'"},
        {{"-t", "otsu", "-", "b"}, "-t otsu cannot be used with standard input"},
        {{"-t", "triangle", "-", "b"}, "-t triangle cannot be used with standard input"},
        {{"-t", "Triangles", "a", "b"}, "invalid threshold 'Triangles'"},
        {{"a", "b", "otsu"}, ""}, // accepted: checked below
        {{"-o", out}, "expected at least one INPUT"},
        {{"-o", dir.File("missing"), "a"}, "is not an existing folder"},
        {{"-o", out, "a.bmp", "7"}, "the last INPUT, '7', looks like a threshold"},
        {{"-o", out, "a.bmp", "otsu"}, "looks like a threshold"},
        {{"-o", out, "-"}, "standard input ('-') can only be converted in the first form"},
        {{"-o", out, "pages/"}, "input 'pages/' names no file"},
        {{"-o", out, "pages/.."}, "names no file"},
        {{"--parents", "-o", out, "../up.bmp"}, "lies outside the current folder"},
        {{"--parents", "-o", out, "a/../../up.bmp"}, "lies outside the current folder"},
    };
    for (const Case& c : cases) {
        Plan plan;
        PlanError error;
        const bool planned = PlanOf(c.args, &plan, &error);
        if (*c.message == '\0') {
            EXPECT_TRUE(planned) << error.message;
            continue;
        }
        EXPECT_FALSE(planned) << c.message;
        EXPECT_TRUE(error.usage) << c.message;
        EXPECT_NE(error.message.find(c.message), std::string::npos)
            << c.message << " / " << error.message;
    }
}

TEST(Plan, BatchOutputsAreNamedAfterTheInputsOrTheirFolders) {
    TempDir dir;
    const std::string out = dir.File("out");
    std::filesystem::create_directory(out);
    Plan plan;
    PlanError error;
    ASSERT_TRUE(PlanOf({"-o", out, "a/b/p.bmp", "q.bmp", "./r.bmp", "./5"}, &plan, &error))
        << error.message;
    ASSERT_EQ(plan.conversions.size(), 4u);
    EXPECT_EQ(P(plan.conversions[0].output), P(out) / "p.bmp");
    EXPECT_EQ(P(plan.conversions[1].output), P(out) / "q.bmp");
    EXPECT_EQ(P(plan.conversions[2].output), P(out) / "r.bmp");
    EXPECT_EQ(P(plan.conversions[3].output), P(out) / "5");
    EXPECT_EQ(plan.conversions[0].input, "a/b/p.bmp");

    ASSERT_TRUE(PlanOf(
        {"--parents", "-o", out, "a/b/p.bmp", "./a/./c/../q.bmp", "r.bmp", dir.File("abs.bmp")},
        &plan, &error))
        << error.message;
    ASSERT_EQ(plan.conversions.size(), 4u);
    EXPECT_EQ(P(plan.conversions[0].output), P(out) / "a" / "b" / "p.bmp");
    EXPECT_EQ(P(plan.conversions[1].output), P(out) / "a" / "q.bmp");
    EXPECT_EQ(P(plan.conversions[2].output), P(out) / "r.bmp");
    // An absolute input keeps its whole path below DIR, as cp --parents does.
    EXPECT_EQ(P(plan.conversions[3].output), P(out) / P(dir.File("abs.bmp")).relative_path());
}

#if !defined(_WIN32)
// The plan cuts plain names from their text and leaves the others to
// std::filesystem: both must give the same output names, to the byte, and
// the same keys, so that one file spelt both ways is still one file.
TEST(Plan, PlainAndOtherSpellingsGiveTheSameNamesAndKeys) {
    TempDir dir;
    const std::string out = dir.File("out");
    std::filesystem::create_directory(out);
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> outputs;
    };
    const Case cases[] = {
        {{"-o", out, "a/b/p.bmp", "./q.bmp", "r.bmp", "a//s.bmp", "a/./t.bmp"},
         {out + "/p.bmp", out + "/q.bmp", out + "/r.bmp", out + "/s.bmp", out + "/t.bmp"}},
        {{"-o", out + "/", "a/p.bmp", "a/../q.bmp"}, {out + "/p.bmp", out + "/q.bmp"}},
        {{"--parents", "-o", out, "././a/b/p.bmp", "a//b/q.bmp", "a/x/../r.bmp", "s.bmp",
          dir.File("abs.bmp")},
         {out + "/a/b/p.bmp", out + "/a/b/q.bmp", out + "/a/r.bmp", out + "/s.bmp",
          out + dir.File("abs.bmp")}},
        {{"--parents", "-o", out + "/", "a/p.bmp", "./a/../q.bmp"},
         {out + "/a/p.bmp", out + "/q.bmp"}},
    };
    for (const Case& c : cases) {
        Plan plan;
        PlanError error;
        ASSERT_TRUE(PlanOf(c.args, &plan, &error)) << error.message;
        ASSERT_EQ(plan.conversions.size(), c.outputs.size());
        for (std::size_t k = 0; k < c.outputs.size(); ++k) {
            EXPECT_EQ(plan.conversions[k].output, c.outputs[k]) << plan.conversions[k].input;
        }
    }
    // Missing files, so that only the names can tell that they are one.
    const std::string here = std::filesystem::current_path().native();
    Plan plan;
    PlanError error;
    ASSERT_TRUE(PlanOf({"-o", out, "a/p.bmp", "./a/p.bmp", "a/./p.bmp", "a//p.bmp",
                        here + "/a/p.bmp", here + "/./a/p.bmp", "b/../a/p.bmp"},
                       &plan, &error))
        << error.message;
    EXPECT_EQ(plan.conversions.size(), 1u);
    EXPECT_EQ(plan.notices.size(), 6u);
    // An output spelt one way is an input spelt the other.
    EXPECT_FALSE(PlanOf({"--parents", "-o", out, "q/p.bmp", out + "/./q/p.bmp"}, &plan, &error));
    EXPECT_NE(error.message.find("is also an input"), std::string::npos) << error.message;
}
#endif

TEST(Plan, SharedOutputsAreRefusedUnlessTheInputIsTheSameFile) {
    TempDir dir;
    const std::string out = dir.File("out");
    std::filesystem::create_directories(dir.File("a"));
    std::filesystem::create_directories(dir.File("b"));
    std::filesystem::create_directory(out);
    bmpbinary_test::WriteFile(dir.File("a/p.bmp"), {1});
    bmpbinary_test::WriteFile(dir.File("b/p.bmp"), {2});
    Plan plan;
    PlanError error;
    EXPECT_FALSE(PlanOf({"-o", out, dir.File("a/p.bmp"), dir.File("b/p.bmp")}, &plan, &error));
    EXPECT_NE(error.message.find("would both be written to"), std::string::npos) << error.message;
    EXPECT_NE(error.message.find(dir.File("b/p.bmp")), std::string::npos) << error.message;
    // With --parents they go to different places.
    EXPECT_TRUE(PlanOf({"--parents", "-o", out, "a/p.bmp", "b/p.bmp"}, &plan, &error))
        << error.message;

    // The same file given twice, spelt alike or not: converted once, with a
    // notice for each repetition.
    ASSERT_TRUE(PlanOf({"-o", out, dir.File("a/p.bmp"), dir.File("a/../a/p.bmp"),
                        dir.File("a/p.bmp"), dir.File("b/q.bmp")},
                       &plan, &error))
        << error.message;
    ASSERT_EQ(plan.conversions.size(), 2u);
    EXPECT_EQ(plan.conversions[0].input, dir.File("a/p.bmp"));
    EXPECT_EQ(plan.conversions[1].input, dir.File("b/q.bmp"));
    ASSERT_EQ(plan.notices.size(), 2u);
    EXPECT_NE(plan.notices[0].find("is the same file as"), std::string::npos) << plan.notices[0];
    EXPECT_NE(plan.notices[1].find("is given more than once"), std::string::npos)
        << plan.notices[1];

#if !defined(_WIN32)
    // Two names of one file (a hard link) in different folders.
    std::filesystem::create_hard_link(dir.File("a/p.bmp"), dir.File("p.bmp"));
    ASSERT_TRUE(PlanOf({"-o", out, dir.File("a/p.bmp"), dir.File("p.bmp")}, &plan, &error))
        << error.message;
    EXPECT_EQ(plan.conversions.size(), 1u);
#endif
}

TEST(Plan, AnOutputThatIsAnotherInputIsRefused) {
    TempDir dir;
    const std::string d = dir.File("d");
    std::filesystem::create_directory(d);
    Plan plan;
    PlanError error;
    // With --parents, q/p.bmp goes to d/q/p.bmp, which is also an input (to
    // be converted into d/<its own path>): it would be replaced before or
    // after it is read, depending on the order the jobs run in.
    EXPECT_FALSE(PlanOf({"--parents", "-o", d, "q/p.bmp", d + "/q/p.bmp"}, &plan, &error));
    EXPECT_NE(error.message.find("is also an input"), std::string::npos) << error.message;
    // Converting in place is fine: each output is its own input.
    ASSERT_TRUE(PlanOf({"-o", d, d + "/p.bmp", d + "/q.bmp"}, &plan, &error)) << error.message;
    EXPECT_EQ(plan.conversions.size(), 2u);
}

// ---- The workers' order ----

// What workers that take in turn, each converting its files at once, as
// the workers of a batch of small files do, got from a queue.
struct Taken {
    std::vector<std::size_t> files; // in the order taken
    std::size_t leftAtFirstEnd = 0; // most files a folder had when the first ran out
    std::size_t breaks = 0;         // files not right after the one their worker had before
};

Taken TakeInTurn(const std::vector<std::string>& folders, std::size_t workers) {
    FolderQueue queue(folders, workers);
    std::vector<FolderQueue::Cursor> cursor(workers);
    std::vector<std::size_t> previous(workers, FolderQueue::kNoFolder);
    std::map<std::string, std::size_t> left;
    for (const std::string& folder : folders) {
        ++left[folder];
    }
    Taken taken;
    bool ended = false;
    for (bool taking = true; taking;) {
        taking = false;
        for (std::size_t w = 0; w < workers; ++w) {
            std::vector<std::size_t> files;
            if (!queue.Take(&cursor[w], &files)) {
                continue;
            }
            taking = true;
            for (const std::size_t k : files) {
                taken.files.push_back(k);
                taken.breaks += previous[w] != FolderQueue::kNoFolder && k != previous[w] + 1;
                previous[w] = k;
                if (--left[folders[k]] == 0 && !ended) {
                    ended = true;
                    for (const auto& [folder, count] : left) {
                        taken.leftAtFirstEnd = std::max(taken.leftAtFirstEnd, count);
                    }
                }
            }
        }
    }
    return taken;
}

TEST(FolderQueue, WorkersKeepToRunsOfFilesAndTheFoldersFinishTogether) {
    // 10,000 files in 4 folders in find order, 15 workers: 4, 4, 4 and 3 to
    // a folder. Moved only once their folder ran out, the workers of the
    // first three would all end in the fourth, much of it still to do.
    std::vector<std::string> folders;
    for (const char* folder : {"a", "b", "c", "d"}) {
        folders.insert(folders.end(), 2500, folder);
    }
    const Taken taken = TakeInTurn(folders, 15);
    EXPECT_LE(taken.leftAtFirstEnd, 16u); // two takes at most
    // Each worker goes through runs of the list, not every few files
    // elsewhere (1,541 breaks when the workers of a folder took in turn).
    EXPECT_LE(taken.breaks, 100u);
    // Every file once.
    std::vector<std::size_t> sorted = taken.files;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::size_t> all(folders.size());
    std::iota(all.begin(), all.end(), std::size_t{0});
    EXPECT_EQ(sorted, all);

    // Many small folders: every worker starts a folder of its own, so that
    // no two share one while a folder nobody works in is left.
    folders.clear();
    for (int f = 0; f < 1000; ++f) {
        std::string name = std::to_string(f);
        name.insert(0, 1, 'f');
        folders.insert(folders.end(), 3, name);
    }
    FolderQueue queue(folders, 15);
    std::vector<FolderQueue::Cursor> cursor(15);
    std::set<std::size_t> started;
    for (std::size_t w = 0; w < cursor.size(); ++w) {
        std::vector<std::size_t> files;
        ASSERT_TRUE(queue.Take(&cursor[w], &files));
        EXPECT_TRUE(started.insert(cursor[w].group).second) << w;
    }
    EXPECT_EQ(TakeInTurn(folders, 15).files.size(), folders.size());

    // A worker held up by a file (a FIFO nobody writes) holds up no other:
    // the last file of its run goes to a worker that asks.
    FolderQueue three(std::vector<std::string>(3), 2);
    std::vector<FolderQueue::Cursor> two(2);
    std::vector<std::size_t> files;
    ASSERT_TRUE(three.Take(&two[0], &files));
    ASSERT_TRUE(three.Take(&two[0], &files)); // and waits on it
    ASSERT_TRUE(three.Take(&two[1], &files));
    EXPECT_EQ(files, std::vector<std::size_t>{2});

    // One worker takes the list in its order.
    all.resize(50);
    EXPECT_EQ(TakeInTurn(std::vector<std::string>(50), 1).files, all);
}

TEST(Console, ProgressTextIsCutToLessThanTheTerminalWidth) {
    EXPECT_EQ(FitToWidth("bmpbinary: 3/10 files", 0), "bmpbinary: 3/10 files");
    EXPECT_EQ(FitToWidth("bmpbinary: 3/10 files", 80), "bmpbinary: 3/10 files");
    EXPECT_EQ(FitToWidth("bmpbinary: 3/10 files", 21), "bmpbinary: 3/10 file");
    EXPECT_EQ(FitToWidth("bmpbinary: 3/10 files", 10), "bmpbinary");
    EXPECT_EQ(FitToWidth("bmpbinary", 1), "b");
}

} // namespace
} // namespace bmpbinary_cli
