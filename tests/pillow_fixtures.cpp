// SPDX-License-Identifier: MIT
// Writes every layout's fixture and its conversions at three thresholds into
// the folder given, with the list fixtures.txt that pillow_check.py reads
// (input, output, threshold, bits, name; tab-separated), and the same-layout
// and 1-bit outputs, plain and inverted, with the list bilevel.txt that
// pillow_bilevel_check.py reads (same-layout output, 1-bit output, name).
// The checks run it before they check; it is no test of its own.
#include <cstdint>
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

// One conversion with the output and inversion given; an empty string or
// what failed.
std::string ConvertWithOptions(const std::string& input, const std::string& output, int threshold,
                               std::uint32_t layout, bool invert) {
    bmpbinary_options options{};
    options.size = sizeof options;
    options.flags = invert ? BMPBINARY_INVERT : 0u;
    options.output = layout;
    bmpbinary_error error{};
    return bmpbinary_convert_file(input.c_str(), output.c_str(), threshold, &options, &error) ==
                   BMPBINARY_OK
               ? std::string()
               : output + ": " + error.message;
}

std::string WriteBilevelFixtures(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    std::ofstream list(folder / "bilevel.txt");
    int index = 0;
    for (const bmpbinary_test::LayoutShape& shape : bmpbinary_test::AllLayouts()) {
        const std::string base = (folder / ("bilevel-" + std::to_string(index++))).string();
        bmpbinary_test::WriteFile(base + "-in.bmp", bmpbinary_test::BuildBMP(shape).bytes);
        for (int threshold : {60, 128, 190}) {
            for (bool invert : {false, true}) {
                const std::string tail =
                    std::to_string(threshold) + (invert ? "-inverted" : "") + ".bmp";
                const std::string same = base + "-same-" + tail;
                const std::string bilevel = base + "-1bit-" + tail;
                for (const std::string& failure :
                     {ConvertWithOptions(base + "-in.bmp", same, threshold, BMPBINARY_OUTPUT_SAME,
                                         invert),
                      ConvertWithOptions(base + "-in.bmp", bilevel, threshold,
                                         BMPBINARY_OUTPUT_1BIT, invert)}) {
                    if (!failure.empty()) {
                        return shape.name + ": " + failure;
                    }
                }
                list << same << '\t' << bilevel << '\t' << shape.name << '\n';
            }
        }
    }
    list.close();
    return list ? std::string() : "cannot write " + (folder / "bilevel.txt").string();
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    try {
        std::string failure = WritePillowFixtures(argv[1]);
        if (failure.empty()) {
            failure = WriteBilevelFixtures(argv[1]);
        }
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
