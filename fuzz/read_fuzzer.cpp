// SPDX-License-Identifier: MIT
// Fuzzes the header and row reading alone, over a stream on the bytes. The
// rows must hold exactly the bytes of the input that lie where the header
// puts them, and no more memory than the input has bytes may be taken.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bmp/bmp_image.h"

namespace {

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "read_fuzzer: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0; // fmemopen needs a buffer; the call fuzzer covers empty files
    }
    std::FILE* stream = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
    Check(stream != nullptr, "fmemopen failed");
    bmpbinary::BMPImage image{};
    Check(bmpbinary::ReadFileHeader(&image, stream), "file header read error");
    Check(bmpbinary::ReadInfoHeader(&image, stream), "info header read error");
    const bmpbinary::RowGeometry g = bmpbinary::ComputeRowGeometry(image.infoHeader);
    if (!bmpbinary::FitsInBMPFile(g)) {
        std::fclose(stream);
        return 0;
    }
    const std::uint64_t available = size > bmpbinary::kHeadersSize ? size - 54 : 0;
    Check(bmpbinary::AllocateRows(&image, available), "row allocation failed");
    Check(bmpbinary::ReadPixelRows(&image, stream), "row read error");
    std::fclose(stream);

    Check(image.rowCount <= g.rowCount, "more rows than declared");
    std::uint64_t held = 0;
    for (std::size_t k = 0; k < image.rowCount; ++k) {
        const bmpbinary::PixelRow& row = image.rows[k];
        Check(row.heldBytes <= g.pixelBytes, "a row holds more than its pixels");
        const std::uint64_t start = bmpbinary::kHeadersSize + k * g.paddedBytes;
        Check(row.heldBytes == 0 || start + row.heldBytes <= size,
              "a row holds bytes past the end");
        Check(row.heldBytes == 0 || std::memcmp(row.pixels, data + start, row.heldBytes) == 0,
              "a row's bytes differ from the input's");
        // A row is cut short only by the end of the input.
        const std::uint64_t expected =
            start >= size ? 0 : std::min<std::uint64_t>(g.pixelBytes, size - start);
        Check(row.heldBytes == expected, "a row holds too few bytes");
        held += row.heldBytes;
    }
    Check(held <= available, "rows hold more than the input has");
    bmpbinary::FreeRows(&image);
    return 0;
}
