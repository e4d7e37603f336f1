// SPDX-License-Identifier: MIT
#include "engine/band_pool.h"

#include <atomic>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#endif

namespace bmpbinary {

namespace {

// Enough for the threads that commonly convert at once (a batch of -j 15 and
// more); more calls than this allocate their own pair and free it again.
// Each call beyond the pool maps and unmaps a pair, and unmapping in a
// process of many threads interrupts every processor that runs one of them
// to flush its address translations: with 8 pairs, 7 of 15 workers did so
// for every small file. A pair holds only the pages its calls touched, so a
// pool of pairs that were used at once costs little.
constexpr std::size_t kPooledPairs = 64;

// Each slot holds a pooled pair's mapping or null, taken and given back by
// one atomic exchange, so that the workers of a batch never wait for each
// other here.
struct BandPool {
    std::atomic<std::uint8_t*> slots[kPooledPairs] = {};
};

// Made on the first call, not when the module is loaded, so that loading
// it allocates nothing.
BandPool& Pool() {
    static BandPool pool;
    return pool;
}

// Both buffers of a pair in one mapping of their own, outside the heap: a
// call leaves the heap as it found it, and the pages stay mapped in while
// the pair waits in the pool.
std::uint8_t* MapPair() {
#if defined(_WIN32)
    return static_cast<std::uint8_t*>(
        VirtualAlloc(nullptr, 2 * kBandBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
#else
    void* p =
        mmap(nullptr, 2 * kBandBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
#endif
}

void FreePair(BandBuffers* buffers) {
    if (buffers->input != nullptr) {
#if defined(_WIN32)
        VirtualFree(buffers->input, 0, MEM_RELEASE);
#else
        munmap(buffers->input, 2 * kBandBytes);
#endif
    }
    buffers->input = nullptr;
    buffers->output = nullptr;
}

// A pooled pair's mapping, taken out of its slot, or null when none waits.
std::uint8_t* TakePooledPair(BandPool* pool) {
    for (std::atomic<std::uint8_t*>& slot : pool->slots) {
        if (slot.load(std::memory_order_relaxed) != nullptr) {
            if (std::uint8_t* pair = slot.exchange(nullptr, std::memory_order_acquire)) {
                return pair;
            }
        }
    }
    return nullptr;
}

// Whether an empty slot took the pair's mapping.
bool PoolPair(BandPool* pool, std::uint8_t* pair) {
    for (std::atomic<std::uint8_t*>& slot : pool->slots) {
        std::uint8_t* empty = nullptr;
        if (slot.load(std::memory_order_relaxed) == nullptr &&
            slot.compare_exchange_strong(empty, pair, std::memory_order_release,
                                         std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

} // namespace

bool AcquireBandBuffers(BandBuffers* buffers) {
    buffers->input = TakePooledPair(&Pool());
    if (buffers->input == nullptr) {
        buffers->input = MapPair();
    }
    if (buffers->input == nullptr) {
        return false;
    }
    buffers->output = buffers->input + kBandBytes;
    return true;
}

void ReleaseBandBuffers(BandBuffers* buffers) {
    if (buffers->input == nullptr) {
        return;
    }
    if (PoolPair(&Pool(), buffers->input)) {
        *buffers = BandBuffers{};
        return;
    }
    FreePair(buffers);
}

void ReleaseBandPool() {
    for (std::atomic<std::uint8_t*>& slot : Pool().slots) {
        BandBuffers pair;
        pair.input = slot.exchange(nullptr, std::memory_order_acquire);
        FreePair(&pair);
    }
}

} // namespace bmpbinary
