// SPDX-License-Identifier: MIT
// Gray histograms of 24-bit, bit-field and indexed pixels, for the automatic
// threshold. Every gray value is ComputeGray's, through GrayBySum.
#include <algorithm>
#include <cstring>

#include "pixels/gray_counts.h"

#include "pixels/bitfield_channels.h"
#include "pixels/gray_value.h"

namespace bmpbinary {

namespace {

// Pictures are mostly runs of like pixels, and adding one to the same count
// again and again waits on the previous addition each time. Long stretches
// of pixels are therefore counted into four histograms in turn and added up
// at the end; short ones go straight into the caller's.
constexpr std::size_t kSplitCountMinimum = 2048;
// Each of the four 32-bit histograms takes a quarter of a stretch.
constexpr std::size_t kSplitStretch = std::size_t{1} << 30;

struct SplitHistogram {
    std::uint32_t counts[4][256];
};

void AddSplit(const SplitHistogram& split, std::uint64_t histogram[256]) {
    for (int gray = 0; gray < 256; ++gray) {
        histogram[gray] += std::uint64_t{split.counts[0][gray]} + split.counts[1][gray] +
                           split.counts[2][gray] + split.counts[3][gray];
    }
}

// Calls grayOf(i) for each pixel index i below count and counts its value.
template <typename GrayOf>
void CountGrays(std::size_t count, std::uint64_t histogram[256], GrayOf grayOf) {
    std::size_t i = 0;
    if (count >= kSplitCountMinimum) {
        SplitHistogram split;
        while (count - i >= 4) {
            std::memset(&split, 0, sizeof split);
            const std::size_t end = i + std::min(count - i, kSplitStretch) / 4 * 4;
            for (; i < end; i += 4) {
                ++split.counts[0][grayOf(i)];
                ++split.counts[1][grayOf(i + 1)];
                ++split.counts[2][grayOf(i + 2)];
                ++split.counts[3][grayOf(i + 3)];
            }
            AddSplit(split, histogram);
        }
    }
    for (; i < count; ++i) {
        ++histogram[grayOf(i)];
    }
}

} // namespace

void CountGray24(const std::uint8_t* pixels, std::size_t count, std::uint64_t histogram[256]) {
    CountGrays(count, histogram, [pixels](std::size_t i) {
        const std::uint8_t* p = pixels + 3 * i;
        return GrayBySum(p[0], p[1], p[2]);
    });
}

namespace {

// Scaled values of channels of up to 8 bits, looked up instead of divided
// for: filling them costs at most 768 scalings, so only longer stretches of
// pixels use them.
constexpr unsigned kTableBits = 8;
constexpr std::size_t kTablesCountMinimum = 512;

struct ScaleTables {
    std::uint8_t red[1u << kTableBits];
    std::uint8_t green[1u << kTableBits];
    std::uint8_t blue[1u << kTableBits];
};

void FillScaleTable(const ChannelMask& channel, std::uint8_t* table) {
    for (std::uint32_t v = 0; v < (1u << channel.bits); ++v) {
        table[v] = ScaleChannel(v, channel.bits);
    }
}

std::uint8_t Looked(const std::uint8_t* table, const ChannelMask& channel, std::uint32_t pixel) {
    return table[(pixel & channel.mask) >> channel.shift];
}

template <unsigned Size>
void CountGrayByTables(const BitfieldFormat& f, const std::uint8_t* pixels, std::size_t count,
                       std::uint64_t histogram[256]) {
    ScaleTables tables;
    FillScaleTable(f.red, tables.red);
    FillScaleTable(f.green, tables.green);
    FillScaleTable(f.blue, tables.blue);
    CountGrays(count, histogram, [&f, &tables, pixels](std::size_t i) {
        const std::uint32_t pixel = ReadBitfieldPixel(pixels + Size * i, Size);
        return GrayBySum(Looked(tables.blue, f.blue, pixel), Looked(tables.green, f.green, pixel),
                         Looked(tables.red, f.red, pixel));
    });
}

} // namespace

void CountGrayBitfield(const BitfieldFormat& format, const std::uint8_t* pixels, std::size_t count,
                       std::uint64_t histogram[256]) {
    if (IsBGRXFormat(format)) {
        CountGrays(count, histogram, [pixels](std::size_t i) {
            const std::uint8_t* p = pixels + 4 * i;
            return GrayBySum(p[0], p[1], p[2]);
        });
        return;
    }
    const bool narrow = format.red.bits <= kTableBits && format.green.bits <= kTableBits &&
                        format.blue.bits <= kTableBits;
    if (narrow && count >= kTablesCountMinimum) {
        if (format.bytesPerPixel == 2) {
            CountGrayByTables<2>(format, pixels, count, histogram);
        } else {
            CountGrayByTables<4>(format, pixels, count, histogram);
        }
        return;
    }
    const unsigned size = format.bytesPerPixel;
    CountGrays(count, histogram, [&format, pixels, size](std::size_t i) {
        std::uint8_t blue = 0;
        std::uint8_t green = 0;
        std::uint8_t red = 0;
        BitfieldColour(format, ReadBitfieldPixel(pixels + size * i, size), &blue, &green, &red);
        return GrayBySum(blue, green, red);
    });
}

void CountGrayIndexed(const std::uint8_t* row, std::size_t width, unsigned bitsPerPixel,
                      const std::uint8_t entryGray[256], std::uint64_t histogram[256]) {
    if (bitsPerPixel == 8) {
        CountGrays(width, histogram, [row, entryGray](std::size_t i) { return entryGray[row[i]]; });
        return;
    }
    // Pixel i lies in byte i / perByte, the first pixel of a byte in its top bits.
    const unsigned perByteShift = bitsPerPixel == 1 ? 3 : bitsPerPixel == 2 ? 2 : 1;
    const std::size_t slotMask = (std::size_t{1} << perByteShift) - 1;
    const unsigned indexMask = (1u << bitsPerPixel) - 1;
    CountGrays(width, histogram, [=](std::size_t i) {
        const auto slot = static_cast<unsigned>(i & slotMask);
        const unsigned shift = 8 - bitsPerPixel * (slot + 1);
        return entryGray[(row[i >> perByteShift] >> shift) & indexMask];
    });
}

} // namespace bmpbinary
