#include "bmp/bmp_image.h"

#include <algorithm>
#include <cstdlib>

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

#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
// Maps the pages of the rows in before they are filled: one call per run of
// rows that lie next to each other, where the kernel would otherwise stop
// the reads once for every fresh page. A hint only: failure changes nothing.
void PrefaultRows(const BMPImage* image) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    std::uintptr_t runStart = 0;
    std::uintptr_t runEnd = 0;
    auto flush = [&]() {
        if (runEnd > runStart) {
            (void)madvise(reinterpret_cast<void*>(runStart), runEnd - runStart,
                          MADV_POPULATE_WRITE);
        }
    };
    for (std::size_t k = 0; k < image->rowCount; ++k) {
        const auto start = reinterpret_cast<std::uintptr_t>(image->rows[k].pixels) & ~(page - 1);
        const auto end = (reinterpret_cast<std::uintptr_t>(image->rows[k].pixels) +
                          image->rows[k].heldBytes + page - 1) &
                         ~(page - 1);
        if (start >= runStart && start <= runEnd) {
            runEnd = std::max(runEnd, end);
            continue;
        }
        flush();
        runStart = start;
        runEnd = end;
    }
    flush();
}
#else
void PrefaultRows(const BMPImage*) {}
#endif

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
    PrefaultRows(image);
    for (std::size_t k = 0; k < image->rowCount; ++k) {
        PixelRow& row = image->rows[k];
        if (atEnd) {
            row.heldBytes = 0;
            continue;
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

} // namespace bmpbinary
