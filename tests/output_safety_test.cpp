// SPDX-License-Identifier: MIT
// The output and input files: how the output path is opened and the file put
// in place, what a call leaves when it fails or is killed, and which
// descriptors it holds. The functions are called directly; where a fault
// shows only in a whole call, the module is loaded as a host loads it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <grp.h>
#include <linux/fs.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

#include "pixels/gray_value.h"
#include "bmpbinary.h"
#include "io/input_file.h"
#include "io/output_file.h"
#include "module_handle.h"
#include "test_support.h"
#if !defined(_WIN32)
#include "fault_injection.h"
#endif

namespace {

using bmpbinary::NativeString;
using bmpbinary::OutputError;
using bmpbinary::OutputFile;
using bmpbinary_test::Bytes;
using bmpbinary_test::CaptureFd;
using bmpbinary_test::FileExists;
using bmpbinary_test::MakeBMP;
using bmpbinary_test::MakeHeaders;
using bmpbinary_test::ReadFile;
using bmpbinary_test::Rgb;
using bmpbinary_test::TempDir;
using bmpbinary_test::WriteFile;

const Bytes kOld = {'o', 'l', 'd'};
const Bytes kNew = {'n', 'e', 'w', ' ', 'c', 'o', 'n', 't', 'e', 'n', 't'};

NativeString Native(const std::string& path) {
    return std::filesystem::path(path).native();
}

Rgb Colour(int x, int y) {
    return Rgb{static_cast<std::uint8_t>(x * 5 + y), static_cast<std::uint8_t>(x * 11),
               static_cast<std::uint8_t>(255 - y * 7)};
}

Bytes Picture(int width, int height) {
    return MakeBMP(width, height, Colour);
}

struct Written {
    bool opened = false;
    bool committed = false;
    OutputError error;
};

// Opens path, writes bytes and commits: the whole life of an output file.
Written WriteWhole(const std::string& path, const Bytes& bytes, unsigned flags = 0) {
    Written w;
    OutputFile file;
    w.opened = bmpbinary::OpenOutputFile(Native(path).c_str(), flags, &file, &w.error);
    if (!w.opened) {
        return w;
    }
    int error = 0;
    EXPECT_TRUE(bmpbinary::WriteOutputFile(&file, bytes.data(), bytes.size(), &error)) << error;
    w.committed = bmpbinary::CommitOutputFile(&file, &w.error);
    return w;
}

#if !defined(_WIN32)
using bmpbinary_test::kTemporaryKinds;
using bmpbinary_test::TemporaryKind;
using bmpbinary_test::UsingTemporaryKind;
#endif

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

TEST(InputFile, ReadsToTheEndAndTellsTheSize) {
    TempDir dir;
    const Bytes bytes = Picture(5, 3);
    WriteFile(dir.File("in.bmp"), bytes);
    bmpbinary::InputFile file;
    int error = 0;
    ASSERT_TRUE(bmpbinary::OpenInputFile(Native(dir.File("in.bmp")).c_str(), &file, &error));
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

class OutputSafetyModule : public bmpbinary_test::LoadedModuleTest {
  protected:
    struct Outcome {
        int32_t result;
        std::string out;
        std::string err;
    };
    static Outcome Run(const std::wstring& input, const std::wstring& output) {
        CaptureFd err(2);
        CaptureFd out(1);
        const int32_t result = convert_(input.c_str(), output.c_str(), 100);
        std::string o = out.Finish();
        return Outcome{result, o, err.Finish()};
    }

    TempDir dir_;
};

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

#if !defined(_WIN32)

// ---------------------------------------------------------------------------
// POSIX: links, pipes, descriptors, signals, kills and renames

// Names of the entries of a folder, sorted.
std::vector<std::string> EntriesOf(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::wstring Wide(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

// What the module writes for Picture at a threshold.
Bytes Expected(int width, int height, int threshold) {
    Bytes expected = MakeHeaders(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Rgb c = Colour(x, y);
            const std::uint8_t v =
                bmpbinary::ComputeGray(c.blue, c.green, c.red) >= threshold ? 255 : 0;
            expected.insert(expected.end(), {v, v, v});
        }
        expected.insert(expected.end(), static_cast<std::size_t>(width % 4), 255);
    }
    return expected;
}

// A kernel setting under /proc/sys, restored when the object goes.
class KernelSetting {
  public:
    explicit KernelSetting(std::string path) : path_(std::move(path)) { saved_ = Read(); }
    ~KernelSetting() {
        if (changed_) {
            Write(saved_);
        }
    }
    KernelSetting(const KernelSetting&) = delete;
    KernelSetting& operator=(const KernelSetting&) = delete;

    // True when the setting has the value, set here if need be.
    bool Ensure(const std::string& value) {
        if (saved_ == value) {
            return true;
        }
        changed_ = Write(value) && Read() == value;
        return changed_;
    }

  private:
    std::string Read() const {
        char buffer[64] = {};
        const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return {};
        }
        const ssize_t n = read(fd, buffer, sizeof buffer - 1);
        close(fd);
        std::string value(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
        while (!value.empty() && value.back() == '\n') {
            value.pop_back();
        }
        return value;
    }
    bool Write(const std::string& value) const {
        const int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        const bool ok = write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
        close(fd);
        return ok;
    }

    std::string path_;
    std::string saved_;
    bool changed_ = false;
};

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

// Runs body in a child process as the user nobody and returns what it
// returned, or INT32_MIN when the child could not give up its privileges.
template <typename Body> int32_t AsNobody(Body body) {
    return bmpbinary_test::RunInChild(body, kNobody, kNoGroup, true);
}

// Symbolic links are followed by the kernel when it opens the path, as for
// fopen: the file a link leads to is replaced, a dangling link's target is
// created, and the link stays.
TEST(OutputFile, LinksLeadToTheFileTheyNameAndStay) {
    for (const TemporaryKind& kind : kTemporaryKinds) {
        SCOPED_TRACE(kind.name);
        const UsingTemporaryKind using_(kind);
        TempDir dir;
        std::filesystem::create_directory(dir.File("sub"));
        WriteFile(dir.File("sub/target.bmp"), kOld);
        ASSERT_EQ(chmod(dir.File("sub/target.bmp").c_str(), 0640), 0);
        ASSERT_EQ(symlink("sub/target.bmp", dir.File("link").c_str()), 0);
        ASSERT_EQ(symlink("link", dir.File("chain").c_str()), 0);
        ASSERT_EQ(symlink("sub/made.bmp", dir.File("dangling").c_str()), 0);
        ASSERT_EQ(symlink("nowhere/made.bmp", dir.File("dangling-folder").c_str()), 0);
        ASSERT_EQ(symlink("loop", dir.File("loop").c_str()), 0);

        EXPECT_TRUE(WriteWhole(dir.File("chain"), kNew).committed);
        EXPECT_EQ(ReadFile(dir.File("sub/target.bmp")), kNew);
        struct stat st {};
        ASSERT_EQ(stat(dir.File("sub/target.bmp").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);

        EXPECT_TRUE(WriteWhole(dir.File("dangling"), kNew).committed);
        EXPECT_EQ(ReadFile(dir.File("sub/made.bmp")), kNew);

        for (const char* refused : {"dangling-folder", "loop"}) {
            const Written w = WriteWhole(dir.File(refused), kNew);
            EXPECT_FALSE(w.opened) << refused;
            EXPECT_EQ(w.error.result, BMPBINARY_ERROR_CREATE_OUTPUT) << refused;
        }
        for (const char* link : {"link", "chain", "dangling", "dangling-folder", "loop"}) {
            ASSERT_EQ(lstat(dir.File(link).c_str(), &st), 0);
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
        }
        EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"chain", "dangling", "dangling-folder",
                                                           "link", "loop", "sub"}));
        EXPECT_EQ(EntriesOf(dir.File("sub")), (std::vector<std::string>{"made.bmp", "target.bmp"}));
    }
}

// The file made for a dangling link goes again when the output is not
// committed, and the link stays dangling.
TEST(OutputFile, DanglingLinkTargetGoesWhenNotCommitted) {
    for (const TemporaryKind& kind : kTemporaryKinds) {
        SCOPED_TRACE(kind.name);
        const UsingTemporaryKind using_(kind);
        TempDir dir;
        ASSERT_EQ(symlink("made.bmp", dir.File("dangling").c_str()), 0);
        {
            OutputFile file;
            OutputError error;
            ASSERT_TRUE(
                bmpbinary::OpenOutputFile(Native(dir.File("dangling")).c_str(), 0, &file, &error));
            EXPECT_TRUE(FileExists(dir.File("made.bmp"))) << "made through the link at open";
            int writeError = 0;
            ASSERT_TRUE(bmpbinary::WriteOutputFile(&file, kNew.data(), kNew.size(), &writeError));
        }
        EXPECT_EQ(dir.Entries(), std::vector<std::string>{"dangling"});
    }
}

// fs.protected_symlinks keeps a privileged process from following a link
// that another user planted in a world-writable sticky folder, the classic
// attack on shared temporary folders. The kernel can apply it only when the
// kernel follows the link.
TEST_F(OutputSafetyModule, LinkPlantedInAStickyFolderIsNotFollowed) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: plants a link owned by another user";
    }
    KernelSetting protectedSymlinks("/proc/sys/fs/protected_symlinks");
    if (!protectedSymlinks.Ensure("1")) {
        GTEST_SKIP() << "fs.protected_symlinks is not 1 and cannot be set here";
    }
    const std::string sticky = dir_.File("sticky");
    ASSERT_EQ(mkdir(sticky.c_str(), 0777), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    WriteFile(dir_.File("in.bmp"), Picture(3, 3));
    WriteFile(dir_.File("victim.bmp"), kOld);
    const std::string planted[] = {sticky + "/out.bmp", sticky + "/new.bmp"};
    ASSERT_EQ(symlink(dir_.File("victim.bmp").c_str(), planted[0].c_str()), 0);
    ASSERT_EQ(symlink(dir_.File("made.bmp").c_str(), planted[1].c_str()), 0);
    for (const std::string& link : planted) {
        ASSERT_EQ(lchown(link.c_str(), kNobody, kNoGroup), 0);
    }
    // What the shell's "echo x >> link" meets.
    const int appended = open(planted[0].c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const int reason = errno;
    ASSERT_LT(appended, 0) << "the kernel followed the planted link";
    ASSERT_EQ(reason, EACCES);

    for (const std::string& link : planted) {
        SCOPED_TRACE(link);
        const Outcome o = Run(Wide(dir_.File("in.bmp")), Wide(link));
        EXPECT_EQ(o.result, BMPBINARY_ERROR_CREATE_OUTPUT) << o.err;
        EXPECT_NE(o.err.find(strerror(EACCES)), std::string::npos) << o.err;
        EXPECT_EQ(ReadFile(dir_.File("victim.bmp")), kOld);
        EXPECT_FALSE(FileExists(dir_.File("made.bmp")));
        EXPECT_EQ(EntriesOf(sticky), (std::vector<std::string>{"new.bmp", "out.bmp"}));
    }

    // The caller's own link in the same folder is followed.
    ASSERT_EQ(symlink(dir_.File("victim.bmp").c_str(), (sticky + "/mine.bmp").c_str()), 0);
    EXPECT_EQ(Run(Wide(dir_.File("in.bmp")), Wide(sticky + "/mine.bmp")).result, BMPBINARY_OK);
    EXPECT_EQ(ReadFile(dir_.File("victim.bmp")), Expected(3, 3, 100));
}

// Reads size bytes from fd, or what it holds, when fd does not block.
Bytes ReadExactly(int fd, std::size_t size) {
    Bytes bytes(size);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = read(fd, bytes.data() + got, size - got);
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

// A pipe or a device named by a path is opened by the kernel and written
// directly: /dev/stdout, /dev/fd/N and /proc/self/fd/N lead to the pipe
// itself. A socket cannot be opened by name at all.
TEST(OutputFile, PipesAndDevicesByNameAreWrittenDirectly) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    const std::string n = std::to_string(fds[1]);
    for (const std::string& path :
         {"/proc/self/fd/" + n, "/dev/fd/" + n, std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        const Written w = WriteWhole(path, kNew);
        EXPECT_TRUE(w.committed) << strerror(w.error.error);
        if (path != "/dev/null") {
            EXPECT_EQ(ReadExactly(fds[0], kNew.size()), kNew);
        }
    }

    // Standard output on the pipe for the moment of the call: no test
    // output may come in between.
    std::fflush(stdout);
    const int savedOut = dup(1);
    dup2(fds[1], 1);
    const Written toStdout = WriteWhole("/dev/stdout", kNew);
    dup2(savedOut, 1);
    close(savedOut);
    EXPECT_TRUE(toStdout.committed) << strerror(toStdout.error.error);
    EXPECT_EQ(ReadExactly(fds[0], kNew.size()), kNew);
    close(fds[0]);
    close(fds[1]);

    int sockets[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    const Written toSocket = WriteWhole("/proc/self/fd/" + std::to_string(sockets[0]), kNew);
    EXPECT_FALSE(toSocket.opened);
    EXPECT_EQ(toSocket.error.result, BMPBINARY_ERROR_CREATE_OUTPUT);
    EXPECT_EQ(toSocket.error.error, ENXIO);
    close(sockets[0]);
    close(sockets[1]);
}

TEST_F(OutputSafetyModule, OutputToAPipeByItsName) {
    WriteFile(dir_.File("in.bmp"), Picture(9, 7)); // well within a pipe's buffer
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    const std::string n = std::to_string(fds[1]);
    for (const std::string& path : {"/dev/fd/" + n, "/proc/self/fd/" + n}) {
        SCOPED_TRACE(path);
        const Outcome o = Run(Wide(dir_.File("in.bmp")), Wide(path));
        EXPECT_EQ(o.result, BMPBINARY_OK) << o.err;
        const Bytes expected = Expected(9, 7, 100);
        EXPECT_EQ(ReadExactly(fds[0], expected.size()), expected);
    }
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(dir_.Entries(), std::vector<std::string>{"in.bmp"});
}

// Every descriptor open in this process, with its close-on-exec flag.
struct OpenDescriptor {
    int fd;
    bool closeOnExec;
};

std::vector<OpenDescriptor> OpenDescriptors() {
    std::vector<OpenDescriptor> open;
    for (int fd = 0; fd < 1024; ++fd) {
        const int flags = fcntl(fd, F_GETFD);
        if (flags >= 0) {
            open.push_back({fd, (flags & FD_CLOEXEC) != 0});
        }
    }
    return open;
}

// What is wrong with the descriptors opened since before: any of them
// numbered 0-2, or inherited by a program the process runs.
std::string CheckNewDescriptors(const std::vector<int>& before, const char* when) {
    std::string problems;
    for (const OpenDescriptor& d : OpenDescriptors()) {
        if (std::find(before.begin(), before.end(), d.fd) != before.end()) {
            continue;
        }
        if (d.fd < 3) {
            problems += std::string(when) + ": descriptor " + std::to_string(d.fd) + "\n";
        }
        if (!d.closeOnExec) {
            problems += std::string(when) + ": descriptor " + std::to_string(d.fd) +
                        " is inherited across exec\n";
        }
    }
    return problems;
}

std::vector<int> OpenNumbers() {
    std::vector<int> numbers;
    for (const OpenDescriptor& d : OpenDescriptors()) {
        numbers.push_back(d.fd);
    }
    return numbers;
}

// Runs body in a child process whose descriptors 0, 1 and 2 are closed, as a
// host may have closed them; returns the text body returned.
template <typename Body> std::string WithStandardDescriptorsClosed(Body body) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return "pipe failed";
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        close(0);
        close(1);
        close(2);
        const std::string text = body();
        for (std::size_t at = 0; at < text.size();) {
            const ssize_t n = write(fds[1], text.data() + at, text.size() - at);
            if (n <= 0) {
                break;
            }
            at += static_cast<std::size_t>(n);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        text += "the child did not finish";
    }
    return text;
}

// A host that has closed standard output must not find the module's files
// on descriptor 1, where another thread's messages would be flushed into
// them; and no file may be inherited by the programs a host runs.
TEST(Descriptors, FilesTakeNoStandardDescriptorAndCloseOnExec) {
    TempDir dir;
    WriteFile(dir.File("in.bmp"), Picture(3, 3));
    WriteFile(dir.File("existing.bmp"), kOld);
    ASSERT_EQ(symlink("made.bmp", dir.File("dangling").c_str()), 0);
    const std::string problems = WithStandardDescriptorsClosed([&] {
        std::string found;
        const std::vector<int> before = OpenNumbers();
        {
            bmpbinary::InputFile input;
            int error = 0;
            if (!bmpbinary::OpenInputFile(dir.File("in.bmp").c_str(), &input, &error)) {
                return std::string("cannot open the input\n");
            }
            found += CheckNewDescriptors(before, "input");
        }
        for (const TemporaryKind& kind : kTemporaryKinds) {
            const UsingTemporaryKind using_(kind);
            for (const char* name : {"new.bmp", "existing.bmp", "dangling", "/dev/null"}) {
                const std::string path = name[0] == '/' ? name : dir.File(name);
                const std::string when = std::string(kind.name) + ", " + name;
                OutputFile file;
                OutputError error;
                if (!bmpbinary::OpenOutputFile(path.c_str(), 0, &file, &error)) {
                    found += when + ": cannot open\n";
                    continue;
                }
                found += CheckNewDescriptors(before, when.c_str());
                int writeError = 0;
                if (!bmpbinary::WriteOutputFile(&file, kNew.data(), kNew.size(), &writeError) ||
                    !bmpbinary::CommitOutputFile(&file, &error)) {
                    found += when + ": cannot write\n";
                }
                found += CheckNewDescriptors(before, (when + ", committed").c_str());
            }
        }
        return found;
    });
    EXPECT_EQ(problems, "");
    EXPECT_EQ(ReadFile(dir.File("made.bmp")), kNew);
}

// Opens path with flags, its descriptor at 3 or above.
int OpenAbove2(const std::string& path, int flags) {
    int fd = open(path.c_str(), flags | O_CLOEXEC);
    if (fd >= 0 && fd < 3) {
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        close(fd);
        fd = moved;
    }
    return fd;
}

// A call of the module on a thread of its own, whose input and output are
// FIFOs that the test feeds and drains, so that the test knows where the
// call is: waiting to open the input until a writer comes, waiting for the
// input's bytes, waiting to open the output until a reader comes, waiting
// for room in the output.
class FifoCall {
  public:
    FifoCall(BMPBinaryFunction convert, const std::string& input, const std::string& output)
        : input_(input), output_(output) {
        thread_ = std::thread([this, convert] {
            tid_.store(gettid());
            const std::wstring in = Wide(input_);
            const std::wstring out = Wide(output_);
            result_.store(convert(in.c_str(), out.c_str(), 100));
            done_.store(true);
        });
        while (tid_.load() == 0) {
            std::this_thread::yield();
        }
    }
    ~FifoCall() { Finish(); }
    FifoCall(const FifoCall&) = delete;
    FifoCall& operator=(const FifoCall&) = delete;

    bool Done() const { return done_.load(); }

    // Waits until the call's thread sleeps in the given system call (where
    // the system shows it; under an emulator, sleeps at all). False when the
    // call has returned instead.
    bool WaitUntilBlockedIn(long call) {
        while (!Done()) {
            if (ThreadState() == 'S' && (BMPBINARY_TEST_EMULATED || CurrentCall() == call)) {
                return true;
            }
            usleep(200);
        }
        return false;
    }

    // A signal whose handler lacks SA_RESTART, as a host may have set.
    void Interrupt() { pthread_kill(thread_.native_handle(), SIGUSR1); }

    // Writes the input and closes it; false when no reader came.
    bool Feed(const Bytes& bytes, std::size_t first = SIZE_MAX) {
        if (writer_ < 0 && !OpenWriter()) {
            return false;
        }
        const std::size_t end = first < bytes.size() ? first : bytes.size();
        for (std::size_t at = fed_; at < end;) {
            const ssize_t n = write(writer_, bytes.data() + at, end - at);
            if (n <= 0) {
                return false;
            }
            at += static_cast<std::size_t>(n);
        }
        fed_ = end;
        if (end == bytes.size()) {
            close(writer_);
            writer_ = -1;
        }
        return true;
    }

    // Waits until the call has read all that was fed so far (and so holds
    // its input open); false when the call has returned instead.
    bool WaitUntilInputRead() {
        int left = 1;
        while (!Done() && ioctl(writer_, FIONREAD, &left) == 0 && left > 0) {
            usleep(200);
        }
        return left == 0 && !Done();
    }

    // Opens the output for reading, without reading yet.
    void OpenReader() {
        if (reader_ < 0) {
            reader_ = OpenAbove2(output_, O_RDONLY | O_NONBLOCK);
        }
    }

    // Reads the output until there is some (at least one byte) or until its end.
    void DrainSome() { Drain(true); }

    // Reads the output to its end and waits for the call; returns its result.
    int32_t Finish() {
        if (!thread_.joinable()) {
            return result_.load();
        }
        if (writer_ >= 0 || (!Done() && fed_ == 0)) {
            // Lets a call that waits for its input go on to the end.
            if (writer_ < 0) {
                writer_ = OpenAbove2(input_, O_WRONLY | O_NONBLOCK);
            }
            if (writer_ >= 0) {
                close(writer_);
                writer_ = -1;
            }
        }
        OpenReader();
        Drain(false);
        thread_.join();
        if (reader_ >= 0) {
            close(reader_);
            reader_ = -1;
        }
        return result_.load();
    }

    const Bytes& Output() const { return output_bytes_; }

  private:
    bool OpenWriter() {
        // The call's own open of the input makes it a reader of the FIFO.
        while (!Done()) {
            writer_ = OpenAbove2(input_, O_WRONLY | O_NONBLOCK);
            if (writer_ >= 0) {
                fcntl(writer_, F_SETFL, 0);
                return true;
            }
            usleep(200);
        }
        return false;
    }

    void Drain(bool untilSome) {
        const std::size_t had = output_bytes_.size();
        while (reader_ >= 0) {
            pollfd p{reader_, POLLIN, 0};
            if (poll(&p, 1, 100) == 0) {
                if (Done() && !sawWriter_) {
                    return; // the call ended without opening its output
                }
                continue;
            }
            char buffer[65536];
            const ssize_t n = read(reader_, buffer, sizeof buffer);
            if (n > 0) {
                sawWriter_ = true;
                output_bytes_.insert(output_bytes_.end(), buffer, buffer + n);
                if (untilSome && output_bytes_.size() > had) {
                    return;
                }
            } else if (n == 0 && (sawWriter_ || Done())) {
                return; // the writer has closed it
            } else if (n < 0 && errno != EAGAIN) {
                return;
            }
        }
    }

    char ThreadState() const {
        char buffer[512];
        if (!ReadProcFile("stat", buffer, sizeof buffer)) {
            return '?';
        }
        const char* end = std::strrchr(buffer, ')');
        return end != nullptr && end[1] == ' ' ? end[2] : '?';
    }

    long CurrentCall() const {
        char buffer[256];
        if (!ReadProcFile("syscall", buffer, sizeof buffer)) {
            return -1;
        }
        return std::strtol(buffer, nullptr, 10);
    }

    // No allocation while the call runs: it may hold the heap's lock.
    bool ReadProcFile(const char* name, char* buffer, std::size_t size) const {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%d/%s", static_cast<int>(tid_.load()),
                      name);
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        const ssize_t n = read(fd, buffer, size - 1);
        close(fd);
        if (n <= 0) {
            return false;
        }
        buffer[n] = '\0';
        return true;
    }

    std::string input_;
    std::string output_;
    std::thread thread_;
    std::atomic<pid_t> tid_{0};
    std::atomic<int32_t> result_{INT32_MIN};
    std::atomic<bool> done_{false};
    int writer_ = -1;
    int reader_ = -1;
    std::size_t fed_ = 0;
    bool sawWriter_ = false;
    Bytes output_bytes_;
};

// The descriptors a whole call holds, looked at while it waits for its
// input and while it writes its output, in a process that has closed 0-2.
TEST_F(OutputSafetyModule, CallHoldsNoStandardDescriptorAndNoneInherited) {
    const Bytes input = Picture(150, 150); // more than a pipe holds
    ASSERT_EQ(mkfifo(dir_.File("in.fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(dir_.File("out.fifo").c_str(), 0600), 0);
    const BMPBinaryFunction convert = convert_;
    const std::string report = WithStandardDescriptorsClosed([&] {
        const std::vector<int> before = OpenNumbers();
        std::string found;
        FifoCall call(convert, dir_.File("in.fifo"), dir_.File("out.fifo"));
        if (!call.Feed(input, 10) || !call.WaitUntilInputRead()) {
            return std::string("the call did not read its input\n");
        }
        found += CheckNewDescriptors(before, "reading the input");
        call.Feed(input);
        call.OpenReader();
        call.DrainSome();
        found += CheckNewDescriptors(before, "writing the output");
        const int32_t result = call.Finish();
        if (result != BMPBINARY_OK) {
            found += "result " + std::to_string(result) + "\n";
        }
        if (call.Output() != Expected(150, 150, 100)) {
            found += "the output differs, " + std::to_string(call.Output().size()) + " bytes\n";
        }
        return found;
    });
    EXPECT_EQ(report, "");
}

// Installs a handler for SIGUSR1 without SA_RESTART, as a host may: a
// system call it interrupts fails with EINTR. Restores the old one.
class InterruptingSignal {
  public:
    InterruptingSignal() {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(SIGUSR1, &action, &saved_);
    }
    ~InterruptingSignal() { sigaction(SIGUSR1, &saved_, nullptr); }
    InterruptingSignal(const InterruptingSignal&) = delete;
    InterruptingSignal& operator=(const InterruptingSignal&) = delete;

  private:
    struct sigaction saved_ {};
};

// A signal reaches the call at each place where it waits: opening its input
// FIFO, reading it, opening its output FIFO and writing it. Twice while it
// writes: the first may only cut a write short, and then the next write
// starts on a full pipe, where the second interrupts it before any byte.
TEST_F(OutputSafetyModule, SignalsWhereTheCallWaitsAreRetried) {
    if (BMPBINARY_TEST_EMULATED) {
        GTEST_SKIP() << "the emulator hides which system call a thread waits in";
    }
    const Bytes input = Picture(150, 150); // more than a pipe holds
    ASSERT_EQ(mkfifo(dir_.File("in.fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(dir_.File("out.fifo").c_str(), 0600), 0);
    const InterruptingSignal signal;
    std::vector<std::string> missed;
    int32_t result = INT32_MIN;
    Bytes output;
    {
        CaptureFd err(2);
        CaptureFd out(1);
        FifoCall call(convert_, dir_.File("in.fifo"), dir_.File("out.fifo"));
        // Interrupts the call where it waits, and waits until it waits there
        // again: a signal woke it, so the state it shows now is after the
        // signal.
        const auto interrupt = [&](long syscall, int times) {
            for (int k = 0; k < times; ++k) {
                if (!call.WaitUntilBlockedIn(syscall)) {
                    return false;
                }
                call.Interrupt();
            }
            return call.WaitUntilBlockedIn(syscall);
        };
        const auto step = [&](bool reached, const char* where) {
            if (!reached) {
                missed.push_back(where);
            }
            return reached;
        };
        (void)(step(interrupt(SYS_openat, 1), "opening the input") &&
               step(call.Feed(input, 10), "the first input bytes") &&
               step(interrupt(SYS_read, 1), "reading the input") &&
               step(call.Feed(input), "the rest of the input") &&
               step(interrupt(SYS_openat, 1), "opening the output") &&
               (call.OpenReader(), step(interrupt(SYS_write, 2), "writing the output")));
        result = call.Finish();
        output = call.Output();
        err.Finish();
    }
    EXPECT_EQ(missed, std::vector<std::string>{}) << "the call returned before these";
    EXPECT_EQ(result, BMPBINARY_OK);
    EXPECT_TRUE(output == Expected(150, 150, 100)) << output.size() << " bytes";
}

// A call killed at any point leaves no file: the output is made unnamed and
// linked in only once complete. Killed here once its bytes are written.
TEST(Killed, OutputKilledBeforeCommitLeavesNothing) {
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "existing output" : "new output");
        TempDir dir;
        if (existing) {
            WriteFile(dir.File("out.bmp"), kOld);
        }
        const std::vector<std::string> before = dir.Entries();
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            OutputFile file;
            OutputError error;
            int writeError = 0;
            if (bmpbinary::OpenOutputFile(dir.File("out.bmp").c_str(), 0, &file, &error) &&
                bmpbinary::WriteOutputFile(&file, kNew.data(), kNew.size(), &writeError)) {
                (void)!write(fds[1], "w", 1);
            }
            for (;;) {
                pause();
            }
        }
        close(fds[1]);
        char written = 0;
        const ssize_t n = read(fds[0], &written, 1);
        close(fds[0]);
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        ASSERT_EQ(n, 1) << "the child could not write its output";
        EXPECT_EQ(dir.Entries(), before);
        if (existing) {
            EXPECT_EQ(ReadFile(dir.File("out.bmp")), kOld);
        }
    }
}

// The same for a whole call that the kernel kills at a known point: with
// a file size limit and SIGXFSZ's default action, the first write past the
// limit ends the process.
TEST_F(OutputSafetyModule, CallKilledByTheFileSizeLimitLeavesNothing) {
    WriteFile(dir_.File("in.bmp"), Picture(100, 100));
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "existing output" : "new output");
        if (existing) {
            WriteFile(dir_.File("out.bmp"), kOld);
        }
        const std::vector<std::string> before = dir_.Entries();
        const std::wstring in = Wide(dir_.File("in.bmp"));
        const std::wstring out = Wide(dir_.File("out.bmp"));
        const BMPBinaryFunction convert = convert_;
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            std::signal(SIGXFSZ, SIG_DFL);
            const rlimit limit{4096, 4096};
            setrlimit(RLIMIT_FSIZE, &limit);
            convert(in.c_str(), out.c_str(), 100);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
        EXPECT_EQ(dir_.Entries(), before);
        if (existing) {
            EXPECT_EQ(ReadFile(dir_.File("out.bmp")), kOld);
        }
    }
}

// Sets an inode flag such as FS_APPEND_FL while it lives.
class InodeFlag {
  public:
    InodeFlag(const std::string& path, long flag) {
        fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        long flags = 0;
        if (fd_ >= 0 && ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
            saved_ = flags;
            flags |= flag;
            set_ = ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
        }
    }
    ~InodeFlag() {
        if (set_) {
            ioctl(fd_, FS_IOC_SETFLAGS, &saved_);
        }
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    InodeFlag(const InodeFlag&) = delete;
    InodeFlag& operator=(const InodeFlag&) = delete;
    bool set() const { return set_; }

  private:
    int fd_ = -1;
    long saved_ = 0;
    bool set_ = false;
};

// A file bound onto another for as long as it lives.
class BindMount {
  public:
    BindMount(const std::string& source, const std::string& target) : target_(target) {
        mounted_ = mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~BindMount() {
        if (mounted_) {
            umount2(target_.c_str(), MNT_DETACH);
        }
    }
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;
    bool mounted() const { return mounted_; }

  private:
    std::string target_;
    bool mounted_ = false;
};

// Where a rename cannot replace the output, the call fails before it writes
// anything, with the output as it was: another user's file in a sticky
// folder, a file that is a mount point (bound from the same or another file
// system), a folder that only takes new entries.
TEST_F(OutputSafetyModule, OutputsARenameCannotReplaceAreRefusedBeforeWriting) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: other users' files, mounts and inode flags";
    }
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0); // nobody must reach the files
    WriteFile(dir_.File("in.bmp"), Picture(5, 5));
    const std::wstring in = Wide(dir_.File("in.bmp"));
    const BMPBinaryFunction convert = convert_;
    struct Case {
        std::string name;
        int32_t result;
        bool kept; // the output's content as it was
    };
    std::vector<Case> cases;
    const auto run = [&](const std::string& name, const std::string& output, const Bytes& content) {
        const std::wstring out = Wide(output);
        const int32_t result = convert(in.c_str(), out.c_str(), 100);
        cases.push_back({name, result, ReadFile(output) == content});
    };

    // A file of root's that anyone may write, in a sticky folder.
    const std::string sticky = dir_.File("sticky");
    ASSERT_EQ(mkdir(sticky.c_str(), 01777), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    WriteFile(sticky + "/root.bmp", kOld);
    ASSERT_EQ(chmod((sticky + "/root.bmp").c_str(), 0666), 0);
    const std::wstring stickyOut = Wide(sticky + "/root.bmp");
    const int32_t asNobody = AsNobody([&] { return convert(in.c_str(), stickyOut.c_str(), 100); });
    cases.push_back({"sticky folder, as nobody", asNobody, ReadFile(sticky + "/root.bmp") == kOld});

    const std::string mounts = dir_.File("mounts");
    ASSERT_EQ(mkdir(mounts.c_str(), 0755), 0);
    WriteFile(dir_.File("source.bmp"), kNew);
    WriteFile(mounts + "/bound.bmp", kOld);
    WriteFile(mounts + "/other.bmp", kOld);
    {
        const BindMount mounted(dir_.File("source.bmp"), mounts + "/bound.bmp");
        if (mounted.mounted()) {
            run("bound from the same file system", mounts + "/bound.bmp", kNew);
        }
    }
    // /dev/shm is another file system where there is one.
    const std::string otherSource = "/dev/shm/bmpbinary-bound-" + std::to_string(getpid());
    WriteFile(otherSource, kNew);
    {
        const BindMount mounted(otherSource, mounts + "/other.bmp");
        if (mounted.mounted()) {
            run("bound from another file system", mounts + "/other.bmp", kNew);
        }
    }
    unlink(otherSource.c_str());

    const std::string appendOnly = dir_.File("append-only");
    ASSERT_EQ(mkdir(appendOnly.c_str(), 0755), 0);
    WriteFile(appendOnly + "/out.bmp", kOld);
    {
        const InodeFlag flag(appendOnly, FS_APPEND_FL);
        if (flag.set()) {
            run("append-only folder", appendOnly + "/out.bmp", kOld);
        }
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, BMPBINARY_ERROR_CREATE_OUTPUT);
        EXPECT_TRUE(c.kept);
    }
    EXPECT_EQ(EntriesOf(sticky), std::vector<std::string>{"root.bmp"});
    EXPECT_EQ(EntriesOf(mounts), (std::vector<std::string>{"bound.bmp", "other.bmp"}));
    EXPECT_EQ(EntriesOf(appendOnly), std::vector<std::string>{"out.bmp"});
    EXPECT_EQ(ReadFile(dir_.File("source.bmp")), kNew);
    if (cases.size() < 4) {
        GTEST_SKIP() << "ran " << cases.size() << " of 4 cases: no mount or inode flags here";
    }
}

// A POSIX access ACL as the kernel keeps it in system.posix_acl_access:
// owner rw-, user nobody r--, owning group r--, mask r--, others ---.
Bytes AccessAcl() {
    struct Entry {
        std::uint16_t tag;
        std::uint16_t perm;
        std::uint32_t id;
    };
    constexpr std::uint32_t kUndefined = 0xFFFFFFFF;
    const Entry entries[] = {
        {0x01, 6, kUndefined}, {0x02, 4, kNobody},    {0x04, 4, kUndefined},
        {0x10, 4, kUndefined}, {0x20, 0, kUndefined},
    };
    Bytes acl(4);
    bmpbinary_test::PutLE32(acl, 0, 2); // the format's version
    for (const Entry& e : entries) {
        const std::size_t at = acl.size();
        acl.resize(at + 8);
        acl[at] = static_cast<std::uint8_t>(e.tag);
        acl[at + 1] = static_cast<std::uint8_t>(e.tag >> 8);
        acl[at + 2] = static_cast<std::uint8_t>(e.perm);
        acl[at + 3] = static_cast<std::uint8_t>(e.perm >> 8);
        bmpbinary_test::PutLE32(acl, at + 4, e.id);
    }
    return acl;
}

Bytes Attribute(const std::string& path, const char* name) {
    Bytes value(4096);
    const ssize_t n = getxattr(path.c_str(), name, value.data(), value.size());
    value.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return value;
}

// The replacement keeps what fopen's rewriting in place would keep: the
// permission bits, extended attributes and the ACL, and (for a caller who
// may give it) the owner and group. Another hard link to the old file keeps
// the old content: the file is replaced, not rewritten.
TEST(OutputFile, ReplacementKeepsModeOwnerAttributesAndAcl) {
    for (const TemporaryKind& kind : kTemporaryKinds) {
        SCOPED_TRACE(kind.name);
        const UsingTemporaryKind using_(kind);
        TempDir dir;
        const std::string target = dir.File("target.bmp");
        WriteFile(target, kOld);
        ASSERT_EQ(chmod(target.c_str(), 0640), 0);
        const Bytes comment = {'s', 'c', 'a', 'n'};
        if (setxattr(target.c_str(), "user.comment", comment.data(), comment.size(), 0) != 0) {
            GTEST_SKIP() << "no user attributes here: " << strerror(errno);
        }
        const Bytes acl = AccessAcl();
        const bool aclSet =
            setxattr(target.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
        const bool root = geteuid() == 0;
        if (root) {
            ASSERT_EQ(chown(target.c_str(), kNobody, kNoGroup), 0);
        }
        ASSERT_EQ(link(target.c_str(), dir.File("other-name.bmp").c_str()), 0);
        struct stat before {};
        ASSERT_EQ(stat(target.c_str(), &before), 0);

        ASSERT_TRUE(WriteWhole(target, kNew).committed);
        EXPECT_EQ(ReadFile(target), kNew);
        struct stat after {};
        ASSERT_EQ(stat(target.c_str(), &after), 0);
        EXPECT_NE(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
        EXPECT_EQ(Attribute(target, "user.comment"), comment);
        if (aclSet) {
            EXPECT_EQ(Attribute(target, "system.posix_acl_access"), acl);
        }
        if (root) {
            EXPECT_EQ(after.st_uid, kNobody);
            EXPECT_EQ(after.st_gid, kNoGroup);
        }
        EXPECT_EQ(ReadFile(dir.File("other-name.bmp")), kOld);
        EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"other-name.bmp", "target.bmp"}));
    }
}

#endif // !_WIN32

} // namespace
