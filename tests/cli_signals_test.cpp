// SPDX-License-Identifier: MIT
// The command-line host under a heavy user's hands, run as a separate
// process: closed standard streams, a full disk under the report, signals
// while it waits on a pipe, a terminal or a FIFO, and a low limit on open
// files. POSIX only: each case needs a POSIX shell, FIFOs or signals.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

namespace {

using bmpbinary_test::Bytes;
using bmpbinary_test::FileExists;
using bmpbinary_test::Lines;
using bmpbinary_test::MakeBMP;
using bmpbinary_test::ReadFile;
using bmpbinary_test::Rgb;
using bmpbinary_test::TempDir;
using bmpbinary_test::WriteFile;

std::string Quoted(const std::string& s) {
    std::string q = "'";
    for (const char c : s) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

// The host as a shell command: through qemu when cross-built.
std::string HostCommand() {
    return std::string(BMPBINARY_CLI_LAUNCHER " ") + Quoted(BMPBINARY_CLI_PATH);
}

std::string Text(const std::string& file) {
    if (!FileExists(file)) {
        return {};
    }
    const Bytes bytes = ReadFile(file);
    return {bytes.begin(), bytes.end()};
}

// Starts sh -c command with in and out (-1: the null device) as its
// standard input and output, no core file for SIGQUIT.
pid_t StartShell(const std::string& command, int in = -1, int out = -1) {
    const pid_t pid = fork();
    if (pid == 0) {
        const rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        const int null = open("/dev/null", O_RDWR);
        dup2(in >= 0 ? in : null, 0);
        dup2(out >= 0 ? out : null, 1);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// The status of pid as a shell gives it (128 + N for a death by signal N),
// or -1 when it is still running after the seconds given: it is killed then.
int WaitFor(pid_t pid, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

bool WaitUntil(const std::function<bool()>& condition) {
    for (int k = 0; k < 2000; ++k) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

struct Outcome {
    int status;
    std::string err;
};

// Runs a shell command to its end, its standard error kept.
Outcome RunShell(const std::string& command, const TempDir& dir) {
    const std::string err = dir.path() + ".stderr";
    const pid_t pid = StartShell("{ " + command + " ; } 2>" + Quoted(err));
    const int status = WaitFor(pid, 60);
    const std::string text = Text(err);
    std::remove(err.c_str());
    return {status, text};
}

Bytes Small(int k) {
    return MakeBMP(5 + k % 7, 3 + k % 5, [k](int x, int y) {
        const auto v = static_cast<std::uint8_t>(37 * x + 11 * y + 13 * k);
        return Rgb{v, static_cast<std::uint8_t>(255 - v), 90};
    });
}

Bytes Big() {
    return MakeBMP(900, 700, [](int x, int y) {
        return Rgb{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 7};
    });
}

// ---- Closed standard output ----

// A picture or a report bound for a standard output the caller closed is
// lost: that is a write error and exit status 1, as cat gives, never 0.
TEST(CliClosedOutput, PictureOrReportForAClosedStandardOutputFails) {
    TempDir dir;
    WriteFile(dir.File("in.bmp"), Small(1));
    std::filesystem::create_directory(dir.File("out"));
    const std::string in = Quoted(dir.File("in.bmp"));
    const struct {
        std::string args;
        const char* reason;
    } cases[] = {
        {in + " -", "cannot write standard output: Bad file descriptor"},
        {"-q " + in + " /dev/stdout", "/dev/stdout"},
        {"-q --report /dev/stdout " + in + " " + Quoted(dir.File("out/single.bmp")),
         "cannot open report file '/dev/stdout'"},
        {"--report /dev/stdout -o " + Quoted(dir.File("out")) + " " + in,
         "cannot open report file '/dev/stdout'"},
    };
    for (const auto& c : cases) {
        const Outcome r = RunShell(HostCommand() + " " + c.args + " >&-", dir);
        EXPECT_EQ(r.status, 1) << c.args << ": " << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.args << ": " << r.err;
    }
}

// ---- The report on a full disk ----

// A line that pads a report to size bytes, valid JSON with its line break.
std::string ReportLineOfSize(std::size_t size) {
    const std::string head = "{\"input\":\"";
    const std::string tail = "\",\"output\":\"o\",\"result\":0}\n";
    return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

// The file size limit (ulimit -f, 512-byte blocks) stands for a full disk:
// a line that does not fit is taken back whole, and the report keeps only
// whole lines. A report that ends in part of a line (a run killed while
// writing, or another tool's) gets the next line on a line of its own.
TEST(CliReportOnAFullDisk, ALineThatDoesNotFitIsUndoneAndResumingStartsANewLine) {
    TempDir dir;
    WriteFile(dir.File("a.bmp"), Small(1));
    std::filesystem::create_directory(dir.File("out"));
    const std::string report = dir.File("report.json");
    const std::string run = HostCommand() + " -o " + Quoted(dir.File("out")) + " --report " +
                            Quoted(report) + " " + Quoted(dir.File("a.bmp"));

    const std::string full = ReportLineOfSize(1000);
    WriteFile(report, Bytes(full.begin(), full.end()));
    const Outcome r = RunShell("trap '' XFSZ; ulimit -f 2; " + run, dir);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("cannot write report file"), std::string::npos) << r.err;
    EXPECT_EQ(Text(report), full);

    const std::string cut = "{\"input\":\"earlier run";
    WriteFile(report, Bytes(cut.begin(), cut.end()));
    std::filesystem::remove(dir.File("out/a.bmp"));
    const Outcome resumed = RunShell(run, dir);
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    const std::string text = Text(report);
    const std::vector<std::string> lines = Lines(text);
    ASSERT_EQ(lines.size(), 2u) << text;
    EXPECT_EQ(lines[0], cut);
    EXPECT_EQ(lines[1].rfind("{\"input\":", 0), 0u) << lines[1];
    EXPECT_EQ(text.back(), '\n');
}

// ---- A report shared while lines are being written ----

// Another bmpbinary appending to the same report holds the report's lock
// while its line is half written: the run waits for it, and appends its own
// line after that one, with no empty line between (the old check of the
// file's end at opening took the half line for a cut one). A lock that is
// never given back, as anyone who can open the report can hold, delays the
// run but does not stop it, and its line still starts on a line of its own.
TEST(CliReportShared, ALineHalfWrittenUnderTheLockIsWaitedFor) {
    for (const bool othersFinish : {true, false}) {
        SCOPED_TRACE(othersFinish ? "the other line is finished" : "the lock is held for ever");
        TempDir dir;
        WriteFile(dir.File("a.bmp"), Small(2));
        std::filesystem::create_directory(dir.File("out"));
        const std::string report = dir.File("report.json");
        const std::string head = "{\"input\":\"other\"";
        const std::string tail = ",\"result\":999}\n";
        const int other = open(report.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        ASSERT_GE(other, 0);
        ASSERT_EQ(flock(other, LOCK_EX), 0);
        ASSERT_EQ(write(other, head.data(), head.size()), static_cast<ssize_t>(head.size()));

        const pid_t host =
            StartShell(HostCommand() + " -o " + Quoted(dir.File("out")) + " --report " +
                       Quoted(report) + " " + Quoted(dir.File("a.bmp")));
        // The report line follows the output: once it is there, the host is
        // about to append, and is given a moment to try.
        EXPECT_TRUE(WaitUntil([&] { return FileExists(dir.File("out/a.bmp")); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (othersFinish) {
            ASSERT_EQ(write(other, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
            flock(other, LOCK_UN);
        }
        EXPECT_EQ(WaitFor(host, 60), 0);
        close(other);

        const std::string text = Text(report);
        const std::string theirs = othersFinish ? head + tail : head + "\n";
        EXPECT_EQ(text.substr(0, theirs.size()), theirs) << text;
        EXPECT_EQ(text.find("\n\n"), std::string::npos) << text;
        const std::vector<std::string> lines = Lines(text);
        ASSERT_EQ(lines.size(), 2u) << text;
        EXPECT_EQ(lines[1].rfind("{\"input\":", 0), 0u) << lines[1];
        EXPECT_EQ(text.back(), '\n');
    }
}

// ---- Signals while waiting ----

// Bytes waiting in the pipe or FIFO whose reading end fd is.
int Unread(int fd) {
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// A host that waits for ever somewhere, and what it must leave behind once
// a signal ends it.
struct Stall {
    pid_t pid = -1;
    std::vector<int> held; // descriptors kept open until the host has ended
    std::vector<std::string> left;
};

// Reading standard input (a pipe, as a terminal would be) partway through a
// picture: the output's temporary file exists by then.
Stall ReadingStandardInput(const TempDir& dir, const std::string& log) {
    int in[2];
    EXPECT_EQ(pipe(in), 0);
    Stall s;
    s.pid = StartShell("exec " + HostCommand() + " - " + Quoted(dir.File("out/x.bmp")) + " 2>" +
                           Quoted(log),
                       in[0]);
    const Bytes big = Big();
    EXPECT_EQ(write(in[1], big.data(), 4096), 4096);
    EXPECT_TRUE(WaitUntil([&] { return Unread(in[0]) == 0; }));
    s.held = {in[0], in[1]};
    return s;
}

// Writing a picture to a pipe nobody reads.
Stall WritingAStalledPipe(const TempDir& dir, const std::string& log) {
    WriteFile(dir.File("big.bmp"), Big());
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    Stall s;
    s.pid = StartShell("exec " + HostCommand() + " " + Quoted(dir.File("big.bmp")) + " - 2>" +
                           Quoted(log),
                       -1, out[1]);
    const int capacity = fcntl(out[0], F_GETPIPE_SZ);
    EXPECT_TRUE(WaitUntil([&] { return Unread(out[0]) >= capacity; }));
    s.held = {out[0], out[1]};
    return s;
}

// A FIFO among a batch's inputs that no one ever opens for writing: the
// other files are converted, and stay.
Stall OpeningAFifoInABatch(const TempDir& dir, const std::string& log) {
    WriteFile(dir.File("a.bmp"), Small(1));
    WriteFile(dir.File("b.bmp"), Small(2));
    EXPECT_EQ(mkfifo(dir.File("fifo.bmp").c_str(), 0600), 0);
    Stall s;
    s.pid = StartShell("exec " + HostCommand() + " -j 2 -o " + Quoted(dir.File("out")) + " " +
                       Quoted(dir.File("a.bmp")) + " " + Quoted(dir.File("fifo.bmp")) + " " +
                       Quoted(dir.File("b.bmp")) + " 2>" + Quoted(log));
    EXPECT_TRUE(WaitUntil(
        [&] { return FileExists(dir.File("out/a.bmp")) && FileExists(dir.File("out/b.bmp")); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    s.left = {"a.bmp", "b.bmp"};
    return s;
}

// A FIFO as the single form's input whose writer sends part of a picture
// and then nothing, while keeping it open.
Stall ReadingAStalledFifo(const TempDir& dir, const std::string& log) {
    const std::string fifo = dir.File("fifo.bmp");
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Stall s;
    s.pid = StartShell("exec " + HostCommand() + " " + Quoted(fifo) + " " +
                       Quoted(dir.File("out/fifo.bmp")) + " 2>" + Quoted(log));
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    const int writer = open(fifo.c_str(), O_WRONLY);
    const Bytes big = Big();
    EXPECT_EQ(write(writer, big.data(), 8192), 8192);
    EXPECT_TRUE(WaitUntil([&] { return Unread(reader) == 0; }));
    s.held = {reader, writer};
    return s;
}

std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Whatever the host waits on, the first of SIGINT, SIGTERM, SIGHUP and
// SIGQUIT ends it, and decides how: a second signal sent right after it (as
// GNU parallel follows a Ctrl-C with TERM signals) changes nothing. No
// temporary file and no partial output is left; finished outputs stay.
TEST(CliSignalsWhileWaiting, TheFirstSignalEndsTheHostWhateverItWaitsOn) {
    const struct {
        const char* name;
        Stall (*start)(const TempDir&, const std::string&);
    } stalls[] = {
        {"reading standard input", ReadingStandardInput},
        {"writing a stalled pipe", WritingAStalledPipe},
        {"opening a FIFO in a batch", OpeningAFifoInABatch},
        {"reading a stalled FIFO", ReadingAStalledFifo},
    };
    const int firsts[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    for (const auto& stall : stalls) {
        for (const int first : firsts) {
            TempDir dir;
            std::filesystem::create_directory(dir.File("out"));
            const std::string log = dir.path() + ".log";
            Stall s = stall.start(dir, log);
            ASSERT_GT(s.pid, 0);
            ASSERT_EQ(kill(s.pid, first), 0);
            // Signals that arrive together are taken lowest number first,
            // so the second is never below the first.
            kill(s.pid, SIGTERM);
            const int status = WaitFor(s.pid, 5);
            for (const int fd : s.held) {
                close(fd);
            }
            const std::string err = Text(log);
            std::remove(log.c_str());
            EXPECT_EQ(status, 128 + first)
                << stall.name << ", signal " << first << " (-1: still running): " << err;
            EXPECT_EQ(Entries(dir.File("out")), s.left) << stall.name << ", signal " << first;
        }
    }
}

// A reader that leaves a pipe early ends the host by SIGPIPE, and the
// messages on standard error stop at the end of a line, never inside one.
TEST(CliSignalsWhileWaiting, SigpipeLeavesTheMessagesInWholeLines) {
    TempDir dir;
    WriteFile(dir.File("big.bmp"), Big());
    const std::string err = dir.File("messages");
    const Outcome r =
        RunShell("{ " + HostCommand() + " " + Quoted(dir.File("big.bmp")) + " - 2>" + Quoted(err) +
                     "; echo $? >" + Quoted(dir.File("status")) + "; } | head -c 100 >/dev/null",
                 dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Text(dir.File("status")), std::to_string(128 + SIGPIPE) + "\n");
    const std::string messages = Text(err);
    EXPECT_TRUE(messages.empty() || messages.back() == '\n') << messages;
}

// ---- The limit on open files ----

// More jobs than the limit on open files allows: the soft limit is raised
// to the hard one, and where that is not enough the jobs are cut with a
// notice; every file converts either way.
TEST(CliDescriptorLimit, EveryFileConvertsWithMoreJobsThanDescriptors) {
    TempDir dir;
    std::filesystem::create_directory(dir.File("in"));
    std::string list;
    for (int k = 0; k < 300; ++k) {
        const std::string name = dir.File("in/p" + std::to_string(k) + ".bmp");
        WriteFile(name, Small(k));
        list += name + "\n";
    }
    WriteFile(dir.File("list"), Bytes(list.begin(), list.end()));
    const struct {
        const char* limit;
        bool notice;
    } cases[] = {{"ulimit -n 64", true}, {"ulimit -S -n 64", false}};
    for (const auto& c : cases) {
        std::filesystem::remove_all(dir.File("out"));
        std::filesystem::create_directory(dir.File("out"));
        const Outcome r =
            RunShell(std::string(c.limit) + " && " + HostCommand() + " -j 100 -o " +
                         Quoted(dir.File("out")) + " --files-from " + Quoted(dir.File("list")),
                     dir);
        EXPECT_EQ(r.status, 0) << c.limit << ": " << r.err;
        EXPECT_EQ(Entries(dir.File("out")).size(), 300u) << c.limit;
        EXPECT_EQ(r.err.find("-j 100 lowered to ") != std::string::npos, c.notice)
            << c.limit << ": " << r.err;
    }
}

} // namespace
