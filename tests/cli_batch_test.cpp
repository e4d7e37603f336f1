// SPDX-License-Identifier: MIT
// The command's batches into a folder, as a process.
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

// Starts the host as a child process with several inputs and an output folder, then judges it by
// its exit status, its two output streams and the files it leaves. The tests build their pictures
// in a fresh temporary folder, join quoted paths into one argument string and pass that to
// RunHost. Where pixels matter, the reference is the same input converted alone by the single
// form, so batch and single conversions must agree byte for byte. The statuses keep three outcomes
// apart: 0 for success, 1 when some inputs fail while the rest are converted, 2 for a refused
// command line or an unreadable file list. The later tests share a small tree of files with
// repeated names to check lists, kept folders and skipped outputs.
TEST(CliBatch, ParallelOutputsMatchSingleConversions) {
    TempDir dir;
    std::filesystem::create_directory(dir.File("out"));
    std::string inputs;
    // More files than the largest job count given below, 4, so parallel jobs have to take further
    // files after their first.
    constexpr int kFiles = 12;
    std::vector<Bytes> references;
    for (int k = 0; k < kFiles; ++k) {
        const std::string name = dir.File("in" + std::to_string(k) + ".bmp");
        // Varied(k) is 3 + k pixels wide and 2 + (k * 7) % 5 high: file 0 is 3 by 2, file 11 is 14
        // by 4. Since no two widths agree, outputs swapped between jobs would differ from their
        // references.
        WriteFile(name, Varied(k));
        inputs.append(" ").append(Quote(name));
        // The references use 100 rather than the default of 128, and the runs below must pass the
        // same value with -t.
        references.push_back(ConvertAlone(name, "100", dir));
    }
    // The job count comes as a separate word, attached, in the long form, as zero and not at all;
    // none of these may change status, messages or pixels.
    for (const std::string jobs : {"-j 4", "-j1", "--jobs=3", "-j 0", "-j0", ""}) {
        // Emptied before each round, so an output left by the previous job count cannot pass for
        // one of this round.
        std::filesystem::remove_all(dir.File("out"));
        std::filesystem::create_directory(dir.File("out"));
        const Result r = RunHost(jobs + " -t 100 -o " + Quote(dir.File("out")) + inputs, dir);
        EXPECT_EQ(r.status, 0) << jobs << ": " << r.err;
        // Nothing is said: standard error is not a terminal, so there is no
        // progress line, and standard output stays empty.
        EXPECT_EQ(r.out, "") << jobs;
        EXPECT_EQ(r.err, "") << jobs;
        for (int k = 0; k < kFiles; ++k) {
            EXPECT_EQ(ReadFile(dir.File("out/in" + std::to_string(k) + ".bmp")),
                      references[static_cast<std::size_t>(k)])
                << jobs << ", file " << k;
        }
    }
}

// Mixes four good inputs with two that fail in different ways, a missing file and a folder, and
// expects the good outputs, status 1, one line for each failure and a closing summary.
TEST(CliBatch, OneBadFileDoesNotStopTheOthers) {
    TempDir dir;
    std::filesystem::create_directory(dir.File("out"));
    // A folder with a picture's name: it exists, so it fails for another reason than missing.bmp
    // does.
    std::filesystem::create_directory(dir.File("folder.bmp"));
    for (int k = 0; k < 4; ++k) {
        WriteFile(dir.File("good" + std::to_string(k) + ".bmp"), Varied(k));
    }
    // Runs once with the fixed default threshold and once with Otsu's method, as a failing input
    // must be reported just once either way.
    for (const std::string threshold : {"", "-t otsu"}) {
        // The bad inputs stand second and fourth, with good ones after each, so a batch that gave
        // up at a failure could leave later outputs missing.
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
            // Only the failure itself is counted: lines about Otsu or with a warning may name the
            // folder too, and are passed over.
            if (line.find("folder.bmp") != std::string::npos &&
                line.find("Otsu") == std::string::npos &&
                line.find("warning") == std::string::npos) {
                ++folderLines;
                // Either wording is accepted as the reason for refusing a folder.
                EXPECT_TRUE(line.find("Is a directory") != std::string::npos ||
                            line.find("not a regular file") != std::string::npos)
                    << line;
            }
        }
        EXPECT_EQ(missingLines, 1u) << r.err;
        EXPECT_EQ(folderLines, 1u) << r.err;
        // Six inputs were given, four good and two bad, and the total counts them all, not just
        // the converted ones.
        EXPECT_NE(r.err.find("2 of 6 files failed"), std::string::npos) << r.err;
        // Without this the second round would find the first round's good outputs and pass even if
        // it wrote nothing.
        std::filesystem::remove_all(dir.File("out"));
        std::filesystem::create_directory(dir.File("out"));
    }
}

// Compares the whole of standard output, so the order of the files, the numbering and the place of
// each message are all fixed.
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
    // The five messages end in "Press any key: " without a line break, so one is expected after
    // each file's block; otherwise the "[2/2]" heading would run on from the first block.
    EXPECT_EQ(r.out, "[1/2] " + dir.File("a.bmp") + " -> " + out + "a.bmp\n" + kFiveMessages +
                         "\n[2/2] " + dir.File("b.bmp") + " -> " + out + "b.bmp\n" + kFiveMessages +
                         "\n");
}

// Runs refused command lines of both forms over one folder and checks only at the end that none of
// them left a trace.
TEST(CliBatch, UsageErrorsExitTwoBeforeAnythingIsWritten) {
    TempDir dir;
    std::filesystem::create_directory(dir.File("out"));
    std::filesystem::create_directory(dir.File("sub"));
    WriteFile(dir.File("a.bmp"), TwoTone());
    // Same file name as the one above but in another folder: without --parents both would become
    // out/a.bmp.
    WriteFile(dir.File("sub/a.bmp"), TwoTone());
    const std::string out = Quote(dir.File("out"));
    const std::string a = Quote(dir.File("a.bmp"));
    // Arguments for the single form; b.bmp does not exist beforehand, so its presence afterwards
    // would betray a conversion.
    const std::string pair = a + " " + Quote(dir.File("b.bmp"));
    // A braced list in a range-for needs elements of one type, hence the explicit std::string
    // around the lone "-o".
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
    // The exact list of what the setup made: neither b.bmp nor the folder "nowhere" may have
    // appeared.
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"a.bmp", "out", "sub"}));
    EXPECT_TRUE(std::filesystem::is_empty(dir.File("out")));
}

// Repeating one path is harmless and ends with 0, unlike two different files of the same name,
// which are refused with 2 above.
TEST(CliBatch, TheSameInputTwiceIsConvertedOnceWithANotice) {
    TempDir dir;
    std::filesystem::create_directory(dir.File("out"));
    WriteFile(dir.File("a.bmp"), Varied(3));
    const std::string a = Quote(dir.File("a.bmp"));
    const Result r = RunHost("--report " + Quote(dir.File("r.json")) + " -o " +
                                 Quote(dir.File("out")) + " " + a + " " + a,
                             dir);
    EXPECT_EQ(r.status, 0) << r.err;
    // An equality rather than a search, so the notice must appear once and nothing else may
    // accompany it.
    EXPECT_EQ(r.err, "bmpbinary: '" + dir.File("a.bmp") +
                         "' is given more than once: it is converted once\n");
    // No threshold was given, so the output must match a single conversion at 128.
    EXPECT_EQ(ReadFile(dir.File("out/a.bmp")), ConvertAlone(dir.File("a.bmp"), "128", dir));
    const Bytes report = ReadFile(dir.File("r.json"));
    // The report follows the conversions, not the arguments: two mentions give one line.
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
    // Kept in a folder of its own, because beside p.bmp it would overwrite that file instead of
    // being a second input.
    WriteFile(dir.File("sub/P.BMP"), TwoTone());
    const Result r = RunHost("-o " + Quote(dir.File("out")) + " " + Quote(dir.File("p.bmp")) + " " +
                                 Quote(dir.File("sub/P.BMP")),
                             dir);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(std::filesystem::is_empty(dir.File("out")));
}
#endif

// Where --parents puts an absolute input: its whole path, less any drive,
// below the folder.
std::filesystem::path Below(const std::string& folder, const std::string& input) {
    // relative_path() is what keeps the result below folder: joining an absolute path with / would
    // discard the left side. On POSIX, folder /t/bw and input /t/tree/a/p1.bmp give
    // /t/bw/t/tree/a/p1.bmp.
    return Utf8Path(folder) / Utf8Path(input).relative_path();
}

// A small tree whose file names repeat in different folders, as scanners
// and cameras name their files.
struct Tree {
    // A name's index here is also the number its picture is made from.
    std::vector<std::string> files; // relative to the tree's folder
};

// Writes five pictures, three of them called p1.bmp; the last path has a space and an apostrophe
// to try the quoting and the lists.
Tree MakeTree(const TempDir& dir) {
    Tree tree{{"tree/a/p1.bmp", "tree/a/p2.bmp", "tree/b/p1.bmp", "tree/b/c/p1.bmp",
               "tree/with space/it's.bmp"}};
    for (std::size_t k = 0; k < tree.files.size(); ++k) {
        const std::filesystem::path path = Utf8Path(dir.File(tree.files[k]));
        std::filesystem::create_directories(path.parent_path());
        // Files of equal name get different pictures: the three p1.bmp are Varied(0), Varied(2)
        // and Varied(3), so a mix-up between folders shows.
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
    // A line break inside the name makes this file impossible to give in the one-name-a-line list.
    const std::string odd = dir.File("line\nbreak.bmp");
    WriteFile(odd, Varied(9));
    // The terminator is added as a char: a "\0" literal would count as an empty string and add
    // nothing.
    nul = dir.File("tree/a/p2.bmp") + '\0' + odd + '\0';
    WriteFile(dir.File("list0"), Bytes(nul.begin(), nul.end()));

    // --parents is needed here, since the three p1.bmp would otherwise claim one output.
    Result r = RunHost("--parents --files-from " + Quote(dir.File("list.txt")) + " -o " +
                           Quote(dir.File("out")),
                       dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(FilesBelow(dir.File("out")).size(), tree.files.size());
    for (const std::string& file : tree.files) {
        EXPECT_EQ(ReadFile(Below(dir.File("out"), dir.File(file))),
                  ConvertAlone(dir.File(file), "128", dir))
            << file;
    }

    std::filesystem::remove_all(dir.File("out"));
    std::filesystem::create_directory(dir.File("out"));
    // Names from the list and from the command line are joined into one batch: two from standard
    // input and one argument make the three outputs below.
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
    // Not 1: an unreadable list refuses the whole call, even though a usable input stands beside
    // it.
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
    // Both inputs would be written to bw/p1.bmp, so the call is refused; this is the collision
    // --parents removes in the next call.
    EXPECT_EQ(RunHost("-o " + Quote(out) + " " + p1a + " " + p1b, dir).status, 2);
    Result r = RunHost("--parents -o " + Quote(out) + " " + p1a + " " + p1b, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(Below(out, dir.File("tree/a/p1.bmp"))),
              ConvertAlone(dir.File("tree/a/p1.bmp"), "128", dir));
    EXPECT_EQ(ReadFile(Below(out, dir.File("tree/b/p1.bmp"))),
              ConvertAlone(dir.File("tree/b/p1.bmp"), "128", dir));

    // Across two calls without --parents: with -n the second leaves the
    // first's output alone and says so in the report.
    std::filesystem::remove_all(out);
    std::filesystem::create_directory(out);
    const std::string report = dir.File("report.json");
    // Asserted, because the checks below rest on the output and the report line this call leaves.
    ASSERT_EQ(RunHost("-n --report " + Quote(report) + " -o " + Quote(out) + " " + p1a, dir).status,
              0);
    // One input whose output name is already taken and one that is new, so skipping must not end
    // the batch.
    r = RunHost("-n --report " + Quote(report) + " -o " + Quote(out) + " " + p1b + " " +
                    Quote(dir.File("tree/a/p2.bmp")),
                dir);
    // A skipped input is no failure, and standard error stays silent about it.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Still the picture from tree/a, 3 by 2 pixels; the one from tree/b is 5 by 6, so a
    // replacement could not go unnoticed.
    EXPECT_EQ(ReadFile(out + "/p1.bmp"), ConvertAlone(dir.File("tree/a/p1.bmp"), "128", dir));
    EXPECT_EQ(ReadFile(out + "/p2.bmp"), ConvertAlone(dir.File("tree/a/p2.bmp"), "128", dir));
    const Bytes bytes = ReadFile(report);
    const std::vector<std::string> lines = Lines(std::string(bytes.begin(), bytes.end()));
    // The second call adds to the report instead of replacing it: one line from the first call and
    // two from the second.
    ASSERT_EQ(lines.size(), 3u);
    std::size_t skipped = 0;
    for (const std::string& line : lines) {
        if (line.find("\"skipped\":true") != std::string::npos) {
            ++skipped;
            EXPECT_NE(line.find("tree/b/p1.bmp"), std::string::npos) << line;
            EXPECT_NE(line.find("\"result\":-11"), std::string::npos) << line;
        }
    }
    // Just the second p1.bmp: the first one and p2.bmp were converted and must not be marked.
    EXPECT_EQ(skipped, 1u);
}

} // namespace
