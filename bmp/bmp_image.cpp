// SPDX-License-Identifier: MIT
#include "bmp/bmp_image.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace bmpbinary {

namespace {

std::uint8_t ReadByte(std::FILE* stream) {
    // End of file (-1) and any byte alike keep their low 8 bits.
    return static_cast<std::uint8_t>(std::getc(stream) & 0xFF);
}

void WriteByte(std::uint32_t value, std::FILE* stream) {
    std::putc(static_cast<int>(value & 0xFF), stream);
}

// Reads and drops count bytes; stops early at end of file.
void SkipBytes(std::uint32_t count, std::FILE* stream) {
    for (std::uint32_t i = 0; i < count; ++i) {
        if (std::getc(stream) == EOF) {
            return;
        }
    }
}

// Rows are mapped in ahead of their reads in batches of about this size:
// large enough that the kernel maps many pages per call instead of stopping
// the read once for every fresh page, small enough that the zeroed pages are
// still in cache when the read fills them.
constexpr std::uintptr_t kPrefaultBatchBytes = 256 * 1024;

// Maps in the pages of rows first, first + 1, ... as long as they lie next
// to each other and the batch is not full; returns the row after the batch.
// A hint only: where the system lacks it or refuses, the reads fault the
// pages in as usual.
std::size_t PrefaultRows(const BMPImage* image, std::size_t first) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto startOf = [](const PixelRow& row) {
        return reinterpret_cast<std::uintptr_t>(row.pixels) & ~(page - 1);
    };
    const auto endOf = [](const PixelRow& row) {
        return (reinterpret_cast<std::uintptr_t>(row.pixels) + row.heldBytes + page - 1) &
               ~(page - 1);
    };
    const std::uintptr_t start = startOf(image->rows[first]);
    std::uintptr_t end = endOf(image->rows[first]);
    std::size_t next = first + 1;
    while (next < image->rowCount && end - start < kPrefaultBatchBytes) {
        const PixelRow& row = image->rows[next];
        if (startOf(row) < start || startOf(row) > end) {
            break;
        }
        end = std::max(end, endOf(row));
        ++next;
    }
    (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
    return next;
#else
    (void)image;
    return first + 1;
#endif
}

} // namespace

std::uint16_t ReadWord(std::FILE* stream) {
    const std::uint16_t b0 = ReadByte(stream);
    const std::uint16_t b1 = ReadByte(stream);
    return static_cast<std::uint16_t>(b0 | (b1 << 8));
}

std::uint32_t ReadDword(std::FILE* stream) {
    std::uint32_t value = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        value |= static_cast<std::uint32_t>(ReadByte(stream)) << shift;
    }
    return value;
}

std::int32_t ReadLong(std::FILE* stream) {
    return static_cast<std::int32_t>(ReadDword(stream));
}

void WriteWord(std::uint16_t value, std::FILE* stream) {
    WriteByte(value, stream);
    WriteByte(static_cast<std::uint32_t>(value) >> 8, stream);
}

void WriteDword(std::uint32_t value, std::FILE* stream) {
    for (int shift = 0; shift < 32; shift += 8) {
        WriteByte(value >> shift, stream);
    }
}

void WriteLong(std::int32_t value, std::FILE* stream) {
    WriteDword(static_cast<std::uint32_t>(value), stream);
}

bool ReadFileHeader(BMPImage* image, std::FILE* stream) {
    BMPFileHeader& h = image->fileHeader;
    h.bfType = ReadWord(stream);
    h.bfSize = ReadDword(stream);
    h.bfReserved1 = ReadWord(stream);
    h.bfReserved2 = ReadWord(stream);
    h.bfOffBits = ReadDword(stream);
    return std::ferror(stream) == 0;
}

bool ReadInfoHeader(BMPImage* image, std::FILE* stream) {
    BMPInfoHeader& h = image->infoHeader;
    h.biSize = ReadDword(stream);
    h.biWidth = ReadLong(stream);
    h.biHeight = ReadLong(stream);
    h.biPlanes = ReadWord(stream);
    h.biBitCount = ReadWord(stream);
    h.biCompression = ReadDword(stream);
    h.biSizeImage = ReadDword(stream);
    h.biXPelsPerMeter = ReadLong(stream);
    h.biYPelsPerMeter = ReadLong(stream);
    h.biClrUsed = ReadDword(stream);
    h.biClrImportant = ReadDword(stream);
    return std::ferror(stream) == 0;
}

bool WriteFileHeader(const BMPImage* image, std::FILE* stream) {
    const BMPFileHeader& h = image->fileHeader;
    WriteWord(h.bfType, stream);
    WriteDword(h.bfSize, stream);
    WriteWord(h.bfReserved1, stream);
    WriteWord(h.bfReserved2, stream);
    WriteDword(h.bfOffBits, stream);
    return std::ferror(stream) == 0;
}

bool WriteInfoHeader(const BMPImage* image, std::FILE* stream) {
    const BMPInfoHeader& h = image->infoHeader;
    WriteDword(h.biSize, stream);
    WriteLong(h.biWidth, stream);
    WriteLong(h.biHeight, stream);
    WriteWord(h.biPlanes, stream);
    WriteWord(h.biBitCount, stream);
    WriteDword(h.biCompression, stream);
    WriteDword(h.biSizeImage, stream);
    WriteLong(h.biXPelsPerMeter, stream);
    WriteLong(h.biYPelsPerMeter, stream);
    WriteDword(h.biClrUsed, stream);
    WriteDword(h.biClrImportant, stream);
    return std::ferror(stream) == 0;
}

RowGeometry ComputeRowGeometry(const BMPInfoHeader& infoHeader) {
    RowGeometry g{};
    g.rowCount = infoHeader.biHeight > 0 ? static_cast<std::uint64_t>(infoHeader.biHeight) : 0;
    if (infoHeader.biWidth > 0) {
        g.pixelBytes = static_cast<std::uint64_t>(infoHeader.biWidth) * 3;
        g.paddingBytes = static_cast<std::uint32_t>(infoHeader.biWidth % 4);
    }
    g.paddedBytes = g.pixelBytes + g.paddingBytes;
    // Both factors are below 2^33, so the product cannot wrap.
    g.dataBytes = g.rowCount * g.paddedBytes;
    return g;
}

bool FitsInBMPFile(const RowGeometry& geometry) {
    return geometry.dataBytes <= kLargestFileSize - kHeadersSize;
}

bool AllocateRows(BMPImage* image, std::uint64_t availableBytes) {
    image->rows = nullptr;
    image->rowCount = 0;
    const RowGeometry g = ComputeRowGeometry(image->infoHeader);
    if (g.pixelBytes == 0 || g.rowCount == 0) {
        return true; // every row is empty: nothing is stored or read
    }
    const std::uint64_t held = std::min(availableBytes, g.dataBytes);
    const std::uint64_t rowsHeld = (held + g.paddedBytes - 1) / g.paddedBytes;
    // After FitsInBMPFile every size here is below 2^32 and fits size_t.
    const auto count = static_cast<std::size_t>(rowsHeld);
    if (count == 0) {
        return true;
    }
    auto* table = static_cast<PixelRow*>(std::calloc(count, sizeof(PixelRow)));
    if (table == nullptr) {
        return false;
    }
    image->rows = table;
    image->rowCount = count;
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint64_t rowStart = static_cast<std::uint64_t>(k) * g.paddedBytes;
        const auto bytes = static_cast<std::size_t>(std::min(g.pixelBytes, held - rowStart));
        table[k].pixels = static_cast<std::uint8_t*>(std::malloc(bytes));
        if (table[k].pixels == nullptr) {
            FreeRows(image);
            return false;
        }
        table[k].heldBytes = bytes;
    }
    return true;
}

bool ReadPixelRows(BMPImage* image, std::FILE* stream) {
    const RowGeometry g = ComputeRowGeometry(image->infoHeader);
    bool atEnd = false;
    std::size_t prefaulted = 0;
    for (std::size_t k = 0; k < image->rowCount; ++k) {
        PixelRow& row = image->rows[k];
        if (atEnd) {
            row.heldBytes = 0;
            continue;
        }
        if (k == prefaulted) {
            prefaulted = PrefaultRows(image, k);
        }
        const std::size_t got = std::fread(row.pixels, 1, row.heldBytes, stream);
        if (got < row.heldBytes) {
            if (std::ferror(stream) != 0) {
                return false;
            }
            row.heldBytes = got;
            atEnd = true;
            continue;
        }
        SkipBytes(g.paddingBytes, stream);
        if (std::ferror(stream) != 0) {
            return false;
        }
    }
    return true;
}

void FreeRows(BMPImage* image) {
    for (std::size_t k = 0; k < image->rowCount; ++k) {
        std::free(image->rows[k].pixels);
    }
    std::free(image->rows);
    image->rows = nullptr;
    image->rowCount = 0;
}

std::uint64_t AvailablePixelBytes(std::FILE* stream) {
#if defined(_WIN32)
    struct _stat64 st {}; // the plain struct stat holds 32-bit sizes there
    if (_fstat64(_fileno(stream), &st) != 0 || !S_ISREG(st.st_mode)) {
#else
    struct stat st {};
    if (fstat(fileno(stream), &st) != 0 || !S_ISREG(st.st_mode)) {
#endif
        return UINT64_MAX;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    return size > kHeadersSize ? size - kHeadersSize : 0;
}

RowsStatus LoadPixelRows(BMPImage* image, std::FILE* stream) {
    if (!FitsInBMPFile(ComputeRowGeometry(image->infoHeader))) {
        return RowsStatus::kTooLarge;
    }
    if (!AllocateRows(image, AvailablePixelBytes(stream))) {
        return RowsStatus::kOutOfMemory;
    }
    return ReadPixelRows(image, stream) ? RowsStatus::kOk : RowsStatus::kReadError;
}

bool CompleteCutPixel(const PixelRow& row, std::uint8_t pixel[3]) {
    const std::size_t partial = row.heldBytes % 3;
    if (partial == 0) {
        return false;
    }
    pixel[0] = pixel[1] = pixel[2] = 0xFF;
    std::memcpy(pixel, row.pixels + (row.heldBytes - partial), partial);
    return true;
}

} // namespace bmpbinary
