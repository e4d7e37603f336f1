/* SPDX-License-Identifier: MIT */
// The buffers a conversion moves its bands through. Buffers are kept from
// call to call, a few at most, so that a call neither grows the heap nor
// faults in fresh pages; the module releases them when it is unloaded.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bmpbinary {

// Each buffer holds one band of input or of output.
inline constexpr std::size_t kBandBytes = 256 * 1024;

struct BandBuffers {
    std::uint8_t* input = nullptr;
    std::uint8_t* output = nullptr;
};

// Takes a pair from the pool, or allocates one; false when memory ran out.
bool AcquireBandBuffers(BandBuffers* buffers);
// Gives the pair back to the pool, or frees it when the pool is full.
void ReleaseBandBuffers(BandBuffers* buffers);
// Frees every pooled pair; called when the module is unloaded.
void ReleaseBandPool();

// Holds a pair for the length of a call.
struct BandBuffersOwner {
    BandBuffers buffers;
    BandBuffersOwner() = default;
    BandBuffersOwner(const BandBuffersOwner&) = delete;
    BandBuffersOwner& operator=(const BandBuffersOwner&) = delete;
    ~BandBuffersOwner() { ReleaseBandBuffers(&buffers); }
};

} // namespace bmpbinary
