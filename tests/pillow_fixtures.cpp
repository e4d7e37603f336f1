// SPDX-License-Identifier: MIT
// Writes every layout's fixture and its conversions at three thresholds into
// the folder given, with the list fixtures.txt that pillow_check.py reads
// (input, output, threshold, bits, name; tab-separated). pillow_check.py
// runs it before it checks; it is no test of its own.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "bmp_fixtures.h"
#include "bmpbinary.h"
#include "test_support.h"

namespace {

// Writes the files into folder; returns an empty string or what failed.
std::string WritePillowFixtures(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    std::ofstream list(folder / "fixtures.txt");
    int index = 0;
    for (const bmpbinary_test::LayoutShape& shape : bmpbinary_test::AllLayouts()) {
        const bmpbinary_test::BuiltBMP built = bmpbinary_test::BuildBMP(shape);
        const std::string base = (folder / ("layout-" + std::to_string(index++))).string();
        bmpbinary_test::WriteFile(base + "-in.bmp", built.bytes);
        for (int threshold : {60, 128, 190}) {
            const std::string output = base + "-out-" + std::to_string(threshold) + ".bmp";
            bmpbinary_error error{};
            if (bmpbinary_convert_file((base + "-in.bmp").c_str(), output.c_str(), threshold,
                                       nullptr, &error) != BMPBINARY_OK) {
                return std::string(shape.name) + ": " + error.message;
            }
            list << base << "-in.bmp\t" << output << '\t' << threshold << '\t' << shape.bits << '\t'
                 << shape.name << '\n';
        }
    }
    list.close();
    return list ? std::string() : "cannot write " + (folder / "fixtures.txt").string();
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    try {
        const std::string failure = WritePillowFixtures(argv[1]);
        if (!failure.empty()) {
            std::fprintf(stderr, "%s: %s\n", argv[0], failure.c_str());
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
    return 0;
}
