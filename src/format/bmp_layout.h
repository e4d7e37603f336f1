/* SPDX-License-Identifier: MIT */
// What a BMP file's headers say about where its parts lie and how its pixels
// are coded, decided once from the first bytes of the file. Every layout
// that common programs write is recognised; everything else is refused with
// the reason.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/bitfield_format.h"
#include "format/bmp_headers.h"

namespace bmpbinary {

// Info header sizes: OS/2 1.x, OS/2 2.x short and full, and the Windows
// BITMAPINFOHEADER and its V2, V3, V4 and V5 successors.
inline constexpr std::uint32_t kCoreHeaderSize = 12;
inline constexpr std::uint32_t kOS2ShortHeaderSize = 16;
inline constexpr std::uint32_t kOS2HeaderSize = 64;
inline constexpr std::uint32_t kInfoHeaderSize = 40;
inline constexpr std::uint32_t kV4HeaderSize = 108;
inline constexpr std::uint32_t kV5HeaderSize = 124;
inline constexpr std::uint32_t kFileHeaderSize = 14;

// Compression values of the info header.
inline constexpr std::uint32_t kBI_RGB = 0;
inline constexpr std::uint32_t kBI_RLE8 = 1;
inline constexpr std::uint32_t kBI_RLE4 = 2;
inline constexpr std::uint32_t kBI_BITFIELDS = 3;
inline constexpr std::uint32_t kBI_ALPHABITFIELDS = 6;

// How the pixel data is turned black and white.
enum class PixelCoding {
    kBGR24,     // 3 bytes blue, green, red: decided per pixel
    kBitfields, // 16- or 32-bit pixels with channel masks: decided per pixel
    kIndexed,   // 1-, 2-, 4- or 8-bit indices: the colour table is decided, indices copied
    kRLE,       // RLE4 or RLE8 indices: the colour table is decided, the stream copied
};

struct BMPLayout {
    BMPFileHeader fileHeader;
    BMPInfoHeader infoHeader; // OS/2 headers widened to this record
    // The original layout (40-byte header, pixels at 54, 24 bits, BI_RGB,
    // bottom-up): bytes after its pixel data are not written.
    bool isOriginalLayout;
    PixelCoding coding;
    unsigned bitsPerPixel;
    bool topDown;
    std::uint64_t width;
    std::uint64_t height;
    std::uint64_t rowBytes;   // a row with its padding to 4 bytes
    std::uint64_t pixelBytes; // the coded pixels of a row, without padding
    std::uint64_t headersEnd; // file header, info header and any masks after it
    std::uint64_t tableStart; // the colour table that is decided (kIndexed, kRLE)
    std::uint64_t tableEntries;
    std::uint32_t tableEntrySize; // 3 (OS/2 1.x) or 4
    std::uint64_t dataStart;      // bfOffBits
    // The pixel data of fixed size that follows dataStart: rows x rowBytes;
    // 0 for RLE streams, which have no fixed size and are copied as they come.
    std::uint64_t dataBytes;
    BitfieldFormat bitfields; // for kBitfields
};

enum class LayoutStatus {
    kOk,
    kNeedMore,    // more header bytes are needed than were given
    kUnsupported, // not a BMP file, or not one this module converts
    kTooLarge,    // more than a BMP file can hold
};

// The longest run of bytes ParseLayout may need: file header, V5 header and
// four masks.
inline constexpr std::size_t kLongestHeaders = kFileHeaderSize + kV5HeaderSize + 16;

// Decides the layout from the first `size` bytes of the file; atEnd says
// whether the file ends there. On kUnsupported or kTooLarge, reason (of
// reasonSize bytes) receives a short English text such as "not a BMP file".
LayoutStatus ParseLayout(const std::uint8_t* bytes, std::size_t size, bool atEnd, BMPLayout* layout,
                         char* reason, std::size_t reasonSize);

// The size of the output for an input of inputSize bytes.
std::uint64_t OutputSizeOf(const BMPLayout& layout, std::uint64_t inputSize);

} // namespace bmpbinary
