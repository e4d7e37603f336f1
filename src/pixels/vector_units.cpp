// SPDX-License-Identifier: MIT
#include "pixels/vector_units.h"

namespace bmpbinary {

// Settles scalar and SSE2 when compiled; only a built AVX2 path also asks the processor at run
// time.
bool CanUsePixelPath(PixelPath path) {
    switch (path) {
    case PixelPath::kScalar:
        return true;
    case PixelPath::kSSE2:
#if defined(BMPBINARY_HAVE_SSE2)
        return true;
#else
        return false;
#endif
    case PixelPath::kAVX2:
#if defined(BMPBINARY_HAVE_AVX2)
        return __builtin_cpu_supports("avx2");
#else
        return false;
#endif
    }
    // Reached only by a value outside the enumerators, since each case returns.
    return false;
}

} // namespace bmpbinary
