// SPDX-License-Identifier: MIT
// A C++ host of the quiet API, built against the installed package:
//
//     quiet INPUT OUTPUT [THRESHOLD]
//
// Converts INPUT into the black-and-white OUTPUT. The library prints
// nothing; a failure comes back as a result and a one-line reason, which
// this host turns into an exception and reports. The README shows its first
// lines.
#include <bmpbinary.h>

#include <stdexcept>

// Writes a black-and-white copy of input to output; throws with the reason.
void ConvertToBlackAndWhite(const char* input, const char* output, int threshold) {
    bmpbinary_error error{};
    if (bmpbinary_convert_file(input, output, threshold, nullptr, &error) != BMPBINARY_OK) {
        throw std::runtime_error(error.message); // what failed, which file, why
    }
}

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: quiet INPUT OUTPUT [THRESHOLD]\n");
        return 2;
    }
    const int threshold = argc == 4 ? std::atoi(argv[3]) : 128;
    try {
        ConvertToBlackAndWhite(argv[1], argv[2], threshold);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "quiet: %s\n", failure.what());
        return 1;
    }
    std::printf("bmpbinary %s converted %s\n", bmpbinary_version(), argv[2]);
    return 0;
}
