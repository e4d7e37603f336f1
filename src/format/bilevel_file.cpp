// SPDX-License-Identifier: MIT
#include "format/bilevel_file.h"

namespace bmpbinary {

namespace {

// Builds the 62 bytes that precede the rows of a 1-bit BMP and works out the sizes recorded in
// them. The stores put out the low byte first whatever the host's byte order. The image size in
// the headers and the whole file's size come from the same row calculation, so the two agree.
void StoreWord(std::uint8_t* at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

void StoreDword(std::uint8_t* at, std::uint32_t value) {
    StoreWord(at, value & 0xFFFFu);
    StoreWord(at + 2, value >> 16);
}

} // namespace

std::uint64_t BilevelRowBytes(std::uint64_t width) {
    // Rounds the bits up to whole 32-bit words: width 32 gives 63 / 32 * 4 = 4 bytes, width 33
    // gives 64 / 32 * 4 = 8.
    return (width + 31) / 32 * 4;
}

std::uint64_t BilevelFileSize(const BMPLayout& layout) {
    return kBilevelHeadersSize + BilevelRowBytes(layout.width) * layout.height;
}

void WriteBilevelHeaders(const BMPLayout& layout, std::uint8_t out[kBilevelHeadersSize]) {
    // Only called for outputs within kLargestFileSize, so every size fits.
    const auto imageBytes =
        static_cast<std::uint32_t>(BilevelRowBytes(layout.width) * layout.height);
    const auto height = static_cast<std::uint32_t>(layout.height);
    out[0] = 'B';
    out[1] = 'M';
    StoreDword(out + 2, kBilevelHeadersSize + imageBytes);
    StoreDword(out + 6, 0);
    StoreDword(out + 10, kBilevelHeadersSize);
    StoreDword(out + 14, kInfoHeaderSize);
    StoreDword(out + 18, static_cast<std::uint32_t>(layout.width));
    // Unsigned negation yields the two's complement of the height: 2 top-down rows are stored as
    // 0xFFFFFFFE.
    StoreDword(out + 22, layout.topDown ? 0u - height : height);
    StoreWord(out + 26, 1);
    StoreWord(out + 28, 1);
    StoreDword(out + 30, kBI_RGB);
    StoreDword(out + 34, imageBytes);
    StoreDword(out + 38, static_cast<std::uint32_t>(layout.infoHeader.biXPelsPerMeter));
    StoreDword(out + 42, static_cast<std::uint32_t>(layout.infoHeader.biYPelsPerMeter));
    StoreDword(out + 46, 2);
    StoreDword(out + 50, 2);
    StoreDword(out + 54, 0x00000000u); // black
    StoreDword(out + 58, 0x00FFFFFFu); // white
}

} // namespace bmpbinary
