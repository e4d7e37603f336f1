// SPDX-License-Identifier: MIT
#include "bmp_fixtures.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "pixels/gray_value.h"

namespace bmpbinary_test {

namespace {

// A small deterministic generator, so that every run builds the same files.
struct Random {
    // The state must not be 0: shifting and XORing zero gives zero again, and each later value
    // would be 0 too.
    std::uint32_t state;
    // A xorshift step. The shifts and their order decide the whole sequence, so altering them
    // changes the contents of each built file.
    std::uint32_t Next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    // Takes the top eight bits of a fresh value, so each byte costs one step of the sequence.
    std::uint8_t Byte() { return static_cast<std::uint8_t>(Next() >> 24); }
};

// Appends the low 16 bits with the low byte first, as BMP stores numbers: 0x1234 becomes 34 12.
// Higher bits are dropped, so a width for the 12-byte header has to fit in 16 bits.
void Put16(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

void Put32(Bytes& b, std::uint32_t v) {
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}

// Value 1 is the 8-bit form and 2 the 4-bit form; the functions below rely on this when they
// compare compression with 2 to choose nibbles.
bool IsRLE(const LayoutShape& s) {
    return s.compression == 1 || s.compression == 2;
}

bool IsIndexed(const LayoutShape& s) {
    return s.bits <= 8;
}

// Rows are padded to four bytes: 37 pixels of 24 bits are 888 bits, (888 + 31) / 32 = 28 words, so
// 112 bytes with one of padding. The sum is done in 32 bits, so width times depth must stay below
// 2^32 - 31.
std::uint32_t RowBytes(const LayoutShape& s) {
    return (static_cast<std::uint32_t>(s.width) * s.bits + 31) / 32 * 4;
}

// A negative height marks a top-down file; the number of rows is its size without the sign.
std::uint32_t Rows(const LayoutShape& s) {
    return static_cast<std::uint32_t>(std::abs(s.height));
}

// The masks that decide a bit-field file's pixels.
void EffectiveMasks(const LayoutShape& s, std::uint32_t masks[3]) {
    // The file's own masks count for both bit-field compressions, in the order red, green, blue.
    // The fourth mask is left out because alpha has no part in the gray value.
    if (s.compression == 3 || s.compression == 6) {
        std::copy(s.masks, s.masks + 3, masks);
    } else if (s.bits == 16) {
        // Without bit-fields the layout is fixed by the depth: five bits a channel at 16 bits, and
        // a byte a channel otherwise.
        masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
    } else {
        masks[0] = 0xFF0000, masks[1] = 0xFF00, masks[2] = 0xFF;
    }
}

// With a 40-byte header the masks are stored after it, three for compression 3 (12 bytes) and four
// for 6 (16 bytes). Longer headers hold the masks inside themselves, where PutInfoHeader writes
// them, so nothing is added. BuildBMP uses this both to place the table and to write the masks,
// which keeps the two in step.
std::uint32_t MaskedAfterHeader(const LayoutShape& s) {
    if (s.infoSize != 40) {
        return 0;
    }
    return s.compression == 3 ? 12 : s.compression == 6 ? 16 : 0;
}

// Writes the info header in one of three forms: 12 bytes with 16-bit sizes, 16 bytes that stop
// after the depth, or the 40 common bytes followed by whatever a longer header adds. The pixel
// data must be built beforehand, as its size is among the fields.
void PutInfoHeader(Bytes& b, const LayoutShape& s, std::uint32_t dataBytes) {
    Put32(b, s.infoSize);
    if (s.infoSize == 12) {
        Put16(b, static_cast<std::uint32_t>(s.width));
        Put16(b, static_cast<std::uint32_t>(s.height));
        Put16(b, 1);
        Put16(b, s.bits);
        return;
    }
    Put32(b, static_cast<std::uint32_t>(s.width));
    Put32(b, static_cast<std::uint32_t>(s.height));
    Put16(b, 1);
    Put16(b, s.bits);
    if (s.infoSize == 16) {
        return;
    }
    Put32(b, s.compression);
    Put32(b, dataBytes);
    // ExpectedBilevel looks for these two resolution values in the 1-bit file, so a change here
    // needs one there.
    Put32(b, 2835);
    Put32(b, 2835);
    Put32(b, s.clrUsed);
    Put32(b, 0);
    // The 40 bytes just written end here, so this is where the info header starts. The filling
    // loop below measures from it, because the buffer also holds the 14 bytes of the file header.
    const std::size_t start = b.size() - 40;
    // Headers from 52 bytes on have room for three masks, from 56 for the alpha mask as well. The
    // 64-byte OS/2 header has other fields at that place and gets the filling pattern instead.
    if (s.infoSize >= 52 && s.infoSize != 64) {
        for (int i = 0; i < (s.infoSize >= 56 ? 4 : 3); ++i) {
            Put32(b, s.masks[i]);
        }
    }
    // The rest (colour space, end points, gamma, intent, profile): filled
    // with a pattern that must come out as it went in.
    while (b.size() - start < s.infoSize) {
        b.push_back(static_cast<std::uint8_t>(b.size() * 7));
    }
}

// One row of indices as RLE: runs and absolute runs in turn, then end of line.
void EncodeRLERow(Bytes& out, const std::uint8_t* row, int width, bool four) {
    int x = 0;
    bool run = true;
    while (x < width) {
        const int left = width - x;
        // An absolute run needs at least three pixels, since 0, 1 and 2 after a zero byte mean end
        // of line, end of bitmap and delta. A shorter rest is written as a run.
        if (run || left < 3) {
            const int n = std::min(left, 1 + (x * 5) % 7);
            out.push_back(static_cast<std::uint8_t>(n));
            // In the 4-bit form one byte carries two indices, the first in the high nibble. At the
            // last pixel there is no next one, so the last index is used twice.
            out.push_back(
                four ? static_cast<std::uint8_t>(row[x] << 4 | row[std::min(x + 1, width - 1)])
                     : row[x]);
            // A run repeats its index (or its two nibbles in turn).
            x += n;
        } else {
            const int n = std::min(left, 3 + x % 5);
            out.push_back(0);
            out.push_back(static_cast<std::uint8_t>(n));
            // Two pixels share a byte in the 4-bit form, so 5 pixels take 3 bytes; the unused low
            // nibble of the last is written as 0 below.
            const int bytes = four ? (n + 1) / 2 : n;
            for (int i = 0; i < bytes; ++i) {
                out.push_back(
                    four ? static_cast<std::uint8_t>(row[x + 2 * i] << 4 |
                                                     (2 * i + 1 < n ? row[x + 2 * i + 1] : 0))
                         : row[x + i]);
            }
            // Absolute runs are padded to an even number of bytes. Without the extra zero a
            // decoder would read the next pair one byte out of step.
            if (bytes % 2 != 0) {
                out.push_back(0);
            }
            x += n;
        }
        run = !run;
    }
    // A pair of zeros ends the line. The end of the bitmap is not written here but once, by
    // BuildBMP, after the last row.
    out.push_back(0);
    out.push_back(0);
}

// The indices an RLE row shows: runs repeat one index, or two in turn.
void DecodeRLERowIndices(std::uint8_t* row, int width, bool four) {
    int x = 0;
    bool run = true;
    std::vector<std::uint8_t> original(row, row + width);
    while (x < width) {
        const int left = width - x;
        if (run || left < 3) {
            const int n = std::min(left, 1 + (x * 5) % 7);
            const std::uint8_t a = original[static_cast<std::size_t>(x)];
            const std::uint8_t b = original[static_cast<std::size_t>(std::min(x + 1, width - 1))];
            for (int i = 0; i < n; ++i) {
                // In the 4-bit form the nibbles take turns from the start of the run: even steps
                // show the first index and odd steps the second.
                row[x + i] = four && (i % 2) != 0 ? b : a;
            }
            x += n;
        } else {
            // Absolute runs store each index as it is, so the row needs no change here.
            x += std::min(left, 3 + x % 5);
        }
        run = !run;
    }
}

// Stretches a channel, already shifted down to bit 0, to 0..255 with rounding. A 5-bit 16 becomes
// 16 * 255 / 31 = 131.6, so 132, and a 1-bit channel gives 0 or 255. The mask must have a bit set,
// or the division would be by zero. Doubles hold even a 30-bit value times 255 exactly.
std::uint8_t Scale(std::uint32_t v, std::uint32_t mask) {
    const int bits = std::popcount(mask);
    const double top = std::ldexp(1.0, bits) - 1.0;
    return static_cast<std::uint8_t>(std::lround(static_cast<double>(v) * 255.0 / top));
}

// Puts the bytes together with the lowest first, so F8 07 loads as 0x07F8 on any machine.
std::uint32_t Load(const std::uint8_t* p, int bytes) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) {
        v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
    }
    return v;
}

// Isolates each channel, moves its lowest bit to bit 0 and scales it. The masks come as red,
// green, blue while the results go out as blue, green, red, the order ComputeGray takes. Each mask
// has to be nonzero and its bits contiguous for the shift and the scale to fit.
void BitfieldColour(const std::uint32_t masks[3], std::uint32_t pixel, std::uint8_t* b,
                    std::uint8_t* g, std::uint8_t* r) {
    *r = Scale((pixel & masks[0]) >> std::countr_zero(masks[0]), masks[0]);
    *g = Scale((pixel & masks[1]) >> std::countr_zero(masks[1]), masks[1]);
    *b = Scale((pixel & masks[2]) >> std::countr_zero(masks[2]), masks[2]);
}

} // namespace

// Works out the offsets from the shape, draws the pixel data, then writes headers, masks, colour
// table, gap, data and trailing bytes in file order. The offsets it returns are what the models
// below work from, so they must agree with what is written.
BuiltBMP BuildBMP(const LayoutShape& s) {
    // The pixel data takes the first values of this sequence and the colour table the next ones.
    // ExpectedHistogram starts the same sequence again to recover RLE indices, so no value may be
    // drawn ahead of the data.
    Random random{s.seed * 2654435761u + 12345};
    BuiltBMP built;
    const bool indexed = IsIndexed(s);
    // The 12-byte header goes with entries of three bytes; the others have a fourth byte after the
    // colour.
    built.entrySize = s.infoSize == 12 ? 3 : 4;
    // A count of 0 stands for a full table, so 4 bits give 16 entries. Depths above 8 get none.
    built.tableEntries = indexed ? (s.clrUsed != 0 ? s.clrUsed : 1u << s.bits) : 0;
    built.tableStart = 14 + s.infoSize + MaskedAfterHeader(s);
    built.dataStart = built.tableStart + built.tableEntries * built.entrySize + s.gap;

    // Pixel data first, so the headers can give its size.
    Bytes data;
    const std::uint32_t rowBytes = RowBytes(s);
    if (IsRLE(s)) {
        std::vector<std::uint8_t> row(static_cast<std::size_t>(s.width));
        for (std::uint32_t y = 0; y < Rows(s); ++y) {
            for (auto& i : row) {
                // The remainder keeps each index within both the table and the depth, so a 4-bit
                // index never spills into its neighbour's nibble.
                i = static_cast<std::uint8_t>(random.Next() %
                                              std::min(built.tableEntries, 1u << s.bits));
            }
            EncodeRLERow(data, row.data(), s.width, s.compression == 2);
        }
        data.push_back(0);
        data.push_back(1);
    } else {
        // Indices stay within a short colour table: readers differ on what
        // an index past it shows.
        const bool shortTable = indexed && s.bits == 8 && s.clrUsed != 0;
        for (std::uint32_t i = 0; i < rowBytes * Rows(s); ++i) {
            data.push_back(shortTable ? static_cast<std::uint8_t>(random.Next() % s.clrUsed)
                                      : random.Byte());
        }
    }
    built.dataBytes = static_cast<std::uint32_t>(data.size());
    // The end the picture's dimensions dictate. An RLE stream's length does not follow from them,
    // so for RLE nothing beyond the table counts as fixed, and a cut stream is not filled up.
    built.fixedEnd = built.dataStart + (IsRLE(s) ? 0 : built.dataBytes);

    Bytes& b = built.bytes;
    b.push_back('B');
    b.push_back('M');
    Put32(b, 0); // bfSize, set below
    // Two nonzero words in the reserved fields: the same-layout model copies them, so a converter
    // that cleared them would fail.
    Put16(b, 0x1234);
    Put16(b, 0x5678);
    Put32(b, built.dataStart);
    PutInfoHeader(b, s, built.dataBytes);
    if (MaskedAfterHeader(s) != 0) {
        for (std::uint32_t i = 0; i < MaskedAfterHeader(s) / 4; ++i) {
            Put32(b, s.masks[i]);
        }
    }
    // The fourth byte of an entry is random too, which lets the tests see whether it is kept.
    for (std::uint32_t e = 0; e < built.tableEntries * built.entrySize; ++e) {
        b.push_back(random.Byte());
    }
    for (std::uint32_t i = 0; i < s.gap; ++i) {
        // The gap gets bytes of its own, so that reading pixels from just after the table instead
        // of from dataStart gives a visible difference.
        b.push_back(static_cast<std::uint8_t>(0xA0 + i));
    }
    b.insert(b.end(), data.begin(), data.end());
    for (std::uint32_t i = 0; i < s.trailing; ++i) {
        b.push_back(static_cast<std::uint8_t>(i * 13 + 1));
    }
    // The file size is known only now that the trailing bytes are in, so the placeholder at offset
    // 2 is written over.
    PutLE32(b, 2, static_cast<std::uint32_t>(b.size()));
    return built;
}

// Models the same-layout output: copies the input, then replaces the colour table, or for files
// without one the pixels, by black and white. It works on whole buffers and one pixel at a time,
// with speed no concern.
Bytes ExpectedConversion(const LayoutShape& s, const BuiltBMP& built, int threshold,
                         std::size_t cutAt, bool invert) {
    const auto whiteAt = [invert](int t, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
        return bmpbinary::ComputeGray(b, g, r) >= t ? !invert : invert;
    };
    const std::size_t held = std::min(cutAt, built.bytes.size());
    // A byte beyond the cut reads as 0xFF, so the loops below need no case of their own for short
    // input.
    const auto in = [&](std::size_t i) -> std::uint8_t { return i < held ? built.bytes[i] : 0xFF; };
    // The plain bottom-up 24-bit file with its pixels at 54 is a case apart: bytes after the
    // pixels are dropped from the output, while the other layouts keep them. The top-down variant
    // does not count as this layout.
    const bool original = s.infoSize == 40 && s.bits == 24 && s.compression == 0 && s.height > 0 &&
                          built.dataStart == 54;
    const std::size_t fixedEnd = built.fixedEnd;
    // A cut input still gives a file up to fixedEnd: with an end of 400 and 390 bytes held, the
    // last 10 come from filling.
    const std::size_t size = original ? fixedEnd : std::max(fixedEnd, held);
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = in(i);
    }
    // The colour table, decided.
    for (std::uint32_t e = 0; e < built.tableEntries; ++e) {
        const std::size_t at = built.tableStart + e * built.entrySize;
        const std::uint8_t v = whiteAt(threshold, in(at), in(at + 1), in(at + 2)) ? 255 : 0;
        // Just the three colour bytes are set; the fourth byte of a 4-byte entry stays as copied.
        out[at] = out[at + 1] = out[at + 2] = v;
    }
    if (IsIndexed(s)) {
        return out; // indices and RLE streams are copied
    }
    const std::uint32_t rowBytes = RowBytes(s);
    const int bytesPerPixel = s.bits / 8;
    std::uint32_t masks[3] = {};
    EffectiveMasks(s, masks);
    for (std::uint32_t y = 0; y < Rows(s); ++y) {
        const std::size_t row = built.dataStart + static_cast<std::size_t>(y) * rowBytes;
        // The padding in the built files is random, yet the expected output has 0xFF there.
        // Filling the whole row first leaves exactly the bytes no pixel covers at that value.
        for (std::uint32_t k = 0; k < rowBytes; ++k) {
            out[row + k] = 0xFF; // padding, until a pixel covers it
        }
        for (int x = 0; x < s.width; ++x) {
            const std::size_t at =
                row + static_cast<std::size_t>(x) * static_cast<std::size_t>(bytesPerPixel);
            std::uint8_t p[4];
            for (int i = 0; i < bytesPerPixel; ++i) {
                p[i] = in(at + static_cast<std::size_t>(i));
            }
            if (s.bits == 24) {
                const std::uint8_t v = whiteAt(threshold, p[0], p[1], p[2]) ? 255 : 0;
                out[at] = out[at + 1] = out[at + 2] = v;
                continue;
            }
            const std::uint32_t pixel = Load(p, bytesPerPixel);
            std::uint8_t b = 0, g = 0, r = 0;
            BitfieldColour(masks, pixel, &b, &g, &r);
            // Bits outside the three colour masks, such as alpha or an unused bit, pass through.
            // With 5-5-5 masks, pixel 0x8123 becomes 0xFFFF when white and 0x8000 when black.
            const std::uint32_t colour = masks[0] | masks[1] | masks[2];
            const std::uint32_t result =
                (pixel & ~colour) | (whiteAt(threshold, b, g, r) ? colour : 0u);
            for (int i = 0; i < bytesPerPixel; ++i) {
                out[at + static_cast<std::size_t>(i)] =
                    static_cast<std::uint8_t>(result >> (8 * i));
            }
        }
    }
    return out;
}

// One gray per pixel, row after row in file order, with the row padding left out, so pixel x of
// row y sits at y * width + x. It reads three bytes a pixel from the uncut file and suits 24-bit
// shapes alone.
std::vector<std::uint8_t> ExpectedGrays24(const LayoutShape& s, const BuiltBMP& built) {
    const auto width = static_cast<std::uint32_t>(s.width);
    const auto height = static_cast<std::uint32_t>(s.height < 0 ? -s.height : s.height);
    std::vector<std::uint8_t> grays(std::size_t{width} * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* row =
            built.bytes.data() + built.dataStart + std::size_t{y} * RowBytes(s);
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint8_t* p = row + 3 * x;
            grays[std::size_t{y} * width + x] =
                static_cast<std::uint8_t>(bmpbinary::ComputeGray(p[0], p[1], p[2]));
        }
    }
    return grays;
}

// Counts the gray of each pixel, so the 256 counts add up to width times rows. Padding is not
// counted, and for indexed files the gray is that of the table entry a pixel refers to.
std::vector<std::uint64_t> ExpectedHistogram(const LayoutShape& s, const BuiltBMP& built) {
    std::vector<std::uint64_t> histogram(256);
    const Bytes& bytes = built.bytes;
    const std::uint32_t rowBytes = RowBytes(s);
    if (IsIndexed(s)) {
        const auto entryGray = [&](std::uint32_t index) {
            // An index past the end of the table counts as entry 0, the same rule ExpectedWhites
            // follows.
            const std::uint32_t e = index < built.tableEntries ? index : 0;
            const std::size_t at = built.tableStart + e * built.entrySize;
            return bmpbinary::ComputeGray(bytes[at], bytes[at + 1], bytes[at + 2]);
        };
        if (IsRLE(s)) {
            // Regenerate the indices the builder drew, and what its runs show.
            Random random{s.seed * 2654435761u + 12345};
            std::vector<std::uint8_t> row(static_cast<std::size_t>(s.width));
            for (std::uint32_t y = 0; y < Rows(s); ++y) {
                // The draws must match BuildBMP in order and remainder, one per pixel with nothing
                // between rows, or the sequence would slip and later rows would be wrong.
                for (auto& i : row) {
                    i = static_cast<std::uint8_t>(random.Next() %
                                                  std::min(built.tableEntries, 1u << s.bits));
                }
                DecodeRLERowIndices(row.data(), s.width, s.compression == 2);
                for (std::uint8_t i : row) {
                    ++histogram[static_cast<std::size_t>(entryGray(i))];
                }
            }
            return histogram;
        }
        for (std::uint32_t y = 0; y < Rows(s); ++y) {
            const std::size_t row = built.dataStart + static_cast<std::size_t>(y) * rowBytes;
            for (int x = 0; x < s.width; ++x) {
                // With 4 bits, pixel 3 starts at bit 12: byte 1, shifted by 8 - 4 - 4 = 0, which
                // is the low nibble.
                const std::size_t bit = static_cast<std::size_t>(x) * s.bits;
                const std::uint32_t index =
                    (bytes[row + bit / 8] >> (8 - s.bits - bit % 8)) & ((1u << s.bits) - 1);
                ++histogram[static_cast<std::size_t>(entryGray(index))];
            }
        }
        return histogram;
    }
    std::uint32_t masks[3] = {};
    EffectiveMasks(s, masks);
    const int bytesPerPixel = s.bits / 8;
    for (std::uint32_t y = 0; y < Rows(s); ++y) {
        for (int x = 0; x < s.width; ++x) {
            const std::uint8_t* p =
                bytes.data() + built.dataStart + static_cast<std::size_t>(y) * rowBytes +
                static_cast<std::size_t>(x) * static_cast<std::size_t>(bytesPerPixel);
            // These bytes are right for 24-bit pixels; for 16 and 32 bits they are replaced by the
            // channels the masks pick out.
            std::uint8_t b = p[0], g = p[1], r = p[2];
            if (s.bits != 24) {
                BitfieldColour(masks, Load(p, bytesPerPixel), &b, &g, &r);
            }
            ++histogram[static_cast<std::size_t>(bmpbinary::ComputeGray(b, g, r))];
        }
    }
    return histogram;
}

namespace {

// The indices an RLE stream sets, by a plain decoder: every pixel starts as
// entry 0; a run's pixels past the right edge and rows past the last are
// dropped; the stream stops at held bytes, or at the end of bitmap.
std::vector<std::vector<std::uint8_t>> DecodeRLE(const LayoutShape& s, const BuiltBMP& built,
                                                 std::size_t held) {
    const auto width = static_cast<std::size_t>(s.width);
    // Rows are kept in file order, so row 0 is the first in the stream whichever way up the
    // picture is.
    std::vector<std::vector<std::uint8_t>> rows(Rows(s), std::vector<std::uint8_t>(width, 0));
    const bool four = s.compression == 2;
    const Bytes& b = built.bytes;
    const std::size_t end = std::min(held, b.size());
    std::size_t i = built.dataStart;
    std::size_t x = 0;
    std::size_t y = 0;
    // Stores one index and moves on. At the right edge x stays at the width, so the rest of a run
    // is dropped and does not wrap into the next row.
    const auto set = [&](std::uint8_t index) {
        if (x < width && y < rows.size()) {
            rows[y][x++] = index;
        }
    };
    // A code needs two bytes, so a lone last byte is ignored. Once y has passed the last row,
    // nothing further can be seen and decoding stops.
    while (i + 2 <= end && y < rows.size()) {
        const std::uint8_t count = b[i];
        const std::uint8_t value = b[i + 1];
        i += 2;
        if (count > 0) {
            for (int k = 0; k < count; ++k) {
                set(four ? static_cast<std::uint8_t>(k % 2 == 0 ? value >> 4 : value & 15) : value);
            }
        } else if (value == 0) {
            x = 0;
            ++y;
        } else if (value == 1) {
            break;
        } else if (value == 2) {
            // A delta needs two more bytes. If the stream ends before them there is no move to
            // make, and the picture stays as it is.
            if (i + 2 > end) {
                break;
            }
            // The move to the right stops at the edge, but y may go past the last row, which ends
            // the loop: in a picture of 3 rows a delta of 9 rows leaves the codes after it
            // undrawn.
            x = std::min(width, x + b[i]);
            y += b[i + 1];
            i += 2;
        } else {
            const std::size_t bytes = four ? (value + 1u) / 2 : value;
            for (int k = 0; k < value; ++k) {
                const std::size_t at = i + static_cast<std::size_t>(four ? k / 2 : k);
                // A cut inside an absolute run keeps the pixels whose bytes are there and ends the
                // decoding.
                if (at >= end) {
                    return rows;
                }
                set(four ? static_cast<std::uint8_t>(k % 2 == 0 ? b[at] >> 4 : b[at] & 15) : b[at]);
            }
            // Skips the padding byte too: 3 bytes of indices take up 4 in the stream.
            i += bytes + bytes % 2;
        }
    }
    return rows;
}

// Overwrites four bytes with the low byte first. The buffer must already reach past them, as
// nothing is grown here.
void Put32At(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

} // namespace

// Gives the decision for each pixel, true for white, in file order and without regard to the
// output format. BilevelFile turns the result into bytes.
std::vector<std::vector<bool>> ExpectedWhites(const LayoutShape& s, const BuiltBMP& built,
                                              int threshold, std::size_t cutAt, bool invert) {
    const std::size_t held = std::min(cutAt, built.bytes.size());
    const auto in = [&](std::size_t i) -> std::uint8_t { return i < held ? built.bytes[i] : 0xFF; };
    const auto white = [&](std::uint8_t b, std::uint8_t g, std::uint8_t r) {
        return (bmpbinary::ComputeGray(b, g, r) >= threshold) != invert;
    };
    const auto entryWhite = [&](std::uint32_t index) {
        const std::uint32_t e = index < built.tableEntries ? index : 0;
        const std::size_t at = built.tableStart + e * built.entrySize;
        return white(in(at), in(at + 1), in(at + 2));
    };
    const auto width = static_cast<std::size_t>(s.width);
    std::vector<std::vector<bool>> whites(Rows(s), std::vector<bool>(width));
    if (IsRLE(s)) {
        // The held length goes to the decoder because a short RLE stream ends the decoding and is
        // not read on as 0xFF; pixels it does not reach show entry 0. The colour table still goes
        // through in(), so its missing bytes do read as 0xFF.
        const auto indices = DecodeRLE(s, built, held);
        for (std::size_t y = 0; y < whites.size(); ++y) {
            for (std::size_t x = 0; x < width; ++x) {
                whites[y][x] = entryWhite(indices[y][x]);
            }
        }
        return whites;
    }
    const std::uint32_t rowBytes = RowBytes(s);
    std::uint32_t masks[3] = {};
    EffectiveMasks(s, masks);
    for (std::size_t y = 0; y < whites.size(); ++y) {
        const std::size_t row = built.dataStart + y * rowBytes;
        for (std::size_t x = 0; x < width; ++x) {
            if (IsIndexed(s)) {
                const std::size_t bit = x * s.bits;
                // The byte comes through in(), so a missing one gives the highest index of the
                // depth, which in a short table then falls back to entry 0.
                const std::uint32_t index =
                    (in(row + bit / 8) >> (8 - s.bits - bit % 8)) & ((1u << s.bits) - 1);
                whites[y][x] = entryWhite(index);
                continue;
            }
            const std::size_t at = row + x * (s.bits / 8u);
            if (s.bits == 24) {
                whites[y][x] = white(in(at), in(at + 1), in(at + 2));
                continue;
            }
            // A 16-bit pixel fills two of the four bytes, and Load is told the same count, so the
            // other two are not read.
            std::uint8_t p[4];
            for (int i = 0; i < s.bits / 8; ++i) {
                p[i] = in(at + static_cast<std::size_t>(i));
            }
            std::uint8_t b = 0, g = 0, r = 0;
            BitfieldColour(masks, Load(p, s.bits / 8), &b, &g, &r);
            whites[y][x] = white(b, g, r);
        }
    }
    return whites;
}

// Lays out a complete 1-bit file: 14 bytes of file header, 40 of info header, two table entries of
// 4, so pixels from offset 62. The rows go in as they come; topDown changes the sign of the height
// and not their order.
Bytes BilevelFile(const std::vector<std::vector<bool>>& whites, std::int32_t width, bool topDown,
                  std::int32_t xPels, std::int32_t yPels) {
    const std::size_t rowBytes = (static_cast<std::size_t>(width) + 31) / 32 * 4;
    const std::size_t imageBytes = rowBytes * whites.size();
    // Zeros throughout mean that the fields not set below, the padding, the black pixels and entry
    // 0 are right from the start.
    Bytes b(62 + imageBytes, 0);
    b[0] = 'B';
    b[1] = 'M';
    Put32At(b, 2, static_cast<std::uint32_t>(b.size()));
    Put32At(b, 10, 62);
    Put32At(b, 14, 40);
    Put32At(b, 18, static_cast<std::uint32_t>(width));
    const auto height = static_cast<std::int32_t>(whites.size());
    Put32At(b, 22, static_cast<std::uint32_t>(topDown ? -height : height));
    b[26] = 1; // planes
    b[28] = 1; // bits per pixel
    Put32At(b, 34, static_cast<std::uint32_t>(imageBytes));
    Put32At(b, 38, static_cast<std::uint32_t>(xPels));
    Put32At(b, 42, static_cast<std::uint32_t>(yPels));
    // Offsets 46 and 50 hold the colours used and the colours that matter: both entries of the
    // table.
    Put32At(b, 46, 2);
    Put32At(b, 50, 2);
    b[58] = b[59] = b[60] = 255; // entry 1, white; entry 0 stays black
    for (std::size_t y = 0; y < whites.size(); ++y) {
        for (std::size_t x = 0; x < whites[y].size(); ++x) {
            if (whites[y][x]) {
                // Set bits mean entry 1, the white one. Pixel 9 of a row goes into its second byte
                // as 0x80 >> 1 = 0x40.
                b[62 + y * rowBytes + x / 8] |= static_cast<std::uint8_t>(0x80u >> (x % 8));
            }
        }
    }
    return b;
}

Bytes ExpectedBilevel(const LayoutShape& s, const BuiltBMP& built, int threshold, std::size_t cutAt,
                      bool invert) {
    // The 12-byte and 16-byte headers end before the resolution fields, so their files have none
    // to pass on and the output holds 0.
    const bool hasResolution = s.infoSize != 12 && s.infoSize != 16;
    return BilevelFile(ExpectedWhites(s, built, threshold, cutAt, invert), s.width, s.height < 0,
                       hasResolution ? 2835 : 0, hasResolution ? 2835 : 0);
}

// The shape s is changed step by step, so a field keeps its value for the following layouts until
// it is set again or s is replaced by a fresh LayoutShape. Check what carries over before moving
// or inserting a block.
std::vector<LayoutShape> AllLayouts() {
    std::vector<LayoutShape> all;
    const auto add = [&](LayoutShape s) {
        // The seed is the position in the list, which gives each layout different contents.
        // Inserting a layout therefore changes the random bytes of those after it.
        s.seed = static_cast<std::uint32_t>(all.size() + 1);
        all.push_back(s);
    };
    LayoutShape s;
    s.width = 37; // wide enough for every vector path, odd for padding
    s.name = "24-bit, 40-byte header (the original layout)";
    add(s);
    s.name = "24-bit, V4 header";
    s.infoSize = 108;
    add(s);
    s.name = "24-bit, V5 header with a profile after the pixels";
    s.infoSize = 124;
    s.trailing = 60;
    add(s);
    // Starting afresh drops the long header and the trailing bytes of the layouts above.
    s = LayoutShape{};
    s.width = 37;
    s.name = "24-bit with a gap before the pixels";
    s.gap = 22;
    add(s);
    s.gap = 0;
    s.name = "24-bit, top-down";
    s.height = -3;
    add(s);
    s.height = 3;
    s.name = "24-bit, trailing bytes after the original layout";
    s.trailing = 9;
    add(s);
    s.trailing = 0;
    s.name = "24-bit, OS/2 1.x header";
    s.infoSize = 12;
    add(s);
    s.name = "24-bit, OS/2 2.x short header";
    s.infoSize = 16;
    add(s);
    s.name = "24-bit, OS/2 2.x header";
    s.infoSize = 64;
    add(s);

    s = LayoutShape{};
    s.width = 37;
    s.bits = 32;
    s.name = "32-bit BI_RGB";
    add(s);
    s.name = "32-bit BI_RGB, top-down, V5 header";
    s.infoSize = 124;
    s.height = -4;
    add(s);
    s = LayoutShape{};
    s.width = 37;
    s.bits = 32;
    s.compression = 3;
    s.masks[0] = 0xFF0000, s.masks[1] = 0xFF00, s.masks[2] = 0xFF;
    s.name = "32-bit BI_BITFIELDS, masks after a 40-byte header";
    add(s);
    s.compression = 6;
    s.masks[3] = 0xFF000000;
    s.name = "32-bit BI_ALPHABITFIELDS";
    add(s);
    s.compression = 3;
    s.infoSize = 124;
    // Ten-bit channels have to be scaled down to eight bits, and the top two bits belong to the
    // alpha mask, so they must come through unchanged.
    s.masks[0] = 0x3FF00000, s.masks[1] = 0x000FFC00, s.masks[2] = 0x000003FF;
    s.masks[3] = 0xC0000000;
    s.name = "32-bit BI_BITFIELDS 10-10-10-2, V5 header";
    add(s);
    s.infoSize = 108;
    // Here the low byte is alpha and the colours sit one byte higher than in plain 32-bit pixels,
    // which catches code that assumes fixed byte places.
    s.masks[0] = 0xFF000000, s.masks[1] = 0x00FF0000, s.masks[2] = 0x0000FF00;
    s.masks[3] = 0x000000FF;
    s.name = "32-bit BI_BITFIELDS RGBA, V4 header";
    add(s);
    s.infoSize = 52;
    // Extreme widths: red and blue are single bits at the two ends of the pixel and green has the
    // 30 between, so scaling meets both 1-bit and very wide channels.
    s.masks[0] = 0x00000001, s.masks[1] = 0x7FFFFFFE, s.masks[2] = 0x80000000;
    s.masks[3] = 0;
    s.name = "32-bit BI_BITFIELDS 1-30-1, V2 header";
    add(s);

    s = LayoutShape{};
    s.width = 37;
    s.bits = 16;
    s.name = "16-bit BI_RGB 5-5-5";
    add(s);
    s.compression = 3;
    s.masks[0] = 0xF800, s.masks[1] = 0x07E0, s.masks[2] = 0x001F;
    s.name = "16-bit BI_BITFIELDS 5-6-5";
    add(s);
    s.infoSize = 56;
    s.masks[0] = 0x0F00, s.masks[1] = 0x00F0, s.masks[2] = 0x000F, s.masks[3] = 0xF000;
    s.name = "16-bit BI_BITFIELDS 4-4-4-4, V3 header, top-down";
    s.height = -3;
    add(s);
    s.infoSize = 40;
    s.height = 3;
    // Each channel is 0 or 255 after scaling, so only eight colours exist; the other 13 bits of a
    // pixel lie outside the masks and must be kept.
    s.masks[0] = 0x0004, s.masks[1] = 0x0002, s.masks[2] = 0x0001, s.masks[3] = 0;
    s.name = "16-bit BI_BITFIELDS, one-bit channels";
    add(s);

    for (std::uint16_t bits :
         {std::uint16_t{1}, std::uint16_t{2}, std::uint16_t{4}, std::uint16_t{8}}) {
        s = LayoutShape{};
        // An odd width leaves a part-filled byte below 8 bits: 13 pixels of 1 bit use 13 of the
        // row's 32 bits, and the rest is padding that must not be taken for pixels.
        s.width = 13;
        s.bits = bits;
        s.name = std::to_string(bits) + "-bit colour table";
        add(s);
    }
    s = LayoutShape{};
    s.width = 13;
    s.bits = 8;
    // BuildBMP draws the indices below 20 for this shape, and the table takes 80 bytes where a
    // full one takes 1024.
    s.clrUsed = 20;
    s.gap = 6;
    s.name = "8-bit, 20 colours and a gap";
    add(s);
    s.clrUsed = 0;
    s.gap = 0;
    s.infoSize = 12;
    s.name = "8-bit, OS/2 1.x header, 3-byte entries";
    add(s);
    s.infoSize = 64;
    s.bits = 4;
    s.name = "4-bit, OS/2 2.x header";
    add(s);
    s = LayoutShape{};
    s.width = 29;
    s.bits = 8;
    s.compression = 1;
    s.name = "BI_RLE8";
    add(s);
    s.bits = 4;
    s.compression = 2;
    s.name = "BI_RLE4";
    // These bytes follow the end-of-bitmap code, so decoding must stop before them, while the
    // same-layout output still carries them along.
    s.trailing = 5;
    add(s);

    s = LayoutShape{};
    s.width = 37;
    s.infoSize = 124;
    s.compression = 3;
    // These are the channel places plain 24-bit pixels have; other masks at this depth are
    // refused, as the bilevel tests check.
    s.masks[0] = 0xFF0000, s.masks[1] = 0x00FF00, s.masks[2] = 0x0000FF;
    s.name = "24-bit BI_BITFIELDS, V5 header";
    add(s);
    s.infoSize = 40;
    s.name = "24-bit BI_BITFIELDS, masks after a 40-byte header";
    add(s);
    return all;
}

// Wraps a hand-written stream in valid headers. BuildBMP supplies them along with a table, then
// its own pixel data is cut off and the given stream put in its place. For a depth other than 8
// the 4-bit compression is chosen, so bits should be 4 or 8.
RLEFile MakeRLEFile(int bits, std::int32_t width, std::int32_t height, const Bytes& stream) {
    RLEFile f;
    f.shape.bits = static_cast<std::uint16_t>(bits);
    f.shape.compression = bits == 8 ? 1u : 2u;
    f.shape.width = width;
    f.shape.height = height;
    f.built = BuildBMP(f.shape); // headers and a random colour table
    Bytes& b = f.built.bytes;
    // Everything before dataStart is kept, so the offsets in f.built still hold; fixedEnd does
    // too, since for RLE it is dataStart whatever the length of the stream.
    b.resize(f.built.dataStart);
    b.insert(b.end(), stream.begin(), stream.end());
    // The file size at offset 2 and the data size at offset 34 still describe the stream that was
    // removed, so both are set again for the new one.
    PutLE32(b, 2, static_cast<std::uint32_t>(b.size()));
    PutLE32(b, 34, static_cast<std::uint32_t>(stream.size()));
    return f;
}

} // namespace bmpbinary_test
