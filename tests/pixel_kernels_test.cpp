// SPDX-License-Identifier: MIT
// Sauvola's threshold and Floyd-Steinberg dithering against plain models of
// their formulas: whole pictures in memory, every window summed afresh.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "method_models.h"
#include "pixels/dither.h"
#include "pixels/sauvola.h"

namespace bmpbinary {
namespace {

using bmpbinary_test::DitherModel;
using bmpbinary_test::Gray;
using bmpbinary_test::SauvolaModel;

// Noise, a slope of light, and dark strokes: every window sees varied sums.
Gray MakePicture(std::uint32_t width, std::uint32_t height, std::uint64_t seed) {
    Gray p{width, height, std::vector<std::uint8_t>(std::size_t{width} * height)};
    std::mt19937_64 random(seed);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const double light = 90 + 120.0 * x / width + 30.0 * y / height;
            const bool stroke = (x / 3 + y / 5) % 7 == 0;
            const double noise = static_cast<double>(random() % 41) - 20;
            const double v = (stroke ? light * 0.3 : light) + noise;
            p.g[std::size_t{y} * width + x] = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
        }
    }
    return p;
}

// Pushes the rows one at a time and collects what comes out, checking that
// each row comes out as soon as its window is complete and not before.
std::vector<std::uint8_t> SauvolaStreamed(const Gray& p, std::uint32_t window,
                                          std::uint32_t kMilli) {
    SauvolaRows rows;
    StartSauvola(&rows, p.width, p.height, window, kMilli);
    EXPECT_LE(rows.kept.size(), std::size_t{window - 1} * p.width);
    std::vector<std::uint8_t> white;
    std::vector<std::uint8_t> row(p.width);
    const std::uint32_t reach = window / 2;
    for (std::uint32_t y = 0; y < p.height; ++y) {
        EXPECT_FALSE(DrainSauvolaRow(&rows, row.data())) << "row " << y;
        const bool given = PushSauvolaRow(&rows, p.g.data() + std::size_t{y} * p.width, row.data());
        EXPECT_EQ(given, y >= reach) << "row " << y;
        if (given) {
            EXPECT_EQ(rows.decided, y - reach + 1);
            white.insert(white.end(), row.begin(), row.end());
        }
    }
    while (DrainSauvolaRow(&rows, row.data())) {
        white.insert(white.end(), row.begin(), row.end());
    }
    EXPECT_EQ(rows.decided, p.height);
    return white;
}

struct SauvolaCase {
    const char* name;
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t window;
    std::uint32_t kMilli;
};

void PrintTo(const SauvolaCase& c, std::ostream* os) {
    *os << c.name;
}

class Sauvola : public testing::TestWithParam<SauvolaCase> {};

TEST_P(Sauvola, StreamedRowsEqualTheModel) {
    const SauvolaCase c = GetParam();
    const Gray p = MakePicture(c.width, c.height, c.width * 31 + c.height);
    const std::vector<std::uint8_t> want = SauvolaModel(p, c.window, c.kMilli);
    const std::vector<std::uint8_t> got = SauvolaStreamed(p, c.window, c.kMilli);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(got[i], want[i]) << "pixel " << i % c.width << ", " << i / c.width;
    }
    // Both colours occur, or the case shows nothing.
    if (want.size() > 16) {
        EXPECT_NE(std::count(want.begin(), want.end(), 1), 0);
        EXPECT_NE(std::count(want.begin(), want.end(), 0), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Sauvola,
    testing::Values(SauvolaCase{"one pixel", 1, 1, 3, 200}, SauvolaCase{"window 3", 61, 47, 3, 200},
                    SauvolaCase{"window 3 on one row", 50, 1, 3, 200},
                    SauvolaCase{"window 3 on one column", 1, 50, 3, 200},
                    SauvolaCase{"window 31", 140, 90, 31, 200},
                    SauvolaCase{"window 31, narrower and shorter", 12, 9, 31, 200},
                    SauvolaCase{"window 31, narrower", 20, 70, 31, 200},
                    SauvolaCase{"window 31, shorter", 90, 16, 31, 200},
                    SauvolaCase{"window 31, exactly as tall", 40, 31, 31, 200},
                    SauvolaCase{"window 31, one row taller than its reach", 40, 16, 31, 200},
                    SauvolaCase{"window 1023, narrower and shorter", 300, 20, 1023, 200},
                    SauvolaCase{"window 1023, taller than its reach", 6, 530, 1023, 200},
                    SauvolaCase{"k = 0: the window's mean", 70, 40, 31, 0},
                    SauvolaCase{"k = 0.5", 70, 40, 15, 500},
                    SauvolaCase{"k = 0.9", 70, 40, 15, 900},
                    SauvolaCase{"rows wider than a band", 300000, 3, 3, 200}));

TEST(Sauvola, KeepsWMinusOneRowsAndNoMore) {
    SauvolaRows rows;
    StartSauvola(&rows, 100, 1000, 255, 200);
    EXPECT_EQ(rows.kept.size(), 254u * 100);
    StartSauvola(&rows, 100, 7, 255, 200);
    EXPECT_EQ(rows.kept.size(), 7u * 100);
}

TEST(Sauvola, WindowsAreOddAndWithinRange) {
    for (std::uint32_t w : {3u, 5u, 31u, 1023u}) {
        EXPECT_TRUE(IsSauvolaWindow(w)) << w;
    }
    for (std::uint32_t w : {0u, 1u, 2u, 4u, 32u, 1024u, 1025u}) {
        EXPECT_FALSE(IsSauvolaWindow(w)) << w;
    }
}

// How the rows go in: as gray values the caller fills each band with; read
// by the team itself (as pixels of one byte, their own gray values), which
// reads the next band ahead; or so read, with every third band handed over
// a row shorter than was read ahead for it, so that it is read again.
enum class SauvolaFeed { kGrayRows, kTeamReads, kTeamReadsShortBands };

// The team's reads of the picture's rows, as SauvolaFeed::kTeamReads has
// them.
SauvolaGraySource TeamReadsOf(const Gray& p) {
    return SauvolaGraySource{[](const void* user, const std::uint8_t* pixels, std::uint8_t* gray) {
                                 std::copy_n(pixels, static_cast<const Gray*>(user)->width, gray);
                             },
                             &p, p.width,
                             [](const void* user, std::uint32_t y, std::uint8_t* pixels) {
                                 const Gray& picture = *static_cast<const Gray*>(user);
                                 EXPECT_LT(y, picture.height);
                                 std::copy_n(picture.g.data() + std::size_t{y} * picture.width,
                                             picture.width, pixels);
                                 return true;
                             }};
}

// Feeds the rows as the engine does: each band is filled while the one
// before it is decided, then collected; then the rows held back are
// drained. Collects the decisions as 1 or 0 a pixel, checking that the bits
// past the width are 0 and that each band gives out the rows it completes.
// With a shape that fetchesRows, fetch gives the rows before each band
// again (from the picture itself when it is null), and a failed fetch
// ends the feeding: what came out until then is returned.
std::vector<std::uint8_t> SauvolaInBands(const Gray& p, std::uint32_t window, std::uint32_t kMilli,
                                         const SauvolaShape& shape, PixelPath path,
                                         const SauvolaRowFetch* fetch = nullptr,
                                         SauvolaFeed feed = SauvolaFeed::kGrayRows) {
    SauvolaRows rows;
    StartSauvolaBands(&rows, p.width, p.height, window, kMilli, shape);
    rows.path = path;
    EXPECT_EQ(rows.kept.empty(), shape.fetchesRows);
    if (feed != SauvolaFeed::kGrayRows) {
        TakeSauvolaPixels(&rows, TeamReadsOf(p));
    }
    const SauvolaRowFetch fromPicture{
        [](void* user, std::uint32_t first, std::uint32_t count, std::uint8_t* gray) {
            const Gray& picture = *static_cast<const Gray*>(user);
            EXPECT_LE(first + count, picture.height);
            std::copy_n(picture.g.data() + std::size_t{first} * picture.width,
                        std::size_t{count} * picture.width, gray);
            return true;
        },
        const_cast<Gray*>(&p)};
    if (shape.fetchesRows) {
        FetchSauvolaRowsFrom(&rows, fetch != nullptr ? *fetch : fromPicture);
    }
    std::vector<std::uint8_t> white;
    const auto collect = [&](std::uint32_t given) {
        std::vector<std::uint8_t> row(p.width);
        for (std::uint32_t i = 0; i < given; ++i) {
            SauvolaWhites(rows, i, row.data());
            white.insert(white.end(), row.begin(), row.end());
            const std::uint8_t last = SauvolaGivenBits(rows, i)[rows.bitRowBytes - 1];
            EXPECT_EQ(last & (0xFFu >> ((p.width - 1) % 8 + 1)), 0u) << "row " << i;
        }
    };
    const std::uint32_t reach = window / 2;
    std::uint32_t filled = 0;
    std::uint32_t bands = 0;
    for (std::uint32_t y = 0; y < p.height; ++y) {
        if (feed == SauvolaFeed::kGrayRows) {
            std::copy_n(p.g.data() + std::size_t{y} * p.width, p.width,
                        SauvolaBandRow(&rows, filled));
        }
        const bool shorter =
            feed == SauvolaFeed::kTeamReadsShortBands && bands % 3 == 1 && rows.bandRows > 1;
        if (++filled == rows.bandRows - (shorter ? 1 : 0) || y + 1 == p.height) {
            collect(CollectSauvolaBand(&rows));
            if (!PassSauvolaBand(&rows, filled)) {
                return white;
            }
            filled = 0;
            ++bands;
            // Rows reach and more back are out once their band is collected.
        }
    }
    collect(CollectSauvolaBand(&rows));
    EXPECT_EQ(rows.decided, p.height > reach ? p.height - reach : 0);
    while (const std::uint32_t given = DrainSauvolaBand(&rows)) {
        EXPECT_LE(given, rows.bandRows);
        collect(given);
    }
    return white;
}

struct SauvolaBandCase {
    const char* name;
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t window;
    SauvolaShape shape;
};

void PrintTo(const SauvolaBandCase& c, std::ostream* os) {
    *os << c.name;
}

class SauvolaBands : public testing::TestWithParam<SauvolaBandCase> {};

// Every shape of bands, strips and threads, and every vector unit, gives
// the model's decisions, with the rows kept and with them fetched again,
// filled by the caller or read by the team ahead of the band it decides.
TEST_P(SauvolaBands, EveryShapeAndPathEqualsTheModel) {
    const SauvolaBandCase c = GetParam();
    const Gray p = MakePicture(c.width, c.height, c.width * 13 + c.height);
    const std::vector<std::uint8_t> want = SauvolaModel(p, c.window, 200);
    for (SauvolaFeed feed :
         {SauvolaFeed::kGrayRows, SauvolaFeed::kTeamReads, SauvolaFeed::kTeamReadsShortBands}) {
        SCOPED_TRACE(static_cast<int>(feed));
        for (bool fetches : {false, true}) {
            SCOPED_TRACE(fetches ? "rows fetched again" : "rows kept");
            SauvolaShape shape = c.shape;
            shape.fetchesRows = fetches;
            for (PixelPath path : kPixelPaths) {
                if (!CanUsePixelPath(path)) {
                    continue;
                }
                SCOPED_TRACE(static_cast<int>(path));
                const std::vector<std::uint8_t> got =
                    SauvolaInBands(p, c.window, 200, shape, path, nullptr, feed);
                ASSERT_EQ(got.size(), want.size());
                for (std::size_t i = 0; i < want.size(); ++i) {
                    ASSERT_EQ(got[i], want[i]) << "pixel " << i % c.width << ", " << i / c.width;
                }
            }
        }
    }
}

// The input may change between a row's first read and its fetch: rows
// fetched as other bytes (here the largest and smallest gray values in
// turn, which push the column sums furthest off) still give every row out,
// reading nothing out of bounds (as the sanitizers check); and a fetch
// that fails stops the bands there, at each band and drain in turn.
TEST(SauvolaBands, RowsFetchedAsOtherBytesOrNotAtAllStayDefined) {
    const Gray p = MakePicture(301, 80, 7);
    for (const SauvolaShape shape : {SauvolaShape{7, 5, 2, true}, SauvolaShape{3, 1, 0, true}}) {
        const SauvolaRowFetch other{
            [](void* user, std::uint32_t first, std::uint32_t count, std::uint8_t* gray) {
                const std::uint32_t width = *static_cast<const std::uint32_t*>(user);
                std::fill_n(gray, std::size_t{count} * width, first % 2 == 0 ? 255 : 0);
                return true;
            },
            const_cast<std::uint32_t*>(&p.width)};
        for (std::uint32_t window : {5u, 31u, 101u}) {
            EXPECT_EQ(SauvolaInBands(p, window, 200, shape, PixelPath::kScalar, &other).size(),
                      p.g.size());
        }
        struct Failing {
            int callsLeft;
        };
        for (int failAt = 0;; ++failAt) {
            Failing failing{failAt};
            const SauvolaRowFetch fails{
                [](void* user, std::uint32_t, std::uint32_t, std::uint8_t*) {
                    return static_cast<Failing*>(user)->callsLeft-- > 0;
                },
                &failing};
            const std::size_t out =
                SauvolaInBands(p, 31, 200, shape, PixelPath::kScalar, &fails).size();
            if (failing.callsLeft >= 0) {
                EXPECT_EQ(out, p.g.size()); // every fetch succeeded
                break;
            }
            EXPECT_LT(out, p.g.size()) << "fetch " << failAt << " failed";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SauvolaBands,
    testing::Values(SauvolaBandCase{"strips on threads, bands of 7 rows", 301, 60, 31, {7, 5, 2}},
                    SauvolaBandCase{"strips narrower than the window", 300, 40, 101, {5, 5, 3}},
                    SauvolaBandCase{"window 3, bands of one row", 200, 30, 3, {1, 3, 3}},
                    SauvolaBandCase{"more threads than strips", 50, 20, 5, {128, 1, 2}},
                    SauvolaBandCase{"window 1023, taller than a band", 70, 200, 1023, {16, 2, 1}},
                    SauvolaBandCase{"shorter than the reach", 130, 9, 31, {4, 2, 2}},
                    SauvolaBandCase{"strips without threads", 1100, 12, 15, {3, 4, 0}},
                    SauvolaBandCase{"longer than a stretch", 2500, 6, 7, {2, 2, 1}}));

// A small picture is decided on the caller's thread; the bands of a wide
// one, two of gray values and two of pixels, stay within what its kept rows
// leave of 8 MiB, or 512 KiB.
TEST(SauvolaBands, ThreadsOnlyForLargePicturesAndBandsWithinTheirMemory) {
    EXPECT_EQ(SauvolaShapeFor(640, 480, 31, 3 * 640).threads, 0u);
    EXPECT_EQ(SauvolaShapeFor(640, 480, 31, 3 * 640).strips, 1u);
    for (std::uint32_t window : {31u, 127u, 255u}) {
        for (std::uint32_t width : {8000u, 16384u, 65536u}) {
            const std::uint64_t pixels = 3 * std::uint64_t{width};
            const SauvolaShape shape = SauvolaShapeFor(width, 3000, window, pixels);
            const std::uint64_t kept = std::uint64_t{window - 1} * width;
            const std::uint64_t bands = 2 * std::uint64_t{shape.bandRows} * (width + pixels);
            EXPECT_GE(shape.bandRows, 1u);
            EXPECT_TRUE(bands <= 512u * 1024 || kept + bands <= 8u << 20)
                << width << " wide, window " << window << ": " << shape.bandRows << " rows";
        }
    }
}

struct DitherCase {
    const char* name;
    std::uint32_t width;
    std::uint32_t height;
    int threshold;
};

void PrintTo(const DitherCase& c, std::ostream* os) {
    *os << c.name;
}

// Pushes the rows one at a time on path, with a worker thread or without,
// and collects each block as it comes out, as bytes and, in two pieces
// split at a byte, as bits turned round by flip; checks that rows come out
// a whole block at a time when a block is complete, at most one block late,
// and every one of them once the last is in.
struct Dithered {
    std::vector<std::uint8_t> white;
    std::vector<std::uint8_t> bits; // (width + 7) / 8 bytes a row
};

Dithered DitherOnPath(PixelPath path, bool worker, const Gray& p, int threshold,
                      std::uint8_t flip) {
    DitherRows rows;
    StartDitherOn(path, &rows, p.width, static_cast<std::uint8_t>(threshold), worker);
    const std::size_t rowBits = (std::size_t{p.width} + 7) / 8;
    const std::uint32_t split = p.width / 16 * 8; // a multiple of 8, and within the row
    Dithered out{std::vector<std::uint8_t>(p.g.size()),
                 std::vector<std::uint8_t>(rowBits * p.height)};
    std::uint32_t taken = 0;
    std::uint32_t written = 0;
    const auto collect = [&] {
        EXPECT_LE(rows.ready, taken - written);
        for (std::uint32_t i = 0; i < rows.ready; ++i, ++written) {
            DitheredWhite(rows, i, out.white.data() + std::size_t{written} * p.width);
            std::uint8_t* bits = out.bits.data() + rowBits * written;
            DitheredBits(rows, i, 0, split, flip, bits);
            DitheredBits(rows, i, split, p.width - split, flip, bits + split / 8);
        }
    };
    for (std::uint32_t y = 0; y < p.height; ++y) {
        ++taken;
        if (PushDitherRow(&rows, p.g.data() + std::size_t{y} * p.width)) {
            EXPECT_EQ(taken % rows.blockRows, 0u) << "row " << y;
            EXPECT_EQ(rows.ready, rows.blockRows);
            collect();
        }
        EXPECT_LE(taken - written, 2 * rows.blockRows) << "row " << y;
    }
    while (FinishDither(&rows)) {
        collect();
    }
    EXPECT_EQ(written, taken);
    return out;
}

class Dither : public testing::TestWithParam<DitherCase> {};

TEST_P(Dither, EveryPathEqualsTheModelAsBytesAndBits) {
    const DitherCase c = GetParam();
    const Gray p = MakePicture(c.width, c.height, c.width * 7 + c.height);
    const std::vector<std::uint8_t> want = DitherModel(p, c.threshold);
    const std::size_t rowBits = (std::size_t{c.width} + 7) / 8;
    for (const PixelPath path : kPixelPaths) {
        for (const bool worker : {false, true}) {
            if (!CanUsePixelPath(path)) {
                continue;
            }
            SCOPED_TRACE(std::string("path ") + std::to_string(static_cast<int>(path)) +
                         (worker ? ", worker" : ""));
            for (const std::uint8_t flip : {std::uint8_t{0}, std::uint8_t{0xFF}}) {
                const Dithered got = DitherOnPath(path, worker, p, c.threshold, flip);
                for (std::size_t i = 0; i < want.size(); ++i) {
                    const auto x = static_cast<std::uint32_t>(i % c.width);
                    const auto y = static_cast<std::uint32_t>(i / c.width);
                    ASSERT_EQ(got.white[i], want[i]) << "pixel " << x << ", " << y;
                    const unsigned bit = (got.bits[rowBits * y + x / 8] >> (7 - x % 8)) & 1u;
                    ASSERT_EQ(bit, want[i] ^ (flip & 1u)) << "bit of pixel " << x << ", " << y;
                }
                for (std::uint32_t y = 0; y < c.height && c.width % 8 != 0; ++y) {
                    const std::uint8_t last = got.bits[rowBits * y + rowBits - 1];
                    ASSERT_EQ(last & (0xFFu >> (c.width % 8)), 0u) << "past the width, row " << y;
                }
            }
        }
    }
}

// Widths and heights on either side of the blocks' rows (16, and 32 on the
// AVX2 path) and of the wavefronts' lags (30 and 63 columns), where the
// lanes start and stop.
INSTANTIATE_TEST_SUITE_P(
    Cases, Dither,
    testing::Values(DitherCase{"one pixel", 1, 1, 129}, DitherCase{"one column", 1, 60, 129},
                    DitherCase{"one row", 70, 1, 129}, DitherCase{"a picture", 123, 77, 129},
                    DitherCase{"two columns, a block and one row", 2, 17, 129},
                    DitherCase{"two columns, a wide block and one row", 2, 33, 129},
                    DitherCase{"narrower than the lag", 29, 16, 129},
                    DitherCase{"as wide as the lag", 30, 33, 129},
                    DitherCase{"just wider than the lag", 31, 15, 129},
                    DitherCase{"narrower than the wide lag", 62, 31, 129},
                    DitherCase{"as wide as the wide lag", 63, 65, 129},
                    DitherCase{"just wider than the wide lag", 64, 47, 129},
                    DitherCase{"two blocks exactly", 64, 32, 129},
                    DitherCase{"two wide blocks exactly", 100, 64, 129},
                    DitherCase{"five blocks and a row", 45, 81, 129},
                    DitherCase{"five wide blocks and a row", 97, 161, 129},
                    DitherCase{"threshold 0", 40, 30, 0}, DitherCase{"threshold 255", 40, 30, 255},
                    DitherCase{"threshold 60", 40, 30, 60},
                    DitherCase{"threshold 0, wide blocks", 90, 70, 0},
                    DitherCase{"threshold 255, wide blocks", 90, 70, 255},
                    DitherCase{"rows wider than a band", 300000, 2, 129},
                    DitherCase{"rows wider than a band, blocks", 70000, 20, 129},
                    DitherCase{"rows wider than a band, wide blocks", 70000, 36, 129}));

// Gray 128 is below 129: the errors of mid-gray pixels alternate in sign,
// and a flat mid-gray field comes out as a fine checkerboard-like mix.
TEST(Dither, MidGrayComesOutHalfWhite) {
    const std::uint32_t width = 64;
    const std::uint32_t height = 64;
    const Gray p{width, height, std::vector<std::uint8_t>(std::size_t{width} * height, 128)};
    const std::vector<std::uint8_t> white =
        DitherOnPath(PixelPath::kScalar, false, p, 129, 0).white;
    const auto whites = static_cast<std::size_t>(std::count(white.begin(), white.end(), 1));
    EXPECT_NEAR(static_cast<double>(whites) / (width * height), 128.0 / 255, 0.02);
}

} // namespace
} // namespace bmpbinary
