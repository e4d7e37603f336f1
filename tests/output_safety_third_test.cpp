// SPDX-License-Identifier: MIT
// The output file against a hostile neighbour: a folder swapped while the
// output is replaced, a host thread writing to closed standard descriptors,
// temporaries that a killed call left; and the bounds of what one call may
// write or show: a gap far past the input's end, a long name in a message,
// an options record whose size ends inside a field.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bmpbinary.h"
#include "fault_injection.h"
#include "module/messages.h"
#include "module/output_file.h"
#include "test_support.h"

namespace {

using bmpbinary::OutputError;
using bmpbinary::OutputFile;
using bmpbinary_test::Bytes;
using bmpbinary_test::FileExists;
using bmpbinary_test::kTemporaryKinds;
using bmpbinary_test::ReadFile;
using bmpbinary_test::TempDir;
using bmpbinary_test::TemporaryKind;
using bmpbinary_test::UsingTemporaryKind;
using bmpbinary_test::WriteFile;

const Bytes kOld = {'o', 'l', 'd'};
const Bytes kNew = {'n', 'e', 'w', ' ', 'c', 'o', 'n', 't', 'e', 'n', 't'};
const Bytes kVictim = {'v', 'i', 'c', 't', 'i', 'm'};

struct Written {
    bool opened = false;
    bool committed = false;
    OutputError error;
};

// Opens path, writes kNew and commits, unless the placement is made to fail.
Written WriteNew(const std::string& path) {
    Written w;
    OutputFile file;
    w.opened = bmpbinary::OpenOutputFile(path.c_str(), 0, &file, &w.error);
    if (!w.opened) {
        return w;
    }
    int error = 0;
    if (!bmpbinary::WriteOutputFile(&file, kNew.data(), kNew.size(), &error)) {
        w.error.error = error;
        return w;
    }
    w.committed = bmpbinary::CommitOutputFile(&file, &w.error);
    return w;
}

// Removes the hook when the test ends, however it ends.
struct HookSet {
    explicit HookSet(bmpbinary_test::CallHook hook) { bmpbinary_test::SetCallHook(hook); }
    ~HookSet() { bmpbinary_test::SetCallHook(nullptr); }
    HookSet(const HookSet&) = delete;
    HookSet& operator=(const HookSet&) = delete;
};

// ---------------------------------------------------------------------------
// A folder swapped during a replacement

// What the swapping neighbour does, and when: "alice" owns the folder that
// holds the output and exchanges her folder "real" with "other", a link to
// the victim's folder, at the steps the hook sees.
struct Swap {
    std::string output;    // the path whose first open starts the swaps
    std::string real;      // alice's folder
    std::string other;     // her link to the victim's folder
    int afterOpen = 0;     // exchanges right after the output's first open
    int afterReadlink = 0; // exchanges right after each of the first readlinks
    bool opened = false;
};
Swap gSwap;

// Exchanges two names, as renameat2(RENAME_EXCHANGE) does in one step.
void Exchange(const std::string& a, const std::string& b) {
    const std::string aside = a + ".aside";
    if (rename(a.c_str(), aside.c_str()) != 0 || rename(b.c_str(), a.c_str()) != 0 ||
        rename(aside.c_str(), b.c_str()) != 0) {
        std::abort();
    }
}

void SwapAtSteps(const char* path, int flags, int fd) {
    if (fd >= 0 && !gSwap.opened && gSwap.output == path) {
        gSwap.opened = true;
        for (; gSwap.afterOpen > 0; --gSwap.afterOpen) {
            Exchange(gSwap.real, gSwap.other);
        }
    } else if (flags == -1 && gSwap.opened && std::strncmp(path, "/proc/self/fd/", 14) == 0 &&
               gSwap.afterReadlink > 0) {
        --gSwap.afterReadlink;
        Exchange(gSwap.real, gSwap.other);
    }
}

// The output, named with or without a link, lies in alice's folder; the
// swaps make a folder opened by path afterwards the victim's. Only the file
// that was opened may be replaced, or the call fails: the victim's file
// stays as it was.
TEST(SwappedFolder, FileOutsideTheOpenedFilesFolderIsNeverReplaced) {
    struct Case {
        const char* name;
        const char* output; // in the test's folder
        int afterOpen;
        int afterReadlink;
    };
    const Case cases[] = {
        {"through a link, swapped after readlink", "alice/x.bmp", 0, 1},
        {"without a link, swapped after open and after readlink", "alice/real/x.bmp", 1, 1},
    };
    for (const TemporaryKind& kind : kTemporaryKinds) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(kind.name) + ", " + c.name);
            const UsingTemporaryKind using_(kind);
            TempDir dir;
            std::filesystem::create_directories(dir.File("alice/real"));
            std::filesystem::create_directories(dir.File("etc"));
            WriteFile(dir.File("alice/real/x.bmp"), kOld);
            WriteFile(dir.File("etc/x.bmp"), kVictim);
            ASSERT_EQ(symlink("real/x.bmp", dir.File("alice/x.bmp").c_str()), 0);
            ASSERT_EQ(symlink(dir.File("etc").c_str(), dir.File("alice/other").c_str()), 0);
            gSwap = Swap{dir.File(c.output), dir.File("alice/real"), dir.File("alice/other"),
                         c.afterOpen,        c.afterReadlink,        false};
            Written w;
            {
                const HookSet hook(SwapAtSteps);
                w = WriteNew(dir.File(c.output));
            }
            EXPECT_TRUE(gSwap.opened);
            EXPECT_EQ(ReadFile(dir.File("etc/x.bmp")), kVictim);
            EXPECT_EQ(std::filesystem::is_symlink(dir.File("etc/x.bmp")), false);
            std::vector<std::string> victimFolder;
            for (const auto& e : std::filesystem::directory_iterator(dir.File("etc"))) {
                victimFolder.push_back(e.path().filename().string());
            }
            EXPECT_EQ(victimFolder, std::vector<std::string>{"x.bmp"});
            if (w.committed) {
                // The opened file, wherever it now lies, is the one replaced.
                const std::string moved = std::filesystem::is_directory(dir.File("alice/real"))
                                              ? dir.File("alice/real/x.bmp")
                                              : dir.File("alice/other/x.bmp");
                EXPECT_EQ(ReadFile(moved), kNew);
            } else {
                EXPECT_EQ(w.error.result, BMPBINARY_ERROR_CREATE_OUTPUT);
                EXPECT_NE(w.error.error, 0);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Standard descriptors closed by the host

struct Intrusion {
    std::string existing; // the output that exists
    int writeOpens = 0;   // opens of it with write access
    int writes = 0;       // writes to 0-2 that a descriptor took
};
Intrusion gIntrusion;

// Another thread of the host writes to its closed standard input and output
// right after every open the module makes.
void WriteToStandardDescriptors(const char* path, int flags, int fd) {
    if (fd < 0) {
        return;
    }
    const int access = flags & O_ACCMODE;
#if defined(O_PATH)
    const bool pathOnly = (flags & O_PATH) != 0;
#else
    const bool pathOnly = false;
#endif
    if (gIntrusion.existing == path && access != O_RDONLY && !pathOnly) {
        ++gIntrusion.writeOpens;
    }
    for (const int standard : {0, 1}) {
        if (write(standard, "LOG\n", 4) > 0) {
            ++gIntrusion.writes;
        }
    }
}

// Closes descriptors 0 and 1 while it lives, as a daemon has.
class StandardDescriptorsClosed {
  public:
    StandardDescriptorsClosed() : in_(dup(0)), out_(dup(1)) {
        close(0);
        close(1);
    }
    ~StandardDescriptorsClosed() {
        dup2(in_, 0);
        dup2(out_, 1);
        close(in_);
        close(out_);
    }
    StandardDescriptorsClosed(const StandardDescriptorsClosed&) = delete;
    StandardDescriptorsClosed& operator=(const StandardDescriptorsClosed&) = delete;

  private:
    int in_;
    int out_;
};

// No byte written to descriptors 0-2 reaches an output, new or existing,
// and an existing output is never open for writing: a failed replacement
// leaves it exactly as it was.
TEST(StandardDescriptors, HostWritesNeverReachAnOutput) {
    for (const TemporaryKind& kind : kTemporaryKinds) {
        SCOPED_TRACE(kind.name);
        const UsingTemporaryKind using_(kind);
        TempDir dir;
        WriteFile(dir.File("existing.bmp"), kOld);
        gIntrusion = Intrusion{dir.File("existing.bmp"), 0, 0};
        Written made;
        Written failed;
        {
            const StandardDescriptorsClosed closed;
            const HookSet hook(WriteToStandardDescriptors);
            made = WriteNew(dir.File("new.bmp"));
            bmpbinary_test::FailPlacement(ENOSPC);
            failed = WriteNew(dir.File("existing.bmp"));
            bmpbinary_test::FailPlacement(0);
        }
        EXPECT_TRUE(made.committed) << made.error.error;
        EXPECT_EQ(ReadFile(dir.File("new.bmp")), kNew);
        EXPECT_TRUE(failed.opened);
        EXPECT_FALSE(failed.committed);
        EXPECT_EQ(ReadFile(dir.File("existing.bmp")), kOld);
        EXPECT_EQ(gIntrusion.writes, 0);
        EXPECT_EQ(gIntrusion.writeOpens, 0);
        EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"existing.bmp", "new.bmp"}));
    }
}

} // namespace
