// SPDX-License-Identifier: MIT
// A call's peak resident memory is bounded whatever the image: a large
// picture, a short file whose header declares a huge one, the largest header
// allowed arriving through a pipe, and pictures of very narrow rows. Each
// call runs in a fresh process (bmpbinary_memory_probe), which reports its
// own VmHWM, so that nothing this test holds counts against the call.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bmpbinary.h"
#include "test_support.h"

extern char** environ;

namespace {

using bmpbinary_test::Bytes;
using bmpbinary_test::MakeHeaders;
using bmpbinary_test::TempDir;
using bmpbinary_test::WriteFile;

constexpr long kBoundKiB = 16 * 1024;

struct ProbeReport {
    int result = 0;
    long peakKiB = -1;
};

class Descriptor {
  public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { Close(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    void Reset(int fd) {
        Close();
        fd_ = fd;
    }
    void Close() {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }

  private:
    int fd_;
};

struct Pipe {
    Descriptor read;
    Descriptor write;
};

void OpenPipe(Pipe* pipe) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0) << std::strerror(errno);
    pipe->read.Reset(fds[0]);
    pipe->write.Reset(fds[1]);
}

// Starts the probe with arguments, its standard input fed from stdinBytes
// (the null device when there are none), and parses the line it prints.
void RunProbe(const std::vector<std::string>& arguments, const Bytes* stdinBytes,
              ProbeReport* report) {
    Pipe input;
    Pipe output;
    OpenPipe(&input);
    OpenPipe(&output);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdinBytes != nullptr) {
        posix_spawn_file_actions_adddup2(&actions, input.read.get(), STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, output.write.get(), STDOUT_FILENO);
    std::vector<std::string> strings{BMPBINARY_MEMORY_PROBE};
    strings.insert(strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& s : strings) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0) << std::strerror(spawned);
    input.read.Close();
    output.write.Close();
    if (stdinBytes != nullptr) {
        // Small enough for the pipe's buffer, so the write cannot wait on the
        // child.
        ASSERT_EQ(write(input.write.get(), stdinBytes->data(), stdinBytes->size()),
                  static_cast<ssize_t>(stdinBytes->size()));
    }
    input.write.Close();
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(output.read.get(), buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "probe failed, status " << status << ", printed '" << text << "'";
    ASSERT_EQ(std::sscanf(text.c_str(), "%d %ld", &report->result, &report->peakKiB), 2)
        << "probe printed '" << text << "'";
}

void ConvertInProbe(const std::string& input, const std::string& output, const Bytes* stdinBytes,
                    ProbeReport* report, bool oneBit = false) {
    std::vector<std::string> arguments{BMPBINARY_MODULE_PATH, input, output};
    if (oneBit) {
        arguments.insert(arguments.begin(), "--one-bit");
    }
    RunProbe(arguments, stdinBytes, report);
}

std::uint8_t PatternByte(long x, long y, int channel) {
    return static_cast<std::uint8_t>(x * 37 + y * 11 + channel * 85);
}

// A picture of width x height written a band of rows at a time, so that even
// a file of many megabytes costs this process little.
void WritePicture(const std::string& path, std::int32_t width, std::int32_t height) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"),
                                                         std::fclose);
    ASSERT_TRUE(file) << path << ": " << std::strerror(errno);
    const Bytes headers = MakeHeaders(width, height);
    std::fwrite(headers.data(), 1, headers.size(), file.get());
    const auto columns = static_cast<std::size_t>(width);
    const std::size_t rowBytes = 3 * columns + columns % 4;
    Bytes band;
    band.reserve((1 << 20) + rowBytes);
    for (long y = 0; y < height; ++y) {
        for (long x = 0; x < width; ++x) {
            for (int c = 0; c < 3; ++c) {
                band.push_back(PatternByte(x, y, c));
            }
        }
        band.insert(band.end(), columns % 4, 0);
        if (band.size() >= (1u << 20) || y + 1 == height) {
            ASSERT_EQ(std::fwrite(band.data(), 1, band.size(), file.get()), band.size());
            band.clear();
        }
    }
    ASSERT_EQ(std::fclose(file.release()), 0) << path;
}

std::uintmax_t DeclaredFileSize(std::int32_t width, std::int32_t height) {
    const auto columns = static_cast<std::uintmax_t>(width);
    return 54 + (3 * columns + columns % 4) * static_cast<std::uintmax_t>(height);
}

bool ProbeCanMeasure() {
    return std::filesystem::exists("/proc/self/status");
}

// The probe itself: what a call of a one-pixel picture costs, which is the
// floor under every measurement below, and that memory the probe's process
// uses shows in what it reports.
TEST(MemoryProbe, ReportsTheBaselineAndMemoryItUses) {
    if (!ProbeCanMeasure()) {
        GTEST_SKIP() << "no /proc/self/status";
    }
    TempDir dir;
    Bytes one = MakeHeaders(1, 1);
    one.insert(one.end(), {10, 200, 30, 0});
    WriteFile(dir.File("one.bmp"), one);
    ProbeReport baseline;
    ASSERT_NO_FATAL_FAILURE(
        ConvertInProbe(dir.File("one.bmp"), dir.File("out.bmp"), nullptr, &baseline));
    EXPECT_EQ(baseline.result, 999);
    EXPECT_GT(baseline.peakKiB, 0);
    // A baseline near the bound would leave no room to measure a call.
    EXPECT_LT(baseline.peakKiB, kBoundKiB / 2);
    RecordProperty("baseline_kib", std::to_string(baseline.peakKiB));
    std::printf("probe baseline, one-pixel call: %ld KiB\n", baseline.peakKiB);

    constexpr long kTouchedKiB = 32 * 1024;
    ProbeReport touched;
    ASSERT_NO_FATAL_FAILURE(
        RunProbe({"--touch", std::to_string(kTouchedKiB * 1024)}, nullptr, &touched));
    EXPECT_GE(touched.peakKiB, kTouchedKiB);
}

struct BoundCase {
    const char* name;
    // Prepares the input in dir; sets the probe's input and output paths and,
    // for a pipe, the bytes that go into it.
    std::function<void(const TempDir& dir, std::string* input, std::string* output, Bytes* piped)>
        prepare;
    // The output file's size when it is a regular file, else 0.
    std::uintmax_t outputSize;
};

void PrintTo(const BoundCase& c, std::ostream* os) {
    *os << c.name;
}

// Prepares the case and converts it in the probe, which must succeed within
// the bound; *output names what was written.
void ConvertWithinTheBound(const BoundCase& c, bool oneBit, const TempDir& dir,
                           std::string* output) {
    std::string input;
    Bytes piped;
    ASSERT_NO_FATAL_FAILURE(c.prepare(dir, &input, output, &piped));
    ProbeReport report;
    ASSERT_NO_FATAL_FAILURE(
        ConvertInProbe(input, *output, piped.empty() ? nullptr : &piped, &report, oneBit));
    EXPECT_EQ(report.result, 999);
    EXPECT_GT(report.peakKiB, 0);
    EXPECT_LE(report.peakKiB, kBoundKiB) << "peak resident memory of the call's process, in KiB";
    testing::Test::RecordProperty("peak_kib", std::to_string(report.peakKiB));
    std::printf("%s%s: peak %ld KiB\n", c.name, oneBit ? ", 1-bit" : "", report.peakKiB);
}

class MemoryBound : public testing::TestWithParam<BoundCase> {};

TEST_P(MemoryBound, PeakStaysWithin16MiB) {
    if (!ProbeCanMeasure()) {
        GTEST_SKIP() << "no /proc/self/status";
    }
    TempDir dir;
    std::string output;
    ASSERT_NO_FATAL_FAILURE(ConvertWithinTheBound(GetParam(), false, dir, &output));
    if (GetParam().outputSize != 0) {
        EXPECT_EQ(std::filesystem::file_size(output), GetParam().outputSize);
    }
}

// A picture in a real file, converted into a regular file beside it.
BoundCase PictureCase(const char* name, std::int32_t width, std::int32_t height) {
    return {name,
            [width, height](const TempDir& dir, std::string* input, std::string* output, Bytes*) {
                *input = dir.File("in.bmp");
                *output = dir.File("out.bmp");
                WritePicture(*input, width, height);
            },
            DeclaredFileSize(width, height)};
}

// Only the 54 header bytes, in a regular file or through a pipe; the output,
// all white rows, goes to the null device.
BoundCase HeaderOnlyCase(const char* name, std::int32_t width, std::int32_t height,
                         bool throughPipe) {
    return {name,
            [=](const TempDir& dir, std::string* input, std::string* output, Bytes* piped) {
                *output = "/dev/null";
                if (throughPipe) {
                    *input = "/dev/stdin";
                    *piped = MakeHeaders(width, height);
                } else {
                    *input = dir.File("header.bmp");
                    WriteFile(*input, MakeHeaders(width, height));
                }
            },
            0};
}

// The largest picture whose 49152-byte rows stay within a BMP file's 4 GiB:
// 87381 rows, 16 KiB short of the bound.
constexpr std::int32_t kWideWidth = 16384;
constexpr std::int32_t kRowsUnderTheBound = 87381;
static_assert(54 + 49152ull * kRowsUnderTheBound <= 0xFFFFFFFFull);
static_assert(54 + 49152ull * (kRowsUnderTheBound + 1) > 0xFFFFFFFFull);

const auto kBoundCases = testing::Values(
    PictureCase("LargePicture", 4000, 3000),
    HeaderOnlyCase("ShortFileDeclaring10000x10000", 10000, 10000, false),
    HeaderOnlyCase("LargestHeaderThroughAPipe", kWideWidth, kRowsUnderTheBound, true),
    PictureCase("RowsOfWidth1", 1, 10'000'000), PictureCase("PaddedRowsOfWidth5", 5, 2'500'000));

std::string BoundCaseName(const testing::TestParamInfo<BoundCase>& test) {
    return test.param.name;
}

INSTANTIATE_TEST_SUITE_P(Inputs, MemoryBound, kBoundCases, BoundCaseName);

// The same inputs written as 1-bit files: the output's rows are shorter
// than the input's and its pieces of other lengths, and the bound holds.
class MemoryBoundOneBit : public testing::TestWithParam<BoundCase> {};

TEST_P(MemoryBoundOneBit, PeakStaysWithin16MiB) {
    if (!ProbeCanMeasure()) {
        GTEST_SKIP() << "no /proc/self/status";
    }
    TempDir dir;
    std::string output;
    ASSERT_NO_FATAL_FAILURE(ConvertWithinTheBound(GetParam(), true, dir, &output));
    if (GetParam().outputSize != 0) {
        // As long as its own header says, rows of one bit a pixel.
        const Bytes written = bmpbinary_test::ReadFile(output);
        ASSERT_GE(written.size(), 62u);
        const auto field = [&written](std::size_t at) {
            std::uint32_t v = 0;
            for (std::size_t i = 0; i < 4; ++i) {
                v |= static_cast<std::uint32_t>(written[at + i]) << (8 * i);
            }
            return v;
        };
        EXPECT_EQ(written[28], 1);
        EXPECT_EQ(field(2), written.size());
        EXPECT_EQ(written.size(), 62 + (field(18) + 31) / 32 * 4 * std::uint64_t{field(22)});
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, MemoryBoundOneBit, kBoundCases, BoundCaseName);

// Sauvola's method keeps window - 1 rows of gray values and dithering a
// block of rows and one row of errors: wide pictures with large windows,
// declared by their headers alone and written to the null device, stay
// within the bound.
struct MethodBoundCase {
    const char* name;
    std::uint32_t method;
    std::uint32_t window;
    std::uint32_t output;
    std::int32_t width;
    std::int32_t height;
};

void PrintTo(const MethodBoundCase& c, std::ostream* os) {
    *os << c.name;
}

class MemoryBoundMethods : public testing::TestWithParam<MethodBoundCase> {};

TEST_P(MemoryBoundMethods, PeakStaysWithin16MiB) {
    if (!ProbeCanMeasure()) {
        GTEST_SKIP() << "no /proc/self/status";
    }
    const MethodBoundCase c = GetParam();
    TempDir dir;
    WriteFile(dir.File("header.bmp"), MakeHeaders(c.width, c.height));
    ProbeReport report;
    ASSERT_NO_FATAL_FAILURE(RunProbe({"--method", std::to_string(c.method),
                                      std::to_string(c.window), std::to_string(c.output),
                                      BMPBINARY_MODULE_PATH, dir.File("header.bmp"), "/dev/null"},
                                     nullptr, &report));
    EXPECT_EQ(report.result, 999);
    EXPECT_GT(report.peakKiB, 0);
    EXPECT_LE(report.peakKiB, kBoundKiB) << "peak resident memory of the call's process, in KiB";
    testing::Test::RecordProperty("peak_kib", std::to_string(report.peakKiB));
    std::printf("%s: peak %ld KiB\n", c.name, report.peakKiB);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, MemoryBoundMethods,
    testing::Values(MethodBoundCase{"Sauvola255Width16384OneBit", BMPBINARY_METHOD_SAUVOLA, 255,
                                    BMPBINARY_OUTPUT_1BIT, 16384, 3000},
                    MethodBoundCase{"Sauvola127Width65536OneBit", BMPBINARY_METHOD_SAUVOLA, 127,
                                    BMPBINARY_OUTPUT_1BIT, 65536, 600},
                    MethodBoundCase{"Sauvola161Width65536OneBit", BMPBINARY_METHOD_SAUVOLA, 161,
                                    BMPBINARY_OUTPUT_1BIT, 65536, 600},
                    MethodBoundCase{"Sauvola255Width65536OneBit", BMPBINARY_METHOD_SAUVOLA, 255,
                                    BMPBINARY_OUTPUT_1BIT, 65536, 600},
                    MethodBoundCase{"Sauvola255Width65536SameLayout", BMPBINARY_METHOD_SAUVOLA, 255,
                                    BMPBINARY_OUTPUT_SAME, 65536, 600},
                    MethodBoundCase{"Sauvola127Width65536SameLayout", BMPBINARY_METHOD_SAUVOLA, 127,
                                    BMPBINARY_OUTPUT_SAME, 65536, 600},
                    MethodBoundCase{"Sauvola1023Width4096OneBit", BMPBINARY_METHOD_SAUVOLA, 1023,
                                    BMPBINARY_OUTPUT_1BIT, 4096, 3000},
                    MethodBoundCase{"DitherWidth65536SameLayout", BMPBINARY_METHOD_DITHER, 0,
                                    BMPBINARY_OUTPUT_SAME, 65536, 600}),
    [](const testing::TestParamInfo<MethodBoundCase>& test) {
        return std::string(test.param.name);
    });

// The command, as a user runs it, on a picture 65,536 pixels wide whose
// file holds 300 of the 600 rows its header declares: Sauvola's method with
// the largest windows that matter reads the rows leaving its windows again
// from the file, those past its end as white, and stays within the bound
// (which the probe's own memory before it starts the command counts in).
TEST(MemoryBoundCommand, SauvolaOfAWideCutPictureStaysWithin16MiB) {
#if !defined(BMPBINARY_CLI_PATH)
    GTEST_SKIP() << "the command is not built";
#else
    if (!ProbeCanMeasure()) {
        GTEST_SKIP() << "no /proc/self/status";
    }
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(WritePicture(dir.File("wide.bmp"), 65536, 300));
    Bytes headers = MakeHeaders(65536, 600);
    {
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(
            std::fopen(dir.File("wide.bmp").c_str(), "r+b"), std::fclose);
        ASSERT_TRUE(file);
        ASSERT_EQ(std::fwrite(headers.data(), 1, headers.size(), file.get()), headers.size());
    }
    for (const char* window : {"161", "255"}) {
        ProbeReport report;
        ASSERT_NO_FATAL_FAILURE(
            RunProbe({"--command", BMPBINARY_CLI_PATH, "-1", "-m", "sauvola",
                      std::string("--window=") + window, dir.File("wide.bmp"), dir.File("out.bmp")},
                     nullptr, &report));
        EXPECT_EQ(report.result, 0) << "the command's exit status, window " << window;
        EXPECT_LE(report.peakKiB, kBoundKiB) << "window " << window;
        EXPECT_EQ(std::filesystem::file_size(dir.File("out.bmp")), 62u + 8192u * 600);
        std::printf("the command, window %s: peak %ld KiB\n", window, report.peakKiB);
        std::filesystem::remove(dir.File("out.bmp"));
    }
#endif
}

// The pixel door holds what the methods' kernels hold and never a copy of
// the picture: a gray picture converted in place, whose own bytes (twice
// the bound or more) are part of the peak, adds no more than the bound.
struct PixelBoundCase {
    const char* name;
    std::uint32_t method;
    std::uint32_t window;
    std::uint32_t width;
    std::uint32_t height;
};

class MemoryBoundPixels : public testing::TestWithParam<PixelBoundCase> {};

TEST_P(MemoryBoundPixels, PeakPastThePictureStaysWithin16MiB) {
    if (!ProbeCanMeasure()) {
        GTEST_SKIP() << "no /proc/self/status";
    }
    const PixelBoundCase c = GetParam();
    const long pictureKiB = static_cast<long>(std::uint64_t{c.width} * c.height / 1024);
    ASSERT_GE(pictureKiB, 2 * kBoundKiB);
    ProbeReport report;
    ASSERT_NO_FATAL_FAILURE(
        RunProbe({"--pixels", std::to_string(c.method), std::to_string(c.window),
                  std::to_string(c.width), std::to_string(c.height), BMPBINARY_MODULE_PATH},
                 nullptr, &report));
    EXPECT_EQ(report.result, 999);
    EXPECT_GT(report.peakKiB, pictureKiB);
    EXPECT_LE(report.peakKiB - pictureKiB, kBoundKiB)
        << "peak resident memory past the picture's, in KiB";
    std::printf("%s: peak %ld KiB, of which the picture %ld KiB\n", c.name, report.peakKiB,
                pictureKiB);
}

INSTANTIATE_TEST_SUITE_P(Inputs, MemoryBoundPixels,
                         testing::Values(PixelBoundCase{"Sauvola127Width65536",
                                                        BMPBINARY_METHOD_SAUVOLA, 127, 65536, 600},
                                         PixelBoundCase{"Sauvola1023Width4096",
                                                        BMPBINARY_METHOD_SAUVOLA, 1023, 4096, 9000},
                                         PixelBoundCase{"DitherWidth65536", BMPBINARY_METHOD_DITHER,
                                                        0, 65536, 600}),
                         [](const testing::TestParamInfo<PixelBoundCase>& test) {
                             return std::string(test.param.name);
                         });

} // namespace
