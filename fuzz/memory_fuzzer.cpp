// SPDX-License-Identifier: MIT
// Fuzzes the memory and stream doors of the quiet API on the same bytes.
// Beyond what the sanitizers catch: a refused input writes nothing through
// either door; an accepted one gives the same bytes into a separate buffer,
// in place, and through a stream fed in pieces of every size the input's
// bytes choose; and the gray counts add up to every pixel.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bmpbinary.h"
#include "engine/convert.h"
#include "format/bilevel_file.h"
#include "format/bmp_layout.h"

namespace {

// Declared outputs larger than this are not converted: the white fill past
// the end of the input finds nothing new.
constexpr std::uint64_t kLargestConverted = 256u << 10;

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "memory_fuzzer: %s\n", what);
        std::abort();
    }
}

struct Stream {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t position;
    std::vector<std::uint8_t> output;
};

// Pieces of 1 to 64 bytes, their sizes drawn from the input itself.
ptrdiff_t ReadPieces(void* user, void* buffer, size_t capacity) {
    auto* s = static_cast<Stream*>(user);
    const std::size_t left = s->size - s->position;
    const std::size_t piece = left == 0 ? 0 : 1 + s->data[s->position] % 64;
    const std::size_t n = std::min({capacity, left, piece});
    std::memcpy(buffer, s->data + s->position, n);
    s->position += n;
    return static_cast<ptrdiff_t>(n);
}

int Collect(void* user, const void* data, size_t size) {
    auto* s = static_cast<Stream*>(user);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    s->output.insert(s->output.end(), bytes, bytes + size);
    return 0;
}

std::ptrdiff_t ReadMemory(void* user, void* buffer, std::size_t capacity, int*) {
    auto* s = static_cast<Stream*>(user);
    const std::size_t n = std::min(capacity, s->size - s->position);
    std::memcpy(buffer, s->data + s->position, n);
    s->position += n;
    return static_cast<std::ptrdiff_t>(n);
}

// The 1-bit output through memory, in place and through a stream: the same
// bytes, of the size its header says, and as many white pixels as the gray
// counts (decoded apart, an RLE stream by its own decoder) have at or above
// the threshold.
void CheckBilevel(const std::uint8_t* data, std::size_t size, const bmpbinary::BMPLayout& layout,
                  std::int32_t threshold, const std::uint64_t histogram[256]) {
    const std::uint64_t expectedSize = bmpbinary::BilevelFileSize(layout);
    if (expectedSize > kLargestConverted) {
        return;
    }
    bmpbinary_options options{};
    options.size = sizeof options;
    options.output = BMPBINARY_OUTPUT_1BIT;
    const bool invert = size > 1 && (data[1] & 1) != 0;
    options.flags = invert ? BMPBINARY_INVERT : 0;
    std::size_t needed = 0;
    Check(bmpbinary_convert_memory(data, size, threshold, nullptr, 0, &needed, &options, nullptr) ==
              BMPBINARY_ERROR_BUFFER_TOO_SMALL,
          "a 1-bit output was not sized");
    Check(needed == expectedSize, "the 1-bit size needed is wrong");
    std::vector<std::uint8_t> out(needed);
    std::size_t written = 0;
    Check(bmpbinary_convert_memory(data, size, threshold, out.data(), out.size(), &written,
                                   &options, nullptr) == BMPBINARY_OK &&
              written == needed,
          "a 1-bit conversion into memory failed");
    Stream stream{data, size, 0, {}};
    Check(bmpbinary_convert_stream(ReadPieces, Collect, &stream, threshold, &options, nullptr) ==
                  BMPBINARY_OK &&
              stream.output == out,
          "the 1-bit stream output differs");
    std::vector<std::uint8_t> inPlace(data, data + size);
    inPlace.resize(std::max(size, needed));
    Check(bmpbinary_convert_memory(inPlace.data(), size, threshold, inPlace.data(), inPlace.size(),
                                   &written, &options, nullptr) == BMPBINARY_OK,
          "a 1-bit conversion in place failed");
    inPlace.resize(written);
    Check(inPlace == out, "the 1-bit output in place differs");
    std::uint64_t whites = 0;
    const std::uint64_t rowBytes = bmpbinary::BilevelRowBytes(layout.width);
    for (std::uint64_t y = 0; y < layout.height; ++y) {
        for (std::uint64_t x = 0; x < layout.width; ++x) {
            const std::uint8_t byte = out[bmpbinary::kBilevelHeadersSize + y * rowBytes + x / 8];
            whites += (byte >> (7 - x % 8)) & 1u;
        }
    }
    std::uint64_t atOrAbove = 0;
    for (int g = threshold; g < 256; ++g) {
        atOrAbove += histogram[g];
    }
    const std::uint64_t wanted = invert ? layout.width * layout.height - atOrAbove : atOrAbove;
    Check(whites == wanted, "the 1-bit output's white pixels differ from the gray counts");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bmpbinary::BMPLayout layout{};
    char reason[160];
    const bool accepted = bmpbinary::ParseLayout(data, size, true, &layout, reason,
                                                 sizeof reason) == bmpbinary::LayoutStatus::kOk;
    if (accepted && bmpbinary::OutputSizeOf(layout, size) > kLargestConverted) {
        return -1;
    }
    const std::int32_t threshold = size > 0 ? data[0] : 0;
    std::size_t needed = 0;
    const std::int32_t sizing =
        bmpbinary_convert_memory(data, size, threshold, nullptr, 0, &needed, nullptr, nullptr);
    Stream stream{data, size, 0, {}};
    const std::int32_t streamed =
        bmpbinary_convert_stream(ReadPieces, Collect, &stream, threshold, nullptr, nullptr);
    if (!accepted) {
        Check(sizing != BMPBINARY_ERROR_BUFFER_TOO_SMALL && sizing != BMPBINARY_OK,
              "a refused input was sized");
        Check(streamed == sizing, "the doors disagree on a refused input");
        Check(stream.output.empty(), "a refused input was written to a stream");
        return 0;
    }
    Check(sizing == BMPBINARY_ERROR_BUFFER_TOO_SMALL, "an accepted input was not sized");
    Check(needed == bmpbinary::OutputSizeOf(layout, size), "the size needed is wrong");
    std::vector<std::uint8_t> out(needed);
    std::size_t written = 0;
    Check(bmpbinary_convert_memory(data, size, threshold, out.data(), out.size(), &written, nullptr,
                                   nullptr) == BMPBINARY_OK,
          "a conversion into memory failed");
    Check(written == needed, "the memory output has the wrong size");
    Check(streamed == BMPBINARY_OK && stream.output == out, "the stream door differs");

    std::vector<std::uint8_t> inPlace(data, data + size);
    inPlace.resize(std::max(size, needed));
    Check(bmpbinary_convert_memory(inPlace.data(), size, threshold, inPlace.data(), inPlace.size(),
                                   &written, nullptr, nullptr) == BMPBINARY_OK,
          "an in-place conversion failed");
    inPlace.resize(written);
    Check(inPlace == out, "the in-place output differs");

    std::uint64_t histogram[256];
    Stream counting{data, size, 0, {}};
    const bmpbinary::ConvertOutcome counted = bmpbinary::CountGrayBMP(
        bmpbinary::ByteSource{ReadMemory, &counting}, bmpbinary::ConvertSettings{}, histogram);
    Check(counted.result == BMPBINARY_OK, "counting failed");
    std::uint64_t total = 0;
    for (std::uint64_t c : histogram) {
        total += c;
    }
    Check(total == layout.width * layout.height, "the gray counts miss pixels");
    CheckBilevel(data, size, layout, threshold, histogram);
    return 0;
}
