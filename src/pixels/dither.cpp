// SPDX-License-Identifier: MIT
#include "pixels/dither.h"

#include "pixels/bit_reversal.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace bmpbinary {

namespace {

// The lanes of the scalar and SSE2 blocks.
constexpr std::uint32_t kNarrowLanes = 16;

// The step at which row i of a block takes its first column: two a row, and
// one more from row 16 on, so that row 16 takes what row 15 hands on two
// steps later rather than one. The AVX2 step holds row 15 and row 16 in
// different halves of a register, and that step gives the shift between
// the halves its own time, out of the chain of each step.
constexpr std::uint32_t LaneStart(std::uint32_t lane) {
    return 2 * lane + lane / 16;
}

// The steps between row 0 and a block's last row taking one column.
constexpr std::uint32_t LagOf(std::uint32_t lanes) {
    return LaneStart(lanes - 1);
}
constexpr std::uint32_t kMostLag = LagOf(kDitherMostBlockRows);

// Entries of below either side of the row: the last row's lane writes from
// lag + 1 columns left of the row on, and row 0 reads as far right.
constexpr std::size_t kDitherPad = kMostLag + 1;
// Steps are taken a chunk at a time, the chunk's gray values turned from
// rows into steps together.
constexpr std::size_t kChunkSteps = 16;
// Where each gray row starts in its slot: row i's lane reads from column
// -LaneStart(i) on. After the row, the lanes read up to a chunk of steps
// past the last step.
constexpr std::size_t kRowStart = 64;
constexpr std::size_t kRowRoom = kRowStart + kMostLag + 1 + kChunkSteps;
static_assert(kRowStart >= kMostLag, "row 31 reads from column -kMostLag on");

// The steps of a block: the last row takes column width - 1 at step
// width - 1 + lag, and completes what it passes on to that column one
// step later.
std::size_t BlockSteps(std::uint32_t width, std::uint32_t lag) {
    return std::size_t{width} + lag + 1;
}

// Whether row i of the block has a pixel at step t: its lane does nothing
// before its first column and after its last, so that its state stays as
// the row needs it.
bool LaneTakesColumn(std::size_t t, std::uint32_t lane, std::uint32_t width) {
    return t >= LaneStart(lane) && t - LaneStart(lane) < width;
}

#if defined(BMPBINARY_HAVE_SSE2)
// Where the steps of every lane end: at the lag when the row is no wider.
std::size_t EveryLaneEnd(std::uint32_t width, std::uint32_t lag) {
    return width > lag ? width : lag;
}

// What the vector steps compare the sum before the clamp with: white is a
// sum above it. For threshold 0 every sum is white, clamped or not.
std::int16_t ThresholdLess1(int threshold) {
    return static_cast<std::int16_t>(threshold == 0 ? INT16_MIN : threshold - 1);
}
#endif

#if defined(__GNUC__) || defined(__clang__)
#define BMPBINARY_ALWAYS_INLINE __attribute__((always_inline))
#else
#define BMPBINARY_ALWAYS_INLINE
#endif

// What one block's steps work on: the rows' set of gray rows and decisions,
// and the errors between blocks. A worker dithering a block and the caller
// reading the next each have their own set.
struct BlockRef {
    std::uint32_t width;
    int threshold;
    PixelPath path;
    std::uint32_t lag;
    std::size_t rowStride;
    const std::uint8_t* gray;
    std::uint32_t* decided;
    std::int16_t* below;
};

// Row i's gray value at step t, column t - LaneStart(i).
const std::uint8_t* LaneGray(const BlockRef& rows, std::uint32_t i, std::size_t t) {
    return rows.gray + i * rows.rowStride + kRowStart + t - LaneStart(i);
}

// The state of one row's lane, in sixteenths, for the scalar path's 16
// lanes, where each row takes a column two steps after the row above.
struct ScalarLanes {
    std::int32_t fromLeft[kNarrowLanes]; // 7e of the pixel to the left
    std::int32_t pending[kNarrowLanes];  // for the column left of the last: 1e and 5e
    std::int32_t coming[kNarrowLanes];   // for the last column: 1e
    std::int32_t handed[kNarrowLanes];   // completed for the row below, one column left
};

// One step of the wavefront, one lane after another.
void ScalarStep(ScalarLanes* s, const BlockRef* rows, std::size_t t) {
    std::int32_t fromAbove = rows->below[kDitherPad + t];
    std::uint32_t whiteBits = 0;
    for (std::uint32_t i = 0; i < kNarrowLanes; ++i) {
        const std::int32_t a = fromAbove + s->fromLeft[i];
        fromAbove = s->handed[i];
        std::int32_t v = *LaneGray(*rows, i, t) + a / 16;
        v = v < 0 ? 0 : v > 255 ? 255 : v;
        const bool isWhite = v >= rows->threshold;
        const std::int32_t e = LaneTakesColumn(t, i, rows->width) ? v - (isWhite ? 255 : 0) : 0;
        whiteBits |= std::uint32_t{isWhite} << i;
        s->fromLeft[i] = 7 * e;
        s->handed[i] = s->pending[i] + 3 * e;
        s->pending[i] = s->coming[i] + 5 * e;
        s->coming[i] = e;
    }
    rows->decided[t] = whiteBits;
    rows->below[kDitherPad + t - rows->lag - 1] =
        static_cast<std::int16_t>(s->handed[kNarrowLanes - 1]);
}

void DitherBlockScalar(const BlockRef* rows) {
    ScalarLanes s{};
    const std::size_t steps = BlockSteps(rows->width, rows->lag);
    for (std::size_t t = 0; t < steps; ++t) {
        ScalarStep(&s, rows, t);
    }
}

#if defined(BMPBINARY_HAVE_SSE2)
// The state of eight lanes in 16-bit halves: every value fits, a being at
// most 16 * 255 in size.
struct HalfLanesSSE2 {
    __m128i fromLeft = _mm_setzero_si128();
    __m128i pending = _mm_setzero_si128();
    __m128i coming = _mm_setzero_si128();
    __m128i handed = _mm_setzero_si128();
};

// One step of eight lanes; returns their decisions, all ones for white.
// Each step waits on the step before, so the chain is kept short: adds
// form 3e, 5e and 7e, and the decision is taken on the sum before the
// clamp (which does not change it, see ThresholdLess1), beside the clamp
// rather than after it.
template <bool kEdge>
inline __m128i HalfStepSSE2(HalfLanesSSE2* s, __m128i fromAbove, __m128i gray,
                            __m128i thresholdLess1, __m128i takes) {
    const __m128i a = _mm_add_epi16(fromAbove, s->fromLeft);
    // a / 16 truncated toward zero: negative sums are raised by 15 first.
    const __m128i negative = _mm_cmpgt_epi16(_mm_setzero_si128(), a);
    const __m128i q =
        _mm_srai_epi16(_mm_add_epi16(a, _mm_and_si128(negative, _mm_set1_epi16(15))), 4);
    const __m128i sum = _mm_add_epi16(gray, q);
    const __m128i v = _mm_min_epi16(_mm_max_epi16(sum, _mm_setzero_si128()), _mm_set1_epi16(255));
    const __m128i white = _mm_cmpgt_epi16(sum, thresholdLess1);
    __m128i e = _mm_sub_epi16(v, _mm_and_si128(white, _mm_set1_epi16(255)));
    if (kEdge) {
        e = _mm_and_si128(e, takes);
    }
    const __m128i e2 = _mm_add_epi16(e, e);
    const __m128i e4 = _mm_add_epi16(e2, e2);
    s->fromLeft = _mm_sub_epi16(_mm_add_epi16(e4, e4), e);
    s->handed = _mm_add_epi16(s->pending, _mm_add_epi16(e2, e));
    s->pending = _mm_add_epi16(s->coming, _mm_add_epi16(e4, e));
    s->coming = e;
    return white;
}

// Which lanes take a column at step t, all ones where one does.
inline __m128i LanesTakingSSE2(const BlockRef& rows, std::size_t t, std::uint32_t first) {
    alignas(16) std::int16_t takes[8];
    for (std::uint32_t i = 0; i < 8; ++i) {
        takes[i] = static_cast<std::int16_t>(LaneTakesColumn(t, first + i, rows.width) ? -1 : 0);
    }
    return _mm_load_si128(reinterpret_cast<const __m128i*>(takes));
}

// Lanes 0-7 in low and 8-15 in high: each lane takes what the lane before
// it handed on at the step before, lane 0 the row above's error and lane 8
// lane 7's. gray holds the step's sixteen gray values.
template <bool kEdge>
BMPBINARY_ALWAYS_INLINE inline void StepSSE2(HalfLanesSSE2* low, HalfLanesSSE2* high,
                                             const BlockRef* rows, std::size_t t,
                                             const std::uint8_t* gray, __m128i thresholdLess1) {
    __m128i takesLow = _mm_setzero_si128();
    __m128i takesHigh = takesLow;
    if (kEdge) {
        takesLow = LanesTakingSSE2(*rows, t, 0);
        takesHigh = LanesTakingSSE2(*rows, t, 8);
    }
    const auto above = static_cast<std::uint16_t>(rows->below[kDitherPad + t]);
    const __m128i fromAboveLow =
        _mm_or_si128(_mm_slli_si128(low->handed, 2), _mm_cvtsi32_si128(above));
    const __m128i fromAboveHigh =
        _mm_or_si128(_mm_slli_si128(high->handed, 2), _mm_srli_si128(low->handed, 14));
    const __m128i bytes = _mm_load_si128(reinterpret_cast<const __m128i*>(gray));
    const __m128i whiteLow = HalfStepSSE2<kEdge>(
        low, fromAboveLow, _mm_unpacklo_epi8(bytes, _mm_setzero_si128()), thresholdLess1, takesLow);
    const __m128i whiteHigh =
        HalfStepSSE2<kEdge>(high, fromAboveHigh, _mm_unpackhi_epi8(bytes, _mm_setzero_si128()),
                            thresholdLess1, takesHigh);
    rows->decided[t] =
        static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(whiteLow, whiteHigh)));
    rows->below[kDitherPad + t - rows->lag - 1] =
        static_cast<std::int16_t>(_mm_extract_epi16(high->handed, 7));
}

// Interleaves the 8-, 16-, 32- or 64-bit units of pairs of registers, in
// place: in[2j] and in[2j + 1] become their low and high interleavings.
template <int kUnitBits> inline void InterleavePairs(__m128i* v, int count, int distance) {
    for (int j = 0; j < count; ++j) {
        const int first = (j / distance) * 2 * distance + j % distance;
        const __m128i a = v[first];
        const __m128i b = v[first + distance];
        if constexpr (kUnitBits == 8) {
            v[first] = _mm_unpacklo_epi8(a, b);
            v[first + distance] = _mm_unpackhi_epi8(a, b);
        } else if constexpr (kUnitBits == 16) {
            v[first] = _mm_unpacklo_epi16(a, b);
            v[first + distance] = _mm_unpackhi_epi16(a, b);
        } else if constexpr (kUnitBits == 32) {
            v[first] = _mm_unpacklo_epi32(a, b);
            v[first + distance] = _mm_unpackhi_epi32(a, b);
        } else {
            v[first] = _mm_unpacklo_epi64(a, b);
            v[first + distance] = _mm_unpackhi_epi64(a, b);
        }
    }
}

// The gray values of kChunkSteps steps from t0, one step's sixteen lanes a
// row of chunk: sixteen rows of sixteen bytes turned round.
inline void ChunkGraysSSE2(const BlockRef& rows, std::size_t t0, std::uint8_t* chunk) {
    __m128i v[kNarrowLanes];
    for (std::uint32_t i = 0; i < kNarrowLanes; ++i) {
        v[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(LaneGray(rows, i, t0)));
    }
    // Each pass doubles the run of one row's values kept together.
    InterleavePairs<8>(v, 8, 1);
    InterleavePairs<16>(v, 8, 2);
    InterleavePairs<32>(v, 8, 4);
    InterleavePairs<64>(v, 8, 8);
    // The passes leave step k in the register whose index is k's four bits
    // in reverse order.
    constexpr int kStepRegister[kChunkSteps] = {0, 8, 4, 12, 2, 10, 6, 14,
                                                1, 9, 5, 13, 3, 11, 7, 15};
    for (std::uint32_t k = 0; k < kChunkSteps; ++k) {
        _mm_store_si128(reinterpret_cast<__m128i*>(chunk + 16 * k), v[kStepRegister[k]]);
    }
}

// Steps first to end - 1, a chunk at a time. The block's steps run in
// three loops, lanes starting, every lane taking a column, lanes stopping,
// so that the common steps need no test and keep their state in
// registers.
template <bool kEdge>
BMPBINARY_ALWAYS_INLINE inline void StepsSSE2(HalfLanesSSE2* low, HalfLanesSSE2* high,
                                              const BlockRef* rows, std::size_t first,
                                              std::size_t end, __m128i thresholdLess1) {
    alignas(16) std::uint8_t chunk[kChunkSteps * kNarrowLanes];
    for (std::size_t t0 = first; t0 < end; t0 += kChunkSteps) {
        ChunkGraysSSE2(*rows, t0, chunk);
        const std::size_t stop = end - t0 < kChunkSteps ? end : t0 + kChunkSteps;
        for (std::size_t t = t0; t < stop; ++t) {
            StepSSE2<kEdge>(low, high, rows, t, chunk + kNarrowLanes * (t - t0), thresholdLess1);
        }
    }
}

void DitherBlockSSE2(const BlockRef* rows) {
    HalfLanesSSE2 low;
    HalfLanesSSE2 high;
    const __m128i thresholdLess1 = _mm_set1_epi16(ThresholdLess1(rows->threshold));
    const std::size_t to = EveryLaneEnd(rows->width, rows->lag);
    StepsSSE2<true>(&low, &high, rows, 0, rows->lag, thresholdLess1);
    StepsSSE2<false>(&low, &high, rows, rows->lag, to, thresholdLess1);
    StepsSSE2<true>(&low, &high, rows, to, BlockSteps(rows->width, rows->lag), thresholdLess1);
}
#endif

#if defined(BMPBINARY_HAVE_AVX2)
// The AVX2 block: 32 rows in two registers of sixteen 16-bit lanes. The
// first holds rows 0-7 in its low half and rows 16-23 in its high half, the
// second rows 8-15 and 24-31, so that every row's lane finds the row above
// it in the same half of the other register or one lane down in its own,
// and the shift that hands on the errors stays within the halves
// (alignr); only row 16 takes from the other half, row 15's error from two
// steps before (LaneStart), moved across while the step before runs.
// Its members are set by StartWavefrontAVX2: a default member initializer
// would be compiled without AVX.
struct HalfLanesAVX2 {
    __m256i fromLeft;
    __m256i pending;
    __m256i coming;
    __m256i handed;
};

// HalfStepSSE2 on sixteen lanes. The multiplies form 7e and 5e, which the
// next step waits on no sooner than on what its row above hands on.
template <bool kEdge>
BMPBINARY_TARGET_AVX2 BMPBINARY_ALWAYS_INLINE inline __m256i
HalfStepAVX2(HalfLanesAVX2* s, __m256i fromAbove, __m256i gray, __m256i thresholdLess1,
             __m256i takes) {
    const __m256i a = _mm256_add_epi16(fromAbove, s->fromLeft);
    // a / 16 truncated toward zero: the magnitude shifted, the sign put back.
    const __m256i q = _mm256_sign_epi16(_mm256_srli_epi16(_mm256_abs_epi16(a), 4), a);
    const __m256i sum = _mm256_add_epi16(gray, q);
    const __m256i v =
        _mm256_min_epi16(_mm256_max_epi16(sum, _mm256_setzero_si256()), _mm256_set1_epi16(255));
    const __m256i white = _mm256_cmpgt_epi16(sum, thresholdLess1);
    __m256i e = _mm256_sub_epi16(v, _mm256_and_si256(white, _mm256_set1_epi16(255)));
    if (kEdge) {
        e = _mm256_and_si256(e, takes);
    }
    s->fromLeft = _mm256_mullo_epi16(e, _mm256_set1_epi16(7));
    s->handed = _mm256_add_epi16(_mm256_add_epi16(s->pending, e), _mm256_add_epi16(e, e));
    s->pending = _mm256_add_epi16(s->coming, _mm256_mullo_epi16(e, _mm256_set1_epi16(5)));
    s->coming = e;
    return white;
}

// Which lanes of a register, whose rows start at the steps in starts, take
// a column at step t, all ones where one does: those started by t and not
// yet width steps before it. Both bounds are held within 16 bits.
BMPBINARY_TARGET_AVX2 inline __m256i LanesTakingAVX2(__m256i starts, std::size_t t,
                                                     std::uint32_t width) {
    const auto stepNow = static_cast<std::int16_t>(t < kMostLag + 1 ? t : kMostLag + 1);
    const std::int64_t sinceWidth = static_cast<std::int64_t>(t) - width;
    const auto stepPast = static_cast<std::int16_t>(sinceWidth < -1             ? -1
                                                    : sinceWidth > kMostLag + 1 ? kMostLag + 1
                                                                                : sinceWidth);
    const __m256i notYet = _mm256_cmpgt_epi16(starts, _mm256_set1_epi16(stepNow));
    const __m256i notDone = _mm256_cmpgt_epi16(starts, _mm256_set1_epi16(stepPast));
    return _mm256_andnot_si256(notYet, notDone);
}

// The steps at which the lanes of each register start, lane by lane.
struct LaneStartsAVX2 {
    __m256i first;
    __m256i second;
};

BMPBINARY_TARGET_AVX2 inline LaneStartsAVX2 LaneStartsOfAVX2() {
    alignas(32) std::int16_t first[16];
    alignas(32) std::int16_t second[16];
    for (std::uint32_t k = 0; k < 8; ++k) {
        first[k] = static_cast<std::int16_t>(LaneStart(k));
        first[k + 8] = static_cast<std::int16_t>(LaneStart(k + 16));
        second[k] = static_cast<std::int16_t>(LaneStart(k + 8));
        second[k + 8] = static_cast<std::int16_t>(LaneStart(k + 24));
    }
    return LaneStartsAVX2{_mm256_load_si256(reinterpret_cast<const __m256i*>(first)),
                          _mm256_load_si256(reinterpret_cast<const __m256i*>(second))};
}

// What the AVX2 steps keep from one step to the next.
struct WavefrontAVX2 {
    HalfLanesAVX2 first;
    HalfLanesAVX2 second;
    __m256i secondHandedBefore; // second.handed a step older
};

BMPBINARY_TARGET_AVX2 inline void StartWavefrontAVX2(WavefrontAVX2* w) {
    const __m256i zero = _mm256_setzero_si256();
    for (HalfLanesAVX2* s : {&w->first, &w->second}) {
        s->fromLeft = zero;
        s->pending = zero;
        s->coming = zero;
        s->handed = zero;
    }
    w->secondHandedBefore = zero;
}

// gray holds the step's 32 gray values, rows 0-15 and then 16-31.
template <bool kEdge>
BMPBINARY_TARGET_AVX2 BMPBINARY_ALWAYS_INLINE inline void
StepAVX2(WavefrontAVX2* w, const BlockRef* rows, std::size_t t, const std::uint8_t* gray,
         __m256i thresholdLess1, const LaneStartsAVX2& starts) {
    __m256i takesFirst = _mm256_setzero_si256();
    __m256i takesSecond = takesFirst;
    if (kEdge) {
        takesFirst = LanesTakingAVX2(starts.first, t, rows->width);
        takesSecond = LanesTakingAVX2(starts.second, t, rows->width);
    }
    // Under the lowest lane of each half: the row above's error, and row
    // 15's from two steps before.
    const __m256i under = _mm256_permute2x128_si256(_mm256_set1_epi16(rows->below[kDitherPad + t]),
                                                    w->secondHandedBefore, 0x20);
    const __m256i fromAboveFirst = _mm256_alignr_epi8(w->first.handed, under, 14);
    const __m256i fromAboveSecond = _mm256_alignr_epi8(w->second.handed, w->first.handed, 14);
    w->secondHandedBefore = w->second.handed;
    const __m256i bytes = _mm256_load_si256(reinterpret_cast<const __m256i*>(gray));
    const __m256i zero = _mm256_setzero_si256();
    const __m256i whiteFirst = HalfStepAVX2<kEdge>(
        &w->first, fromAboveFirst, _mm256_unpacklo_epi8(bytes, zero), thresholdLess1, takesFirst);
    const __m256i whiteSecond =
        HalfStepAVX2<kEdge>(&w->second, fromAboveSecond, _mm256_unpackhi_epi8(bytes, zero),
                            thresholdLess1, takesSecond);
    // The pack puts rows 0-7, 8-15, 16-23 and 24-31 in order.
    rows->decided[t] = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_packs_epi16(whiteFirst, whiteSecond)));
    rows->below[kDitherPad + t - rows->lag - 1] =
        static_cast<std::int16_t>(_mm256_extract_epi16(w->second.handed, 15));
}

// InterleavePairs on both halves of 256-bit registers.
template <int kUnitBits>
BMPBINARY_TARGET_AVX2 BMPBINARY_ALWAYS_INLINE inline void InterleavePairsAVX2(__m256i* v) {
    constexpr int distance = kUnitBits / 8;
    for (int j = 0; j < 8; ++j) {
        const int first = (j / distance) * 2 * distance + j % distance;
        const __m256i a = v[first];
        const __m256i b = v[first + distance];
        if constexpr (kUnitBits == 8) {
            v[first] = _mm256_unpacklo_epi8(a, b);
            v[first + distance] = _mm256_unpackhi_epi8(a, b);
        } else if constexpr (kUnitBits == 16) {
            v[first] = _mm256_unpacklo_epi16(a, b);
            v[first + distance] = _mm256_unpackhi_epi16(a, b);
        } else if constexpr (kUnitBits == 32) {
            v[first] = _mm256_unpacklo_epi32(a, b);
            v[first + distance] = _mm256_unpackhi_epi32(a, b);
        } else {
            v[first] = _mm256_unpacklo_epi64(a, b);
            v[first + distance] = _mm256_unpackhi_epi64(a, b);
        }
    }
}

// ChunkGraysSSE2 for 32 rows: rows j and j + 16 share a register, one a
// half, and both halves are turned round together.
BMPBINARY_TARGET_AVX2 inline void ChunkGraysAVX2(const BlockRef& rows, std::size_t t0,
                                                 std::uint8_t* chunk) {
    __m256i v[16];
    for (std::uint32_t j = 0; j < 16; ++j) {
        const __m128i low =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(LaneGray(rows, j, t0)));
        const __m128i high =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(LaneGray(rows, j + 16, t0)));
        v[j] = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
    }
    InterleavePairsAVX2<8>(v);
    InterleavePairsAVX2<16>(v);
    InterleavePairsAVX2<32>(v);
    InterleavePairsAVX2<64>(v);
    constexpr int kStepRegister[kChunkSteps] = {0, 8, 4, 12, 2, 10, 6, 14,
                                                1, 9, 5, 13, 3, 11, 7, 15};
    for (std::uint32_t k = 0; k < kChunkSteps; ++k) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(chunk + 32 * k), v[kStepRegister[k]]);
    }
}

template <bool kEdge>
BMPBINARY_TARGET_AVX2 BMPBINARY_ALWAYS_INLINE inline void
StepsAVX2(WavefrontAVX2* w, const BlockRef* rows, std::size_t first, std::size_t end,
          __m256i thresholdLess1, const LaneStartsAVX2& starts) {
    alignas(32) std::uint8_t chunk[kChunkSteps * kDitherMostBlockRows];
    for (std::size_t t0 = first; t0 < end; t0 += kChunkSteps) {
        ChunkGraysAVX2(*rows, t0, chunk);
        const std::size_t stop = end - t0 < kChunkSteps ? end : t0 + kChunkSteps;
        for (std::size_t t = t0; t < stop; ++t) {
            StepAVX2<kEdge>(w, rows, t, chunk + kDitherMostBlockRows * (t - t0), thresholdLess1,
                            starts);
        }
    }
}

// DitherBlockSSE2's three loops on 32 rows.
BMPBINARY_TARGET_AVX2 void DitherBlockAVX2(const BlockRef* rows) {
    WavefrontAVX2 w;
    StartWavefrontAVX2(&w);
    const LaneStartsAVX2 starts = LaneStartsOfAVX2();
    const __m256i thresholdLess1 = _mm256_set1_epi16(ThresholdLess1(rows->threshold));
    const std::size_t to = EveryLaneEnd(rows->width, rows->lag);
    StepsAVX2<true>(&w, rows, 0, rows->lag, thresholdLess1, starts);
    StepsAVX2<false>(&w, rows, rows->lag, to, thresholdLess1, starts);
    StepsAVX2<true>(&w, rows, to, BlockSteps(rows->width, rows->lag), thresholdLess1, starts);
}
#endif

void DitherBlockOf(const BlockRef* rows) {
    switch (rows->path) {
#if defined(BMPBINARY_HAVE_AVX2)
    case PixelPath::kAVX2:
        DitherBlockAVX2(rows);
        return;
#endif
#if defined(BMPBINARY_HAVE_SSE2)
    case PixelPath::kSSE2:
        DitherBlockSSE2(rows);
        return;
#endif
    default:
        DitherBlockScalar(rows);
        return;
    }
}

// Dithers the block of the given set of rows.
void DitherBlock(DitherRows* rows, std::uint32_t set) {
    const BlockRef block{rows->width,
                         rows->threshold,
                         rows->path,
                         LagOf(rows->blockRows),
                         rows->rowStride,
                         rows->grayRows[set].data(),
                         rows->decided[set].data(),
                         rows->below.data()};
    DitherBlockOf(&block);
}

// Row i's bits from column x to end (x - first a multiple of 8), one at a
// time, into bits for columns from first on.
void DitheredBitsFrom(const std::uint32_t* decided, std::uint32_t i, std::uint32_t first,
                      std::uint32_t x, std::uint32_t end, std::uint8_t flip, std::uint8_t* bits) {
    for (; x < end; x += 8) {
        const std::uint32_t n = end - x < 8 ? end - x : 8;
        unsigned byte = 0;
        for (std::uint32_t k = 0; k < 8; ++k) {
            byte = byte << 1 | (k < n ? (decided[x + k] >> i) & 1u : 0u);
        }
        byte ^= flip;
        bits[(x - first) / 8] = static_cast<std::uint8_t>(n == 8 ? byte : byte & (0xFF00u >> n));
    }
}

#if defined(BMPBINARY_HAVE_SSE2)
// Row i's bits from column first on, sixteen at a time while sixteen
// remain; returns the column it stopped at. Bit i of each step is moved to
// the top of its 32 bits, and the tops taken by movemask after saturating
// packs keep their signs.
std::uint32_t DitheredBitsSSE2(const std::uint32_t* decided, std::uint32_t i, std::uint32_t first,
                               std::uint32_t end, std::uint8_t flip, std::uint8_t* bits) {
    const __m128i toTop = _mm_cvtsi32_si128(static_cast<int>(31 - i));
    std::uint32_t x = first;
    for (; end - x >= 16; x += 16) {
        __m128i v[4];
        for (int k = 0; k < 4; ++k) {
            v[k] = _mm_sll_epi32(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(decided + x + 4 * k)), toTop);
        }
        const __m128i signs =
            _mm_packs_epi16(_mm_packs_epi32(v[0], v[1]), _mm_packs_epi32(v[2], v[3]));
        const auto columns = static_cast<unsigned>(_mm_movemask_epi8(signs));
        std::uint8_t* out = bits + (x - first) / 8;
        out[0] = static_cast<std::uint8_t>(kBitReversal.byte[columns & 0xFF] ^ flip);
        out[1] = static_cast<std::uint8_t>(kBitReversal.byte[columns >> 8] ^ flip);
    }
    return x;
}
#endif

#if defined(BMPBINARY_HAVE_AVX2)
// DitheredBitsSSE2 32 columns at a time while 32 remain, then 16. The
// packs leave the columns in groups of four out of order, and each group's
// bytes are turned round and the groups put in the order that has
// movemask gather each byte of the row with its first column in the top
// bit, as the row holds it, so that no table is needed.
BMPBINARY_TARGET_AVX2 std::uint32_t DitheredBitsAVX2(const std::uint32_t* decided, std::uint32_t i,
                                                     std::uint32_t first, std::uint32_t end,
                                                     std::uint8_t flip, std::uint8_t* bits) {
    const __m128i toTop = _mm_cvtsi32_si128(static_cast<int>(31 - i));
    const __m256i groupBytesTurned =
        _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6, 5,
                         4, 11, 10, 9, 8, 15, 14, 13, 12);
    // After the packs the groups of columns 0-3, 8-11, 16-19, 24-27, 4-7,
    // 12-15, 20-23, 28-31; each byte of the row wants its second group first.
    const __m256i groupOrder = _mm256_setr_epi32(4, 0, 5, 1, 6, 2, 7, 3);
    const std::uint32_t flips = flip * 0x01010101u;
    std::uint32_t x = first;
    for (; end - x >= 32; x += 32) {
        __m256i v[4];
        for (int k = 0; k < 4; ++k) {
            v[k] = _mm256_sll_epi32(
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(decided + x + 8 * k)), toTop);
        }
        const __m256i signs =
            _mm256_packs_epi16(_mm256_packs_epi32(v[0], v[1]), _mm256_packs_epi32(v[2], v[3]));
        const __m256i inRowOrder =
            _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(signs, groupBytesTurned), groupOrder);
        const std::uint32_t row =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(inRowOrder)) ^ flips;
        std::memcpy(bits + (x - first) / 8, &row, sizeof row);
    }
    for (; end - x >= 16; x += 16) {
        const __m256i left = _mm256_sll_epi32(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(decided + x)), toTop);
        const __m256i right = _mm256_sll_epi32(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(decided + x + 8)), toTop);
        std::uint8_t* out = bits + (x - first) / 8;
        const auto low = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(left)));
        const auto high = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(right)));
        out[0] = static_cast<std::uint8_t>(kBitReversal.byte[low] ^ flip);
        out[1] = static_cast<std::uint8_t>(kBitReversal.byte[high] ^ flip);
    }
    return x;
}
#endif

// Row i's bits from the decisions of the given set, on the rows' path.
void BitsOfDecidedRow(const DitherRows& rows, std::uint32_t set, std::uint32_t i,
                      std::uint32_t first, std::uint32_t end, std::uint8_t flip,
                      std::uint8_t* bits) {
    std::uint32_t x = first;
    const std::uint32_t* decided = rows.decided[set].data() + LaneStart(i);
#if defined(BMPBINARY_HAVE_AVX2)
    if (rows.path == PixelPath::kAVX2) {
        x = DitheredBitsAVX2(decided, i, first, end, flip, bits);
    }
#endif
#if defined(BMPBINARY_HAVE_SSE2)
    if (rows.path == PixelPath::kSSE2) {
        x = DitheredBitsSSE2(decided, i, first, end, flip, bits);
    }
#endif
    DitheredBitsFrom(decided, i, first, x, end, flip, bits);
}

// The bytes of one row's bits in a packed set: whole 32-bit words, which
// the AVX2 loop stores.
std::size_t BitsStride(std::uint64_t width) {
    return static_cast<std::size_t>((width + 31) / 32 * 4);
}

// The worker packs each block's rows as bits once dithered, so that the
// caller only copies them: the caller, which reads the file and takes the
// gray values, is the slower of the two.
void PackDitheredBlock(DitherRows* rows, std::uint32_t set) {
    for (std::uint32_t i = 0; i < rows->blockRows; ++i) {
        BitsOfDecidedRow(*rows, set, i, 0, rows->width, 0,
                         rows->bits[set].data() + i * rows->bitsStride);
    }
}

// A row's slot: the row and the room its lane reads either side of it.
std::size_t RowStride(std::uint64_t width) {
    return static_cast<std::size_t>((width + kRowRoom + 15) / 16 * 16);
}

} // namespace

// The worker takes a block of one set at a time from the caller; the
// mutex orders each hand-over, so that a set's rows and decisions change
// hands whole.
struct DitherWorker {
    std::mutex lock;
    std::condition_variable changed;
    bool handed = false; // a block is handed and not yet dithered
    bool stop = false;
    std::uint32_t set = 0;
    std::thread thread;
};

namespace {

void RunDitherWorker(DitherRows* rows, DitherWorker* worker) {
    std::unique_lock<std::mutex> hold(worker->lock);
    for (;;) {
        worker->changed.wait(hold, [worker] { return worker->stop || worker->handed; });
        if (worker->stop) {
            return;
        }
        const std::uint32_t set = worker->set;
        hold.unlock();
        DitherBlock(rows, set);
        PackDitheredBlock(rows, set);
        rows->packed[set] = true;
        hold.lock();
        worker->handed = false;
        worker->changed.notify_all();
    }
}

// Waits until the worker has dithered the block it was handed, if any.
void WaitForDitherWorker(DitherWorker* worker) {
    std::unique_lock<std::mutex> hold(worker->lock);
    worker->changed.wait(hold, [worker] { return !worker->handed; });
}

void HandToDitherWorker(DitherWorker* worker, std::uint32_t set) {
    {
        const std::lock_guard<std::mutex> hold(worker->lock);
        worker->set = set;
        worker->handed = true;
    }
    worker->changed.notify_all();
}

// A worker for rows, or none when the thread cannot be had: the caller
// then dithers each block itself, to the same bits.
void StartDitherWorker(DitherRows* rows) {
    std::unique_ptr<DitherWorker, DitherWorkerEnd> worker(new DitherWorker);
    try {
        worker->thread = std::thread(RunDitherWorker, rows, worker.get());
    } catch (const std::system_error&) {
        return;
    }
    rows->worker = std::move(worker);
}

} // namespace

void DitherWorkerEnd::operator()(DitherWorker* worker) const {
    if (worker->thread.joinable()) {
        {
            const std::lock_guard<std::mutex> hold(worker->lock);
            worker->stop = true;
        }
        worker->changed.notify_all();
        worker->thread.join();
    }
    delete worker;
}

std::uint32_t DitherBlockRowsOn(PixelPath path) {
    return path == PixelPath::kAVX2 ? kDitherMostBlockRows : kNarrowLanes;
}

namespace {

PixelPath FastestDitherPath() {
    for (const PixelPath path : {PixelPath::kAVX2, PixelPath::kSSE2}) {
        if (CanUsePixelPath(path)) {
            return path;
        }
    }
    return PixelPath::kScalar;
}

} // namespace

std::uint32_t DitherBlockRows() {
    return DitherBlockRowsOn(FastestDitherPath());
}

std::uint64_t DitherBytes(std::uint64_t width, bool withWorker) {
    const std::uint32_t lanes = DitherBlockRows();
    const std::uint64_t set = lanes * RowStride(width) +
                              (width + LagOf(lanes) + 1) * sizeof(std::uint32_t) +
                              (withWorker ? lanes * BitsStride(width) : 0);
    return (width + 2 * kDitherPad) * sizeof(std::int16_t) + (withWorker ? 2 : 1) * set;
}

bool DitherWorkerPays(std::uint64_t width, std::uint64_t height) {
    return width >= kDitherWorkerWidth && width * height >= kDitherWorkerPixels &&
           height > 2 * std::uint64_t{DitherBlockRows()};
}

void StartDitherOn(PixelPath path, DitherRows* rows, std::uint32_t width, std::uint8_t threshold,
                   bool withWorker) {
    rows->worker.reset();
    rows->width = width;
    rows->threshold = threshold;
    rows->path = path;
    rows->blockRows = DitherBlockRowsOn(path);
    rows->below.assign(width + 2 * kDitherPad, 0);
    rows->rowStride = RowStride(width);
    rows->bitsStride = BitsStride(width);
    for (std::uint32_t set = 0; set < 2; ++set) {
        const bool used = set == 0 || withWorker;
        rows->grayRows[set].assign(used ? rows->blockRows * rows->rowStride : 0, 0);
        rows->decided[set].assign(used ? BlockSteps(width, LagOf(rows->blockRows)) : 0, 0);
        rows->bits[set].assign(withWorker ? rows->blockRows * rows->bitsStride : 0, 0);
        rows->packed[set] = false;
    }
    rows->filling = 0;
    rows->readySet = 0;
    rows->held = 0;
    rows->ready = 0;
    rows->inFlight = false;
    if (withWorker) {
        StartDitherWorker(rows);
    }
}

void StartDither(DitherRows* rows, std::uint32_t width, std::uint8_t threshold, bool withWorker) {
    StartDitherOn(FastestDitherPath(), rows, width, threshold, withWorker);
}

std::uint8_t* DitherRowSlot(DitherRows* rows) {
    return rows->grayRows[rows->filling].data() + rows->held * rows->rowStride + kRowStart;
}

bool PushDitherRow(DitherRows* rows, const std::uint8_t* gray) {
    std::uint8_t* slot = DitherRowSlot(rows);
    if (gray != slot) {
        std::memcpy(slot, gray, rows->width);
    }
    rows->ready = 0;
    if (++rows->held < rows->blockRows) {
        return false;
    }
    rows->held = 0;
    DitherWorker* worker = rows->worker.get();
    if (worker == nullptr) {
        DitherBlock(rows, 0);
        rows->ready = rows->blockRows;
        return true;
    }
    // The block before, of the other set, is done once the worker is free;
    // it comes out while the worker takes this one.
    WaitForDitherWorker(worker);
    HandToDitherWorker(worker, rows->filling);
    rows->readySet = 1 - rows->filling;
    rows->ready = rows->inFlight ? rows->blockRows : 0;
    rows->filling = 1 - rows->filling;
    rows->inFlight = true;
    return rows->ready != 0;
}

bool FinishDither(DitherRows* rows) {
    rows->ready = 0;
    if (rows->inFlight) {
        WaitForDitherWorker(rows->worker.get());
        rows->inFlight = false;
        rows->readySet = 1 - rows->filling;
        rows->ready = rows->blockRows;
        return true;
    }
    if (rows->held == 0) {
        return false;
    }
    // The lanes past the rows held take what the last block left: their
    // decisions are not read, and nothing follows them.
    DitherBlock(rows, rows->filling);
    rows->packed[rows->filling] = false;
    rows->readySet = rows->filling;
    rows->ready = rows->held;
    rows->held = 0;
    return true;
}

void DitheredWhite(const DitherRows& rows, std::uint32_t i, std::uint8_t* white) {
    const std::uint32_t* decided = rows.decided[rows.readySet].data() + LaneStart(i);
    const std::uint32_t width = rows.width;
    for (std::uint32_t x = 0; x < width; ++x) {
        white[x] = static_cast<std::uint8_t>((decided[x] >> i) & 1u);
    }
}

void DitheredBits(const DitherRows& rows, std::uint32_t i, std::uint32_t first, std::uint32_t count,
                  std::uint8_t flip, std::uint8_t* bits) {
    const std::uint32_t set = rows.readySet;
    if (!rows.packed[set]) {
        BitsOfDecidedRow(rows, set, i, first, first + count, flip, bits);
        return;
    }
    // The row is packed whole with flip 0: the bytes are copied turned round
    // by flip, and the last one cut after count.
    const std::uint8_t* from = rows.bits[set].data() + i * rows.bitsStride + first / 8;
    const std::uint32_t bytes = (count + 7) / 8;
    for (std::uint32_t k = 0; k < bytes; ++k) {
        bits[k] = static_cast<std::uint8_t>(from[k] ^ flip);
    }
    if (count % 8 != 0) {
        bits[bytes - 1] = static_cast<std::uint8_t>(bits[bytes - 1] & (0xFF00u >> (count % 8)));
    }
}

} // namespace bmpbinary
