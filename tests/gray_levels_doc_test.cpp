// SPDX-License-Identifier: MIT
// The documents' list of gray levels whose gray value falls one short,
// checked against the library's own arithmetic. On a mismatch the test
// prints the list the documents should carry.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pixels/gray_value.h"

namespace {

// The levels v for which the gray value of (v, v, v) is v - 1.
std::vector<int> LevelsOneShort() {
    std::vector<int> levels;
    for (int v = 0; v < 256; ++v) {
        const auto c = static_cast<std::uint8_t>(v);
        if (bmpbinary::ComputeGray(c, c, c) == v - 1) {
            levels.push_back(v);
        }
    }
    return levels;
}

bool HoldsDigits(const std::string& line) {
    for (const char c : line) {
        if (std::isdigit(static_cast<unsigned char>(c)) == 0 && c != ' ') {
            return false;
        }
    }
    return !line.empty();
}

// The numbers on the lines after the marker, up to the first other line
// that follows them (formatting lines before them are passed over).
std::vector<int> ListedLevels(const std::string& path) {
    std::ifstream file(path);
    std::vector<int> levels;
    bool marked = false;
    for (std::string line; std::getline(file, line);) {
        if (!marked) {
            marked = line.find("gray levels one short") != std::string::npos;
        } else if (HoldsDigits(line)) {
            std::istringstream numbers(line);
            for (int v; numbers >> v;) {
                levels.push_back(v);
            }
        } else if (!levels.empty()) {
            break;
        }
    }
    return levels;
}

std::string Joined(const std::vector<int>& levels) {
    std::string text;
    for (std::size_t k = 0; k < levels.size(); ++k) {
        if (k > 0) {
            text += k % 17 == 0 ? '\n' : ' ';
        }
        text += std::to_string(levels[k]);
    }
    return text;
}

TEST(GrayLevels, EveryGrayIsItsLevelOrOneLess) {
    for (int v = 0; v < 256; ++v) {
        const auto c = static_cast<std::uint8_t>(v);
        const int gray = bmpbinary::ComputeGray(c, c, c);
        EXPECT_TRUE(gray == v || gray == v - 1) << v << " gives " << gray;
    }
    // The example every document gives.
    EXPECT_EQ(bmpbinary::ComputeGray(40, 40, 40), 39);
}

TEST(GrayLevels, TheDocumentsListTheLevelsThatFallOneShort) {
    const std::vector<int> expected = LevelsOneShort();
    EXPECT_EQ(expected.size(), 67u);
    for (const char* doc : {"docs/cli.md", "docs/api.md", "docs/bmpbinary.1", "docs/bmpbinary.3"}) {
        EXPECT_EQ(ListedLevels(std::string(BMPBINARY_SOURCE_DIR) + "/" + doc), expected)
            << doc << " should list:\n"
            << Joined(expected);
    }
}

} // namespace
