// SPDX-License-Identifier: MIT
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
