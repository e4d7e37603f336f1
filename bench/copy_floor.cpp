// SPDX-License-Identifier: MIT
// copy_floor: the copy floor as a program of its own, for the whole-process
// comparison: the least any converter that holds the whole image must do.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "copy_floor.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "Usage: copy_floor INPUT OUTPUT\n");
        return 2;
    }
    errno = 0;
    if (!bmpbinary_bench::CopyThroughMemory(argv[1], argv[2])) {
        std::fprintf(stderr, "copy_floor: cannot copy %s to %s: %s\n", argv[1], argv[2],
                     errno != 0 ? std::strerror(errno) : "short read or write");
        return 1;
    }
    return 0;
}
