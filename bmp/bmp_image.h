/* SPDX-License-Identifier: MIT */
// The in-memory image record and the reading and writing of the one BMP
// layout the module handles: a 14-byte file header, a 40-byte information
// header and, from byte 54 on, rows of 3-byte pixels padded to 4 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace bmpbinary {

// Offset of the first pixel row in every file read or written.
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

// One row's pixels: blue, green, red per pixel, padding not stored. Only the
// first heldBytes bytes came from the file; the rest of the row lay past the
// end of the input and reads as 0xFF, so it is not stored either.
struct PixelRow {
    std::uint8_t* pixels;
    std::size_t heldBytes;
};

// Headers and rows of one input file. rows has one entry per row that starts
// before the end of the input, in file order; rows from rowCount up to
// biHeight lie wholly past the end and are all 0xFF bytes.
struct BMPImage {
    BMPFileHeader fileHeader;
    BMPInfoHeader infoHeader;
    PixelRow* rows;
    std::size_t rowCount;
};

// Sizes that follow from the information header, computed without overflow.
struct RowGeometry {
    std::uint64_t rowCount;     // biHeight, or 0 when it is 0 or less
    std::uint64_t pixelBytes;   // biWidth * 3, or 0 when biWidth is 0 or less
    std::uint32_t paddingBytes; // biWidth mod 4 when positive, else 0
    std::uint64_t paddedBytes;  // pixelBytes + paddingBytes
    std::uint64_t dataBytes;    // rowCount * paddedBytes
};

// Field readers: each byte is reduced to its low 8 bits, so end of file
// reads as 0xFF. A read error is left in the stream's error indicator.
std::uint16_t ReadWord(std::FILE* stream);
std::uint32_t ReadDword(std::FILE* stream);
std::int32_t ReadLong(std::FILE* stream);

void WriteWord(std::uint16_t value, std::FILE* stream);
void WriteDword(std::uint32_t value, std::FILE* stream);
void WriteLong(std::int32_t value, std::FILE* stream);

// Each returns false when the stream reports an error.
bool ReadFileHeader(BMPImage* image, std::FILE* stream);
bool ReadInfoHeader(BMPImage* image, std::FILE* stream);
bool WriteFileHeader(const BMPImage* image, std::FILE* stream);
bool WriteInfoHeader(const BMPImage* image, std::FILE* stream);

RowGeometry ComputeRowGeometry(const BMPInfoHeader& infoHeader);

// True when the headers plus the declared pixel data fit in a BMP file.
bool FitsInBMPFile(const RowGeometry& geometry);

// Allocates the row table and rows for the part of the pixel data that the
// input holds: availableBytes is how many bytes follow the headers (SIZE_MAX
// when unknown). Call only when FitsInBMPFile holds. On failure releases
// what it allocated and returns false.
bool AllocateRows(BMPImage* image, std::uint64_t availableBytes);

// Fills the allocated rows from the stream, positioned just after the
// headers. A row cut short by the end of file keeps what was read; later rows
// hold nothing. Returns false on a read error.
bool ReadPixelRows(BMPImage* image, std::FILE* stream);

// Releases each row, then the table; safe to call on an image with none.
void FreeRows(BMPImage* image);

// Releases the image's rows when it goes out of scope, on every early exit.
struct RowsOwner {
    BMPImage* image;
    ~RowsOwner() { FreeRows(image); }
};

// How many bytes follow the headers in the stream's file, when it is a
// regular file; UINT64_MAX when that cannot be known (a pipe, a device).
std::uint64_t AvailablePixelBytes(std::FILE* stream);

enum class RowsStatus {
    kOk,
    kTooLarge,    // the header declares more than a BMP file can hold
    kOutOfMemory, // the rows could not be allocated (nothing is left allocated)
    kReadError,   // the stream reported an error
};

// The reading after ReadFileHeader and ReadInfoHeader: checks the format
// bound before anything is allocated, then allocates and reads the rows the
// input holds, so that rows past its end cost no memory.
RowsStatus LoadPixelRows(BMPImage* image, std::FILE* stream);

// The last pixel of a row that the end of the input cut short: the bytes the
// row holds, then 0xFF for the missing ones. False when the row holds whole
// pixels only.
bool CompleteCutPixel(const PixelRow& row, std::uint8_t pixel[3]);

} // namespace bmpbinary
