// SPDX-License-Identifier: MIT
// Throughput of the conversion's hot functions on one row band of the
// benchmarks' picture: the per-pixel decision (plain arithmetic and fast
// path), reading rows from a stream and writing binarized rows to one.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "binarize/gray_threshold.h"
#include "bmp/bmp_image.h"
#include "test_picture.h"

namespace {

using bmpbinary::BMPImage;

constexpr long kWidth = 8000;
constexpr long kHeight = 600; // a tenth of the default picture: 14.4 MB

struct StreamCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using Stream = std::unique_ptr<std::FILE, StreamCloser>;

std::vector<std::uint8_t> PictureRows(long width, long height) {
    std::vector<std::uint8_t> pixels(3 * width * height);
    bmpbinary_bench::TestPicture picture(width, height);
    for (long y = 0; y < height; ++y) {
        picture.FillRow(y, pixels.data() + 3 * width * y);
    }
    return pixels;
}

// A temporary BMP file of the picture, read back into an image record.
struct LoadedPicture {
    Stream file{std::tmpfile()};
    BMPImage image{};

    LoadedPicture(long width, long height) {
        const auto headers = bmpbinary_bench::MakeBMPHeaders(static_cast<std::uint32_t>(width),
                                                             static_cast<std::uint32_t>(height));
        std::fwrite(headers.data(), 1, headers.size(), file.get());
        const std::vector<std::uint8_t> pixels = PictureRows(width, height);
        const std::vector<std::uint8_t> padding(width % 4, 0);
        for (long y = 0; y < height; ++y) {
            std::fwrite(pixels.data() + 3 * width * y, 1, 3 * width, file.get());
            std::fwrite(padding.data(), 1, padding.size(), file.get());
        }
        std::rewind(file.get());
        bmpbinary::ReadFileHeader(&image, file.get());
        bmpbinary::ReadInfoHeader(&image, file.get());
        bmpbinary::AllocateRows(&image, SIZE_MAX);
        bmpbinary::ReadPixelRows(&image, file.get());
    }
    ~LoadedPicture() { bmpbinary::FreeRows(&image); }
};

std::uint8_t ThresholdOf(const benchmark::State& state) {
    return static_cast<std::uint8_t>(state.range(0));
}

void BM_DecisionComputeGray(benchmark::State& state) {
    const std::vector<std::uint8_t> pixels = PictureRows(kWidth, 16);
    std::vector<std::uint8_t> out(pixels.size());
    const int threshold = ThresholdOf(state);
    const std::size_t count = pixels.size() / 3;
    for (auto _ : state) {
        for (std::size_t c = 0; c < count; ++c) {
            const std::uint8_t* p = &pixels[3 * c];
            const std::uint8_t v = bmpbinary::ComputeGray(p[0], p[1], p[2]) >= threshold ? 255 : 0;
            out[3 * c] = v;
            out[3 * c + 1] = v;
            out[3 * c + 2] = v;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_DecisionComputeGray)->Arg(128);

// Argument 1 is the path: 0 scalar, 1 SSE2, 2 AVX2.
void BM_BinarizePixels(benchmark::State& state) {
    const auto path = static_cast<bmpbinary::PixelPath>(state.range(1));
    if (!bmpbinary::CanUsePixelPath(path)) {
        state.SkipWithError("path not available on this target or processor");
        return;
    }
    const std::vector<std::uint8_t> pixels = PictureRows(kWidth, 16);
    std::vector<std::uint8_t> out(pixels.size());
    const bmpbinary::GrayDecision decision = bmpbinary::MakeGrayDecision(ThresholdOf(state));
    const std::size_t count = pixels.size() / 3;
    for (auto _ : state) {
        bmpbinary::BinarizePixelsOn(path, decision, pixels.data(), count, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
// 0 and 255 leave almost every pixel on one side; 128 splits the picture.
BENCHMARK(BM_BinarizePixels)
    ->ArgNames({"threshold", "path"})
    ->ArgsProduct({{0, 128, 255}, {0, 1, 2}});

void BM_MakeGrayDecision(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(bmpbinary::MakeGrayDecision(128));
    }
}
BENCHMARK(BM_MakeGrayDecision);

// Rows from a file in the page cache into the image's rows, allocated once.
void BM_ReadPixelRows(benchmark::State& state) {
    LoadedPicture loaded(state.range(0), kHeight);
    std::FILE* file = loaded.file.get();
    for (auto _ : state) {
        std::fseek(file, bmpbinary::kHeadersSize, SEEK_SET);
        if (!bmpbinary::ReadPixelRows(&loaded.image, file)) {
            state.SkipWithError("read failed");
            break;
        }
    }
    const auto g = bmpbinary::ComputeRowGeometry(loaded.image.infoHeader);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g.dataBytes));
}
// A wide row without padding and a narrow one with three padding bytes.
BENCHMARK(BM_ReadPixelRows)->Arg(kWidth)->Arg(7);

// Reading as a call does: the rows are allocated and released each time, so
// the cost of first touching fresh memory is included.
void BM_AllocateAndReadPixelRows(benchmark::State& state) {
    LoadedPicture loaded(kWidth, kHeight);
    std::FILE* file = loaded.file.get();
    BMPImage image = loaded.image;
    for (auto _ : state) {
        std::fseek(file, bmpbinary::kHeadersSize, SEEK_SET);
        if (!bmpbinary::AllocateRows(&image, SIZE_MAX) || !bmpbinary::ReadPixelRows(&image, file)) {
            state.SkipWithError("read failed");
            break;
        }
        bmpbinary::FreeRows(&image);
    }
    const auto g = bmpbinary::ComputeRowGeometry(image.infoHeader);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g.dataBytes));
}
BENCHMARK(BM_AllocateAndReadPixelRows);

// Binarized rows into a file that stays the same size, so its pages are
// overwritten rather than allocated.
void BM_WriteBinarizedRows(benchmark::State& state) {
    LoadedPicture loaded(state.range(0), kHeight);
    Stream out(std::tmpfile());
    for (auto _ : state) {
        std::rewind(out.get());
        if (!bmpbinary::WriteBinarizedRows(&loaded.image, 128, out.get()) ||
            std::fflush(out.get()) != 0) {
            state.SkipWithError("write failed");
            break;
        }
    }
    const auto g = bmpbinary::ComputeRowGeometry(loaded.image.infoHeader);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g.dataBytes));
}
BENCHMARK(BM_WriteBinarizedRows)->Arg(kWidth)->Arg(7);

} // namespace

BENCHMARK_MAIN();
