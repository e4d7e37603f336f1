// SPDX-License-Identifier: MIT
// Throughput of the conversion's hot parts on the benchmarks' picture: the
// per-pixel decision (plain arithmetic and fast path) for 24-bit pixels and
// the other pixel formats, the gray counts, and the streaming engine as a
// whole, from memory to memory.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/convert.h"
#include "pixels/bgr24_pixels.h"
#include "pixels/bitfield_channels.h"
#include "pixels/bitfield_pixels.h"
#include "pixels/colour_table.h"
#include "pixels/dither.h"
#include "pixels/gray_counts.h"
#include "pixels/gray_value.h"
#include "pixels/rle_counter.h"
#include "pixels/sauvola.h"
#include "test_picture.h"

namespace {

constexpr long kWidth = 8000;
constexpr long kHeight = 600; // a tenth of the default picture: 14.4 MB

std::vector<std::uint8_t> PictureRows(long width, long height) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(3 * width * height));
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

// Items or bytes handled over all iterations, for the rate counters.
std::int64_t OverAllIterations(const benchmark::State& state, std::size_t perIteration) {
    return state.iterations() * static_cast<std::int64_t>(perIteration);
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
    state.SetItemsProcessed(OverAllIterations(state, count));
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
    state.SetItemsProcessed(OverAllIterations(state, count));
}
// 0 and 255 leave almost every pixel on one side; 128 splits the picture.
BENCHMARK(BM_BinarizePixels)
    ->ArgNames({"threshold", "path"})
    ->ArgsProduct({{0, 128, 255}, {0, 1, 2}});

// The benchmarks' picture in other pixel formats: 32-bit pixels with a
// varying fourth byte, 16-bit ones with the top bits of each channel.
struct FormatCase {
    bmpbinary::BitfieldFormat format;
    const char* name;
};

bmpbinary::BitfieldFormat FormatOfMasks(unsigned bytesPerPixel, std::uint32_t red,
                                        std::uint32_t green, std::uint32_t blue) {
    return bmpbinary::BitfieldFormat{bytesPerPixel, bmpbinary::MakeChannelMask(red),
                                     bmpbinary::MakeChannelMask(green),
                                     bmpbinary::MakeChannelMask(blue)};
}

// Argument values of the bit-field benchmarks: BGRX (its own vector loops),
// RGB565, RGB555 and RGBX (channels of up to 8 bits) and A2R10G10B10
// (scaled per pixel).
const FormatCase kFormats[] = {
    {FormatOfMasks(4, 0x00FF0000, 0x0000FF00, 0x000000FF), "BGRX"},
    {FormatOfMasks(2, 0xF800, 0x07E0, 0x001F), "RGB565"},
    {FormatOfMasks(2, 0x7C00, 0x03E0, 0x001F), "RGB555"},
    {FormatOfMasks(4, 0x000000FF, 0x0000FF00, 0x00FF0000), "RGBX"},
    {FormatOfMasks(4, 0x3FF00000, 0x000FFC00, 0x000003FF), "A2R10G10B10"},
};

std::uint32_t ChannelBits(std::uint8_t value, const bmpbinary::ChannelMask& channel) {
    const std::uint32_t v = channel.bits >= 8 ? std::uint32_t{value} << (channel.bits - 8)
                                              : std::uint32_t{value} >> (8 - channel.bits);
    return v << channel.shift;
}

std::vector<std::uint8_t> BitfieldRows(const bmpbinary::BitfieldFormat& f, long width,
                                       long height) {
    const std::vector<std::uint8_t> bgr = PictureRows(width, height);
    const std::size_t count = bgr.size() / 3;
    std::vector<std::uint8_t> pixels(count * f.bytesPerPixel);
    for (std::size_t c = 0; c < count; ++c) {
        const std::uint32_t other = static_cast<std::uint32_t>(c * 2654435761u) &
                                    ~(f.red.mask | f.green.mask | f.blue.mask);
        const std::uint32_t v = ChannelBits(bgr[3 * c], f.blue) |
                                ChannelBits(bgr[3 * c + 1], f.green) |
                                ChannelBits(bgr[3 * c + 2], f.red) | other;
        for (unsigned i = 0; i < f.bytesPerPixel; ++i) {
            pixels[c * f.bytesPerPixel + i] = static_cast<std::uint8_t>(v >> (8 * i));
        }
    }
    return pixels;
}

// Argument 0 the format (kFormats), 1 the path: 0 scalar, 1 SSE2, 2 AVX2.
// A2R10G10B10 has one loop on every path.
void BM_BinarizeBitfieldPixels(benchmark::State& state) {
    const FormatCase& f = kFormats[state.range(0)];
    const auto path = static_cast<bmpbinary::PixelPath>(state.range(1));
    if (!bmpbinary::CanUsePixelPath(path)) {
        state.SkipWithError("path not available on this target or processor");
        return;
    }
    state.SetLabel(f.name);
    const std::vector<std::uint8_t> pixels = BitfieldRows(f.format, kWidth, 16);
    std::vector<std::uint8_t> out(pixels.size());
    bmpbinary::BitfieldKernel kernel;
    bmpbinary::MakeBitfieldKernel(f.format, 128, &kernel);
    const std::size_t count = pixels.size() / f.format.bytesPerPixel;
    for (auto _ : state) {
        bmpbinary::BinarizeBitfieldPixelsOn(path, kernel, pixels.data(), count, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(OverAllIterations(state, count));
}
BENCHMARK(BM_BinarizeBitfieldPixels)
    ->ArgNames({"format", "path"})
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1, 2}})
    ->Args({4, 0});

// What a call pays before its first pixel: the scale and sum tables.
void BM_MakeBitfieldKernel(benchmark::State& state) {
    const FormatCase& f = kFormats[state.range(0)];
    state.SetLabel(f.name);
    bmpbinary::BitfieldKernel kernel;
    for (auto _ : state) {
        bmpbinary::MakeBitfieldKernel(f.format, 128, &kernel);
        benchmark::DoNotOptimize(&kernel);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MakeBitfieldKernel)->ArgName("format")->DenseRange(0, 4);

void BM_BinarizeColourTable(benchmark::State& state) {
    std::vector<std::uint8_t> table = PictureRows(256, 1);
    std::vector<std::uint8_t> entries(table.size());
    for (auto _ : state) {
        entries = table;
        bmpbinary::BinarizeColourTable(128, entries.data(), 256, 3);
        benchmark::DoNotOptimize(entries.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(OverAllIterations(state, 256));
}
BENCHMARK(BM_BinarizeColourTable);

// The gray count of 24-bit pixels: ComputeGray per pixel, as the host's Otsu
// pass did, against CountGray24.
void BM_CountGrayComputeGray(benchmark::State& state) {
    const std::vector<std::uint8_t> pixels = PictureRows(kWidth, 16);
    std::vector<std::uint64_t> histogram(256);
    const std::size_t count = pixels.size() / 3;
    for (auto _ : state) {
        for (std::size_t c = 0; c < count; ++c) {
            const std::uint8_t* p = &pixels[3 * c];
            ++histogram[static_cast<std::size_t>(bmpbinary::ComputeGray(p[0], p[1], p[2]))];
        }
        benchmark::DoNotOptimize(histogram.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(OverAllIterations(state, count));
}
BENCHMARK(BM_CountGrayComputeGray);

void BM_CountGray24(benchmark::State& state) {
    const std::vector<std::uint8_t> pixels = PictureRows(kWidth, 16);
    std::vector<std::uint64_t> histogram(256);
    const std::size_t count = pixels.size() / 3;
    for (auto _ : state) {
        bmpbinary::CountGray24(pixels.data(), count, histogram.data());
        benchmark::DoNotOptimize(histogram.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(OverAllIterations(state, count));
}
BENCHMARK(BM_CountGray24);

void BM_CountGrayBitfield(benchmark::State& state) {
    const FormatCase& f = kFormats[state.range(0)];
    state.SetLabel(f.name);
    const std::vector<std::uint8_t> pixels = BitfieldRows(f.format, kWidth, 16);
    std::vector<std::uint64_t> histogram(256);
    const std::size_t count = pixels.size() / f.format.bytesPerPixel;
    for (auto _ : state) {
        bmpbinary::CountGrayBitfield(f.format, pixels.data(), count, histogram.data());
        benchmark::DoNotOptimize(histogram.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(OverAllIterations(state, count));
}
BENCHMARK(BM_CountGrayBitfield)->ArgName("format")->DenseRange(0, 4);

// Indices of the picture's gray values at 1, 2, 4 and 8 bits per pixel.
std::vector<std::uint8_t> IndexedRows(unsigned bits, long width, long height) {
    const std::vector<std::uint8_t> bgr = PictureRows(width, height);
    const std::size_t count = bgr.size() / 3;
    std::vector<std::uint8_t> row((count * bits + 7) / 8);
    for (std::size_t c = 0; c < count; ++c) {
        const int gray = bmpbinary::ComputeGray(bgr[3 * c], bgr[3 * c + 1], bgr[3 * c + 2]);
        const auto index = static_cast<unsigned>(gray) >> (8 - bits);
        const std::size_t bit = c * bits;
        row[bit / 8] |= static_cast<std::uint8_t>(index << (8 - bits - bit % 8));
    }
    return row;
}

void BM_CountGrayIndexed(benchmark::State& state) {
    const auto bits = static_cast<unsigned>(state.range(0));
    const std::vector<std::uint8_t> row = IndexedRows(bits, kWidth, 16);
    std::vector<std::uint8_t> entryGray(256);
    for (std::size_t i = 0; i < 256; ++i) {
        entryGray[i] = static_cast<std::uint8_t>(i * 255 / ((1u << bits) - 1) & 255);
    }
    std::vector<std::uint64_t> histogram(256);
    const std::size_t count = static_cast<std::size_t>(kWidth) * 16;
    for (auto _ : state) {
        bmpbinary::CountGrayIndexed(row.data(), count, bits, entryGray.data(), histogram.data());
        benchmark::DoNotOptimize(histogram.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(OverAllIterations(state, count));
}
BENCHMARK(BM_CountGrayIndexed)->ArgName("bits")->Arg(1)->Arg(4)->Arg(8);

// An RLE8 stream of the picture's 8-bit gray indices: a run for each stretch
// of equal indices, an absolute run for each stretch of differing ones.
std::vector<std::uint8_t> RLE8Stream(long width, long height) {
    const std::vector<std::uint8_t> indices = IndexedRows(8, width, height);
    std::vector<std::uint8_t> s;
    for (long y = 0; y < height; ++y) {
        const std::uint8_t* row = &indices[static_cast<std::size_t>(y * width)];
        long x = 0;
        while (x < width) {
            long run = 1;
            while (x + run < width && run < 255 && row[x + run] == row[x]) {
                ++run;
            }
            if (run >= 2 || width - x < 3) {
                s.insert(s.end(), {static_cast<std::uint8_t>(run), row[x]});
                x += run;
                continue;
            }
            const long n = std::min<long>(255, width - x);
            s.insert(s.end(), {0, static_cast<std::uint8_t>(n)});
            s.insert(s.end(), row + x, row + x + n);
            if (n % 2 != 0) {
                s.push_back(0);
            }
            x += n;
        }
        s.insert(s.end(), {0, 0});
    }
    s.insert(s.end(), {0, 1});
    return s;
}

void BM_RLECounter(benchmark::State& state) {
    const std::vector<std::uint8_t> stream = RLE8Stream(kWidth, 16);
    std::vector<std::uint8_t> entryGray(256);
    for (std::size_t i = 0; i < 256; ++i) {
        entryGray[i] = static_cast<std::uint8_t>(i);
    }
    std::vector<std::uint64_t> histogram(256);
    for (auto _ : state) {
        bmpbinary::RLECounter counter;
        bmpbinary::StartRLECounter(&counter, kWidth, 16, 8, entryGray.data(), histogram.data());
        bmpbinary::FeedRLECounter(&counter, stream.data(), stream.size());
        bmpbinary::FinishRLECounter(&counter);
        benchmark::DoNotOptimize(histogram.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(OverAllIterations(state, static_cast<std::size_t>(kWidth * 16)));
    state.SetBytesProcessed(OverAllIterations(state, stream.size()));
}
BENCHMARK(BM_RLECounter);

void BM_MakeGrayDecision(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(bmpbinary::MakeGrayDecision(128));
    }
}
BENCHMARK(BM_MakeGrayDecision);

// The picture's gray values, as the local and diffused methods take them.
std::vector<std::uint8_t> PictureGrays(long width, long height) {
    const std::vector<std::uint8_t> pixels = PictureRows(width, height);
    std::vector<std::uint8_t> grays(pixels.size() / 3);
    for (std::size_t i = 0; i < grays.size(); ++i) {
        grays[i] = static_cast<std::uint8_t>(
            bmpbinary::ComputeGray(pixels[3 * i], pixels[3 * i + 1], pixels[3 * i + 2]));
    }
    return grays;
}

// Sauvola's threshold over a whole picture of gray rows, window W: the
// kernel alone, per pixel, to set beside the engine's whole conversion of
// the same picture below.
void BM_SauvolaRows(benchmark::State& state) {
    const auto window = static_cast<std::uint32_t>(state.range(0));
    const std::vector<std::uint8_t> grays = PictureGrays(kWidth, kHeight);
    std::vector<std::uint8_t> white(static_cast<std::size_t>(kWidth));
    bmpbinary::SauvolaRows rows;
    for (auto _ : state) {
        bmpbinary::StartSauvola(&rows, static_cast<std::uint32_t>(kWidth),
                                static_cast<std::uint32_t>(kHeight), window, 200);
        for (long y = 0; y < kHeight; ++y) {
            bmpbinary::PushSauvolaRow(&rows, grays.data() + kWidth * y, white.data());
            benchmark::DoNotOptimize(white.data());
        }
        while (bmpbinary::DrainSauvolaRow(&rows, white.data())) {
            benchmark::DoNotOptimize(white.data());
        }
    }
    state.SetItemsProcessed(OverAllIterations(state, grays.size()));
}
BENCHMARK(BM_SauvolaRows)->ArgName("window")->Arg(31)->Arg(255);

// The rows one bit a pixel on each path, as the 1-bit output takes them,
// with a worker thread or without.
void BM_DitherRows(benchmark::State& state) {
    const auto path = static_cast<bmpbinary::PixelPath>(state.range(0));
    if (!bmpbinary::CanUsePixelPath(path)) {
        state.SkipWithError("this processor does not run the path");
        return;
    }
    const std::vector<std::uint8_t> grays = PictureGrays(kWidth, kHeight);
    std::vector<std::uint8_t> bits(static_cast<std::size_t>(kWidth + 7) / 8);
    const auto width = static_cast<std::uint32_t>(kWidth);
    bmpbinary::DitherRows rows;
    // width is a constant, so the lambda reads it without a capture.
    const auto takeReady = [&rows, &bits] {
        for (std::uint32_t i = 0; i < rows.ready; ++i) {
            bmpbinary::DitheredBits(rows, i, 0, width, 0, bits.data());
            benchmark::DoNotOptimize(bits.data());
        }
    };
    for (auto _ : state) {
        bmpbinary::StartDitherOn(path, &rows, width, 129, state.range(1) != 0);
        for (long y = 0; y < kHeight; ++y) {
            if (bmpbinary::PushDitherRow(&rows, grays.data() + kWidth * y)) {
                takeReady();
            }
        }
        while (bmpbinary::FinishDither(&rows)) {
            takeReady();
        }
    }
    state.SetItemsProcessed(OverAllIterations(state, grays.size()));
}
BENCHMARK(BM_DitherRows)
    ->ArgNames({"path", "worker"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({2, 0})
    ->Args({2, 1});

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
    state.SetBytesProcessed(OverAllIterations(state, file.size()));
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
