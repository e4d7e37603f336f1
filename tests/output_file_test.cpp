// SPDX-License-Identifier: MIT
// The output and input files on every platform: how an output appears only
// at commit, what an unusable path or a file made meanwhile does, and the
// input file's reads. The functions are called directly; where a fault
// shows only in a whole call, the module is loaded as a host loads it.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "bmpbinary.h"
#include "io/input_file.h"
#include "io/output_file.h"
#include "output_safety_support.h"
#include "test_support.h"

namespace {

using namespace bmpbinary_safety_test;

// ---------------------------------------------------------------------------
// The output file's life, on every platform

TEST(OutputFile, NewAndExistingFilesAppearOnlyAtCommit) {
    TempDir dir;
    WriteFile(dir.File("existing.bmp"), kOld);
    for (const char* name : {"new.bmp", "existing.bmp"}) {
        SCOPED_TRACE(name);
        const bool existed = FileExists(dir.File(name));
        OutputFile file;
        OutputError error;
        ASSERT_TRUE(bmpbinary::OpenOutputFile(Native(dir.File(name)).c_str(), 0, &file, &error))
            << error.error;
        EXPECT_FALSE(file.direct);
        EXPECT_EQ(file.exists, existed);
        int writeError = 0;
        ASSERT_TRUE(bmpbinary::WriteOutputFile(&file, kNew.data(), kNew.size(), &writeError));
        if (existed) {
            EXPECT_EQ(ReadFile(dir.File(name)), kOld);
        } else {
            EXPECT_FALSE(FileExists(dir.File(name)));
        }
        ASSERT_TRUE(bmpbinary::CommitOutputFile(&file, &error)) << error.error;
        EXPECT_EQ(ReadFile(dir.File(name)), kNew);
    }
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"existing.bmp", "new.bmp"}));
}

TEST(OutputFile, UncommittedFileLeavesEverythingAsItWas) {
    TempDir dir;
    WriteFile(dir.File("existing.bmp"), kOld);
    for (const char* name : {"new.bmp", "existing.bmp"}) {
        SCOPED_TRACE(name);
        {
            OutputFile file;
            OutputError error;
            ASSERT_TRUE(
                bmpbinary::OpenOutputFile(Native(dir.File(name)).c_str(), 0, &file, &error));
            int writeError = 0;
            ASSERT_TRUE(bmpbinary::WriteOutputFile(&file, kNew.data(), kNew.size(), &writeError));
        }
        EXPECT_EQ(dir.Entries(), std::vector<std::string>{"existing.bmp"});
        EXPECT_EQ(ReadFile(dir.File("existing.bmp")), kOld);
    }
}

// Refused before anything is made: the path names nothing that could be
// written, the folder is missing, or the path is a folder.
TEST(OutputFile, UnusablePathsFailAtOpenNamingTheirCulprit) {
    TempDir dir;
    std::filesystem::create_directory(dir.File("folder"));
    struct Case {
        std::string path;
        std::string named;
    };
    const Case cases[] = {
        {"", ""},
        {dir.File("no/such/dir/out.bmp"), dir.File("no/such/dir")},
        {dir.File("folder"), dir.File("folder")},
        {dir.File("folder") + "/", dir.File("folder") + "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        OutputFile file;
        OutputError error;
        EXPECT_FALSE(bmpbinary::OpenOutputFile(Native(c.path).c_str(), 0, &file, &error));
        EXPECT_EQ(error.result, BMPBINARY_ERROR_CREATE_OUTPUT);
        EXPECT_NE(error.error, 0);
        EXPECT_EQ(error.path, Native(c.named));
        EXPECT_EQ(dir.Entries(), std::vector<std::string>{"folder"});
    }
#if !defined(_WIN32)
    // A folder that cannot be opened is looked up again through the whole
    // path, whose failure names the path: a file on the way, a link loop.
    WriteFile(dir.File("plain"), {1});
    ASSERT_EQ(symlink("loop", dir.File("loop").c_str()), 0);
    for (const std::string& path : {dir.File("plain/out.bmp"), dir.File("loop/out.bmp")}) {
        SCOPED_TRACE(path);
        OutputFile file;
        OutputError error;
        EXPECT_FALSE(bmpbinary::OpenOutputFile(Native(path).c_str(), 0, &file, &error));
        EXPECT_EQ(error.result, BMPBINARY_ERROR_CREATE_OUTPUT);
        EXPECT_EQ(error.path, Native(path));
    }
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"folder", "loop", "plain"}));
#endif
}

TEST(OutputFile, NoReplaceLeavesAnExistingOutputAlone) {
    TempDir dir;
    WriteFile(dir.File("existing.bmp"), kOld);
    const Written refused = WriteWhole(dir.File("existing.bmp"), kNew, bmpbinary::kOutputNoReplace);
    EXPECT_FALSE(refused.opened);
    EXPECT_EQ(refused.error.result, BMPBINARY_ERROR_OUTPUT_EXISTS);
    EXPECT_EQ(ReadFile(dir.File("existing.bmp")), kOld);

    const Written made = WriteWhole(dir.File("new.bmp"), kNew, bmpbinary::kOutputNoReplace);
    EXPECT_TRUE(made.committed) << made.error.error;
    EXPECT_EQ(ReadFile(dir.File("new.bmp")), kNew);
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"existing.bmp", "new.bmp"}));
}

// A file that appears under the output's name while the output is written:
// replaced as an existing output is, or, with kOutputNoReplace, left alone
// by a decision made in one step with putting the output in place.
TEST(OutputFile, FileMadeMeanwhileIsReplacedOrKeptAsTheFlagsSay) {
#if defined(_WIN32)
    const int kinds = 1;
#else
    const int kinds = 2;
#endif
    for (int k = 0; k < kinds; ++k) {
#if !defined(_WIN32)
        SCOPED_TRACE(kTemporaryKinds[k].name);
        const UsingTemporaryKind using_(kTemporaryKinds[k]);
#endif
        for (const unsigned flags : {0u, bmpbinary::kOutputNoReplace}) {
            SCOPED_TRACE(flags);
            TempDir dir;
            OutputFile file;
            OutputError error;
            ASSERT_TRUE(bmpbinary::OpenOutputFile(Native(dir.File("out.bmp")).c_str(), flags, &file,
                                                  &error));
#if !defined(_WIN32)
            EXPECT_EQ(file.unnamed, !kTemporaryKinds[k].refuseUnnamed);
#endif
            int writeError = 0;
            ASSERT_TRUE(bmpbinary::WriteOutputFile(&file, kNew.data(), kNew.size(), &writeError));
            WriteFile(dir.File("out.bmp"), kOld);
            const bool committed = bmpbinary::CommitOutputFile(&file, &error);
            if (flags == 0) {
                EXPECT_TRUE(committed) << error.error;
                EXPECT_EQ(ReadFile(dir.File("out.bmp")), kNew);
            } else {
                EXPECT_FALSE(committed);
                EXPECT_EQ(error.result, BMPBINARY_ERROR_OUTPUT_EXISTS);
                EXPECT_EQ(ReadFile(dir.File("out.bmp")), kOld);
            }
            EXPECT_EQ(dir.Entries(), std::vector<std::string>{"out.bmp"});
        }
    }
}

// A small picture written to dir/in.bmp and opened as the input; its bytes.
Bytes OpenPicture(const TempDir& dir, bmpbinary::InputFile* file) {
    const Bytes bytes = Picture(5, 3);
    WriteFile(dir.File("in.bmp"), bytes);
    int error = 0;
    EXPECT_TRUE(bmpbinary::OpenInputFile(Native(dir.File("in.bmp")).c_str(), file, &error));
    return bytes;
}

TEST(InputFile, ReadsToTheEndAndTellsTheSize) {
    TempDir dir;
    bmpbinary::InputFile file;
    const Bytes bytes = OpenPicture(dir, &file);
    int error = 0;
    EXPECT_EQ(bmpbinary::InputFileSize(&file), bytes.size());
    Bytes read(bytes.size() + 10);
    std::size_t got = 0;
    for (std::ptrdiff_t n;
         (n = bmpbinary::ReadInputFile(&file, read.data() + got, read.size() - got, &error)) > 0;) {
        got += static_cast<std::size_t>(n);
    }
    read.resize(got);
    EXPECT_EQ(read, bytes);

    bmpbinary::InputFile missing;
    EXPECT_FALSE(
        bmpbinary::OpenInputFile(Native(dir.File("missing.bmp")).c_str(), &missing, &error));
    EXPECT_EQ(error, ENOENT);
}

// A read at an offset takes the bytes from there, nothing at or past the
// end, and leaves the reads in order going on where they were (on Windows
// ReadFile at an offset moves the file pointer, which must be put back).
TEST(InputFile, ReadsAtAnOffsetWithoutMovingTheReadsInOrder) {
    TempDir dir;
    bmpbinary::InputFile file;
    const Bytes bytes = OpenPicture(dir, &file);
    int error = 0;
    Bytes first(10);
    ASSERT_EQ(bmpbinary::ReadInputFile(&file, first.data(), first.size(), &error), 10);
    Bytes at(4);
    ASSERT_EQ(bmpbinary::ReadInputFileAt(&file, at.data(), at.size(), 54, &error), 4);
    EXPECT_EQ(at, Bytes(bytes.begin() + 54, bytes.begin() + 58));
    EXPECT_EQ(bmpbinary::ReadInputFileAt(&file, at.data(), at.size(), bytes.size() - 1, &error), 1);
    EXPECT_EQ(at[0], bytes.back());
    for (const std::uint64_t past :
         {std::uint64_t{bytes.size()}, std::uint64_t{1} << 40, ~std::uint64_t{0}}) {
        EXPECT_EQ(bmpbinary::ReadInputFileAt(&file, at.data(), at.size(), past, &error), 0) << past;
    }
    Bytes next(6);
    ASSERT_EQ(bmpbinary::ReadInputFile(&file, next.data(), next.size(), &error), 6);
    EXPECT_EQ(next, Bytes(bytes.begin() + 10, bytes.begin() + 16));
}

// An empty output path is refused before anything is written; it would
// otherwise name a temporary file in the current folder.
TEST_F(OutputSafetyModule, EmptyPathsAreBadArguments) {
    WriteFile(dir_.File("in.bmp"), Picture(4, 4));
    const std::filesystem::path saved = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    const Outcome emptyOutput = Run(L"in.bmp", L"");
    const Outcome emptyInput = Run(L"", L"out.bmp");
    std::filesystem::current_path(saved);
    for (const Outcome& o : {emptyOutput, emptyInput}) {
        EXPECT_EQ(o.result, BMPBINARY_ERROR_BAD_ARGUMENT) << o.err;
        EXPECT_EQ(o.out, "Input filename: ");
        EXPECT_NE(o.err.find("empty path"), std::string::npos) << o.err;
    }
    EXPECT_EQ(dir_.Entries(), std::vector<std::string>{"in.bmp"});
}

} // namespace
