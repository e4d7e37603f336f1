// SPDX-License-Identifier: MIT
#include "format/bmp_headers.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace bmpbinary {
namespace {

using bmpbinary_test::Bytes;

// The last four bytes are read twice, as 0xFFFFFFFE by ReadDword and as -2 by ReadLong, so a
// reader with the wrong signedness fails.
TEST(FieldReaders, ReadLittleEndianWithSign) {
    const Bytes b = {0x34, 0x12, 0x78, 0x56, 0xFE, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(ReadWord(b.data()), 0x1234);
    EXPECT_EQ(ReadDword(b.data()), 0x56781234u);
    EXPECT_EQ(ReadDword(b.data() + 4), 0xFFFFFFFEu);
    EXPECT_EQ(ReadLong(b.data() + 4), -2);
}

TEST(Headers, FieldsComeFromTheirOffsets) {
    Bytes b = bmpbinary_test::MakeHeaders(-7, -3);
    // Two different values in neighbouring words, so that swapped reserved fields would show.
    b[6] = 0x11, b[8] = 0x22;
    // Offsets here count from the start of the file: 38 is 14 + 24, the horizontal resolution, and
    // 46 is 14 + 32, the colour count.
    bmpbinary_test::PutLE32(b, 38, static_cast<std::uint32_t>(-1));
    bmpbinary_test::PutLE32(b, 46, 99);
    const BMPFileHeader f = ReadFileHeader(b.data());
    EXPECT_EQ(f.bfType, 0x4D42);
    EXPECT_EQ(f.bfSize, 54u);
    EXPECT_EQ(f.bfReserved1, 0x11);
    EXPECT_EQ(f.bfReserved2, 0x22);
    EXPECT_EQ(f.bfOffBits, 54u);
    const BMPInfoHeader h = ReadInfoHeader(b.data() + 14, 40);
    EXPECT_EQ(h.biSize, 40u);
    EXPECT_EQ(h.biWidth, -7);
    EXPECT_EQ(h.biHeight, -3);
    EXPECT_EQ(h.biPlanes, 1);
    EXPECT_EQ(h.biBitCount, 24);
    EXPECT_EQ(h.biXPelsPerMeter, -1);
    EXPECT_EQ(h.biClrUsed, 99u);
}

// OS/2 headers: 16-bit unsigned dimensions in 12 bytes; in 16 bytes the
// fields stop after the bit count, and the rest reads as zero.
TEST(Headers, OS2HeadersWidenToTheInfoHeader) {
    // Both dimensions have their top bit set: sign extension would turn 0x8010 into -32752 and
    // 0xFFFF into -1.
    const Bytes core = {12, 0, 0, 0, 0x10, 0x80, 0xFF, 0xFF, 1, 0, 8, 0};
    const BMPInfoHeader c = ReadInfoHeader(core.data(), 12);
    EXPECT_EQ(c.biWidth, 0x8010);
    EXPECT_EQ(c.biHeight, 0xFFFF);
    EXPECT_EQ(c.biBitCount, 8);
    EXPECT_EQ(c.biCompression, 0u);
    Bytes shortOS2 = {16, 0, 0, 0, 5, 0, 0, 0, 0xFD, 0xFF, 0xFF, 0xFF, 1, 0, 24, 0};
    shortOS2.resize(40, 0xEE); // bytes past the header must not be read
    const BMPInfoHeader s = ReadInfoHeader(shortOS2.data(), 16);
    EXPECT_EQ(s.biWidth, 5);
    EXPECT_EQ(s.biHeight, -3);
    EXPECT_EQ(s.biBitCount, 24);
    // Reading on past 16 bytes would give 0xEEEEEEEE here, from the filler.
    EXPECT_EQ(s.biCompression, 0u);
    EXPECT_EQ(s.biClrUsed, 0u);
}

} // namespace
} // namespace bmpbinary
