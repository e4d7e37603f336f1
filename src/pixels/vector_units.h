/* SPDX-License-Identifier: MIT */
// Which vector units the pixel loops may use. SSE2 is part of every x86-64
// target; the AVX2 loops are compiled for that instruction set alone and
// chosen at run time, so the module still runs on processors without it.
#pragma once

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define BMPBINARY_HAVE_SSE2 1
#endif
#if defined(BMPBINARY_HAVE_SSE2) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define BMPBINARY_HAVE_AVX2 1
#define BMPBINARY_TARGET_AVX2 __attribute__((target("avx2")))
#endif

namespace bmpbinary {

// The ways the pixel loops (BinarizePixels, BinarizeBitfieldPixels) can go; all give the same
// bytes. Not every one is built for every target or runs on every processor.
enum class PixelPath { kScalar, kSSE2, kAVX2 };
inline constexpr PixelPath kPixelPaths[] = {PixelPath::kScalar, PixelPath::kSSE2, PixelPath::kAVX2};

// Whether this target has the path built and this processor runs it.
bool CanUsePixelPath(PixelPath path);

} // namespace bmpbinary
