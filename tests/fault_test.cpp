// SPDX-License-Identifier: MIT
// The module under faults it cannot prevent: each allocation of a call made
// to fail in turn, each write of the output, each call that puts the output
// in place, folders it may not write, inputs that are not files, and headers
// that lie about the size of the image. The output's faults are run with
// unnamed temporary files and, as on a file system without them, with named
// ones. Every failure must return a failure result, release all it
// took, and leave every existing file byte for byte as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bmpbinary.h"
#include "fault_injection.h"
#include "module_handle.h"
#include "test_support.h"

namespace {

using bmpbinary_test::AllocationCounts;
using bmpbinary_test::Bytes;
using bmpbinary_test::kTemporaryKinds;
using bmpbinary_test::MakeBMP;
using bmpbinary_test::MakeHeaders;
using bmpbinary_test::ReadFile;
using bmpbinary_test::Rgb;
using bmpbinary_test::TempDir;
using bmpbinary_test::TemporaryKind;
using bmpbinary_test::UsingTemporaryKind;
using bmpbinary_test::WriteFile;

// Every file in a folder with its bytes, and every subfolder: what a failed
// call must leave exactly as it found it.
using Snapshot = std::map<std::string, Bytes>;

Snapshot TakeSnapshot(const std::string& dir) {
    Snapshot files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        files[name] = entry.is_regular_file() ? ReadFile(entry.path().string()) : Bytes{'/'};
    }
    return files;
}

void Restore(const std::string& dir, const Snapshot& files) {
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (!files.contains(entry.path().filename().string())) {
            std::filesystem::remove_all(entry.path());
        }
    }
    for (const auto& [name, bytes] : files) {
        if (bytes != Bytes{'/'}) {
            WriteFile(dir + "/" + name, bytes);
        }
    }
}

std::wstring Wide(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

bool IsFailureResult(int32_t result) {
    return result <= BMPBINARY_ERROR_BAD_ARGUMENT && result >= BMPBINARY_ERROR_INTERNAL;
}

Rgb RampColour(int x, int y) {
    return Rgb{static_cast<std::uint8_t>(x * 7 + y), static_cast<std::uint8_t>(x * 13),
               static_cast<std::uint8_t>(255 - y * 3)};
}

class Faults : public bmpbinary_test::LoadedModuleTest {
  protected:
    static void SetUpTestSuite() {
        LoadedModuleTest::SetUpTestSuite();
        bmpbinary_test::SetModuleCode(handle_);
        std::signal(SIGXFSZ, SIG_IGN); // an exceeded file size limit shows as EFBIG
    }

    struct Outcome {
        int32_t result;
        std::string err;
        AllocationCounts counts;
    };

    // One call, standard output discarded, standard error collected through
    // a pipe (so that a file size limit cannot touch it), allocations counted
    // and the failAt-th one failed.
    static Outcome Call(const std::string& input, const std::string& output,
                        std::uint64_t failAt = 0) {
        const std::wstring in = Wide(input);
        const std::wstring out = Wide(output);
        int pipeFds[2];
        EXPECT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
        std::fflush(nullptr);
        const int savedOut = dup(1);
        const int savedErr = dup(2);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, 1);
        dup2(pipeFds[1], 2);
        close(null);
        close(pipeFds[1]);

        bmpbinary_test::ArmAllocations(failAt);
        const int32_t result = convert_(in.c_str(), out.c_str(), 100);
        const AllocationCounts counts = bmpbinary_test::DisarmAllocations();

        dup2(savedOut, 1);
        dup2(savedErr, 2);
        close(savedOut);
        close(savedErr);
        std::string err;
        char buffer[512];
        for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
            err.append(buffer, static_cast<std::size_t>(n));
        }
        close(pipeFds[0]);
        return Outcome{result, err, counts};
    }

    // A failed call: one line on standard error naming a file, every file as
    // it was, and nothing it allocated still held.
    static void ExpectCleanFailure(const Outcome& o, const std::string& dir,
                                   const Snapshot& before) {
        EXPECT_TRUE(IsFailureResult(o.result)) << o.result;
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
        EXPECT_EQ(o.err.rfind("BMPBinary: ", 0), 0u) << o.err;
        EXPECT_NE(o.err.find("'/"), std::string::npos) << o.err;
        EXPECT_TRUE(TakeSnapshot(dir) == before) << "a file changed or was left behind";
        EXPECT_EQ(o.counts.live, 0u) << "blocks the call did not release";
    }

    TempDir dir_;
};

// Where a call reads and writes; "dev" outputs name a device, not a file in
// the folder. Each one is run once to count its allocations and find what a
// successful call writes.
struct Scenario {
    const char* name;
    Bytes input;
    const char* inputName;
    const char* outputName; // a name in the folder, or an absolute device path
    bool outputExists;
};

std::vector<Scenario> Scenarios() {
    const Bytes ramp = MakeBMP(7, 5, RampColour);
    // Cut inside the second row: the rest is filled, not read.
    Bytes shortInput = MakeBMP(3, 3, RampColour);
    shortInput.resize(54 + 12 + 5);
    return {
        {"new output", ramp, "in.bmp", "out.bmp", false},
        {"existing output", ramp, "in.bmp", "out.bmp", true},
        {"same path", ramp, "pic.bmp", "pic.bmp", true},
        {"input cut in its pixel data", shortInput, "in.bmp", "out.bmp", true},
        {"output on /dev/full", ramp, "in.bmp", "/dev/full", false},
    };
}

struct Prepared {
    std::string input;
    std::string output;
    Snapshot before;
};

Prepared Prepare(const TempDir& dir, const Scenario& s) {
    Prepared p;
    p.input = dir.File(s.inputName);
    p.output = s.outputName[0] == '/' ? s.outputName : dir.File(s.outputName);
    WriteFile(p.input, s.input);
    if (s.outputExists && p.output != p.input) {
        WriteFile(p.output, {'o', 'l', 'd'});
    }
    p.before = TakeSnapshot(dir.path());
    return p;
}

TEST_F(Faults, EveryAllocationOfACallFailsInTurn) {
    if (!bmpbinary_test::AllocationFaultsAvailable()) {
        GTEST_SKIP() << "the sanitizer's runtime owns the allocator";
    }
    // The first call of a process sets up a few things of the C library's
    // once; counting starts after it.
    const Scenario warmUp = Scenarios().front();
    const Prepared w = Prepare(dir_, warmUp);
    ASSERT_EQ(Call(w.input, w.output).result, BMPBINARY_OK);
    Restore(dir_.path(), {});

    for (const TemporaryKind& kind : kTemporaryKinds) {
        SCOPED_TRACE(kind.name);
        const UsingTemporaryKind using_(kind);
        for (const Scenario& s : Scenarios()) {
            SCOPED_TRACE(s.name);
            const Prepared p = Prepare(dir_, s);
            const Outcome counted = Call(p.input, p.output);
            ASSERT_EQ(counted.counts.live, 0u);
            if (counted.counts.calls == 0) {
                // The conversion itself needs no heap (a device is written
                // straight, names fit the strings' own room): nothing to fail.
                continue;
            }
            const Snapshot after = TakeSnapshot(dir_.path());

            std::set<int32_t> results;
            int tolerated = 0;
            for (std::uint64_t k = 1; k <= counted.counts.calls; ++k) {
                SCOPED_TRACE("allocation " + std::to_string(k) + " of " +
                             std::to_string(counted.counts.calls));
                Restore(dir_.path(), p.before);
                const Outcome o = Call(p.input, p.output, k);
                ASSERT_EQ(o.counts.failed, 1u) << "the call made fewer allocations than counted";
                if (o.result == counted.result && counted.result == BMPBINARY_OK) {
                    // The C library can do without some blocks (a stream falls
                    // back to no buffer): then the call must still be right.
                    ++tolerated;
                    EXPECT_TRUE(TakeSnapshot(dir_.path()) == after);
                    EXPECT_EQ(o.counts.live, 0u);
                    continue;
                }
                results.insert(o.result);
                ExpectCleanFailure(o, dir_.path(), p.before);
            }
            Restore(dir_.path(), {});
            std::printf("[ faults   ] %s, %s: %llu allocations, %d survived, results", kind.name,
                        s.name, static_cast<unsigned long long>(counted.counts.calls), tolerated);
            for (int32_t r : results) {
                std::printf(" %d", r);
            }
            std::printf("\n");
        }
    }
}

// The output file is limited in size at every multiple of 512 bytes, where
// a stream hands its buffer to the system whatever the buffer's size, and
// just around each, so that each write in turn is the one that fails, the
// last (made by fclose) included.
TEST_F(Faults, EveryWriteOfTheOutputFailsInTurn) {
    const Bytes input = MakeBMP(101, 40, RampColour); // 12214 bytes out: several buffers
    std::vector<std::uint64_t> limits = {0, 1, 53, 54, 55, input.size() - 1};
    for (std::uint64_t at = 512; at < input.size(); at += 512) {
        limits.insert(limits.end(), {at - 1, at, at + 1});
    }
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);

    for (const TemporaryKind& kind : kTemporaryKinds) {
        SCOPED_TRACE(kind.name);
        const UsingTemporaryKind using_(kind);
        for (const Scenario& s : Scenarios()) {
            if (s.outputName[0] == '/' || s.input.size() <= 54) {
                continue;
            }
            SCOPED_TRACE(s.name);
            Scenario big = s;
            big.input = input;
            const Prepared p = Prepare(dir_, big);
            for (const std::uint64_t limit : limits) {
                SCOPED_TRACE("file size limit " + std::to_string(limit));
                Restore(dir_.path(), p.before);
                rlimit lowered = saved;
                lowered.rlim_cur = limit;
                ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lowered), 0);
                const Outcome o = Call(p.input, p.output);
                ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
                EXPECT_EQ(o.result, BMPBINARY_ERROR_WRITE_OUTPUT);
                ExpectCleanFailure(o, dir_.path(), p.before);
                EXPECT_NE(o.err.find(strerror(EFBIG)), std::string::npos) << o.err;
            }
            Restore(dir_.path(), {});
        }
    }
}

// A new output is linked in by one call, an existing one by a link to a
// temporary name and a rename over it (a named temporary file needs the
// rename only): each of these calls fails in turn.
TEST_F(Faults, FailedRenameOrLinkLeavesTheTargetAndNoTemporary) {
    for (const TemporaryKind& kind : kTemporaryKinds) {
        SCOPED_TRACE(kind.name);
        const UsingTemporaryKind using_(kind);
        for (const Scenario& s : Scenarios()) {
            if (s.outputName[0] == '/') {
                continue; // a device is written directly, with no rename
            }
            SCOPED_TRACE(s.name);
            const Prepared p = Prepare(dir_, s);
            bmpbinary_test::FailPlacement(0);
            ASSERT_EQ(Call(p.input, p.output).result, BMPBINARY_OK);
            const int steps = bmpbinary_test::PlacementCalls();
            ASSERT_GT(steps, 0);
            for (int step = 1; step <= steps; ++step) {
                SCOPED_TRACE("step " + std::to_string(step) + " of " + std::to_string(steps));
                Restore(dir_.path(), p.before);
                bmpbinary_test::FailPlacement(EIO, step);
                const Outcome o = Call(p.input, p.output);
                bmpbinary_test::FailPlacement(0);
                EXPECT_EQ(o.result, BMPBINARY_ERROR_WRITE_OUTPUT);
                ExpectCleanFailure(o, dir_.path(), p.before);
                EXPECT_NE(o.err.find(p.output), std::string::npos) << o.err;
            }
            Restore(dir_.path(), {});
        }
    }
}

TEST_F(Faults, InputThatIsADirectory) {
    mkdir(dir_.File("folder").c_str(), 0755);
    WriteFile(dir_.File("out.bmp"), {'o', 'l', 'd'});
    const Snapshot before = TakeSnapshot(dir_.path());
    for (const char* output : {"out.bmp", "new.bmp", "folder"}) {
        SCOPED_TRACE(output);
        const Outcome o = Call(dir_.File("folder"), dir_.File(output));
        EXPECT_EQ(o.result, BMPBINARY_ERROR_READ_INPUT);
        ExpectCleanFailure(o, dir_.path(), before);
        EXPECT_NE(o.err.find(dir_.File("folder")), std::string::npos) << o.err;
    }
}

// Runs one call as a user who may not write where root may: the superuser
// ignores permissions, so as root the call runs in a child process that has
// given up its privileges. Returns INT32_MIN when that is not possible.
int32_t CallUnprivileged(BMPBinaryFunction convert, const std::string& input,
                         const std::string& output, uid_t user) {
    const std::wstring in = Wide(input);
    const std::wstring out = Wide(output);
    return bmpbinary_test::RunInChild([&] { return convert(in.c_str(), out.c_str(), 100); }, user,
                                      user, false);
}

// A read-only folder: the temporary file cannot be created, so an existing
// output, and an input that is also the output, must survive. A read-only
// file in a writable folder is not replaced either, as "wb" could not open it.
TEST_F(Faults, ReadOnlyOutputFolderOrFile) {
    constexpr uid_t kNobody = 65534;
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0); // the user must reach the files
    const std::string ro = dir_.File("ro");
    const std::string rw = dir_.File("rw");
    ASSERT_EQ(mkdir(ro.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(rw.c_str(), 0755), 0);
    WriteFile(ro + "/pic.bmp", MakeBMP(3, 5, RampColour));
    WriteFile(ro + "/out.bmp", {'o', 'l', 'd'});
    WriteFile(rw + "/locked.bmp", {'o', 'l', 'd'});
    WriteFile(rw + "/in.bmp", MakeBMP(3, 5, RampColour));
    for (const std::string& path :
         {ro, ro + "/pic.bmp", ro + "/out.bmp", rw, rw + "/locked.bmp", rw + "/in.bmp"}) {
        ASSERT_EQ(chown(path.c_str(), geteuid() == 0 ? kNobody : geteuid(), static_cast<gid_t>(-1)),
                  0);
    }
    ASSERT_EQ(chmod(ro.c_str(), 0555), 0);
    ASSERT_EQ(chmod((rw + "/locked.bmp").c_str(), 0444), 0);
    const Snapshot before = TakeSnapshot(dir_.path());
    const Snapshot beforeRo = TakeSnapshot(ro);
    const Snapshot beforeRw = TakeSnapshot(rw);

    const std::pair<std::string, std::string> cases[] = {
        {ro + "/pic.bmp", ro + "/pic.bmp"},
        {ro + "/pic.bmp", ro + "/out.bmp"},
        {ro + "/pic.bmp", ro + "/new.bmp"},
        {rw + "/in.bmp", rw + "/locked.bmp"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in + " -> " + out);
        const int32_t result = CallUnprivileged(convert_, in, out, kNobody);
        if (result == INT32_MIN) {
            GTEST_SKIP() << "cannot give up privileges here";
        }
        EXPECT_EQ(result, BMPBINARY_ERROR_CREATE_OUTPUT);
        EXPECT_TRUE(TakeSnapshot(ro) == beforeRo);
        EXPECT_TRUE(TakeSnapshot(rw) == beforeRw);
    }
}

// Headers that declare the most pixel data a BMP file can describe, in
// three shapes, in a file of the 54 header bytes alone.
struct Dimensions {
    std::int32_t width;
    std::int32_t height;
};

std::uint64_t DeclaredFileSize(Dimensions d) {
    const auto width = static_cast<std::uint64_t>(d.width);
    const std::uint64_t row = 3 * width + width % 4;
    return 54 + row * static_cast<std::uint64_t>(d.height);
}

constexpr Dimensions kLargestAllowed[] = {
    {1, 1073741810}, // 4-byte rows
    {1431655746, 1}, // one row of 4294967240 bytes
    {65535, 21845},  // near square
};
constexpr Dimensions kPastTheBound[] = {
    {1, 1073741811},
    {1431655747, 1},
    {65535, 21846},
    {0x7FFFFFFF, 0x7FFFFFFF},
};

TEST(LyingHeaders, DimensionsSitOnEitherSideOfTheBound) {
    for (Dimensions d : kLargestAllowed) {
        EXPECT_LE(DeclaredFileSize(d), 0xFFFFFFFFull) << d.width << "x" << d.height;
        EXPECT_GT(DeclaredFileSize({d.width, d.height + 1}), 0xFFFFFFFFull);
    }
    for (Dimensions d : kPastTheBound) {
        EXPECT_GT(DeclaredFileSize(d), 0xFFFFFFFFull) << d.width << "x" << d.height;
    }
}

// Runs one call in a child process and returns its peak resident memory in
// KiB, or -1 when the call did not succeed.
long PeakKiBOfCallInChild(BMPBinaryFunction convert, const std::string& input) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        const std::wstring in = Wide(input);
        _exit(convert(in.c_str(), L"/dev/null", 128) == BMPBINARY_OK ? 0 : 1);
    }
    int status = 0;
    rusage usage{};
    if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return -1;
    }
    return usage.ru_maxrss;
}

TEST_F(Faults, LargestDeclaredImageStaysWithinTheMemoryBound) {
    // The bound is the input's size plus a few MiB; a 1 x 1 image run the
    // same way is the base.
    constexpr long kFewMiB = 4 * 1024;
    WriteFile(dir_.File("tiny.bmp"), MakeBMP(1, 1, RampColour));
    const long base = PeakKiBOfCallInChild(convert_, dir_.File("tiny.bmp"));
    ASSERT_GT(base, 0);
    for (Dimensions d : kLargestAllowed) {
        SCOPED_TRACE(std::to_string(d.width) + " x " + std::to_string(d.height));
        WriteFile(dir_.File("lying.bmp"), MakeHeaders(d.width, d.height));
        const long peak = PeakKiBOfCallInChild(convert_, dir_.File("lying.bmp"));
        ASSERT_GT(peak, 0) << "the call failed";
        EXPECT_LT(peak - base, kFewMiB) << "peak " << peak << " KiB, base " << base << " KiB";
        std::printf("[ memory   ] %d x %d: peak %ld KiB, base %ld KiB\n", d.width, d.height, peak,
                    base);

        // In this process, to see what the module itself asked for.
        const Outcome o = Call(dir_.File("lying.bmp"), "/dev/null");
        EXPECT_EQ(o.result, BMPBINARY_OK);
        EXPECT_EQ(o.counts.moduleBytes, 0u) << "rows past the end of the input cost memory";
    }
}

TEST_F(Faults, PastTheBoundIsRejectedBeforeAnyAllocation) {
    WriteFile(dir_.File("out.bmp"), {'o', 'l', 'd'});
    for (Dimensions d : kPastTheBound) {
        SCOPED_TRACE(std::to_string(d.width) + " x " + std::to_string(d.height));
        // With pixel bytes after the headers too, which must not be read.
        Bytes bmp = MakeHeaders(d.width, d.height);
        bmp.resize(54 + 4096, 0x11);
        WriteFile(dir_.File("lying.bmp"), bmp);
        const Snapshot before = TakeSnapshot(dir_.path());
        const Outcome o = Call(dir_.File("lying.bmp"), dir_.File("out.bmp"));
        EXPECT_EQ(o.result, BMPBINARY_ERROR_IMAGE_TOO_LARGE);
        ExpectCleanFailure(o, dir_.path(), before);
        EXPECT_EQ(o.counts.moduleCalls, 0u) << "allocated before rejecting the header";
    }
}

// Each allocation of a call by a method fails in turn, after a call that
// counts them: BMPBINARY_ERROR_OUT_OF_MEMORY, with ENOMEM and a message of
// the door's own (opening with prefix, never the library edge's "cannot
// convert: "), nothing written to out, nothing kept. convert(out, error)
// makes the call.
void ExpectEachAllocationFailsCleanly(
    const std::function<int32_t(std::uint8_t*, bmpbinary_error*)>& convert, Bytes* out,
    const char* prefix) {
    const Bytes untouched(out->size(), 0x11);
    *out = untouched;
    bmpbinary_test::ArmAllocations(0);
    ASSERT_EQ(convert(out->data(), nullptr), BMPBINARY_OK);
    const AllocationCounts counted = bmpbinary_test::DisarmAllocations();
    ASSERT_GE(counted.calls, 2u); // the method's rows and the kernel's own
    for (std::uint64_t k = 1; k <= counted.calls; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k));
        *out = untouched;
        bmpbinary_error error{};
        bmpbinary_test::ArmAllocations(k);
        const int32_t result = convert(out->data(), &error);
        const AllocationCounts c = bmpbinary_test::DisarmAllocations();
        ASSERT_EQ(c.failed, 1u);
        EXPECT_EQ(result, BMPBINARY_ERROR_OUT_OF_MEMORY);
        EXPECT_EQ(error.system_error, ENOMEM);
        EXPECT_EQ(std::strncmp(error.message, prefix, std::strlen(prefix)), 0) << error.message;
        EXPECT_EQ(std::strstr(error.message, "cannot convert: "), nullptr)
            << "caught at the library's edge: " << error.message;
        EXPECT_EQ(*out, untouched) << "written before the memory ran out";
        EXPECT_EQ(c.live, 0u);
    }
}

using ConvertFile = int32_t (*)(const char*, const char*, int32_t, const bmpbinary_options*,
                                bmpbinary_error*);

// A picture whose 254 rows Sauvola's method would keep at window 255 take
// more than 4 MiB: the file doors read them again from the file instead.
constexpr int kWideRowsWidth = 17000;
constexpr int kWideRowsHeight = 260;

bmpbinary_options MethodOptions(std::uint32_t method, std::uint32_t output) {
    bmpbinary_options o{};
    o.size = sizeof o;
    o.method = method;
    o.window = 5;
    o.output = output;
    return o;
}

// A call of bmpbinary_convert_file by Sauvola's method at window 255 that
// reads its rows again: such a picture written to dir/wide.bmp, the output
// dir/out.bmp. The names are made beforehand, so that making the call
// allocates nothing of the test's.
struct WideRowsCall {
    ConvertFile convert = nullptr;
    std::string input;
    std::string output;
    bmpbinary_options options{};

    int32_t operator()(bmpbinary_error* error) const {
        return convert(input.c_str(), output.c_str(), 128, &options, error);
    }
};

WideRowsCall PrepareWideRows(void* handle, const TempDir& dir) {
    WideRowsCall call;
    call.convert =
        reinterpret_cast<ConvertFile>(bmpbinary_test::FindSymbol(handle, "bmpbinary_convert_file"));
    call.input = dir.File("wide.bmp");
    call.output = dir.File("out.bmp");
    call.options = MethodOptions(BMPBINARY_METHOD_SAUVOLA, BMPBINARY_OUTPUT_1BIT);
    call.options.window = 255;
    WriteFile(call.input, MakeBMP(kWideRowsWidth, kWideRowsHeight, RampColour));
    return call;
}

// Memory running out at any allocation of a call by Sauvola's method or
// dithering, counting the bytes the method needs among them, is the call's
// own failure with nothing written, through the pixel door and through a
// file door.
TEST_F(Faults, MethodsOutOfMemoryWriteNothing) {
    if (!bmpbinary_test::AllocationFaultsAvailable()) {
        GTEST_SKIP() << "the sanitizer's runtime owns the allocator";
    }
    using ConvertPixels =
        int32_t (*)(const void*, uint32_t, uint32_t, ptrdiff_t, uint32_t, int32_t, void*, ptrdiff_t,
                    uint32_t, const bmpbinary_options*, bmpbinary_error*);
    using ConvertMemory = int32_t (*)(const void*, size_t, int32_t, void*, size_t, size_t*,
                                      const bmpbinary_options*, bmpbinary_error*);
    const auto convertPixels = reinterpret_cast<ConvertPixels>(
        bmpbinary_test::FindSymbol(handle_, "bmpbinary_convert_pixels"));
    const auto convertMemory = reinterpret_cast<ConvertMemory>(
        bmpbinary_test::FindSymbol(handle_, "bmpbinary_convert_memory"));
    ASSERT_NE(convertPixels, nullptr);
    ASSERT_NE(convertMemory, nullptr);
    Bytes pixels(3 * 40 * 30);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<std::uint8_t>(i * 37);
    }
    const Bytes bmp = MakeBMP(40, 30, RampColour);
    {
        SCOPED_TRACE("a file door, reading Sauvola's rows again from the file");
        const WideRowsCall call = PrepareWideRows(handle_, dir_);
        ASSERT_NE(call.convert, nullptr);
        const auto convert = [&call](std::uint8_t*, bmpbinary_error* error) {
            unlink(call.output.c_str());
            const int32_t result = call(error);
            EXPECT_EQ(access(call.output.c_str(), F_OK) == 0, result == BMPBINARY_OK);
            return result;
        };
        // The first threads a process starts take memory once, for good.
        ASSERT_EQ(convert(nullptr, nullptr), BMPBINARY_OK);
        Bytes out(1);
        ExpectEachAllocationFailsCleanly(convert, &out, "cannot ");
    }
    for (std::uint32_t method : {BMPBINARY_METHOD_SAUVOLA, BMPBINARY_METHOD_DITHER}) {
        SCOPED_TRACE(method);
        {
            SCOPED_TRACE("the pixel door");
            const bmpbinary_options o = MethodOptions(method, 0);
            Bytes out(40 * 30);
            ExpectEachAllocationFailsCleanly(
                [&](std::uint8_t* to, bmpbinary_error* error) {
                    return convertPixels(pixels.data(), 40, 30, 120, BMPBINARY_PIXELS_BGR24, 128,
                                         to, 40, BMPBINARY_PIXELS_GRAY8, &o, error);
                },
                &out, "cannot convert pixels: ");
        }
        {
            SCOPED_TRACE("the memory door");
            const bmpbinary_options o = MethodOptions(method, BMPBINARY_OUTPUT_1BIT);
            Bytes out(4096);
            ExpectEachAllocationFailsCleanly(
                [&](std::uint8_t* to, bmpbinary_error* error) {
                    std::size_t size = 0;
                    return convertMemory(bmp.data(), bmp.size(), 128, to, 4096, &size, &o, error);
                },
                &out, "cannot convert");
        }
    }
}

// Every read at an offset failing with EIO makes call fail naming the
// file and the reason, with every file in dir as it was and every block
// released. The first failed read stops the reading: Sauvola's team of at
// most four threads reads rows itself, so each of them may have one read
// under way when the first fails, and the caller two (a row read again and
// one of the team's rows, which it helps with).
void ExpectFailedPositionalReadsFailCleanly(const WideRowsCall& call, const TempDir& dir) {
    // The first threads a process starts take memory once, for good.
    ASSERT_EQ(call(nullptr), BMPBINARY_OK);
    WriteFile(call.output, {'o', 'l', 'd'});
    const Snapshot before = TakeSnapshot(dir.path());
    for (const TemporaryKind& kind : kTemporaryKinds) {
        SCOPED_TRACE(kind.name);
        const UsingTemporaryKind using_(kind);
        bmpbinary_test::SetPositionalReads(EIO, false);
        bmpbinary_error error{};
        bmpbinary_test::ArmAllocations(0);
        const int32_t result = call(&error);
        const AllocationCounts counts = bmpbinary_test::DisarmAllocations();
        const int reads = bmpbinary_test::PositionalReadCalls();
        bmpbinary_test::SetPositionalReads(0, false);
        EXPECT_GE(reads, 1);
        EXPECT_LE(reads, 6);
        EXPECT_EQ(result, BMPBINARY_ERROR_READ_INPUT);
        EXPECT_EQ(error.system_error, EIO);
        EXPECT_NE(std::strstr(error.message, call.input.c_str()), nullptr) << error.message;
        EXPECT_NE(std::strstr(error.message, strerror(EIO)), nullptr) << error.message;
        EXPECT_TRUE(TakeSnapshot(dir.path()) == before) << "a file changed or was left behind";
        EXPECT_EQ(counts.live, 0u) << "blocks the call did not release";
    }
}

// Sauvola's method reads the rows that leave its windows again from the
// input file: a read that fails then is the call's failure, naming the
// file and the reason, with every file as it was; a file rewritten between
// the two reads (here every read again returns other bytes) still gives a
// whole output, and nothing undefined (as the sanitizers check).
TEST_F(Faults, ReadingRowsAgainFailsOrChangesCleanly) {
    const WideRowsCall call = PrepareWideRows(handle_, dir_);
    ASSERT_NE(call.convert, nullptr);
    const std::string& output = call.output;
    ExpectFailedPositionalReadsFailCleanly(call, dir_);
    bmpbinary_test::SetPositionalReads(0, true);
    const int32_t result = call(nullptr);
    EXPECT_GT(bmpbinary_test::PositionalReadCalls(), 0);
    bmpbinary_test::SetPositionalReads(0, false);
    EXPECT_EQ(result, BMPBINARY_OK);
    EXPECT_EQ(ReadFile(output).size(),
              62u + (kWideRowsWidth + 31) / 32 * 4 * std::size_t{kWideRowsHeight});
}

// At window 5 no row is read again, and Sauvola's team reads the rows of
// the picture from the file itself on its threads: a read of theirs that
// fails is the call's failure as a failed read of the caller's is, with
// nothing written.
TEST_F(Faults, RowsTheTeamReadsFailCleanly) {
    if (std::thread::hardware_concurrency() < 2) {
        GTEST_SKIP() << "one processor: no team";
    }
    WideRowsCall call = PrepareWideRows(handle_, dir_);
    ASSERT_NE(call.convert, nullptr);
    call.options.window = 5;
    for (std::uint32_t output : {BMPBINARY_OUTPUT_1BIT, BMPBINARY_OUTPUT_SAME}) {
        SCOPED_TRACE(output);
        call.options.output = output;
        ExpectFailedPositionalReadsFailCleanly(call, dir_);
    }
}

} // namespace
