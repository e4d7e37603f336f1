// SPDX-License-Identifier: MIT
// The command-line host's plan and options, run as a separate process: which
// outputs a command line leads to, what it refuses before writing, what it
// makes on the way (folders), and where a batch stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bmp_fixtures.h"
#include "test_support.h"

// The cases run the host under a POSIX shell; the Windows host shares the
// plan's code, which these cases reach through every option they use.
#if !defined(_WIN32)

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using bmpbinary_test::Bytes;
using bmpbinary_test::FileExists;
using bmpbinary_test::MakeBMP;
using bmpbinary_test::ReadFile;
using bmpbinary_test::Rgb;
using bmpbinary_test::TempDir;
using bmpbinary_test::WriteFile;

namespace fs = std::filesystem;

struct HostRun {
    int status;
    std::string out;
    std::string err;
};

std::string Quoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// The file's bytes, "" when there is none (yet).
std::string TextOf(const std::string& path) {
    if (!FileExists(path)) {
        return "";
    }
    const Bytes bytes = ReadFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// Runs "bmpbinary ARGS" in folder (the working folder, so that names stay
// relative as --parents wants them), through a shell with both streams
// caught in files. prefix goes before the host (a user switch, or a pipe's
// writer and '|', which then gives standard input).
HostRun InFolder(const TempDir& folder, const std::string& args, const std::string& prefix = "") {
    const std::string out = folder.path() + ".out";
    const std::string err = folder.path() + ".err";
    const bool piped = !prefix.empty() && prefix.back() == '|';
    const std::string command = "cd " + Quoted(folder.path()) + " && " + prefix + " " +
                                BMPBINARY_CLI_LAUNCHER " " + Quoted(BMPBINARY_CLI_PATH) + " " +
                                args + (piped ? "" : " </dev/null") + " >" + Quoted(out) + " 2>" +
                                Quoted(err);
    const int status = std::system(command.c_str());
    HostRun run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, TextOf(out), TextOf(err)};
    std::remove(out.c_str());
    std::remove(err.c_str());
    return run;
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Four pixels a row: no row padding, so that a converted page equals
// Page(0, 0), Page(0, 255) or Page(255, 255).
Bytes Page(std::uint8_t ink, std::uint8_t paper) {
    return MakeBMP(4, 3, [=](int x, int) {
        return x < 2 ? Rgb{ink, ink, ink} : Rgb{paper, paper, paper};
    });
}

// Every entry below folder, files and folders, relative and sorted.
std::vector<std::string> EntriesBelow(const std::string& folder) {
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        entries.push_back(entry.path().lexically_relative(folder).generic_string() +
                          (entry.is_directory() ? "/" : ""));
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// ---- --parents ----

// A list of stale names used to leave an empty folder for each.
TEST(CliPlan, ParentsMakeFoldersOnlyForOutputsThatAreWritten) {
    TempDir dir;
    fs::create_directories(dir.File("out"));
    fs::create_directories(dir.File("good/a"));
    fs::create_directories(dir.File("text/b"));
    fs::create_directories(dir.File("closed/c"));
    WriteFile(dir.File("good/a/p.bmp"), Page(30, 230));
    WriteFile(dir.File("text/b/notes.bmp"), Bytes{'n', 'o', 't', 'e', 's'});
    fs::create_directory(dir.File("closed/c/folder.bmp"));
    const HostRun r = InFolder(dir, "-o out --parents stale/x/y.bmp good/a/p.bmp text/b/notes.bmp "
                                    "closed/c/folder.bmp also/stale.bmp");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(Has(r.err, "cannot open input file 'stale/x/y.bmp': No such file or directory"))
        << r.err;
    EXPECT_TRUE(Has(r.err, "cannot read input file 'closed/c/folder.bmp': Is a directory"))
        << r.err;
    EXPECT_TRUE(Has(r.err, "cannot convert input file 'text/b/notes.bmp'")) << r.err;
    // Only the output written has folders; a failure after the folders were
    // made (not a BMP) takes them away again.
    EXPECT_EQ(EntriesBelow(dir.File("out")),
              (std::vector<std::string>{"good/", "good/a/", "good/a/p.bmp"}));
}

// ---- The report's name ----

TEST(CliPlan, ReportDashIsStandardOutput) {
    TempDir dir;
    fs::create_directory(dir.File("out"));
    WriteFile(dir.File("p.bmp"), Page(30, 230));
    const HostRun r = InFolder(dir, "-o out --report - p.bmp");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("{\"input\":\"p.bmp\",\"output\":\"out/p.bmp\",\"result\":999,", 0), 0u)
        << r.out;
    EXPECT_FALSE(FileExists(dir.File("-")));
    // The picture and the report cannot share standard output.
    const HostRun both = InFolder(dir, "--report - p.bmp -");
    EXPECT_EQ(both.status, 2);
    EXPECT_EQ(both.out, "");
}

// bmpbinary -o bw --report *.bmp, the report's name forgotten, appended JSON
// to the first picture.
TEST(CliPlan, AReportThatIsAPictureIsRefusedBeforeAnythingIsWritten) {
    TempDir dir;
    fs::create_directory(dir.File("out"));
    WriteFile(dir.File("a.bmp"), Page(30, 230));
    WriteFile(dir.File("b.bmp"), Page(40, 220));
    WriteFile(dir.File("other.bmp"), Page(50, 200));
    struct Case {
        std::string args;
        const char* says;
    };
    const Case cases[] = {
        {"-o out --report a.bmp b.bmp", "the report file 'a.bmp' is a BMP picture"},
        {"-o out --report ./b.bmp b.bmp", "the report file './b.bmp' is also an input"},
        {"-o out --report out/b.bmp b.bmp", "the report file 'out/b.bmp' is also an output"},
        {"-o out --report other.bmp a.bmp", "the report file 'other.bmp' is a BMP picture"},
        {"--report a.bmp a.bmp c.bmp", "the report file 'a.bmp' is also an input"},
    };
    for (const Case& c : cases) {
        const HostRun r = InFolder(dir, c.args);
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_TRUE(Has(r.err, std::string("bmpbinary: ") + c.says)) << c.args << ": " << r.err;
        EXPECT_TRUE(fs::is_empty(dir.File("out"))) << c.args;
        EXPECT_FALSE(FileExists(dir.File("c.bmp"))) << c.args;
    }
    EXPECT_EQ(ReadFile(dir.File("a.bmp")), Page(30, 230));
    EXPECT_EQ(ReadFile(dir.File("b.bmp")), Page(40, 220));
    EXPECT_EQ(ReadFile(dir.File("other.bmp")), Page(50, 200));
    // A report that exists and is no picture is appended to.
    WriteFile(dir.File("run.json"), Bytes{'{', '}', '\n'});
    EXPECT_EQ(InFolder(dir, "-o out --report run.json a.bmp").status, 0);
    EXPECT_EQ(TextOf(dir.File("run.json")).rfind("{}\n{\"input\":\"a.bmp\"", 0), 0u);
    // A report that is a pipe is not read to see whether it is a picture:
    // that would wait for its writer, which is the host itself.
    ASSERT_EQ(mkfifo(dir.File("pipe").c_str(), 0600), 0);
    const HostRun piped = InFolder(dir, "-q -o out --report pipe a.bmp",
                                   "{ timeout 20 cat pipe >got & } ; timeout 20");
    EXPECT_EQ(piped.status, 0) << piped.err;
    for (int k = 0; k < 100 && TextOf(dir.File("got")).empty(); ++k) {
        usleep(50000);
    }
    EXPECT_EQ(TextOf(dir.File("got")).rfind("{\"input\":\"a.bmp\"", 0), 0u);
}

// ---- A folder as OUTPUT ----

TEST(CliPlan, AFolderAsOutputReceivesTheInputsName) {
    TempDir dir;
    fs::create_directories(dir.File("bw"));
    fs::create_directories(dir.File("scans"));
    WriteFile(dir.File("scans/p.bmp"), Page(30, 230));
    for (const char* output : {"bw", "bw/"}) {
        fs::remove(dir.File("bw/p.bmp"));
        const HostRun r = InFolder(dir, "-q scans/p.bmp " + std::string(output));
        EXPECT_EQ(r.status, 0) << output << ": " << r.err;
        EXPECT_TRUE(FileExists(dir.File("bw/p.bmp"))) << output;
    }
    EXPECT_EQ(ReadFile(dir.File("bw/p.bmp")), Page(0, 255));
    WriteFile(dir.File("plain"), Bytes{'x'});
    const struct {
        const char* output;
        const char* reason;
    } missing[] = {{"nosuch/", "No such file or directory"}, {"plain/", "Not a directory"}};
    for (const auto& m : missing) {
        const HostRun r = InFolder(dir, "-q scans/p.bmp " + std::string(m.output));
        EXPECT_EQ(r.status, 1) << m.output;
        EXPECT_TRUE(
            Has(r.err, "cannot create output file '" + std::string(m.output) + "': " + m.reason))
            << r.err;
    }
    EXPECT_FALSE(fs::exists(dir.File("nosuch")));
}

// ---- Options ----

TEST(CliPlan, ThresholdSpellingsAndOptionsGivenTwice) {
    TempDir dir;
    fs::create_directory(dir.File("out"));
    WriteFile(dir.File("p.bmp"), Page(100, 200));
    // 0128 is 128 (ink 100 black, paper 200 white) as 012 is 12; OTSU is otsu.
    for (const char* threshold : {"0128", "00128", "OTSU", "Otsu"}) {
        fs::remove(dir.File("o.bmp"));
        const HostRun r = InFolder(dir, "-q -t " + std::string(threshold) + " p.bmp o.bmp");
        EXPECT_EQ(r.status, 0) << threshold << ": " << r.err;
        EXPECT_EQ(ReadFile(dir.File("o.bmp")), Page(0, 255)) << threshold;
    }
    struct Case {
        std::string args;
        const char* says;
    };
    const Case refused[] = {
        {"-o out -o out p.bmp", "-o is given twice"},
        {"-o out --report=a.json --report b.json p.bmp", "--report is given twice"},
        {"-r p.bmp o.bmp", "-r needs -o DIR"},
        {"--suffix=-bw p.bmp o.bmp", "--suffix needs -o DIR"},
        {"-o out --suffix=a/b p.bmp", "invalid suffix 'a/b'"},
        {"-t 1280 p.bmp o.bmp", "invalid threshold '1280'"},
        {"-t otsus p.bmp o.bmp", "invalid threshold 'otsus'"},
    };
    for (const Case& c : refused) {
        const HostRun r = InFolder(dir, c.args);
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_TRUE(Has(r.err, std::string("bmpbinary: ") + c.says)) << c.args << ": " << r.err;
    }
    EXPECT_TRUE(fs::is_empty(dir.File("out")));
    EXPECT_FALSE(FileExists(dir.File("a.json")));
}

TEST(CliPlan, HelpNamesEveryOption) {
    TempDir dir;
    const HostRun help = InFolder(dir, "--help");
    EXPECT_EQ(help.status, 0);
    for (const char* option : {"--silent", "--recursive", "--dry-run", "--suffix=TEXT",
                               "--report=FILE", "'-':", "OTSU", "leading zeros"}) {
        EXPECT_TRUE(Has(help.out, option)) << option;
    }
}

// ---- Inputs found and outputs named ----

TEST(CliPlan, RecursiveFindsBmpFilesOfAnyCaseAndKeepsTheTree) {
    TempDir dir;
    fs::create_directories(dir.File("scans/a/deep"));
    fs::create_directories(dir.File("elsewhere"));
    fs::create_directories(dir.File("out"));
    WriteFile(dir.File("scans/top.bmp"), Page(30, 230));
    WriteFile(dir.File("scans/a/UPPER.BMP"), Page(40, 220));
    WriteFile(dir.File("scans/a/deep/mixed.Bmp"), Page(50, 210));
    WriteFile(dir.File("scans/a/notes.txt"), Bytes{'x'});
    WriteFile(dir.File("elsewhere/hidden.bmp"), Page(60, 200));
    fs::create_directory_symlink("../elsewhere", dir.File("scans/link"));
    WriteFile(dir.File("single.bmp"), Page(70, 190));
    const HostRun r = InFolder(dir, "-q -r -o out scans single.bmp");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(EntriesBelow(dir.File("out")),
              (std::vector<std::string>{"scans/", "scans/a/", "scans/a/UPPER.BMP", "scans/a/deep/",
                                        "scans/a/deep/mixed.Bmp", "scans/top.bmp", "single.bmp"}));
    EXPECT_EQ(ReadFile(dir.File("out/scans/a/deep/mixed.Bmp")), Page(0, 255));
    // Run again over the folder that holds the outputs: they are not inputs.
    const HostRun again = InFolder(dir, "-q -r -o out .");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_FALSE(fs::exists(dir.File("out/out")));
}

// A user other than root, for whom the folder's permissions count: the user
// running the tests, or nobody by setpriv when that is root.
std::string Unprivileged() {
    if (geteuid() != 0) {
        return "";
    }
    if (std::system("command -v setpriv >/dev/null 2>&1") != 0) {
        return "!";
    }
    const std::string user = "setpriv --reuid=65534 --regid=65534 --clear-groups";
    // A build under a folder of root's alone (/root) is out of nobody's reach.
    if (std::system((user + " test -x " + Quoted(BMPBINARY_CLI_PATH)).c_str()) != 0) {
        return "!";
    }
    return user;
}

TEST(CliPlan, RecursiveTellsOfAFolderItCannotRead) {
    const std::string user = Unprivileged();
    if (user == "!") {
        GTEST_SKIP() << "no way to run the host without root's privileges (no setpriv, or "
                        "the build lies where nobody cannot reach it)";
    }
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::all);
    fs::create_directories(dir.File("scans/closed"));
    fs::create_directories(dir.File("out"));
    WriteFile(dir.File("scans/open.bmp"), Page(30, 230));
    fs::permissions(dir.File("scans/closed"), fs::perms::none);
    fs::permissions(dir.File("out"), fs::perms::all);
    const HostRun r = InFolder(dir, "-q -r -o out scans", user);
    fs::permissions(dir.File("scans/closed"), fs::perms::owner_all);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(r.err, "cannot read folder 'scans/closed': Permission denied")) << r.err;
    EXPECT_TRUE(FileExists(dir.File("out/scans/open.bmp")));
}

TEST(CliPlan, SuffixGoesBeforeTheExtension) {
    TempDir dir;
    fs::create_directories(dir.File("out"));
    fs::create_directories(dir.File("a"));
    WriteFile(dir.File("p.bmp"), Page(30, 230));
    WriteFile(dir.File("a/q.v2.BMP"), Page(30, 230));
    WriteFile(dir.File("a/plain"), Page(30, 230));
    const HostRun r = InFolder(dir, "-q -o out --parents --suffix=-bw p.bmp a/q.v2.BMP a/plain");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(EntriesBelow(dir.File("out")),
              (std::vector<std::string>{"a/", "a/plain-bw", "a/q.v2-bw.BMP", "p-bw.bmp"}));
    // The suffix takes part in the check for outputs that collide.
    const HostRun clash = InFolder(dir, "-o out --suffix=-bw p.bmp a/p-bw.bmp a/p.bmp");
    EXPECT_EQ(clash.status, 2) << clash.err;
    EXPECT_TRUE(Has(clash.err, "would both be written to 'out/p-bw.bmp'")) << clash.err;
}

// ---- --dry-run ----

TEST(CliPlan, DryRunPrintsThePlanAndWritesNothing) {
    TempDir dir;
    fs::create_directories(dir.File("out"));
    fs::create_directories(dir.File("a"));
    WriteFile(dir.File("a/new.bmp"), Page(30, 230));
    WriteFile(dir.File("a/done.bmp"), Page(30, 230));
    fs::create_directories(dir.File("out/a"));
    WriteFile(dir.File("out/a/done.bmp"), Bytes{'o', 'l', 'd'});
    const HostRun r = InFolder(dir, "--dry-run -n --parents --report run.json -o out a/new.bmp "
                                    "a/done.bmp stale/gone.bmp");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "a/new.bmp -> out/a/new.bmp\n"
                     "skip a/done.bmp: out/a/done.bmp exists\n"
                     "refuse stale/gone.bmp: cannot open input file 'stale/gone.bmp': No such "
                     "file or directory\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(EntriesBelow(dir.File("out")), (std::vector<std::string>{"a/", "a/done.bmp"}));
    EXPECT_EQ(TextOf(dir.File("out/a/done.bmp")), "old");
    EXPECT_FALSE(FileExists(dir.File("run.json")));
    // The first form, and a plan without refusals, which succeeds.
    const HostRun single = InFolder(dir, "--dry-run a/new.bmp out");
    EXPECT_EQ(single.status, 0) << single.err;
    EXPECT_EQ(single.out, "a/new.bmp -> out/new.bmp\n");
    EXPECT_FALSE(FileExists(dir.File("out/new.bmp")));
    // Usage errors stay usage errors.
    EXPECT_EQ(InFolder(dir, "--dry-run -o out a/new.bmp ./a/../a/new.bmp a/b/../new.bmp").status,
              0);
    EXPECT_EQ(InFolder(dir, "--dry-run -o nosuch a/new.bmp").status, 2);
}

// ---- --files-from - as a stream ----

bool AppearsWithin(const std::string& path, int seconds) {
    for (int k = 0; k < seconds * 20; ++k) {
        if (FileExists(path)) {
            return true;
        }
        usleep(50000);
    }
    return false;
}

// The host fed through a pipe that this test writes to: the first output
// must be there before the list ends, and names that collide with earlier
// ones, which may be converted already, are refused one by one.
TEST(CliPlan, StandardInputsListIsConvertedAsItComes) {
    TempDir dir;
    fs::create_directories(dir.File("out"));
    fs::create_directories(dir.File("a"));
    WriteFile(dir.File("p.bmp"), Page(30, 230));
    WriteFile(dir.File("a/p.bmp"), Page(40, 220));
    WriteFile(dir.File("q.bmp"), Page(50, 210));
    const std::string err = dir.path() + ".err";
    const std::string command = "cd " + Quoted(dir.path()) + " && " BMPBINARY_CLI_LAUNCHER " " +
                                Quoted(BMPBINARY_CLI_PATH) +
                                " -j 2 --report run.json -o out --files-from - 2>" + Quoted(err);
    std::FILE* list = popen(command.c_str(), "w");
    ASSERT_NE(list, nullptr);
    std::fputs("p.bmp\n", list);
    std::fflush(list);
    EXPECT_TRUE(AppearsWithin(dir.File("out/p.bmp"), 20));
    std::fputs("a/p.bmp\n./p.bmp\nq.bmp\nout/p.bmp\n", list);
    const int status = pclose(list);
    const std::string messages = TextOf(err);
    std::remove(err.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << messages;
    EXPECT_EQ(ReadFile(dir.File("out/p.bmp")), Page(0, 255)) << "a/p.bmp must not replace it";
    EXPECT_TRUE(FileExists(dir.File("out/q.bmp")));
    EXPECT_TRUE(Has(messages, "inputs 'p.bmp' and 'a/p.bmp' would both be written to "
                              "'out/p.bmp': 'a/p.bmp' is not converted"))
        << messages;
    EXPECT_TRUE(Has(messages, "'./p.bmp' is the same file as 'p.bmp': it is converted once"))
        << messages;
    EXPECT_TRUE(Has(messages, "inputs 'p.bmp' and 'out/p.bmp' would both be written to "
                              "'out/p.bmp': 'out/p.bmp' is not converted"))
        << messages;
    EXPECT_TRUE(Has(messages, "bmpbinary: 2 of 4 files failed")) << messages;
    // Every file the run dealt with has its report line, the refused ones too.
    const std::string report = TextOf(dir.File("run.json"));
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 4) << report;
    EXPECT_TRUE(Has(report, "{\"input\":\"a/p.bmp\",\"output\":\"\",\"result\":-1,")) << report;
    // With --parents an earlier output can come back as an input, and an
    // earlier input as an output.
    const HostRun parents = InFolder(dir, "-q --parents -o out --files-from -",
                                     "printf 'out/p.bmp\\nq.bmp\\np.bmp\\nout/q.bmp\\n' |");
    EXPECT_EQ(parents.status, 1);
    EXPECT_TRUE(Has(parents.err, "the output of 'p.bmp', 'out/p.bmp', is an earlier input"))
        << parents.err;
    EXPECT_TRUE(Has(parents.err, "input 'out/q.bmp' is the output of 'q.bmp': it is not "
                                 "converted"))
        << parents.err;
}

// A worker remembers the output folder it made; one removed behind its back
// between two files is made again for the next output, and a stale name
// fed meanwhile fails alone, without making it.
TEST(CliPlan, ParentsMakeAgainAFolderRemovedBetweenTwoFiles) {
    TempDir dir;
    fs::create_directories(dir.File("out"));
    fs::create_directories(dir.File("a"));
    WriteFile(dir.File("a/p.bmp"), Page(30, 230));
    WriteFile(dir.File("a/q.bmp"), Page(40, 220));
    const std::string err = dir.path() + ".err";
    const std::string command = "cd " + Quoted(dir.path()) + " && " BMPBINARY_CLI_LAUNCHER " " +
                                Quoted(BMPBINARY_CLI_PATH) +
                                " -q -j 1 --parents -o out --files-from - 2>" + Quoted(err);
    std::FILE* list = popen(command.c_str(), "w");
    ASSERT_NE(list, nullptr);
    std::fputs("a/p.bmp\n", list);
    std::fflush(list);
    EXPECT_TRUE(AppearsWithin(dir.File("out/a/p.bmp"), 20)) << TextOf(err);
    fs::remove_all(dir.File("out/a"));
    std::fputs("a/nosuch.bmp\na/q.bmp\n", list);
    const int status = pclose(list);
    const std::string messages = TextOf(err);
    std::remove(err.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << messages;
    EXPECT_TRUE(Has(messages, "cannot open input file 'a/nosuch.bmp': No such file or directory"))
        << messages;
    EXPECT_EQ(ReadFile(dir.File("out/a/q.bmp")), Page(0, 255));
    EXPECT_FALSE(FileExists(dir.File("out/a/p.bmp")));
}

// ---- Failures every later file would repeat ----

TEST(CliPlan, AFolderThatRefusesEveryFileStopsTheBatchWithOneMessage) {
    const std::string user = Unprivileged();
    if (user == "!") {
        GTEST_SKIP() << "no way to run the host without root's privileges (no setpriv, or "
                        "the build lies where nobody cannot reach it)";
    }
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::all);
    fs::create_directories(dir.File("locked"));
    std::string inputs;
    for (int k = 0; k < 40; ++k) {
        // Built in steps: GCC 12 warns wrongly (-Wrestrict) on "p" + std::to_string(k).
        std::string name = std::to_string(k);
        name.insert(0, 1, 'p');
        name += ".bmp";
        WriteFile(dir.File(name), Page(30, 230));
        fs::permissions(dir.File(name),
                        fs::perms::owner_all | fs::perms::others_read | fs::perms::group_read);
        inputs += " " + name;
    }
    fs::permissions(dir.File("locked"), fs::perms::owner_all | fs::perms::group_read |
                                            fs::perms::group_exec | fs::perms::others_read |
                                            fs::perms::others_exec);
    const HostRun r = InFolder(dir, "-j 4 -o locked" + inputs, user);
    EXPECT_EQ(r.status, 1) << r.err;
    // Up to one line for each file already running when the first failed,
    // then the stop; not one line a file.
    std::size_t lines = 0;
    for (const char c : r.err) {
        lines += c == '\n' ? 1 : 0;
    }
    EXPECT_LE(lines, 5u) << r.err;
    EXPECT_TRUE(Has(r.err, "cannot create output file 'locked/p")) << r.err;
    EXPECT_TRUE(Has(r.err, "bmpbinary: the batch stops: every later file would fail with "
                           "'Permission denied' in 'locked'; "))
        << r.err;
    EXPECT_TRUE(fs::is_empty(dir.File("locked")));
    // With --parents each output has a folder of its own to fail in: no stop.
    const HostRun parents = InFolder(dir, "-j 1 --parents -o locked p1.bmp p2.bmp", user);
    EXPECT_EQ(parents.status, 1);
    EXPECT_FALSE(Has(parents.err, "the batch stops")) << parents.err;
}

// ---- Otsu's example ----

TEST(CliPlan, OtsuExampleOfTheDocumentation) {
    TempDir dir;
    const struct {
        std::uint8_t ink;
        std::uint8_t paper;
        const char* cut;
    } pages[] = {{30, 230, "31"}, {40, 220, "40"}};
    for (const auto& page : pages) {
        WriteFile(dir.File("page.bmp"), Page(page.ink, page.paper));
        const HostRun r = InFolder(dir, "-t otsu page.bmp bw.bmp");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(Has(r.err, "'page.bmp': Otsu threshold " + std::string(page.cut) + "\n"))
            << int{page.ink} << ": " << r.err;
    }
    // (40, 40, 40) has the gray value 39: black at -t 40, white at -t 39.
    WriteFile(dir.File("forty.bmp"), Page(40, 40));
    EXPECT_EQ(InFolder(dir, "-q forty.bmp at40.bmp 40").status, 0);
    EXPECT_EQ(ReadFile(dir.File("at40.bmp")), Page(0, 0));
    EXPECT_EQ(InFolder(dir, "-q forty.bmp at39.bmp 39").status, 0);
    EXPECT_EQ(ReadFile(dir.File("at39.bmp")), Page(255, 255));
}

} // namespace

#endif
