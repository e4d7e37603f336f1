// SPDX-License-Identifier: MIT
// The module as a host sees it: loaded by file name, BMPBinary looked up by
// name, files on disk, messages on standard output and standard error.
#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <thread>

#include <sys/stat.h>
#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "bmpbinary.h"
#include "module_handle.h"
#include "pixels/gray_value.h"
#include "test_support.h"

namespace {

using bmpbinary_test::Bytes;
using bmpbinary_test::CaptureFd;
using bmpbinary_test::FileExists;
using bmpbinary_test::MakeBMP;
using bmpbinary_test::MakeHeaders;
using bmpbinary_test::ReadFile;
using bmpbinary_test::Rgb;
using bmpbinary_test::TempDir;
using bmpbinary_test::WriteFile;

const char kAllMessages[] = "Input filename: "
                            "Starting Binarization_func...\n"
                            "Set threshold [0, 255]: "
                            "Binarization_func done\n"
                            "Complete. Press any key: ";

class Module : public bmpbinary_test::LoadedModuleTest {
  protected:
    struct Outcome {
        int32_t result;
        std::string out;
        std::string err;
    };

    // Runs one call with standard output and standard error captured.
    static Outcome Run(const wchar_t* input, const wchar_t* output, int32_t threshold) {
        CaptureFd err(2);
        CaptureFd out(1);
        const int32_t result = convert_(input, output, threshold);
        std::string o = out.Finish();
        return Outcome{result, o, err.Finish()};
    }
    static Outcome Run(const std::string& input, const std::string& output, int32_t threshold) {
        const std::wstring in(input.begin(), input.end());
        const std::wstring out(output.begin(), output.end());
        return Run(in.c_str(), out.c_str(), threshold);
    }

    TempDir dir_;
};

// A picture whose colours change along each row and from row to row.
Rgb RampColour(int x, int y) {
    return Rgb{static_cast<std::uint8_t>(x * 20 + 3), static_cast<std::uint8_t>(x * 20 + y),
               static_cast<std::uint8_t>(255 - x * 20)};
}

Bytes Ramp(int width, int height) {
    return MakeBMP(width, height, RampColour);
}

// What the module must write for Ramp at a threshold; the gray values
// themselves are proven over all colours by the gray value tests.
Bytes ExpectedRamp(int width, int height, int threshold) {
    Bytes expected = MakeHeaders(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Rgb c = RampColour(x, y);
            const int gray = bmpbinary::ComputeGray(c.blue, c.green, c.red);
            const std::uint8_t v = gray >= threshold ? 255 : 0;
            expected.insert(expected.end(), {v, v, v});
        }
        expected.insert(expected.end(), static_cast<std::size_t>(width % 4), 255);
    }
    return expected;
}

TEST_F(Module, ConvertsAndPrintsTheFiveMessages) {
    WriteFile(dir_.File("in.bmp"), Ramp(7, 3));
    const Outcome o = Run(dir_.File("in.bmp"), dir_.File("out.bmp"), 64);
    EXPECT_EQ(o.result, 999);
    EXPECT_EQ(o.out, kAllMessages);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(ReadFile(dir_.File("out.bmp")), ExpectedRamp(7, 3, 64));
    EXPECT_EQ(dir_.Entries(), (std::vector<std::string>{"in.bmp", "out.bmp"}));
}

// The bundled photograph, as a regression fixture for every target. The
// digest was checked against an independent conversion in Python, whose
// floats are IEEE doubles evaluated without contraction.
TEST_F(Module, SamplePictureConvertsToKnownBytes) {
    const std::string sample = std::string(BMPBINARY_SOURCE_DIR) + "/samples/chelsea.bmp";
    ASSERT_EQ(Run(sample, dir_.File("out.bmp"), 128).result, 999);
    const Bytes in = ReadFile(sample);
    const Bytes out = ReadFile(dir_.File("out.bmp"));
    ASSERT_EQ(out.size(), in.size());
    EXPECT_TRUE(std::equal(in.begin(), in.begin() + 54, out.begin()));
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (std::uint8_t b : out) {
        hash = (hash ^ b) * 0x100000001b3ull;
    }
    EXPECT_EQ(hash, 0x9cf2983fee8a0764ull);
}

TEST_F(Module, ThresholdUsesItsLowEightBits) {
    WriteFile(dir_.File("in.bmp"), Ramp(13, 1));
    for (auto [given, used] : {std::pair{256, 0}, std::pair{-1, 255}, std::pair{511, 255},
                               std::pair{300, 44}, std::pair{-256, 0}, std::pair{0, 0}}) {
        ASSERT_EQ(Run(dir_.File("in.bmp"), dir_.File("out.bmp"), given).result, 999);
        EXPECT_EQ(ReadFile(dir_.File("out.bmp")), ExpectedRamp(13, 1, used)) << given;
    }
}

TEST_F(Module, SamePathReplacesTheInput) {
    WriteFile(dir_.File("pic.bmp"), Ramp(6, 4));
    EXPECT_EQ(Run(dir_.File("pic.bmp"), dir_.File("pic.bmp"), 50).result, 999);
    EXPECT_EQ(ReadFile(dir_.File("pic.bmp")), ExpectedRamp(6, 4, 50));
}

TEST_F(Module, TruncatedInputReadsAsFF) {
    Bytes bmp = MakeBMP(2, 3, [](int, int) { return Rgb{0, 0, 0}; });
    bmp.resize(54 + 8 + 1); // one byte into the second row
    WriteFile(dir_.File("in.bmp"), bmp);
    ASSERT_EQ(Run(dir_.File("in.bmp"), dir_.File("out.bmp"), 128).result, 999);
    // Row 1's first pixel is blue 0 with green and red 0xFF: gray 226.
    Bytes expected = MakeHeaders(2, 3);
    expected.insert(expected.end(), {0, 0, 0, 0, 0, 0, 255, 255});
    expected.insert(expected.end(), 16, 255);
    EXPECT_EQ(ReadFile(dir_.File("out.bmp")), expected);
}

#if defined(_WIN32)

// The ANSI form of this name is "?t? ??.bmp" under code page 1252 (é is in
// it, the others are not), and '?' cannot be in a Windows file name: only
// the wide path can name the file.
TEST_F(Module, PathsOutsideTheAnsiCodePageOpenByTheirWideForm) {
    const std::wstring dirW = std::filesystem::path(dir_.path()).wstring();
    const std::wstring in = dirW + L"/\u5199in.bmp";
    const std::wstring out = dirW + L"/\u00e9t\u00e9 \u5199\u771f.bmp";
    WriteFile(in, Ramp(3, 3));
    const Outcome o = Run(in.c_str(), out.c_str(), 100);
    EXPECT_EQ(o.result, 999) << o.err;
    EXPECT_EQ(ReadFile(out), ExpectedRamp(3, 3, 100));
    EXPECT_EQ(dir_.Entries().size(), 2u);

    // A missing file is reported under its name in UTF-8, whatever the code page.
    const std::wstring missing = dirW + L"/\u5199missing.bmp";
    const Outcome m = Run(missing.c_str(), out.c_str(), 100);
    EXPECT_EQ(m.result, BMPBINARY_ERROR_OPEN_INPUT);
    EXPECT_NE(m.err.find("/\xE5\x86\x99missing.bmp'"), std::string::npos) << m.err;
}

#else

TEST_F(Module, NonAsciiPathsUnderUtf8) {
    const char* previous = std::setlocale(LC_ALL, nullptr);
    const std::string saved = previous != nullptr ? previous : "C";
    if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr) {
        GTEST_SKIP() << "no C.UTF-8 locale";
    }
    WriteFile(dir_.File("in.bmp"), Ramp(3, 3));
    const std::wstring dirW(dir_.path().begin(), dir_.path().end());
    const std::wstring in = dirW + L"/in.bmp";
    const std::wstring out = dirW + L"/\u00e9t\u00e9 \u5199\u771f.bmp";
    const Outcome o = Run(in.c_str(), out.c_str(), 100);
    std::setlocale(LC_ALL, saved.c_str());
    EXPECT_EQ(o.result, 999) << o.err;
    EXPECT_EQ(ReadFile(dir_.File("\xc3\xa9t\xc3\xa9 \xe5\x86\x99\xe7\x9c\x9f.bmp")),
              ExpectedRamp(3, 3, 100));
}

TEST_F(Module, OutputFileKeepsPermissionsAndLinks) {
    WriteFile(dir_.File("in.bmp"), Ramp(3, 2));
    WriteFile(dir_.File("target.bmp"), {1, 2, 3});
    ASSERT_EQ(chmod(dir_.File("target.bmp").c_str(), 0640), 0);
    ASSERT_EQ(symlink("target.bmp", dir_.File("link.bmp").c_str()), 0);
    ASSERT_EQ(Run(dir_.File("in.bmp"), dir_.File("link.bmp"), 10).result, 999);

    struct stat st {};
    ASSERT_EQ(lstat(dir_.File("link.bmp").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link itself was replaced";
    ASSERT_EQ(stat(dir_.File("target.bmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(ReadFile(dir_.File("target.bmp")), ExpectedRamp(3, 2, 10));

    // A new file gets 0666 less the umask, as fopen would create it.
    const mode_t old = umask(027);
    const int32_t r = Run(dir_.File("in.bmp"), dir_.File("new.bmp"), 10).result;
    umask(old);
    ASSERT_EQ(r, 999);
    ASSERT_EQ(stat(dir_.File("new.bmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

#endif // _WIN32

TEST_F(Module, DevicesAreWrittenDirectly) {
    WriteFile(dir_.File("in.bmp"), Ramp(3, 2));
#if defined(_WIN32)
    EXPECT_EQ(Run(dir_.File("in.bmp"), "NUL", 10).result, 999);
#else
    EXPECT_EQ(Run(dir_.File("in.bmp"), "/dev/null", 10).result, 999);
#endif
    EXPECT_EQ(dir_.Entries(), std::vector<std::string>{"in.bmp"});
}

TEST_F(Module, NarrowPathOf199BytesFitsAnd200DoesNot) {
    // Built relative to the test's folder so that the length is exact.
    const std::filesystem::path saved = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    WriteFile("in.bmp", Ramp(3, 1));
    const std::string fits(199, 'a');
    const std::string over(200, 'b');
    const Outcome ok = Run("in.bmp", fits, 100);
    const Outcome bad = Run("in.bmp", over, 100);
    const bool wrote = FileExists(fits);
    const bool wroteOver = FileExists(over);
    std::filesystem::current_path(saved);
    EXPECT_EQ(ok.result, 999) << ok.err;
    EXPECT_TRUE(wrote);
    EXPECT_EQ(bad.result, BMPBINARY_ERROR_BAD_ARGUMENT);
    EXPECT_NE(bad.err.find("'" + std::string(48, 'b') + "...'"), std::string::npos) << bad.err;
    EXPECT_FALSE(wroteOver);
}

struct FailureCase {
    const char* name;
    int32_t result;
};

// Every failure: a distinct result, one line on standard error naming the
// file, no progress message after the failure, and files left as they were.
TEST_F(Module, FailuresReportAndLeaveFilesAlone) {
    const Bytes original = {'k', 'e', 'e', 'p'};
    WriteFile(dir_.File("in.bmp"), Ramp(5, 5));
    WriteFile(dir_.File("existing.bmp"), original);
    std::filesystem::create_directory(dir_.File("folder"));
    Bytes huge = MakeHeaders(70000, 70000);
    WriteFile(dir_.File("huge.bmp"), huge);

    struct Case {
        std::string input;
        std::string output;
        int32_t result;
        std::string named;    // the path the message must name
        std::string messages; // standard output up to the failure
    };
    const std::string first = "Input filename: ";
    const std::string three = first + "Starting Binarization_func...\nSet threshold [0, 255]: ";
    const Case cases[] = {
        {dir_.File("missing.bmp"), dir_.File("existing.bmp"), BMPBINARY_ERROR_OPEN_INPUT,
         dir_.File("missing.bmp"), first},
#if defined(_WIN32)
        // The C library there refuses to open a folder at all.
        {dir_.File("folder"), dir_.File("existing.bmp"), BMPBINARY_ERROR_OPEN_INPUT,
         dir_.File("folder"), first},
#else
        {dir_.File("folder"), dir_.File("existing.bmp"), BMPBINARY_ERROR_READ_INPUT,
         dir_.File("folder"), first},
#endif
        {dir_.File("huge.bmp"), dir_.File("existing.bmp"), BMPBINARY_ERROR_IMAGE_TOO_LARGE,
         dir_.File("huge.bmp"), first},
        {dir_.File("in.bmp"), dir_.File("no/such/dir/out.bmp"), BMPBINARY_ERROR_CREATE_OUTPUT,
         dir_.File("no/such/dir"), three},
        {dir_.File("in.bmp"), dir_.File("folder"), BMPBINARY_ERROR_CREATE_OUTPUT,
         dir_.File("folder"), three},
#if !defined(_WIN32)
        {dir_.File("in.bmp"), "/dev/full", BMPBINARY_ERROR_WRITE_OUTPUT, "/dev/full", three},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input + " -> " + c.output);
        const Outcome o = Run(c.input, c.output, 128);
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.out, c.messages);
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
        EXPECT_NE(o.err.find("'" + c.named + "'"), std::string::npos) << o.err;
        EXPECT_EQ(ReadFile(dir_.File("existing.bmp")), original);
        EXPECT_EQ(dir_.Entries(),
                  (std::vector<std::string>{"existing.bmp", "folder", "huge.bmp", "in.bmp"}));
    }
}

TEST_F(Module, NullPathsAreBadArguments) {
    WriteFile(dir_.File("in.bmp"), Ramp(3, 1));
    const std::string path = dir_.File("in.bmp");
    const std::wstring in(path.begin(), path.end());
    for (auto [input, output] : {std::pair<const wchar_t*, const wchar_t*>{nullptr, in.c_str()},
                                 {in.c_str(), nullptr},
                                 {nullptr, nullptr}}) {
        const Outcome o = Run(input, output, 1);
        EXPECT_EQ(o.result, BMPBINARY_ERROR_BAD_ARGUMENT);
        EXPECT_EQ(o.out, "Input filename: ");
        EXPECT_NE(o.err.find("no path given"), std::string::npos);
    }
}

// The POSIX forms of these are among the fault tests.
#if defined(_WIN32)

// A file that another program holds open, letting readers in but no writer,
// can be read but must not be replaced behind that program's back.
TEST_F(Module, FileHeldWithoutWriteSharingIsReadButNotReplaced) {
    const Bytes bmp = Ramp(3, 5);
    WriteFile(dir_.File("pic.bmp"), bmp);
    const std::wstring path = std::filesystem::path(dir_.File("pic.bmp")).wstring();
    HANDLE holder = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    const Outcome same = Run(dir_.File("pic.bmp"), dir_.File("pic.bmp"), 10);
    const Outcome other = Run(dir_.File("pic.bmp"), dir_.File("copy.bmp"), 10);
    CloseHandle(holder);
    EXPECT_EQ(same.result, BMPBINARY_ERROR_CREATE_OUTPUT) << same.err;
    EXPECT_NE(same.err.find("pic.bmp"), std::string::npos) << same.err;
    EXPECT_EQ(other.result, 999) << other.err;
    EXPECT_EQ(ReadFile(dir_.File("pic.bmp")), bmp);
    EXPECT_EQ(ReadFile(dir_.File("copy.bmp")), ExpectedRamp(3, 5, 10));
    EXPECT_EQ(dir_.Entries(), (std::vector<std::string>{"copy.bmp", "pic.bmp"}));
}

// A read-only file is not replaced, whoever the user is.
TEST_F(Module, ReadOnlyFileIsNotReplaced) {
    WriteFile(dir_.File("in.bmp"), Ramp(3, 1));
    WriteFile(dir_.File("locked.bmp"), {9});
    chmod(dir_.File("locked.bmp").c_str(), 0444);
    const int32_t result = Run(dir_.File("in.bmp"), dir_.File("locked.bmp"), 10).result;
    const Bytes kept = ReadFile(dir_.File("locked.bmp"));
    chmod(dir_.File("locked.bmp").c_str(), 0644); // removable again
    EXPECT_EQ(result, BMPBINARY_ERROR_CREATE_OUTPUT);
    EXPECT_EQ(kept, Bytes{9});
}

#endif // _WIN32

TEST_F(Module, HugeDeclaredImageWritesWhiteRowsWithoutStoringThem) {
    // 54 bytes declaring 4000 x 4000 (48 MB of pixel data): every row lies
    // past the end and is written as 0xFF.
    WriteFile(dir_.File("lying.bmp"), MakeHeaders(4000, 4000));
    ASSERT_EQ(Run(dir_.File("lying.bmp"), dir_.File("out.bmp"), 255).result, 999);
    const Bytes out = ReadFile(dir_.File("out.bmp"));
    ASSERT_EQ(out.size(), 54u + 4000u * 12000u);
    EXPECT_EQ(std::count(out.begin() + 54, out.end(), 0xFF), 4000 * 12000);
}

TEST_F(Module, TwoThreadsConvertAtOnce) {
    WriteFile(dir_.File("a.bmp"), Ramp(11, 300));
    WriteFile(dir_.File("b.bmp"), Ramp(12, 200));
    const std::wstring dirW(dir_.path().begin(), dir_.path().end());
    const std::wstring a_in = dirW + L"/a.bmp", a_out = dirW + L"/a-out.bmp";
    const std::wstring b_in = dirW + L"/b.bmp", b_out = dirW + L"/b-out.bmp";
    int32_t ra = 0;
    int32_t rb = 0;
    {
        CaptureFd out(1);
        std::thread a([&] {
            for (int i = 0; i < 20; ++i) {
                ra = convert_(a_in.c_str(), a_out.c_str(), 100) == 999 ? ra + 1 : ra;
            }
        });
        std::thread b([&] {
            for (int i = 0; i < 20; ++i) {
                rb = convert_(b_in.c_str(), b_out.c_str(), 40) == 999 ? rb + 1 : rb;
            }
        });
        a.join();
        b.join();
    }
    EXPECT_EQ(ra, 20);
    EXPECT_EQ(rb, 20);
    EXPECT_EQ(ReadFile(dir_.File("a-out.bmp")), ExpectedRamp(11, 300, 100));
    EXPECT_EQ(ReadFile(dir_.File("b-out.bmp")), ExpectedRamp(12, 200, 40));
}

} // namespace
