// Throughput of the conversion's hot parts on the benchmarks' picture: the
// per-pixel decision (plain arithmetic and each fast path) and the streaming
// engine as a whole, from memory to memory.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "binarize/gray_threshold.h"
#include "engine/convert.h"
#include "test_picture.h"

namespace {

constexpr long kWidth = 8000;
constexpr long kHeight = 600; // a tenth of the default picture: 14.4 MB

std::vector<std::uint8_t> PictureRows(long width, long height) {
    std::vector<std::uint8_t> pixels(3 * width * height);
    bmpbinary_bench::TestPicture picture(width, height);
    for (long y = 0; y < height; ++y) {
        picture.FillRow(y, pixels.data() + 3 * width * y);
    }
    return pixels;
}

// The whole BMP file of the picture, in memory.
std::vector<std::uint8_t> PictureFile(long width, long height) {
    std::vector<std::uint8_t> file = bmpbinary_bench::MakeBMPHeaders(
        static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
    const std::vector<std::uint8_t> pixels = PictureRows(width, height);
    const auto rowBytes = static_cast<std::size_t>(3 * width);
    for (long y = 0; y < height; ++y) {
        const auto* row = pixels.data() + rowBytes * static_cast<std::size_t>(y);
        file.insert(file.end(), row, row + rowBytes);
        file.insert(file.end(), static_cast<std::size_t>(width % 4), 0);
    }
    return file;
}

struct MemorySource {
    const std::vector<std::uint8_t>* file;
    std::size_t offset;
};

std::ptrdiff_t ReadMemory(void* user, void* buffer, std::size_t capacity, int*) {
    auto* source = static_cast<MemorySource*>(user);
    const std::size_t n = std::min(capacity, source->file->size() - source->offset);
    std::memcpy(buffer, source->file->data() + source->offset, n);
    source->offset += n;
    return static_cast<std::ptrdiff_t>(n);
}

// Counts what it is given and keeps nothing.
bool DiscardBytes(void* user, const void* data, std::size_t size, int*) {
    benchmark::DoNotOptimize(data);
    *static_cast<std::size_t*>(user) += size;
    return true;
}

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

// The engine on its own: a whole conversion from a file in memory into a
// sink that discards, so that no system call is counted. What a call costs
// beyond this is the files' (open, read, write, rename).
void BM_ConvertBMPInMemory(benchmark::State& state) {
    const std::vector<std::uint8_t> file = PictureFile(state.range(0), state.range(1));
    bmpbinary::ConvertSettings settings;
    settings.threshold = 128;
    std::size_t written = 0;
    for (auto _ : state) {
        MemorySource source{&file, 0};
        const bmpbinary::ConvertOutcome outcome =
            bmpbinary::ConvertBMP(bmpbinary::ByteSource{ReadMemory, &source},
                                  bmpbinary::ByteSink{DiscardBytes, &written}, settings);
        if (outcome.result != BMPBINARY_OK) {
            state.SkipWithError("conversion failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
}
// The in-process benchmark's sizes, a wide band without padding and narrow
// rows with three padding bytes.
BENCHMARK(BM_ConvertBMPInMemory)
    ->ArgNames({"width", "height"})
    ->Args({100, 100})
    ->Args({640, 480})
    ->Args({2000, 1500})
    ->Args({kWidth, kHeight})
    ->Args({7, 100000});

} // namespace

BENCHMARK_MAIN();
