/* SPDX-License-Identifier: MIT */
// What the command's tests share: the five messages, pictures that tell
// conversions apart, the single form's output as the reference, and the
// text helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_process.h"
#include "test_support.h"

namespace bmpbinary_cli_test {

using bmpbinary_test::Bytes;
using bmpbinary_test::FileExists;
using bmpbinary_test::Lines;
using bmpbinary_test::MakeBMP;
using bmpbinary_test::MakeHeaders;
using bmpbinary_test::PutLE32;
using bmpbinary_test::ReadFile;
using bmpbinary_test::Rgb;
using bmpbinary_test::TempDir;
using bmpbinary_test::WriteFile;

inline constexpr char kFiveMessages[] = "Input filename: Starting Binarization_func...\n"
                                        "Set threshold [0, 255]: Binarization_func done\n"
                                        "Complete. Press any key: ";

inline constexpr char kTryHelp[] = "Try 'bmpbinary --help' for more information.";

inline Bytes TwoTone() {
    return MakeBMP(4, 2, [](int x, int) { return x < 2 ? Rgb{20, 20, 20} : Rgb{200, 200, 200}; });
}

// Pictures that differ in size, padding and content, so that a mix-up
// between parallel conversions shows.
inline Bytes Varied(int k) {
    return MakeBMP(3 + k, 2 + (k * 7) % 5, [k](int x, int y) {
        const auto v = static_cast<std::uint8_t>(31 * x + 17 * y + 40 * k);
        return Rgb{v, static_cast<std::uint8_t>(255 - v), static_cast<std::uint8_t>(v / 2)};
    });
}

inline std::size_t CountOf(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

#if !defined(_WIN32)
// Every file below folder, as paths relative to it, sorted.
inline std::vector<std::string> FilesBelow(const std::string& folder) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Utf8Path(folder))) {
        if (!entry.is_directory()) {
            const std::u8string relative =
                entry.path().lexically_relative(Utf8Path(folder)).generic_u8string();
            files.emplace_back(relative.begin(), relative.end());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}
#endif

// The single form's output for input at threshold, as the reference.
inline Bytes ConvertAlone(const std::string& input, const std::string& threshold,
                          const TempDir& dir) {
    const std::string reference = dir.path() + ".reference.bmp";
    const Result r = RunHost("-t " + threshold + " " + Quote(input) + " " + Quote(reference), dir);
    EXPECT_EQ(r.status, 0) << r.err;
    const Bytes bytes = ReadFile(Utf8Path(reference));
    std::filesystem::remove(Utf8Path(reference));
    return bytes;
}

// The separator the host puts between its output folder and a file name.
#if defined(_WIN32)
inline constexpr char kSeparator[] = "\\";
#else
inline constexpr char kSeparator[] = "/";
#endif

} // namespace bmpbinary_cli_test
