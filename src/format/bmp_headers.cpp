// SPDX-License-Identifier: MIT
#include "format/bmp_headers.h"

namespace bmpbinary {

namespace {

// Decodes BMP header records field by field from little-endian bytes, so neither the host's byte
// order nor struct padding matters. The record readers start from a zeroed record and fill only
// what a header of the given size holds. No reader checks a length, so the caller must have the
// bytes at hand first.
constexpr std::uint32_t kCoreSize = 12;
constexpr std::uint32_t kShortOS2Size = 16;

} // namespace

std::uint16_t ReadWord(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

std::uint32_t ReadDword(const std::uint8_t* bytes) {
    // Each byte is widened before its shift, since a top byte of 0x80 or more shifted by 24 would
    // not fit a signed int.
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

std::int32_t ReadLong(const std::uint8_t* bytes) {
    return static_cast<std::int32_t>(ReadDword(bytes));
}

BMPFileHeader ReadFileHeader(const std::uint8_t* bytes) {
    BMPFileHeader h{};
    h.bfType = ReadWord(bytes);
    h.bfSize = ReadDword(bytes + 2);
    h.bfReserved1 = ReadWord(bytes + 6);
    h.bfReserved2 = ReadWord(bytes + 8);
    h.bfOffBits = ReadDword(bytes + 10);
    return h;
}

BMPInfoHeader ReadInfoHeader(const std::uint8_t* bytes, std::uint32_t biSize) {
    BMPInfoHeader h{};
    h.biSize = biSize;
    if (biSize == kCoreSize) {
        // These dimensions are unsigned 16-bit, so a 12-byte header cannot give the negative
        // height that marks a top-down picture.
        h.biWidth = ReadWord(bytes + 4);
        h.biHeight = ReadWord(bytes + 6);
        h.biPlanes = ReadWord(bytes + 8);
        h.biBitCount = ReadWord(bytes + 10);
        return h;
    }
    h.biWidth = ReadLong(bytes + 4);
    h.biHeight = ReadLong(bytes + 8);
    h.biPlanes = ReadWord(bytes + 12);
    h.biBitCount = ReadWord(bytes + 14);
    if (biSize == kShortOS2Size) {
        return h;
    }
    h.biCompression = ReadDword(bytes + 16);
    h.biSizeImage = ReadDword(bytes + 20);
    h.biXPelsPerMeter = ReadLong(bytes + 24);
    h.biYPelsPerMeter = ReadLong(bytes + 28);
    h.biClrUsed = ReadDword(bytes + 32);
    h.biClrImportant = ReadDword(bytes + 36);
    return h;
}

} // namespace bmpbinary
