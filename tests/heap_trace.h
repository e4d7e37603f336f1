/* SPDX-License-Identifier: MIT */
// Records which code asks the C heap or operator new for memory, by the
// address each call returns to, so that a test can tell one shared object's
// heap calls from everybody else's. Linking heap_trace.cpp into an executable
// replaces the process's malloc, calloc, realloc, free and operator new and
// delete with versions that forward to the C library's own.
#pragma once

#include <cstdint>
#include <vector>

namespace bmpbinary_test {

struct HeapCall {
    std::uintptr_t returnAddress;
    bool release; // free or delete rather than an allocation
};

// False where the heap cannot be replaced (under AddressSanitizer or
// ThreadSanitizer, whose runtimes own it).
bool HeapTraceAvailable();

// Heap calls are recorded from StartHeapTrace until StopHeapTrace, which
// returns them; at most a fixed number are kept, and overflowed is set when
// more were made.
void StartHeapTrace();
std::vector<HeapCall> StopHeapTrace(bool* overflowed);

// The address ranges of the loaded object that contains address.
struct AddressRange {
    std::uintptr_t begin;
    std::uintptr_t end;
};
std::vector<AddressRange> ObjectRanges(const void* address);

} // namespace bmpbinary_test
