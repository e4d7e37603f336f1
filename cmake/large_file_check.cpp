// SPDX-License-Identifier: MIT
// Input files of 2 GiB and more open on 32-bit Linux only when off_t has 64
// bits: the build defines _FILE_OFFSET_BITS=64 and _TIME_BITS=64 for every
// file (see the top CMakeLists.txt). This file stops a build in which they
// did not reach the compiler; it defines nothing.
#include <sys/types.h>

#include <ctime>

static_assert(sizeof(off_t) == 8, "64-bit file offsets: define _FILE_OFFSET_BITS=64");
#if defined(__GLIBC__)
static_assert(sizeof(std::time_t) == 8, "64-bit time_t: define _TIME_BITS=64");
#endif
