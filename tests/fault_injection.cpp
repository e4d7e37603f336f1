// SPDX-License-Identifier: MIT
// openat and openat64 are both defined below, each under its own name: the
// large-file setting would make the first a second definition of the other.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#include "fault_injection.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers with these macros. The name defined here selects the stub
// definitions below in place of the interposed malloc family.
#define BMPBINARY_TEST_NO_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BMPBINARY_TEST_NO_ALLOCATOR 1
#endif
#endif

// The project builds with hidden visibility; these must be seen by the module.
#define BMPBINARY_TEST_INTERPOSE extern "C" __attribute__((visibility("default")))

namespace {

// An errno value, or 0 for no fault.
std::atomic<int> gPlacementError{0};
std::atomic<int> gPlacementStep{0};
std::atomic<int> gPlacementCalls{0};
std::atomic<bool> gRefuseUnnamed{false};
std::atomic<bmpbinary_test::CallHook> gCallHook{nullptr};
std::atomic<int> gPositionalReadError{0};
std::atomic<bool> gScramblePositionalReads{false};
std::atomic<int> gPositionalReadCalls{0};

// Half-open range, empty until SetModuleCode fills it, so no call is counted as the module's
// before that.
std::uintptr_t gModuleBegin = 0;
std::uintptr_t gModuleEnd = 0;

} // namespace

namespace bmpbinary_test {

// The error is stored last: PlacementFails reads it before the step, so a call that sees the new
// error also sees the new step.
void FailPlacement(int error, int step) {
    gPlacementCalls.store(0);
    gPlacementStep.store(step);
    gPlacementError.store(error);
}

int PlacementCalls() {
    return gPlacementCalls.load();
}

void RefuseUnnamedFiles(bool refuse) {
    gRefuseUnnamed.store(refuse);
}

void SetCallHook(CallHook hook) {
    gCallHook.store(hook);
}

void SetPositionalReads(int error, bool scramble) {
    gPositionalReadCalls.store(0);
    gScramblePositionalReads.store(scramble);
    gPositionalReadError.store(error);
}

int PositionalReadCalls() {
    return gPositionalReadCalls.load();
}

// Finds the module's load address through dlinfo, then looks for the loaded object with that
// address and takes the span of its executable segments. When dlinfo fails the earlier range
// stays.
void SetModuleCode(void* dlopenHandle) {
    link_map* map = nullptr;
    if (dlinfo(dlopenHandle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
        return;
    }
    struct Search {
        ElfW(Addr) base;
        // Starting at the highest and lowest values lets the first segment replace both. If no
        // object or segment matches, begin stays above end and the range holds no address.
        std::uintptr_t begin;
        std::uintptr_t end;
    } search{map->l_addr, UINTPTR_MAX, 0};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            // Returning 0 goes on to the next loaded object; the 1 further down ends the walk once
            // the module was found.
            if (info->dlpi_addr != s->base) {
                return 0;
            }
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                // Return addresses lie in executable segments only. A segment with p_vaddr 0x1000
                // and p_memsz 0x500 covers base + 0x1000 up to, not including, base + 0x1500.
                if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0) {
                    const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
                    s->begin = std::min<std::uintptr_t>(s->begin, start);
                    s->end = std::max<std::uintptr_t>(s->end, start + ph.p_memsz);
                }
            }
            return 1;
        },
        &search);
    gModuleBegin = search.begin;
    gModuleEnd = search.end;
}

} // namespace bmpbinary_test

namespace {

// Counts one call that puts a file in place; true when it is to fail.
bool PlacementFails() {
    // Counted before the fault is looked at, so a run without faults tells a test how many steps
    // there are to fail. With step 2, call 1 passes, call 2 fails and call 3 passes again.
    const int call = gPlacementCalls.fetch_add(1) + 1;
    const int error = gPlacementError.load();
    if (error == 0) {
        return false;
    }
    const int step = gPlacementStep.load();
    if (step != 0 && step != call) {
        return false;
    }
    errno = error;
    return true;
}

// The C library's own definition of name.
template <typename Function> Function* Next(const char* name) {
    // RTLD_NEXT searches the objects after this one; a plain lookup could find the definition in
    // this executable, which would then call itself without end.
    return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

using OpenAtFunction = int(int, const char*, int, ...);

int OpenAtNext(OpenAtFunction* next, int dirFd, const char* path, int flags, va_list arguments) {
    mode_t mode = 0;
    // The caller passes a mode only with these flags, and reading an argument that was not passed
    // is undefined. O_TMPFILE includes the bit of O_DIRECTORY, so all its bits are compared: a
    // plain open of a directory must not match.
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        mode = static_cast<mode_t>(va_arg(arguments, int));
    }
    // Refused before the C library is called, so no descriptor exists and the hook does not run.
    if ((flags & O_TMPFILE) == O_TMPFILE && gRefuseUnnamed.load()) {
        errno = EOPNOTSUPP;
        return -1;
    }
    const int fd = next(dirFd, path, flags, mode);
    if (bmpbinary_test::CallHook hook = gCallHook.load()) {
        // The hook may make system calls of its own; the caller must still see the errno that
        // openat left.
        const int saved = errno;
        hook(path, flags, fd);
        errno = saved;
    }
    return fd;
}

} // namespace

// A refused call never reaches the C library, so both names stay as they were. The real function
// is looked up once, at the first call let through.
BMPBINARY_TEST_INTERPOSE int rename(const char* from, const char* to) {
    if (PlacementFails()) {
        return -1;
    }
    static auto* const next = Next<int(const char*, const char*)>("rename");
    return next(from, to);
}

BMPBINARY_TEST_INTERPOSE int renameat(int fromDir, const char* from, int toDir, const char* to) {
    if (PlacementFails()) {
        return -1;
    }
    static auto* const next = Next<int(int, const char*, int, const char*)>("renameat");
    return next(fromDir, from, toDir, to);
}

BMPBINARY_TEST_INTERPOSE int renameat2(int fromDir, const char* from, int toDir, const char* to,
                                       unsigned flags) {
    if (PlacementFails()) {
        return -1;
    }
    static auto* const next = Next<int(int, const char*, int, const char*, unsigned)>("renameat2");
    return next(fromDir, from, toDir, to, flags);
}

BMPBINARY_TEST_INTERPOSE int linkat(int fromDir, const char* from, int toDir, const char* to,
                                    int flags) {
    if (PlacementFails()) {
        return -1;
    }
    static auto* const next = Next<int(int, const char*, int, const char*, int)>("linkat");
    return next(fromDir, from, toDir, to, flags);
}

namespace {

// One body for both offset types. A read made to fail is counted too, and leaves the buffer
// untouched.
template <typename Offset>
ssize_t PositionalRead(ssize_t (*next)(int, void*, std::size_t, Offset), int fd, void* buffer,
                       std::size_t size, Offset offset) {
    gPositionalReadCalls.fetch_add(1);
    if (const int error = gPositionalReadError.load()) {
        errno = error;
        return -1;
    }
    const ssize_t n = next(fd, buffer, size, offset);
    // End of file (0) and errors (-1) pass through unchanged.
    if (n > 0 && gScramblePositionalReads.load()) {
        auto* bytes = static_cast<unsigned char*>(buffer);
        for (ssize_t i = 0; i < n; ++i) {
            // Only the content changes, not the length returned. Adding the position makes equal
            // bytes differ: zeros become 101, 102, 103 and so on, and a 10 at position 2 becomes
            // 1613 mod 256 = 77.
            bytes[i] = static_cast<unsigned char>(bytes[i] * 151 + 101 + i);
        }
    }
    return n;
}

// Looked up when the program starts: dlsym may allocate, which a call that
// counts its allocations would see the first time only.
auto* const gNextPread = Next<ssize_t(int, void*, std::size_t, off_t)>("pread");
auto* const gNextPread64 = Next<ssize_t(int, void*, std::size_t, off64_t)>("pread64");

} // namespace

BMPBINARY_TEST_INTERPOSE ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset) {
    return PositionalRead(gNextPread, fd, buffer, size, offset);
}

BMPBINARY_TEST_INTERPOSE ssize_t pread64(int fd, void* buffer, std::size_t size, off64_t offset) {
    return PositionalRead(gNextPread64, fd, buffer, size, offset);
}

BMPBINARY_TEST_INTERPOSE ssize_t readlink(const char* path, char* buffer, std::size_t size) {
    static auto* const next = Next<ssize_t(const char*, char*, std::size_t)>("readlink");
    const ssize_t n = next(path, buffer, size);
    if (bmpbinary_test::CallHook hook = gCallHook.load()) {
        const int saved = errno;
        // Runs whether or not the link could be read. The buffer is already filled, so what the
        // hook changes shows only in later calls.
        hook(path, -1, -1);
        errno = saved;
    }
    return n;
}

// The optional mode stays in the argument list for OpenAtNext, which decides from the flags
// whether there is one to read.
BMPBINARY_TEST_INTERPOSE int openat(int dirFd, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    static auto* const next = Next<OpenAtFunction>("openat");
    const int fd = OpenAtNext(next, dirFd, path, flags, arguments);
    va_end(arguments);
    return fd;
}

BMPBINARY_TEST_INTERPOSE int openat64(int dirFd, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    static auto* const next = Next<OpenAtFunction>("openat64");
    const int fd = OpenAtNext(next, dirFd, path, flags, arguments);
    va_end(arguments);
    return fd;
}

#if defined(BMPBINARY_TEST_NO_ALLOCATOR)

namespace bmpbinary_test {
bool AllocationFaultsAvailable() {
    return false;
}
void ArmAllocations(std::uint64_t) {}
AllocationCounts DisarmAllocations() {
    return {};
}
} // namespace bmpbinary_test

#else

extern "C" {
// The C library's own entry points, called directly because a lookup by dlsym may allocate and so
// come back into the malloc defined below.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void __libc_free(void* block);
}

namespace {

// Blocks allocated while armed, so that the test can tell whether a call
// released everything it took. Open addressing, no allocation of its own.
constexpr std::size_t kSlots = 1 << 15;
// Marks a slot whose block was freed. No block has address 1, as malloc aligns its blocks.
// Emptying the slot instead would end a search early and hide blocks stored further along.
void* const kTombstone = reinterpret_cast<void*>(1);
void* gSlots[kSlots];
bool gOverflow = false;

// Read without the lock, so that calls made while disarmed cost next to nothing.
std::atomic<bool> gArmed{false};
std::atomic_flag gLock = ATOMIC_FLAG_INIT;
bmpbinary_test::AllocationCounts gCounts{};
std::uint64_t gFailAt = 0;

// Guards the table and the counts. It is not recursive: code that holds it must use the __libc_
// functions, since an armed malloc would wait for it forever.
struct Lock {
    Lock() {
        while (gLock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~Lock() { gLock.clear(std::memory_order_release); }
};

std::size_t SlotOf(const void* block) {
    // Drops the four low bits, zero in 16-byte aligned blocks, and keeps the top 15 of the 64-bit
    // product, an index from 0 to 32767. Address 0x10 gives slot 20251. The shift of 49 goes with
    // kSlots and must change with it.
    return (reinterpret_cast<std::uintptr_t>(block) >> 4) * 0x9E3779B97F4A7C15u >> 49;
}

void Track(void* block) {
    // Probes from the block's own slot, wrapping at the end; n stops the loop after one full
    // round. The caller holds the lock.
    for (std::size_t i = SlotOf(block), n = 0; n < kSlots; ++n, i = (i + 1) % kSlots) {
        if (gSlots[i] == nullptr || gSlots[i] == kTombstone) {
            gSlots[i] = block;
            ++gCounts.live;
            return;
        }
    }
    gOverflow = true;
}

// True when the block was allocated while armed.
bool Untrack(void* block) {
    for (std::size_t i = SlotOf(block), n = 0; n < kSlots; ++n, i = (i + 1) % kSlots) {
        // Track would have used this empty slot, so the block cannot lie beyond it.
        if (gSlots[i] == nullptr) {
            return false;
        }
        if (gSlots[i] == block) {
            gSlots[i] = kTombstone;
            --gCounts.live;
            return true;
        }
    }
    return false;
}

// Counts one allocation call; true when it is the one to fail.
bool CountCall(void* caller, std::size_t bytes) {
    ++gCounts.calls;
    const auto at = reinterpret_cast<std::uintptr_t>(caller);
    // The caller's return address tells whose call it is; calls from outside the module add to the
    // total only.
    if (at >= gModuleBegin && at < gModuleEnd) {
        ++gCounts.moduleCalls;
        gCounts.moduleBytes += bytes;
    }
    // Calls are numbered from 1, so a gFailAt of 0 matches none, and equality makes just one call
    // fail.
    if (gCounts.calls == gFailAt) {
        ++gCounts.failed;
        return true;
    }
    return false;
}

void* Allocated(void* block) {
    if (block != nullptr) {
        Track(block);
    }
    return block;
}

} // namespace

namespace bmpbinary_test {

bool AllocationFaultsAvailable() {
    return true;
}

// Armed last, once the table and counts are clear. Blocks still held from an earlier run are
// forgotten, and freeing them later changes no count.
void ArmAllocations(std::uint64_t failAt) {
    Lock lock;
    for (void*& slot : gSlots) {
        slot = nullptr;
    }
    gOverflow = false;
    gCounts = {};
    gFailAt = failAt;
    gArmed.store(true);
}

AllocationCounts DisarmAllocations() {
    Lock lock;
    gArmed.store(false);
    AllocationCounts counts = gCounts;
    if (gOverflow) {
        counts.live = UINT64_MAX; // untracked blocks: cannot tell
    }
    return counts;
}

} // namespace bmpbinary_test

BMPBINARY_TEST_INTERPOSE void* malloc(std::size_t size) {
    if (!gArmed.load(std::memory_order_relaxed)) {
        return __libc_malloc(size);
    }
    Lock lock;
    // The return address must be taken here: inside CountCall it would point into this executable,
    // not at whoever called malloc.
    if (CountCall(__builtin_return_address(0), size)) {
        errno = ENOMEM;
        return nullptr;
    }
    return Allocated(__libc_malloc(size));
}

BMPBINARY_TEST_INTERPOSE void* calloc(std::size_t count, std::size_t size) {
    if (!gArmed.load(std::memory_order_relaxed)) {
        return __libc_calloc(count, size);
    }
    Lock lock;
    // The product is only for the count; the C library gets both factors and does its own overflow
    // check.
    if (CountCall(__builtin_return_address(0), count * size)) {
        errno = ENOMEM;
        return nullptr;
    }
    return Allocated(__libc_calloc(count, size));
}

BMPBINARY_TEST_INTERPOSE void* realloc(void* block, std::size_t size) {
    if (!gArmed.load(std::memory_order_relaxed)) {
        return __libc_realloc(block, size);
    }
    Lock lock;
    if (CountCall(__builtin_return_address(0), size)) {
        errno = ENOMEM;
        return nullptr; // the block stays as it was
    }
    // Taken out before the call, since the old address may no longer be the block's afterwards.
    const bool ours = block != nullptr && Untrack(block);
    void* moved = __libc_realloc(block, size);
    // With size 0 a null result means the block was freed, not that the call failed, so it is not
    // tracked again.
    if (moved == nullptr && size != 0) {
        if (ours) {
            Track(block); // still allocated, as it was
        }
        return nullptr;
    }
    // A block from before arming keeps its origin when it moves.
    return ours || block == nullptr ? Allocated(moved) : moved;
}

BMPBINARY_TEST_INTERPOSE void free(void* block) {
    if (block != nullptr && gArmed.load(std::memory_order_relaxed)) {
        Lock lock;
        // Done before the release: afterwards another thread could be given the same address, and
        // its new entry would be the one removed. Blocks from before arming are not found and are
        // simply freed.
        Untrack(block);
    }
    __libc_free(block);
}

#endif
