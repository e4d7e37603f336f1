/* SPDX-License-Identifier: MIT */
// Fault injection for tests that load the module: the test executable
// defines malloc, calloc, realloc, free, the calls that put a finished file
// in place (rename, renameat, renameat2, linkat) and openat itself, so that
// every allocation the module, the C++ library and the C library make, and
// the module's final steps, pass through here and can be made to fail;
// pread and pread64 too.
// Nothing of this is in the module: it relies on the executable's
// definitions taking precedence over the C library's in the process.
// readlink passes through too, for a test to act right after it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bmpbinary_test {

// False when the allocator cannot be replaced (under AddressSanitizer or
// ThreadSanitizer, whose runtimes own malloc); allocation faults are then
// neither counted nor injected, while rename faults still work.
bool AllocationFaultsAvailable();

struct AllocationCounts {
    std::uint64_t calls;       // malloc, calloc and realloc calls while armed
    std::uint64_t moduleCalls; // of those, the calls made by the module's own code
    std::uint64_t moduleBytes; // bytes the module's own code asked for
    std::uint64_t live;        // blocks allocated while armed and not yet freed
    std::uint64_t failed;      // calls made to fail
};

// Starts counting. failAt > 0 makes the failAt-th allocation call from now
// on return null with errno ENOMEM (only that one); 0 fails none.
void ArmAllocations(std::uint64_t failAt);
// Stops counting and failing and returns what was seen since ArmAllocations.
AllocationCounts DisarmAllocations();

// The address range of the module's code, for telling its own allocation
// calls from those of the libraries it uses. Pass the handle dlopen gave.
void SetModuleCode(void* dlopenHandle);

// While set, the calls that put a finished file in place (rename, renameat,
// renameat2, linkat) fail with the given errno value: every one when step is
// 0, else only the step-th one from now on. FailPlacement(0) lets them all
// through again.
void FailPlacement(int error, int step = 0);
// How many of those calls were made since the last FailPlacement.
int PlacementCalls();

// While set, openat refuses O_TMPFILE as a file system without unnamed
// files does, so that the module falls back to named temporary files.
void RefuseUnnamedFiles(bool refuse);

// While set, hook runs after every openat, with its path, its flags and the
// descriptor it returned, and after every readlink, with the link's name
// (flags -1, fd -1): a test can change the files around the module exactly
// between two of its steps. SetCallHook(nullptr) ends it.
using CallHook = void (*)(const char* path, int flags, int fd);
void SetCallHook(CallHook hook);

// Reads at an offset (pread, pread64), which the module makes only to read
// the rows of an input again: while error is not 0 each fails with it;
// while scramble is set each returns other bytes than the file holds, as
// if another process rewrote the file between the module's two reads of a
// row. SetPositionalReads(0, false) lets them through again and starts
// counting them from 0.
void SetPositionalReads(int error, bool scramble);
int PositionalReadCalls();

// The two ways the module makes its temporary file: unnamed where the file
// system allows, named where it does not.
struct TemporaryKind {
    const char* name;
    bool refuseUnnamed;
};
inline constexpr TemporaryKind kTemporaryKinds[] = {{"unnamed temporary file", false},
                                                    {"named temporary file", true}};

// Makes the module use one kind of temporary file while it lives.
class UsingTemporaryKind {
  public:
    explicit UsingTemporaryKind(const TemporaryKind& kind) {
        RefuseUnnamedFiles(kind.refuseUnnamed);
    }
    ~UsingTemporaryKind() { RefuseUnnamedFiles(false); }
    UsingTemporaryKind(const UsingTemporaryKind&) = delete;
    UsingTemporaryKind& operator=(const UsingTemporaryKind&) = delete;
};

} // namespace bmpbinary_test
