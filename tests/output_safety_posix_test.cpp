// SPDX-License-Identifier: MIT
// The output file on POSIX systems: links, pipes, descriptors, signals,
// kills and renames, with the calls run where the test can watch them
// (output_safety_harness.h).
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

#include "bmpbinary.h"
#include "io/input_file.h"
#include "io/output_file.h"
#include "output_safety_harness.h"
#include "output_safety_support.h"
#include "test_support.h"

namespace {

using namespace bmpbinary_safety_test;

#if !defined(_WIN32)

// ---------------------------------------------------------------------------
// POSIX: links, pipes, descriptors, signals, kills and renames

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
