// SPDX-License-Identifier: MIT
// Sauvola's method on a picture large enough for its team of threads,
// through the engine: the team takes the gray values from the pixels of
// each band and decides its strips while the next band is read. Against
// the plain model of the formula, fed with ComputeGray's values.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include "engine/convert.h"
#include "method_models.h"
#include "pixels/gray_value.h"
#include "pixels/sauvola.h"
#include "test_support.h"

namespace bmpbinary {
namespace {

using bmpbinary_test::Bytes;
using bmpbinary_test::Gray;
using bmpbinary_test::MakeBMP;
using bmpbinary_test::Rgb;
using bmpbinary_test::SauvolaModel;

struct MemoryInput {
    const Bytes* bytes;
    std::size_t at;
};

std::ptrdiff_t ReadMemory(void* user, void* buffer, std::size_t capacity, int*) {
    auto* in = static_cast<MemoryInput*>(user);
    const std::size_t n = std::min(capacity, in->bytes->size() - in->at);
    std::memcpy(buffer, in->bytes->data() + in->at, n);
    in->at += n;
    return static_cast<std::ptrdiff_t>(n);
}

bool WriteMemory(void* user, const void* data, std::size_t size, int*) {
    auto* out = static_cast<Bytes*>(user);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
    return true;
}

Bytes Convert(const Bytes& input, const ConvertSettings& settings) {
    MemoryInput in{&input, 0};
    Bytes out;
    const ConvertOutcome outcome =
        ConvertBMP(ByteSource{ReadMemory, &in}, ByteSink{WriteMemory, &out}, settings);
    EXPECT_EQ(outcome.result, BMPBINARY_OK) << outcome.reason;
    return out;
}

// Noise on a slope of light, with dark strokes: varied windows everywhere.
Rgb PixelAt(int x, int y) {
    const std::uint32_t h =
        static_cast<std::uint32_t>(x) * 2654435761u ^ static_cast<std::uint32_t>(y) * 40503u;
    const int noise = static_cast<int>((h >> 13) % 61) - 30;
    const int light = 60 + x / 16 + y / 12;
    const int v = std::clamp((x / 4 + y / 6) % 9 == 0 ? light / 3 : light + noise, 0, 255);
    return Rgb{static_cast<std::uint8_t>(v),
               static_cast<std::uint8_t>(std::clamp(v + noise, 0, 255)),
               static_cast<std::uint8_t>(255 - v)};
}

// Above the size at which the team starts, its width short of a whole byte.
constexpr std::int32_t kWidth = 2101;
constexpr std::int32_t kHeight = 1000;
constexpr std::uint32_t kWindow = 5;

TEST(SauvolaTeam, LargePicturesThroughTheEngineEqualTheModel) {
    const SauvolaShape shape = SauvolaShapeFor(kWidth, kHeight, kWindow, 3 * std::uint64_t{kWidth});
    if (shape.threads == 0) {
        GTEST_SKIP() << "one processor: no team";
    }
    const Bytes input = MakeBMP(kWidth, kHeight, PixelAt);
    Gray gray{kWidth, kHeight, std::vector<std::uint8_t>(std::size_t{kWidth} * kHeight)};
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const Rgb p = PixelAt(x, y);
            gray.g[std::size_t(y) * kWidth + std::size_t(x)] =
                static_cast<std::uint8_t>(ComputeGray(p.blue, p.green, p.red));
        }
    }
    const std::vector<std::uint8_t> white = SauvolaModel(gray, kWindow, 200);

    ConvertSettings settings;
    settings.method = ConvertMethod::kSauvola;
    settings.window = kWindow;
    settings.invert = true;
    settings.output = OutputKind::kBilevel;
    const Bytes bilevel = Convert(input, settings);
    const std::size_t rowBytes = (kWidth + 31) / 32 * 4;
    ASSERT_EQ(bilevel.size(), 62 + rowBytes * kHeight);
    settings.invert = false;
    settings.output = OutputKind::kSameLayout;
    const Bytes same = Convert(input, settings);
    ASSERT_EQ(same.size(), input.size());
    const std::size_t sameRowBytes = (3 * std::size_t{kWidth} + 3) / 4 * 4;
    for (std::size_t y = 0; y < kHeight; ++y) {
        const std::uint8_t* bits = bilevel.data() + 62 + y * rowBytes;
        for (std::size_t x = 0; x < kWidth; ++x) {
            const bool want = white[y * kWidth + x] != 0;
            ASSERT_EQ((bits[x / 8] >> (7 - x % 8) & 1) != 0, !want) << "1-bit, " << x << ", " << y;
            ASSERT_EQ(same[54 + y * sameRowBytes + 3 * x], want ? 255 : 0)
                << "same layout, " << x << ", " << y;
        }
        // The bits past the width are 0, inverted or not.
        EXPECT_EQ(bits[rowBytes - 1] & 0x07, 0) << "row " << y;
    }
}

#if defined(__linux__)
// Threads of this process, as Linux lists them.
std::size_t ThreadsRunning() {
    std::error_code error;
    std::size_t n = 0;
    for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
         it.increment(error)) {
        ++n;
    }
    return n;
}

// Calls running at once divide the processors between their teams instead
// of each starting a team of its own on every processor: however many
// calls there are, their teams' threads are fewer than the processors
// this process may run on. Before, each call started up to four.
TEST(SauvolaTeam, CallsRunningAtOnceShareTheProcessors) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const auto processors = static_cast<std::size_t>(CPU_COUNT(&set));
    if (processors < 2) {
        GTEST_SKIP() << "one processor: no team";
    }
    const Bytes input = MakeBMP(kWidth, kHeight, PixelAt);
    ConvertSettings settings;
    settings.method = ConvertMethod::kSauvola;
    settings.window = kWindow;
    settings.output = OutputKind::kBilevel;
    const Bytes alone = Convert(input, settings);

    const std::size_t before = ThreadsRunning();
    const std::size_t calls = processors + 1;
    std::vector<Bytes> outputs(calls);
    std::vector<std::thread> callers;
    std::atomic<bool> running{true};
    std::size_t most = 0;
    std::thread watch([&] {
        while (running.load()) {
            most = std::max(most, ThreadsRunning());
        }
    });
    for (std::size_t i = 0; i < calls; ++i) {
        callers.emplace_back([&, i] { outputs[i] = Convert(input, settings); });
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
    running = false;
    watch.join();
    // The threads before, the watcher, the callers and at most one fewer
    // team threads than processors; an emulator may run two of its own.
    EXPECT_LE(most, before + 1 + calls + (processors - 1) + 2)
        << processors << " processors, " << calls << " calls";
    for (const Bytes& output : outputs) {
        EXPECT_EQ(output, alone);
    }
}
#endif

} // namespace
} // namespace bmpbinary
