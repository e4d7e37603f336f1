// SPDX-License-Identifier: MIT
// copy_floor: the least any converter that holds the whole image must do.
// Reads the whole input into one block of memory and writes it back out, with
// the C library's streams, as a naive program would.
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "Usage: copy_floor INPUT OUTPUT\n");
        return 2;
    }
    std::FILE* in = std::fopen(argv[1], "rb");
    if (in == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    std::fseek(in, 0, SEEK_END);
    const long size = std::ftell(in);
    std::fseek(in, 0, SEEK_SET);
    auto* data = static_cast<unsigned char*>(std::malloc(size > 0 ? size : 1));
    if (data == nullptr || std::fread(data, 1, size, in) != static_cast<std::size_t>(size)) {
        std::fprintf(stderr, "copy_floor: cannot read %s\n", argv[1]);
        return 1;
    }
    std::fclose(in);
    std::FILE* out = std::fopen(argv[2], "wb");
    if (out == nullptr) {
        std::perror(argv[2]);
        return 1;
    }
    if (std::fwrite(data, 1, size, out) != static_cast<std::size_t>(size) ||
        std::fclose(out) != 0) {
        std::fprintf(stderr, "copy_floor: cannot write %s\n", argv[2]);
        return 1;
    }
    std::free(data);
    return 0;
}
