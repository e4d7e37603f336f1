// SPDX-License-Identifier: MIT
#include "pixels/sauvola.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "pixels/vector_units.h"

namespace bmpbinary {

bool IsSauvolaWindow(std::uint32_t window) {
    return window % 2 == 1 && window >= kSmallestSauvolaWindow && window <= kLargestSauvolaWindow;
}

void StartSauvola(SauvolaRows* rows, std::uint32_t width, std::uint32_t height,
                  std::uint32_t window, std::uint32_t kMilli) {
    rows->width = width;
    rows->height = height;
    rows->reach = (window - 1) / 2;
    rows->k = static_cast<double>(kMilli) / 1000.0;
    const std::size_t slots = std::min(window - 1, height);
    rows->kept.assign(slots * width, 0);
    // reach columns of zeros on either side, so that a window never
    // reaches outside.
    const std::size_t padded = std::size_t{width} + 2 * std::size_t{rows->reach};
    rows->columnSum.assign(padded, 0);
    rows->columnSquares.assign(padded, 0);
    rows->pushed = 0;
    rows->decided = 0;
}

namespace {

const std::uint8_t* KeptRow(const SauvolaRows& rows, std::uint32_t y) {
    return rows.kept.data() + std::size_t{y % (2 * rows.reach)} * rows.width;
}

std::uint8_t* KeptSlot(SauvolaRows* rows, std::uint32_t y) {
    return rows->kept.data() + std::size_t{y % (2 * rows->reach)} * rows->width;
}

// Adds a row to the column sums (entering the window) or takes it out
// (leaving it). The width is read once: the stores through the sums could
// otherwise change it, as far as the compiler knows, and the loop would not
// vectorize.
template <bool Entering> void UpdateColumns(SauvolaRows* rows, const std::uint8_t* gray) {
    std::uint32_t* sum = rows->columnSum.data() + rows->reach;
    std::uint32_t* squares = rows->columnSquares.data() + rows->reach;
    const std::uint32_t width = rows->width;
    for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint32_t g = gray[x];
        if constexpr (Entering) {
            sum[x] += g;
            squares[x] += g * g;
        } else {
            sum[x] -= g;
            squares[x] -= g * g;
        }
    }
}

// How many pixels DecideSauvolaRow gathers the window sums of before it
// works out their thresholds in one straight loop.
constexpr std::uint32_t kSauvolaChunk = 256;

struct WindowSums {
    double count[kSauvolaChunk];
    double sum[kSauvolaChunk];
    double squares[kSauvolaChunk];
};

// Sauvola's decision for one pixel of gray value g and window sums at i.
// Each operation is its own rounded step; the library builds with
// -ffp-contract=off, so none fuses.
std::uint8_t DecideOneBySauvola(const WindowSums& w, std::uint32_t i, std::uint8_t g, double k) {
    const double m = w.sum[i] / w.count[i];
    double v = w.squares[i] / w.count[i] - m * m;
    if (v < 0) {
        v = 0;
    }
    const double s = std::sqrt(v);
    const double t = m * (1 + k * (s / 128 - 1));
    return static_cast<double>(g) >= t ? 1 : 0;
}

// The vector loops below do the same operations in the same order, on two
// or four pixels at once: IEEE division, square root, multiplication,
// addition and subtraction round each lane exactly as the scalar
// instructions do. The maximum with 0 turns -0.0 into 0.0, whose square root
// gives the same threshold.
#if defined(BMPBINARY_HAVE_SSE2)
std::uint32_t DecideBySauvolaSSE2(const WindowSums& w, const std::uint8_t* g, std::uint32_t from,
                                  std::uint32_t count, double k, std::uint8_t* white) {
    const __m128d one = _mm_set1_pd(1);
    const __m128d scale = _mm_set1_pd(128);
    const __m128d kk = _mm_set1_pd(k);
    std::uint32_t i = from;
    for (; i + 2 <= count; i += 2) {
        const __m128d n = _mm_loadu_pd(w.count + i);
        const __m128d m = _mm_div_pd(_mm_loadu_pd(w.sum + i), n);
        __m128d v = _mm_sub_pd(_mm_div_pd(_mm_loadu_pd(w.squares + i), n), _mm_mul_pd(m, m));
        v = _mm_max_pd(v, _mm_setzero_pd());
        const __m128d s = _mm_sqrt_pd(v);
        const __m128d t =
            _mm_mul_pd(m, _mm_add_pd(one, _mm_mul_pd(kk, _mm_sub_pd(_mm_div_pd(s, scale), one))));
        const __m128d gray = _mm_set_pd(g[i + 1], g[i]);
        const int mask = _mm_movemask_pd(_mm_cmpge_pd(gray, t));
        white[i] = static_cast<std::uint8_t>(mask & 1);
        white[i + 1] = static_cast<std::uint8_t>(mask >> 1 & 1);
    }
    return i;
}
#endif

#if defined(BMPBINARY_HAVE_AVX2)
BMPBINARY_TARGET_AVX2 std::uint32_t DecideBySauvolaAVX2(const WindowSums& w, const std::uint8_t* g,
                                                        std::uint32_t count, double k,
                                                        std::uint8_t* white) {
    const __m256d one = _mm256_set1_pd(1);
    const __m256d scale = _mm256_set1_pd(128);
    const __m256d kk = _mm256_set1_pd(k);
    std::uint32_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m256d n = _mm256_loadu_pd(w.count + i);
        const __m256d m = _mm256_div_pd(_mm256_loadu_pd(w.sum + i), n);
        __m256d v =
            _mm256_sub_pd(_mm256_div_pd(_mm256_loadu_pd(w.squares + i), n), _mm256_mul_pd(m, m));
        v = _mm256_max_pd(v, _mm256_setzero_pd());
        const __m256d s = _mm256_sqrt_pd(v);
        const __m256d t = _mm256_mul_pd(
            m, _mm256_add_pd(one, _mm256_mul_pd(kk, _mm256_sub_pd(_mm256_div_pd(s, scale), one))));
        std::int32_t four = 0;
        std::memcpy(&four, g + i, 4);
        const __m256d gray = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(four)));
        const int mask = _mm256_movemask_pd(_mm256_cmp_pd(gray, t, _CMP_GE_OQ));
        for (int lane = 0; lane < 4; ++lane) {
            white[i + static_cast<std::uint32_t>(lane)] =
                static_cast<std::uint8_t>(mask >> lane & 1);
        }
    }
    return i;
}

bool HasAVX2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

// Sauvola's decisions for count pixels of gray values g and window sums w,
// on the widest vector unit this processor has; the pixels left over go
// through the narrower ones, so every path is used on every row whose
// length is not a multiple of four.
void DecideBySauvola(const WindowSums& w, const std::uint8_t* g, std::uint32_t count, double k,
                     std::uint8_t* white) {
    std::uint32_t i = 0;
#if defined(BMPBINARY_HAVE_AVX2)
    if (HasAVX2()) {
        i = DecideBySauvolaAVX2(w, g, count, k, white);
    }
#endif
#if defined(BMPBINARY_HAVE_SSE2)
    i = DecideBySauvolaSSE2(w, g, i, count, k, white);
#endif
    for (; i < count; ++i) {
        white[i] = DecideOneBySauvola(w, i, g[i], k);
    }
}

// Decides row y, whose window's rows are the ones in the column sums now.
void DecideSauvolaRow(SauvolaRows* rows, std::uint32_t y, std::uint8_t* white) {
    const std::uint32_t top = y > rows->reach ? y - rows->reach : 0;
    const std::uint32_t bottom = std::min(y + rows->reach, rows->height - 1);
    const auto windowRows = static_cast<std::int64_t>(bottom - top + 1);
    const std::uint8_t* gray = KeptRow(*rows, y);
    const std::int64_t width = rows->width;
    const std::int64_t reach = rows->reach;
    // The window of pixel x spans padded columns x to x + 2 * reach; it
    // slides right a column at a time. Sums and counts are exact integers
    // below 2^37, so they convert to double exactly.
    const std::uint32_t* sum = rows->columnSum.data();
    const std::uint32_t* squares = rows->columnSquares.data();
    std::int64_t s1 = 0;
    std::int64_t s2 = 0;
    for (std::int64_t j = 0; j < 2 * reach; ++j) {
        s1 += sum[j];
        s2 += squares[j];
    }
    WindowSums sums;
    for (std::int64_t start = 0; start < width; start += kSauvolaChunk) {
        const std::int64_t count = std::min<std::int64_t>(kSauvolaChunk, width - start);
        for (std::int64_t i = 0; i < count; ++i) {
            const std::int64_t x = start + i;
            s1 += sum[x + 2 * reach];
            s2 += squares[x + 2 * reach];
            const std::int64_t columns =
                std::min(x + reach, width - 1) - std::max<std::int64_t>(x - reach, 0) + 1;
            sums.count[i] = static_cast<double>(windowRows * columns);
            sums.sum[i] = static_cast<double>(s1);
            sums.squares[i] = static_cast<double>(s2);
            s1 -= sum[x];
            s2 -= squares[x];
        }
        DecideBySauvola(sums, gray + start, static_cast<std::uint32_t>(count), rows->k,
                        white + start);
    }
}

// Gives out the next undecided row, then takes the row that leaves the
// window with it out of the column sums.
void GiveOutSauvolaRow(SauvolaRows* rows, std::uint8_t* white) {
    const std::uint32_t y = rows->decided;
    DecideSauvolaRow(rows, y, white);
    ++rows->decided;
    if (y >= rows->reach) {
        UpdateColumns<false>(rows, KeptRow(*rows, y - rows->reach));
    }
}

} // namespace

bool PushSauvolaRow(SauvolaRows* rows, const std::uint8_t* gray, std::uint8_t* white) {
    const std::uint32_t y = rows->pushed;
    UpdateColumns<true>(rows, gray);
    ++rows->pushed;
    bool given = false;
    if (y >= rows->reach) {
        // The row reach rows back has its whole window now. Its decision
        // reads only kept rows, and the row that then leaves the window
        // (2 * reach back) frees the slot this row goes into.
        GiveOutSauvolaRow(rows, white);
        given = true;
    }
    std::memcpy(KeptSlot(rows, y), gray, rows->width);
    return given;
}

bool DrainSauvolaRow(SauvolaRows* rows, std::uint8_t* white) {
    if (rows->pushed < rows->height || rows->decided >= rows->height) {
        return false;
    }
    GiveOutSauvolaRow(rows, white);
    return true;
}

} // namespace bmpbinary
