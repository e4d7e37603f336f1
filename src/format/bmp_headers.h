// SPDX-License-Identifier: MIT
// The BMP header records and their field readers. A conversion no longer
// holds the picture: it streams bands of rows (engine/), and the records
// hold what the headers say, read from the first bytes of the file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bmpbinary {

// Where the pixel rows of the original layout begin: a 14-byte file header
// and a 40-byte information header.
inline constexpr std::uint32_t kHeadersSize = 54;

// A BMP file can hold no more than bfSize, a 32-bit field, describes.
inline constexpr std::uint64_t kLargestFileSize = 0xFFFFFFFFu;

struct BMPFileHeader {
    std::uint16_t bfType;
    std::uint32_t bfSize;
    std::uint16_t bfReserved1;
    std::uint16_t bfReserved2;
    std::uint32_t bfOffBits;
};

// The fields of the 40-byte information header; the shorter OS/2 headers
// are read into it too, their missing fields zero.
struct BMPInfoHeader {
    std::uint32_t biSize;
    std::int32_t biWidth;
    std::int32_t biHeight;
    std::uint16_t biPlanes;
    std::uint16_t biBitCount;
    std::uint32_t biCompression;
    std::uint32_t biSizeImage;
    std::int32_t biXPelsPerMeter;
    std::int32_t biYPelsPerMeter;
    std::uint32_t biClrUsed;
    std::uint32_t biClrImportant;
};

// Field readers over little-endian bytes.
std::uint16_t ReadWord(const std::uint8_t* bytes);
std::uint32_t ReadDword(const std::uint8_t* bytes);
std::int32_t ReadLong(const std::uint8_t* bytes);

// The file header from its 14 bytes.
BMPFileHeader ReadFileHeader(const std::uint8_t* bytes);

// The information header from its biSize bytes (which the caller has
// checked to be a known size): OS/2 1.x (12 bytes) has 16-bit dimensions and
// nothing after the bit count; the short OS/2 2.x header (16 bytes) stops
// after the bit count; every other size begins with the 40-byte fields.
BMPInfoHeader ReadInfoHeader(const std::uint8_t* bytes, std::uint32_t biSize);

} // namespace bmpbinary
