// SPDX-License-Identifier: MIT
// The output file against a hostile neighbour: a folder swapped while the
// output is replaced, a host thread writing to closed standard descriptors,
// temporaries that a killed call left; and the bounds of what one call may
// write or show: a gap far past the input's end, a long name in a message,
// an options record whose size ends inside a field.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "api/messages.h"
#include "bmpbinary.h"
#include "fault_injection.h"
#include "io/output_file.h"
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
// Another writer of the same output

// What the other writer does: once the output has been opened and then its
// folder, it renames its own finished file over the output, as a second
// conversion to the same name commits.
struct Rival {
    std::string output;
    std::string folder;
    std::string theirs; // renamed over the output
    bool opened = false;
    bool renamed = false;
};
Rival gRival;

void CommitRivalAfterFolderOpen(const char* path, int flags, int fd) {
    if (fd < 0 || flags == -1) {
        return;
    }
    if (gRival.output == path) {
        gRival.opened = true;
    } else if (gRival.opened && !gRival.renamed && gRival.folder == path) {
        gRival.renamed = rename(gRival.theirs.c_str(), gRival.output.c_str()) == 0;
    }
}

// The file opened is replaced by another writer between the call's opening
// it and finding its folder: it has no name left to protect, so the call
// looks at the path again and replaces the rival's file, as if it had come
// second. It used to fail with "Resource temporarily unavailable".
TEST(RivalWriter, OutputReplacedWhileItsFolderIsFoundIsLookedAtAgain) {
    for (const TemporaryKind& kind : kTemporaryKinds) {
        SCOPED_TRACE(kind.name);
        const UsingTemporaryKind using_(kind);
        TempDir dir;
        WriteFile(dir.File("x.bmp"), kOld);
        WriteFile(dir.File("theirs"), kVictim);
        gRival = Rival{dir.File("x.bmp"), dir.path(), dir.File("theirs")};
        Written w;
        {
            const HookSet hook(CommitRivalAfterFolderOpen);
            w = WriteNew(dir.File("x.bmp"));
        }
        EXPECT_TRUE(gRival.renamed);
        EXPECT_TRUE(w.committed) << std::strerror(w.error.error);
        EXPECT_EQ(ReadFile(dir.File("x.bmp")), kNew);
        EXPECT_EQ(dir.Entries(), std::vector<std::string>{"x.bmp"});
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

// ---------------------------------------------------------------------------
// Temporaries that killed calls left

// The id of a process that has ended.
pid_t EndedProcess() {
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return pid;
}

// Replaces path with a named temporary file and is killed before it
// commits, as a batch killed in the middle; returns the killed process's id.
pid_t KilledWhileReplacing(const std::string& path) {
    const pid_t pid = fork();
    if (pid == 0) {
        OutputFile file;
        OutputError error;
        int writeError = 0;
        if (bmpbinary::OpenOutputFile(path.c_str(), 0, &file, &error)) {
            (void)bmpbinary::WriteOutputFile(&file, kNew.data(), kNew.size(), &writeError);
        }
        raise(SIGKILL);
        _exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    return pid;
}

// A later call into a folder removes the temporary a killed call left there,
// and nothing else: not a name of another pattern, not a live process's
// file, not a link (nor what it leads to), a folder, a file with a second
// name or, where the test may make one, another user's file.
TEST(KilledCalls, LaterCallRemovesWhatAKilledCallLeftAndNothingElse) {
    const UsingTemporaryKind named(kTemporaryKinds[1]);
    TempDir dir;
    TempDir outside;
    WriteFile(dir.File("existing.bmp"), kOld);
    WriteFile(outside.File("precious"), kOld);
    const pid_t killed = KilledWhileReplacing(dir.File("existing.bmp"));
    std::vector<std::string> left = dir.Entries();
    ASSERT_EQ(left.size(), 2u) << "the killed call left its temporary file";

    const std::string dead = std::to_string(EndedProcess());
    const std::string live = std::to_string(getpid());
    const std::vector<std::string> kept = {
        "x.bmp." + dead + ".1.tmp",                          // no leading dot
        ".x.bmp." + dead + ".1.tmp.bak",                     // another suffix
        ".." + dead + ".1.tmp",                              // an empty name
        ".x.bmp." + dead + "a.1.tmp",                        // not a number
        ".x.bmp.0" + dead + ".1.tmp",                        // a number this module does not write
        ".x.bmp." + dead + ".tmp",                           // one number only
        ".x.bmp." + live + ".1.tmp",                         // a live process: this one
        ".x.bmp.1.1.tmp",                                    // a live process: the first one
        "." + std::string(129, 'n') + "." + dead + ".1.tmp", // a longer name than it writes
    };
    for (const std::string& name : kept) {
        WriteFile(dir.File(name), kOld);
    }
    const std::string symbolic = ".link.bmp." + dead + ".2.tmp";
    ASSERT_EQ(symlink(outside.File("precious").c_str(), dir.File(symbolic).c_str()), 0);
    const std::string folder = ".folder.bmp." + dead + ".3.tmp";
    ASSERT_EQ(mkdir(dir.File(folder).c_str(), 0700), 0);
    const std::string linked = ".linked.bmp." + dead + ".4.tmp";
    ASSERT_EQ(::link(outside.File("precious").c_str(), dir.File(linked).c_str()), 0);
    std::vector<std::string> expected = kept;
    expected.insert(expected.end(), {symbolic, folder, linked, "existing.bmp", "new.bmp"});
    if (geteuid() == 0) {
        const std::string foreign = ".foreign.bmp." + dead + ".5.tmp";
        WriteFile(dir.File(foreign), kOld);
        ASSERT_EQ(chown(dir.File(foreign).c_str(), 65534, 65534), 0);
        expected.push_back(foreign);
    }
    std::sort(expected.begin(), expected.end());
    // The leftover is one of this module's, by a process that has gone.
    const std::string leftover = left[0] == "existing.bmp" ? left[1] : left[0];
    std::string byKilled(1, '.');
    byKilled.append(std::to_string(killed)).append(1, '.');
    EXPECT_NE(leftover.find(byKilled), std::string::npos) << leftover;

    // A call that keeps an existing output (as "bmpbinary -n" does) looks
    // through the folder all the same.
    OutputFile keeping;
    OutputError error;
    EXPECT_FALSE(bmpbinary::OpenOutputFile(dir.File("existing.bmp").c_str(),
                                           bmpbinary::kOutputNoReplace, &keeping, &error));
    EXPECT_EQ(error.result, BMPBINARY_ERROR_OUTPUT_EXISTS);
    EXPECT_FALSE(FileExists(dir.File(leftover)));
    EXPECT_TRUE(WriteNew(dir.File("new.bmp")).committed);
    EXPECT_EQ(dir.Entries(), expected);
    EXPECT_EQ(ReadFile(outside.File("precious")), kOld);
    EXPECT_EQ(ReadFile(dir.File("existing.bmp")), kOld);
}

// ---------------------------------------------------------------------------
// What max_pixels bounds

// A 1 x 1 picture whose headers put its pixel data at offset, with the
// bytes the input holds: its headers and then gap bytes up to held.
Bytes PictureWithOffset(std::uint32_t offset, std::size_t held) {
    Bytes bmp = bmpbinary_test::MakeHeaders(1, 1);
    bmpbinary_test::PutLE32(bmp, 10, offset);
    bmp.resize(held, 0x5A);
    return bmp;
}

// An 8-bit 1 x 1 picture whose colour table declares `entries` entries,
// with its pixel data right after them, in a file of its headers only.
Bytes PictureWithTable(std::uint32_t entries) {
    Bytes bmp = bmpbinary_test::MakeHeaders(1, 1);
    bmp[28] = 8;
    bmpbinary_test::PutLE32(bmp, 46, entries);
    bmpbinary_test::PutLE32(bmp, 10, 54 + 4 * entries);
    return bmp;
}

// A reader of a buffer and a writer that counts.
struct StreamEnds {
    const Bytes* input;
    std::size_t position;
    std::uint64_t written;
};

std::ptrdiff_t ReadBuffer(void* user, void* buffer, std::size_t capacity) {
    auto* s = static_cast<StreamEnds*>(user);
    const std::size_t n = std::min(capacity, s->input->size() - s->position);
    std::memcpy(buffer, s->input->data() + s->position, n);
    s->position += n;
    return static_cast<std::ptrdiff_t>(n);
}

int CountWritten(void* user, const void*, std::size_t size) {
    static_cast<StreamEnds*>(user)->written += size;
    return 0;
}

// What each door does with one input under a pixel limit.
struct DoorOutcome {
    std::int32_t result;
    std::uint64_t written; // bytes the door wrote or would have needed
    std::string message;
};

DoorOutcome ThroughMemory(const Bytes& input, std::uint64_t maxPixels) {
    bmpbinary_options o{};
    o.size = sizeof o;
    o.max_pixels = maxPixels;
    bmpbinary_error e{};
    std::size_t size = 0;
    const std::int32_t r =
        bmpbinary_convert_memory(input.data(), input.size(), 128, nullptr, 0, &size, &o, &e);
    return DoorOutcome{r, size, e.message};
}

DoorOutcome ThroughStream(const Bytes& input, std::uint64_t maxPixels) {
    bmpbinary_options o{};
    o.size = sizeof o;
    o.max_pixels = maxPixels;
    bmpbinary_error e{};
    StreamEnds ends{&input, 0, 0};
    const std::int32_t r = bmpbinary_convert_stream(ReadBuffer, CountWritten, &ends, 128, &o, &e);
    return DoorOutcome{r, ends.written, e.message};
}

DoorOutcome ThroughFile(const Bytes& input, std::uint64_t maxPixels) {
    TempDir dir;
    WriteFile(dir.File("in.bmp"), input);
    bmpbinary_options o{};
    o.size = sizeof o;
    o.max_pixels = maxPixels;
    bmpbinary_error e{};
    const std::int32_t r = bmpbinary_convert_file(dir.File("in.bmp").c_str(),
                                                  dir.File("out.bmp").c_str(), 128, &o, &e);
    const std::uint64_t written =
        FileExists(dir.File("out.bmp")) ? ReadFile(dir.File("out.bmp")).size() : 0;
    EXPECT_EQ(dir.Entries().size(), r == BMPBINARY_OK ? 2u : 1u);
    return DoorOutcome{r, written, e.message};
}

using Door = DoorOutcome (*)(const Bytes&, std::uint64_t);
struct NamedDoor {
    const char* name;
    Door door;
};
const NamedDoor kDoors[] = {
    {"memory", ThroughMemory}, {"stream", ThroughStream}, {"file", ThroughFile}};

// Pixel data or a colour table far past a small input's end is refused
// before anything is written, whichever door the input comes through.
TEST(PixelLimit, PixelDataFarPastTheInputsEndIsRefusedBeforeWriting) {
    struct Case {
        const char* name;
        Bytes input;
    };
    const Case cases[] = {
        {"offset near 4 GiB", PictureWithOffset(0xFFFFFF00u, 54)},
        {"offset 64 KiB past a 54-byte file", PictureWithOffset(54 + 65536, 54)},
        {"a colour table of 2^24 entries", PictureWithTable(1u << 24)},
    };
    for (const NamedDoor& d : kDoors) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(d.name) + ": " + c.name);
            const DoorOutcome o = d.door(c.input, 1);
            EXPECT_TRUE(o.result == BMPBINARY_ERROR_UNSUPPORTED_FORMAT ||
                        o.result == BMPBINARY_ERROR_IMAGE_TOO_LARGE)
                << o.result;
            EXPECT_EQ(o.written, 0u);
            EXPECT_NE(o.message.find("far past its end"), std::string::npos) << o.message;
        }
    }
}

// A gap the input holds, or lacks only by as much as a colour table could,
// converts as before; without a limit nothing changes.
TEST(PixelLimit, GapsTheInputHoldsStillConvert) {
    struct Case {
        const char* name;
        Bytes input;
        std::uint64_t size; // of the output
    };
    const Case cases[] = {
        {"a gap of 2000 bytes, held", PictureWithOffset(54 + 2000, 54 + 2000 + 4), 54 + 2000 + 4},
        {"a gap short of 1000 bytes", PictureWithOffset(54 + 2000, 54 + 1000), 54 + 2000 + 4},
        {"a table of 256 entries, missing", PictureWithTable(256), 54 + 1024 + 4},
    };
    for (const NamedDoor& d : kDoors) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(d.name) + ": " + c.name);
            const DoorOutcome o = d.door(c.input, 1);
            const std::int32_t expected =
                d.door == ThroughMemory ? BMPBINARY_ERROR_BUFFER_TOO_SMALL : BMPBINARY_OK;
            EXPECT_EQ(o.result, expected) << o.message;
            EXPECT_EQ(o.written, c.size);
        }
    }
}

// A stream that holds more than a band of its gap, then ends far before its
// pixel data, is stopped once the filling would pass the bound.
TEST(PixelLimit, LongStreamEndingFarBeforeItsPixelDataIsStopped) {
    const std::size_t held = 600 * 1024;
    const DoorOutcome o = ThroughStream(PictureWithOffset(0x10000000u, held), 1);
    EXPECT_EQ(o.result, BMPBINARY_ERROR_UNSUPPORTED_FORMAT) << o.message;
    EXPECT_LE(o.written, held + 2048);
}

// ---------------------------------------------------------------------------
// Options whose size ends inside a field

TEST(OptionsSize, SizeEndingInsideAFieldIsABadArgument) {
    const Bytes input = bmpbinary_test::MakeHeaders(1, 1);
    const std::size_t cancelEnd = offsetof(bmpbinary_options, cancel) + sizeof(void*);
    const std::size_t refused[] = {
        0, 2, 6, 12, offsetof(bmpbinary_options, cancel) + 2, sizeof(bmpbinary_options) - 1};
    const std::size_t taken[] = {
        4, 8, 16, cancelEnd, sizeof(bmpbinary_options), sizeof(bmpbinary_options) + 8};
    for (const bool take : {false, true}) {
        for (const std::size_t size :
             take ? std::vector<std::size_t>(std::begin(taken), std::end(taken))
                  : std::vector<std::size_t>(std::begin(refused), std::end(refused))) {
            SCOPED_TRACE(size);
            // A newer caller's longer record: the fields it has past ours are zero.
            struct Longer {
                bmpbinary_options options;
                std::uint64_t more;
            } record{};
            record.options.size = static_cast<std::uint32_t>(size);
            record.options.max_pixels = 1u << 20;
            bmpbinary_error e{};
            std::size_t needed = 0;
            const std::int32_t r = bmpbinary_convert_memory(
                input.data(), input.size(), 128, nullptr, 0, &needed, &record.options, &e);
            if (take) {
                EXPECT_EQ(r, BMPBINARY_ERROR_BUFFER_TOO_SMALL) << e.message;
            } else {
                EXPECT_EQ(r, BMPBINARY_ERROR_BAD_ARGUMENT);
                EXPECT_NE(std::string(e.message).find("options.size"), std::string::npos)
                    << e.message;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Long names in messages

// Whether text is valid UTF-8, with every backslash starting a whole \xNN.
bool IsValidMessage(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t length = b < 0x80             ? 1
                             : (b & 0xE0) == 0xC0 ? 2
                             : (b & 0xF0) == 0xE0 ? 3
                             : (b & 0xF8) == 0xF0 ? 4
                                                  : 0;
        if (length == 0 || i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        if (b == '\\' && (i + 4 > text.size() || text[i + 1] != 'x' ||
                          !std::isxdigit(static_cast<unsigned char>(text[i + 2])) ||
                          !std::isxdigit(static_cast<unsigned char>(text[i + 3])))) {
            return false;
        }
        i += length;
    }
    return true;
}

// A name of any length shows its start and its real end around the
// ellipsis, in valid UTF-8 with whole escapes, within the message.
TEST(MessageNames, LongNamesKeepTheirStartAndRealEnd) {
    auto repeated = [](const std::string& unit, std::size_t times) {
        std::string s;
        for (std::size_t i = 0; i < times; ++i) {
            s += unit;
        }
        return s;
    };
    struct Case {
        const char* name;
        std::string filler;
    };
    const Case cases[] = {
        {"ASCII", repeated("a", 3000)},
        {"two-byte characters", repeated("\xC3\xA9", 1500)},
        {"bytes that are not UTF-8", repeated("\xFF", 1000)},
        {"cut sequences among letters", repeated("ab\xC3", 900)},
        {"four-byte characters", repeated("\xF0\x9F\x98\x80", 700)},
        {"just over the message", repeated("\xC3\xA9", 250)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "BEGIN-" + c.filler + "-END.bmp";
        char message[bmpbinary::kMessageSize];
        bmpbinary::ComposeMessage(message, "cannot open input file", name.c_str(),
                                  "No such file or directory");
        const std::string m = message;
        EXPECT_TRUE(IsValidMessage(m)) << m;
        EXPECT_LT(m.size(), bmpbinary::kMessageSize);
        EXPECT_GT(m.size(), bmpbinary::kMessageSize - 8) << "shortened no more than needed";
        EXPECT_EQ(m.rfind("cannot open input file 'BEGIN-", 0), 0u) << m;
        const std::string end = "-END.bmp': No such file or directory";
        ASSERT_GE(m.size(), end.size());
        EXPECT_EQ(m.substr(m.size() - end.size()), end) << m;
        EXPECT_NE(m.find("\xE2\x80\xA6"), std::string::npos) << m;
    }
}

} // namespace
