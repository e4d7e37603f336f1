// SPDX-License-Identifier: MIT
#include "heap_trace.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>

#include <link.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BMPBINARY_HEAP_REPLACEABLE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BMPBINARY_HEAP_REPLACEABLE 0
#endif
#endif
#ifndef BMPBINARY_HEAP_REPLACEABLE
#define BMPBINARY_HEAP_REPLACEABLE 1
#endif

namespace bmpbinary_test {

namespace {

constexpr std::size_t kCapacity = 1 << 16;
// A static array, since a container that grows would call malloc from inside Record and so record
// itself.
std::array<HeapCall, kCapacity> calls;
std::atomic<std::size_t> callCount{0};
std::atomic<bool> tracing{false};

// The caller passes the return address because one taken here would point into this file. The
// count goes on past the capacity: slot 65535 is the last one stored, and later calls are only
// counted, which is how StopHeapTrace notices them.
[[maybe_unused]] void Record(void* returnAddress, bool release) {
    if (!tracing.load(std::memory_order_relaxed)) {
        return;
    }
    const std::size_t slot = callCount.fetch_add(1);
    if (slot < kCapacity) {
        calls[slot] = HeapCall{reinterpret_cast<std::uintptr_t>(returnAddress), release};
    }
}

} // namespace

// When this is false nothing calls Record and a trace comes back empty, so ask here before taking
// an empty trace to mean no heap calls.
bool HeapTraceAvailable() {
    return BMPBINARY_HEAP_REPLACEABLE != 0;
}

void StartHeapTrace() {
    // Reset before tracing goes on, or calls made in between would lose their count.
    callCount.store(0);
    tracing.store(true);
}

std::vector<HeapCall> StopHeapTrace(bool* overflowed) {
    // Off first, since building the returned vector allocates too and would otherwise end up in
    // the trace.
    tracing.store(false);
    const std::size_t n = callCount.load();
    *overflowed = n > kCapacity;
    return std::vector<HeapCall>(calls.begin(), calls.begin() + (n < kCapacity ? n : kCapacity));
}

// Walks the loaded objects and returns all load segments of the one that contains address, so an
// address in its data also finds its code. The result is empty if no object contains it.
std::vector<AddressRange> ObjectRanges(const void* address) {
    struct Search {
        std::uintptr_t address;
        std::vector<AddressRange> ranges;
    } search{reinterpret_cast<std::uintptr_t>(address), {}};
    // The callback has to be a plain function pointer and cannot capture, so search travels
    // through data. Returning 1 ends the walk.
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            std::vector<AddressRange> ranges;
            bool contains = false;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_LOAD) {
                    continue;
                }
                const std::uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
                // p_memsz, not p_filesz, so that zero-initialised data counts too; end is
                // exclusive.
                const std::uintptr_t end = begin + ph.p_memsz;
                ranges.push_back({begin, end});
                contains = contains || (s->address >= begin && s->address < end);
            }
            if (contains) {
                s->ranges = ranges;
                return 1;
            }
            return 0;
        },
        &search);
    return search.ranges;
}

} // namespace bmpbinary_test

#if BMPBINARY_HEAP_REPLACEABLE

extern "C" {
// glibc's own entry points. The functions below do not replace these names, so forwarding to them
// cannot come back here.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void __libc_free(void* block);

void* malloc(std::size_t size) {
    bmpbinary_test::Record(__builtin_return_address(0), false);
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) {
    bmpbinary_test::Record(__builtin_return_address(0), false);
    return __libc_calloc(count, size);
}

void* realloc(void* block, std::size_t size) {
    bmpbinary_test::Record(__builtin_return_address(0), false);
    return __libc_realloc(block, size);
}

void free(void* block) {
    if (block != nullptr) {
        bmpbinary_test::Record(__builtin_return_address(0), true);
    }
    __libc_free(block);
}
} // extern "C"

namespace {

// Goes to __libc_malloc and not malloc, which would record the same request twice. Size 0 becomes
// 1 because operator new must not return null for it, while malloc(0) may.
void* Allocate(std::size_t size, void* returnAddress) {
    bmpbinary_test::Record(returnAddress, false);
    return __libc_malloc(size == 0 ? 1 : size);
}

void Release(void* block, void* returnAddress) {
    if (block != nullptr) {
        bmpbinary_test::Record(returnAddress, true);
    }
    __libc_free(block);
}

} // namespace

void* operator new(std::size_t size) {
    if (void* block = Allocate(size, __builtin_return_address(0))) {
        return block;
    }
    throw std::bad_alloc();
}
// Repeats the body rather than calling the single-object form, whose recorded return address would
// then lie in this file.
void* operator new[](std::size_t size) {
    if (void* block = Allocate(size, __builtin_return_address(0))) {
        return block;
    }
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return Allocate(size, __builtin_return_address(0));
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return Allocate(size, __builtin_return_address(0));
}
void operator delete(void* block) noexcept {
    Release(block, __builtin_return_address(0));
}
void operator delete[](void* block) noexcept {
    Release(block, __builtin_return_address(0));
}
void operator delete(void* block, std::size_t) noexcept {
    Release(block, __builtin_return_address(0));
}
void operator delete[](void* block, std::size_t) noexcept {
    Release(block, __builtin_return_address(0));
}
// The language calls this form when a constructor throws inside new (std::nothrow).
void operator delete(void* block, const std::nothrow_t&) noexcept {
    Release(block, __builtin_return_address(0));
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    Release(block, __builtin_return_address(0));
}

#endif
