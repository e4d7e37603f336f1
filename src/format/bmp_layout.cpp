// SPDX-License-Identifier: MIT
#include "format/bmp_layout.h"

#include <algorithm>
#include <bit>
#include <cstdio>

namespace bmpbinary {

namespace {

// Turns the first bytes of a BMP into a layout that says how its pixels are coded and where its
// table and rows lie, or into a refusal with a reason. The steps run in a fixed order because each
// reads fields set by an earlier one: the coding decides whether masks are read, masks after a
// 40-byte header move the end of the headers, and the table and offset checks need that final end.
// When bytes run short the caller is asked for more, and the next call parses again from the
// start.
inline constexpr std::uint16_t kBM = 0x4D42; // "BM", little-endian

bool IsKnownHeaderSize(std::uint32_t size) {
    switch (size) {
    case kCoreHeaderSize:
    case kOS2ShortHeaderSize:
    case kInfoHeaderSize:
    case 52: // V2: adds the colour masks
    case 56: // V3: adds the alpha mask
    case kOS2HeaderSize:
    case kV4HeaderSize:
    case kV5HeaderSize:
        return true;
    default:
        return false;
    }
}

// Numbers 3 and 4 mean other codings in an OS/2 header, so they are looked up there first. A
// number with no name gives nullptr, and the refusal then prints the number itself.
const char* CompressionName(std::uint32_t compression, bool os2) {
    if (os2 && compression == 3) {
        return "Huffman 1-D";
    }
    if (os2 && compression == 4) {
        return "RLE24";
    }
    switch (compression) {
    case 0:
        return "BI_RGB";
    case 1:
        return "BI_RLE8";
    case 2:
        return "BI_RLE4";
    case 3:
        return "BI_BITFIELDS";
    case 4:
        return "BI_JPEG";
    case 5:
        return "BI_PNG";
    case 6:
        return "BI_ALPHABITFIELDS";
    case 11:
        return "BI_CMYK";
    case 12:
        return "BI_CMYKRLE8";
    case 13:
        return "BI_CMYKRLE4";
    default:
        return nullptr;
    }
}

// The caller's buffer for the reason and its size, handed down so that each step can word its own
// refusal.
struct Refusal {
    char* text;
    std::size_t size;
};

LayoutStatus RefuseLayout(const Refusal& r, const char* reason) {
    std::snprintf(r.text, r.size, "%s", reason);
    return LayoutStatus::kUnsupported;
}

LayoutStatus RefuseCoding(const Refusal& r, const BMPInfoHeader& h, bool os2) {
    const char* name = CompressionName(h.biCompression, os2);
    if (name != nullptr) {
        std::snprintf(r.text, r.size, "%u bits per pixel with %s compression is not supported",
                      static_cast<unsigned>(h.biBitCount), name);
    } else {
        std::snprintf(r.text, r.size, "%u bits per pixel with compression %lu is not supported",
                      static_cast<unsigned>(h.biBitCount),
                      static_cast<unsigned long>(h.biCompression));
    }
    return LayoutStatus::kUnsupported;
}

// Shifts the lowest set bit down to bit 0; a single run is then 2^n - 1 and shares no bit with the
// number after it. 0x07E0 becomes 0x3F, and 0x3F & 0x40 is 0; 0x05 fails, since 5 & 6 is 4. The
// mask must be nonzero, as countr_zero of 0 is 32, too wide a shift for the type.
bool IsContiguous(std::uint32_t mask) {
    const std::uint32_t low = mask >> std::countr_zero(mask);
    return (low & (low + 1)) == 0;
}

struct Masks {
    std::uint32_t red;
    std::uint32_t green;
    std::uint32_t blue;
    std::uint32_t alpha;
};

LayoutStatus CheckMasks(const Refusal& r, const Masks& m, unsigned bits) {
    if (m.red == 0 || m.green == 0 || m.blue == 0) {
        return RefuseLayout(r, "a red, green or blue bit-field mask is empty");
    }
    const std::uint32_t masks[] = {m.red, m.green, m.blue, m.alpha};
    std::uint32_t seen = 0;
    for (std::uint32_t mask : masks) {
        // Only alpha can be zero here, the colours having been tested above. An alpha mask that is
        // present must keep the same rules as theirs, though only the colours go into the layout.
        if (mask == 0) {
            continue;
        }
        if (!IsContiguous(mask)) {
            return RefuseLayout(r, "a bit-field mask is not contiguous");
        }
        if ((seen & mask) != 0) {
            return RefuseLayout(r, "bit-field masks overlap");
        }
        seen |= mask;
    }
    // The union of the masks is tested, so one check covers all four.
    if (bits == 16 && (seen >> 16) != 0) {
        return RefuseLayout(r, "a bit-field mask lies outside the 16-bit pixel");
    }
    return LayoutStatus::kOk;
}

// The coding of the pixels, from bit count and compression.
LayoutStatus DecideCoding(const Refusal& r, BMPLayout* layout, bool os2) {
    const BMPInfoHeader& h = layout->infoHeader;
    const unsigned bits = h.biBitCount;
    const std::uint32_t c = h.biCompression;
    layout->bitsPerPixel = bits;
    // This comes before the tests below, which would take an OS/2 3 (Huffman 1-D) for
    // BI_BITFIELDS.
    if (os2 && c != kBI_RGB && c != kBI_RLE8 && c != kBI_RLE4) {
        return RefuseCoding(r, h, true);
    }
    if (c == kBI_RGB && (bits == 1 || bits == 2 || bits == 4 || bits == 8)) {
        layout->coding = PixelCoding::kIndexed;
    } else if ((c == kBI_RLE8 && bits == 8) || (c == kBI_RLE4 && bits == 4)) {
        layout->coding = PixelCoding::kRLE;
    } else if (bits == 24 &&
               (c == kBI_RGB || (c == kBI_BITFIELDS && h.biSize != kCoreHeaderSize))) {
        layout->coding = PixelCoding::kBGR24; // bit fields: only with the masks of BI_RGB
    } else if ((c == kBI_RGB || c == kBI_BITFIELDS || c == kBI_ALPHABITFIELDS) &&
               (bits == 16 || bits == 32) && h.biSize != kCoreHeaderSize) {
        layout->coding = PixelCoding::kBitfields;
    } else {
        return RefuseCoding(r, h, os2);
    }
    // The indexed case above lets 2 bits through for every header size; with a 12-byte header only
    // 1, 4, 8 and 24 bits remain.
    if (h.biSize == kCoreHeaderSize && bits == 2) {
        return RefuseCoding(r, h, os2);
    }
    return LayoutStatus::kOk;
}

// The masks a bit-field header declares: inside a V2 or later header, else
// in the 12 or 16 bytes after a 40-byte header, which then belong to the
// headers.
LayoutStatus ReadDeclaredMasks(const std::uint8_t* bytes, std::size_t size, BMPLayout* layout,
                               Masks* m) {
    const BMPInfoHeader& h = layout->infoHeader;
    // Byte 54 of the file serves both cases: it follows a 40-byte header directly, and in a longer
    // header it is where the mask fields begin. The longer header needs no length test here, since
    // ParseLayout goes on only once the whole header is there.
    const std::uint8_t* p = bytes + kFileHeaderSize + kInfoHeaderSize;
    if (h.biSize == kInfoHeaderSize) {
        const std::uint64_t count = h.biCompression == kBI_ALPHABITFIELDS ? 4 : 3;
        // Moved before the length test, so that on kNeedMore the caller can read from headersEnd
        // how many bytes to ask for: 66 with three masks, 70 with four.
        layout->headersEnd += 4 * count;
        if (size < layout->headersEnd) {
            return LayoutStatus::kNeedMore;
        }
        *m = Masks{ReadDword(p), ReadDword(p + 4), ReadDword(p + 8),
                   count == 4 ? ReadDword(p + 12) : 0};
    } else {
        *m = Masks{ReadDword(p), ReadDword(p + 4), ReadDword(p + 8),
                   h.biSize >= 56 ? ReadDword(p + 12) : 0};
    }
    return LayoutStatus::kOk;
}

// A 24-bit BI_BITFIELDS file is the BI_RGB layout when its masks are those
// of BI_RGB, and converts as one; other masks are refused.
LayoutStatus CheckBGR24Masks(const std::uint8_t* bytes, std::size_t size, const Refusal& r,
                             BMPLayout* layout) {
    if (layout->infoHeader.biCompression != kBI_BITFIELDS) {
        return LayoutStatus::kOk;
    }
    Masks m{};
    if (LayoutStatus s = ReadDeclaredMasks(bytes, size, layout, &m); s != LayoutStatus::kOk) {
        return s;
    }
    if (m.red != 0xFF0000 || m.green != 0x00FF00 || m.blue != 0x0000FF) {
        return RefuseLayout(r, "24 bits per pixel with BI_BITFIELDS is supported only with the "
                               "masks 0xFF0000, 0x00FF00 and 0x0000FF");
    }
    return LayoutStatus::kOk;
}

// Where the masks of a bit-field file are: as declared, or for BI_RGB the
// fixed ones.
LayoutStatus ReadMasks(const std::uint8_t* bytes, std::size_t size, const Refusal& r,
                       BMPLayout* layout) {
    const BMPInfoHeader& h = layout->infoHeader;
    const unsigned bits = h.biBitCount;
    Masks m{};
    if (h.biCompression == kBI_RGB) {
        // BI_RGB has five bits a channel at 16 bits, the top bit unused, and eight bits a channel
        // at 32 bits, the top byte unused.
        m = bits == 16 ? Masks{0x7C00, 0x03E0, 0x001F, 0} : Masks{0xFF0000, 0xFF00, 0xFF, 0};
    } else if (LayoutStatus s = ReadDeclaredMasks(bytes, size, layout, &m);
               s != LayoutStatus::kOk) {
        return s;
    }
    if (LayoutStatus s = CheckMasks(r, m, bits); s != LayoutStatus::kOk) {
        return s;
    }
    layout->bitfields.bytesPerPixel = bits / 8;
    layout->bitfields.red = MakeChannelMask(m.red);
    layout->bitfields.green = MakeChannelMask(m.green);
    layout->bitfields.blue = MakeChannelMask(m.blue);
    return LayoutStatus::kOk;
}

LayoutStatus DecideGeometry(const Refusal& r, BMPLayout* layout) {
    const BMPInfoHeader& h = layout->infoHeader;
    if (h.biWidth <= 0) {
        return RefuseLayout(r, "its width is zero or less");
    }
    if (h.biHeight == 0) {
        return RefuseLayout(r, "its height is zero");
    }
    layout->width = static_cast<std::uint64_t>(h.biWidth);
    layout->topDown = h.biHeight < 0;
    // Widened before the negation, because the lowest 32-bit height, -2147483648, has no positive
    // counterpart in 32 bits.
    layout->height = layout->topDown
                         ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(h.biHeight))
                         : static_cast<std::uint64_t>(h.biHeight);
    const std::uint64_t rowBits = layout->width * layout->bitsPerPixel;
    // pixelBytes leaves out the padding that rowBytes includes: 3 pixels of 24 bits are 72 bits,
    // so 9 bytes of pixels in a row of 12.
    layout->pixelBytes = (rowBits + 7) / 8;
    layout->rowBytes = (rowBits + 31) / 32 * 4;
    if (layout->coding == PixelCoding::kRLE) {
        // Coded rows vary in length, so the dimensions do not tell the size of the data; with 0
        // the final size check weighs the offset alone.
        layout->dataBytes = 0;
    } else if (layout->rowBytes > kLargestFileSize) {
        // Refusing long rows before the multiplication keeps the product below 2^32 * 2^31, so it
        // cannot wrap.
        return LayoutStatus::kTooLarge;
    } else {
        layout->dataBytes = layout->height * layout->rowBytes; // < 2^63
    }
    return LayoutStatus::kOk;
}

// The colour table: after the headers, biClrUsed entries or 2^bits when that
// is 0, ending at or before the pixel data.
LayoutStatus DecideTable(const Refusal& r, BMPLayout* layout) {
    layout->tableStart = layout->headersEnd;
    layout->tableEntrySize = layout->infoHeader.biSize == kCoreHeaderSize ? 3 : 4;
    if (layout->coding != PixelCoding::kIndexed && layout->coding != PixelCoding::kRLE) {
        // Entries that such a file may still carry are ignored, and its biClrUsed is not checked.
        layout->tableEntries = 0;
        return LayoutStatus::kOk;
    }
    const std::uint32_t used = layout->infoHeader.biClrUsed;
    // With biClrUsed 0, a 4-bit picture has 16 entries; after a 40-byte header they take bytes 54
    // to 117, so the pixel data may start at 118 or later.
    layout->tableEntries = used != 0 ? used : std::uint64_t{1} << layout->bitsPerPixel;
    const std::uint64_t tableEnd =
        layout->tableStart + layout->tableEntries * layout->tableEntrySize;
    if (tableEnd > layout->dataStart) {
        return RefuseLayout(r, "its colour table runs into the pixel data");
    }
    return LayoutStatus::kOk;
}

} // namespace

// Each call resets the layout, so after kNeedMore the caller can pass a longer run of bytes from
// the start of the file. With atEnd set no more will come, and a shortage is a refusal instead.
LayoutStatus ParseLayout(const std::uint8_t* bytes, std::size_t size, bool atEnd, BMPLayout* layout,
                         char* reason, std::size_t reasonSize) {
    const Refusal r{reason, reasonSize};
    *layout = BMPLayout{};
    // Asks again only when more bytes can come and those given fall short of the need, so a caller
    // is not sent back for bytes it already has.
    const auto needMore = [&](std::size_t needed) {
        return atEnd || size >= needed ? RefuseLayout(r, "shorter than its headers")
                                       : LayoutStatus::kNeedMore;
    };
    // The signature is judged as soon as two bytes are there, so another kind of file is refused
    // without waiting for a header.
    if (size < 2 && !atEnd) {
        return LayoutStatus::kNeedMore;
    }
    if (size < 2 || ReadWord(bytes) != kBM) {
        return RefuseLayout(r, "not a BMP file");
    }
    // The four bytes after the file header hold the info header's size, which tells how many more
    // to wait for.
    if (size < kFileHeaderSize + 4) {
        return needMore(kFileHeaderSize + 4);
    }
    const std::uint32_t infoSize = ReadDword(bytes + kFileHeaderSize);
    if (!IsKnownHeaderSize(infoSize)) {
        std::snprintf(reason, reasonSize, "an info header of %lu bytes is not supported",
                      static_cast<unsigned long>(infoSize));
        return LayoutStatus::kUnsupported;
    }
    layout->headersEnd = kFileHeaderSize + infoSize;
    if (size < layout->headersEnd) {
        return needMore(layout->headersEnd);
    }
    layout->fileHeader = ReadFileHeader(bytes);
    layout->infoHeader = ReadInfoHeader(bytes + kFileHeaderSize, infoSize);
    layout->dataStart = layout->fileHeader.bfOffBits;
    // The 12- and 16-byte headers need no such flag: they have no compression field, so theirs
    // reads as 0.
    const bool os2 = infoSize == kOS2HeaderSize;
    if (LayoutStatus s = DecideCoding(r, layout, os2); s != LayoutStatus::kOk) {
        return s;
    }
    if (layout->coding == PixelCoding::kBitfields || layout->coding == PixelCoding::kBGR24) {
        LayoutStatus s = layout->coding == PixelCoding::kBitfields
                             ? ReadMasks(bytes, size, r, layout)
                             : CheckBGR24Masks(bytes, size, r, layout);
        if (s == LayoutStatus::kNeedMore) {
            // headersEnd already includes the masks here, so this asks for enough bytes to read
            // them.
            return needMore(layout->headersEnd);
        }
        if (s != LayoutStatus::kOk) {
            return s;
        }
    }
    if (LayoutStatus s = DecideGeometry(r, layout); s != LayoutStatus::kOk) {
        return s;
    }
    // Tested after the masks are read, since they count as headers: a 40-byte header with three
    // masks needs an offset of at least 66, and 54 is refused.
    if (layout->dataStart < layout->headersEnd) {
        std::snprintf(reason, reasonSize, "its pixel data offset %lu points inside its headers",
                      static_cast<unsigned long>(layout->dataStart));
        return LayoutStatus::kUnsupported;
    }
    if (LayoutStatus s = DecideTable(r, layout); s != LayoutStatus::kOk) {
        return s;
    }
    if (layout->dataStart + layout->dataBytes > kLargestFileSize) {
        return LayoutStatus::kTooLarge;
    }
    // A 24-bit file with masks after its 40-byte header never gets here with offset 54, as its
    // headers end at 66 or later; what passes is plain BI_RGB, bottom-up.
    layout->isOriginalLayout = infoSize == kInfoHeaderSize && layout->dataStart == kHeadersSize &&
                               layout->coding == PixelCoding::kBGR24 && !layout->topDown;
    return LayoutStatus::kOk;
}

std::uint64_t OutputSizeOf(const BMPLayout& layout, std::uint64_t inputSize) {
    const std::uint64_t declared = layout.dataStart + layout.dataBytes;
    // The original layout is cut to its declared end, dropping bytes after the rows. Other layouts
    // keep at least the input's length, which matters for RLE, whose dataBytes is 0: with data at
    // 1078 and an input of 5000 bytes the result is 5000.
    return layout.isOriginalLayout ? declared : std::max(declared, inputSize);
}

} // namespace bmpbinary
