// SPDX-License-Identifier: MIT
// The per-pixel loop of the threshold pass, in the widest form the processor
// runs. Every path forms the same integer sums as ComputeGraySum and hands
// the same near sums to ComputeGray, so all give the same bytes.
#include <cstring>
#include <initializer_list>

#include "pixels/bgr24_pixels.h"
#include "pixels/bit_reversal.h"
#include "pixels/gray_sums.h"

#include "pixels/vector_units.h"

namespace bmpbinary {

namespace {

// Output bytes of four pixels, indexed by their decisions (bit i set when
// pixel i is white).
struct FourPixels {
    std::uint8_t bytes[12];
};

constexpr FourPixels MakeFourPixels(unsigned whiteBits) {
    FourPixels p{};
    for (int i = 0; i < 12; ++i) {
        p.bytes[i] = (whiteBits >> (i / 3)) & 1 ? 255 : 0;
    }
    return p;
}

constexpr FourPixels kFourPixels[16] = {
    MakeFourPixels(0),  MakeFourPixels(1),  MakeFourPixels(2),  MakeFourPixels(3),
    MakeFourPixels(4),  MakeFourPixels(5),  MakeFourPixels(6),  MakeFourPixels(7),
    MakeFourPixels(8),  MakeFourPixels(9),  MakeFourPixels(10), MakeFourPixels(11),
    MakeFourPixels(12), MakeFourPixels(13), MakeFourPixels(14), MakeFourPixels(15)};

void BinarizeFourPixels(const GrayDecision& d, const std::uint8_t* p, std::uint8_t* out) {
    const unsigned bits = static_cast<unsigned>(IsWhite(d, p[0], p[1], p[2])) |
                          static_cast<unsigned>(IsWhite(d, p[3], p[4], p[5])) << 1 |
                          static_cast<unsigned>(IsWhite(d, p[6], p[7], p[8])) << 2 |
                          static_cast<unsigned>(IsWhite(d, p[9], p[10], p[11])) << 3;
    std::memcpy(out, kFourPixels[bits].bytes, 12);
}

void BinarizeScalar(const GrayDecision& d, const std::uint8_t* pixels, std::size_t count,
                    std::uint8_t* out) {
    std::size_t c = 0;
    for (; c + 4 <= count; c += 4) {
        BinarizeFourPixels(d, pixels + 3 * c, out + 3 * c);
    }
    for (; c < count; ++c) {
        const std::uint8_t* p = pixels + 3 * c;
        std::memset(out + 3 * c, IsWhite(d, p[0], p[1], p[2]) ? 255 : 0, 3);
    }
}

#if defined(BMPBINARY_HAVE_SSE2)
// The near test and the decisions of four sums: bit i of *white is set when
// sum i is above the threshold. False when a sum is near it (when
// (sum - nearStart) >> 8 is 0, kNearSums being 256).
bool DecideFourSSE2(const GrayDecision& d, __m128i sums, int* white) {
    const __m128i offsets = _mm_sub_epi32(sums, _mm_set1_epi32(d.nearStart));
    const __m128i near = _mm_cmpeq_epi32(_mm_srai_epi32(offsets, 8), _mm_setzero_si128());
    *white = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(sums, _mm_set1_epi32(d.whiteAbove))));
    return _mm_movemask_epi8(near) == 0;
}

void BinarizeSSE2(const GrayDecision& d, const std::uint8_t* pixels, std::size_t count,
                  std::uint8_t* out) {
    std::size_t c = 0;
    // Six pixels' bytes cover the 16 bytes four pixels' sums read.
    for (; c + 6 <= count; c += 4) {
        const std::uint8_t* p = pixels + 3 * c;
        int white = 0;
        if (DecideFourSSE2(d, FourGraySumsSSE2(p, kBlueFirstWeights), &white)) [[likely]] {
            std::memcpy(out + 3 * c, kFourPixels[white].bytes, 12);
        } else {
            BinarizeFourPixels(d, p, out + 3 * c);
        }
    }
    BinarizeScalar(d, pixels + 3 * c, count - c, out + 3 * c);
}
#endif

#if defined(BMPBINARY_HAVE_AVX2)
// Whether no sum is near the threshold, which ComputeGray would settle.
BMPBINARY_TARGET_AVX2 inline bool NoneNearAVX2(const GrayDecision& d, __m256i sums) {
    const __m256i near = _mm256_cmpeq_epi32(
        _mm256_srai_epi32(_mm256_sub_epi32(sums, _mm256_set1_epi32(d.nearStart)), 8),
        _mm256_setzero_si256());
    return _mm256_testz_si256(near, near) != 0;
}

// Spreads each lane's decision over its pixel's three output bytes.
BMPBINARY_TARGET_AVX2 void BinarizeAVX2(const GrayDecision& d, const std::uint8_t* pixels,
                                        std::size_t count, std::uint8_t* out) {
    const __m256i spreadBytes =
        _mm256_setr_epi8(0, 0, 0, 4, 4, 4, 8, 8, 8, 12, 12, 12, -1, -1, -1, -1, //
                         0, 0, 0, 4, 4, 4, 8, 8, 8, 12, 12, 12, -1, -1, -1, -1);
    const __m256i whiteAbove = _mm256_set1_epi32(d.whiteAbove);
    std::size_t c = 0;
    // Each step reads 28 bytes and writes 28, of which the last 4 the next
    // step or the tail writes again: ten pixels' bytes cover both.
    for (; c + 10 <= count; c += 8) {
        const std::uint8_t* p = pixels + 3 * c;
        std::uint8_t* o = out + 3 * c;
        const __m256i sums = EightGraySumsAVX2(p, kBlueFirstWeights);
        if (NoneNearAVX2(d, sums)) [[likely]] {
            const __m256i spread =
                _mm256_shuffle_epi8(_mm256_cmpgt_epi32(sums, whiteAbove), spreadBytes);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_castsi256_si128(spread));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 12),
                             _mm256_extracti128_si256(spread, 1));
        } else {
            BinarizeFourPixels(d, p, o);
            BinarizeFourPixels(d, p + 12, o + 12);
        }
    }
    BinarizeScalar(d, pixels + 3 * c, count - c, out + 3 * c);
}
#endif

// ---- One bit a pixel ----

// Up to eight pixels from a byte's start, decided one at a time.
std::uint8_t DecideEightScalar(const GrayDecision& d, const std::uint8_t* p, std::size_t count) {
    unsigned b = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        const bool white = i < count && IsWhite(d, p[3 * i], p[3 * i + 1], p[3 * i + 2]);
        b = b << 1 | static_cast<unsigned>(white);
    }
    return static_cast<std::uint8_t>(b);
}

// From pixel c, a multiple of 8, to the end: whole bytes, then the last.
void DecideBitsScalarFrom(const GrayDecision& d, const std::uint8_t* pixels, std::size_t c,
                          std::size_t count, std::uint8_t flip, std::uint8_t* bits) {
    for (; c < count; c += 8) {
        const std::size_t n = count - c < 8 ? count - c : 8;
        const auto byte = static_cast<std::uint8_t>(DecideEightScalar(d, pixels + 3 * c, n) ^ flip);
        bits[c / 8] = n == 8 ? byte : static_cast<std::uint8_t>(byte & (0xFF00u >> n));
    }
}

void DecideBitsScalar(const GrayDecision& d, const std::uint8_t* pixels, std::size_t count,
                      std::uint8_t flip, std::uint8_t* bits) {
    DecideBitsScalarFrom(d, pixels, 0, count, flip, bits);
}

#if defined(BMPBINARY_HAVE_SSE2)
void DecideBitsSSE2(const GrayDecision& d, const std::uint8_t* pixels, std::size_t count,
                    std::uint8_t flip, std::uint8_t* bits) {
    std::size_t c = 0;
    // The second four sums read 16 bytes from pixel c + 4: ten pixels' bytes.
    for (; c + 10 <= count; c += 8) {
        const std::uint8_t* p = pixels + 3 * c;
        int low = 0;
        int high = 0;
        const bool lowFar = DecideFourSSE2(d, FourGraySumsSSE2(p, kBlueFirstWeights), &low);
        const bool highFar = DecideFourSSE2(d, FourGraySumsSSE2(p + 12, kBlueFirstWeights), &high);
        const bool far = lowFar && highFar;
        const std::uint8_t byte =
            far ? kBitReversal.byte[low | high << 4] : DecideEightScalar(d, p, 8);
        bits[c / 8] = static_cast<std::uint8_t>(byte ^ flip);
    }
    DecideBitsScalarFrom(d, pixels, c, count, flip, bits);
}
#endif

#if defined(BMPBINARY_HAVE_AVX2)
// BinarizeAVX2's sums and near test, the decisions taken by movemask.
BMPBINARY_TARGET_AVX2 void DecideBitsAVX2(const GrayDecision& d, const std::uint8_t* pixels,
                                          std::size_t count, std::uint8_t flip,
                                          std::uint8_t* bits) {
    const __m256i whiteAbove = _mm256_set1_epi32(d.whiteAbove);
    std::size_t c = 0;
    for (; c + 10 <= count; c += 8) {
        const std::uint8_t* p = pixels + 3 * c;
        const __m256i sums = EightGraySumsAVX2(p, kBlueFirstWeights);
        std::uint8_t byte = 0;
        if (NoneNearAVX2(d, sums)) [[likely]] {
            const int white =
                _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(sums, whiteAbove)));
            byte = kBitReversal.byte[white];
        } else {
            byte = DecideEightScalar(d, p, 8);
        }
        bits[c / 8] = static_cast<std::uint8_t>(byte ^ flip);
    }
    DecideBitsScalarFrom(d, pixels, c, count, flip, bits);
}
#endif

// ---- Gray values ----

void GraysScalar(const std::uint8_t* pixels, std::size_t count, std::uint8_t* gray) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* p = pixels + 3 * i;
        gray[i] = static_cast<std::uint8_t>(GrayBySum(p[0], p[1], p[2]));
    }
}

#if defined(BMPBINARY_HAVE_SSE2)
// Sixteen pixels a step, each gray value the sum's top bits; a step whose
// near bits mark sums that GrayBySum hands to ComputeGray (low 15 bits 0
// or above 32512) settles those pixels again one by one.
void SettleNearGrays(const std::uint8_t* p, unsigned near, std::uint8_t* gray) {
    for (unsigned i = 0; near != 0; ++i, near >>= 1) {
        if ((near & 1u) != 0) {
            gray[i] = static_cast<std::uint8_t>(ComputeGray(p[3 * i], p[3 * i + 1], p[3 * i + 2]));
        }
    }
}

// The near test of four sums, all ones in a lane whose low 15 bits are 0
// or above 32512.
inline __m128i NearFourSSE2(__m128i sums) {
    const __m128i low = _mm_and_si128(sums, _mm_set1_epi32(0x7FFF));
    return _mm_or_si128(_mm_cmpeq_epi32(low, _mm_setzero_si128()),
                        _mm_cmpgt_epi32(low, _mm_set1_epi32(32512)));
}

void GraysSSE2(const std::uint8_t* pixels, std::size_t count, std::uint8_t* gray) {
    std::size_t c = 0;
    // The last four sums read 16 bytes from pixel c + 12: eighteen pixels'
    // bytes cover them.
    for (; c + 18 <= count; c += 16) {
        const std::uint8_t* p = pixels + 3 * c;
        const __m128i s0 = FourGraySumsSSE2(p, kBlueFirstWeights);
        const __m128i s1 = FourGraySumsSSE2(p + 12, kBlueFirstWeights);
        const __m128i s2 = FourGraySumsSSE2(p + 24, kBlueFirstWeights);
        const __m128i s3 = FourGraySumsSSE2(p + 36, kBlueFirstWeights);
        const __m128i low = _mm_packs_epi32(_mm_srli_epi32(s0, 15), _mm_srli_epi32(s1, 15));
        const __m128i high = _mm_packs_epi32(_mm_srli_epi32(s2, 15), _mm_srli_epi32(s3, 15));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(gray + c), _mm_packus_epi16(low, high));
        const __m128i near = _mm_packs_epi16(_mm_packs_epi32(NearFourSSE2(s0), NearFourSSE2(s1)),
                                             _mm_packs_epi32(NearFourSSE2(s2), NearFourSSE2(s3)));
        if (const auto bits = static_cast<unsigned>(_mm_movemask_epi8(near))) [[unlikely]] {
            SettleNearGrays(p, bits, gray + c);
        }
    }
    GraysScalar(pixels + 3 * c, count - c, gray + c);
}
#endif

#if defined(BMPBINARY_HAVE_AVX2)
BMPBINARY_TARGET_AVX2 inline __m256i NearEightAVX2(__m256i sums) {
    const __m256i low = _mm256_and_si256(sums, _mm256_set1_epi32(0x7FFF));
    return _mm256_or_si256(_mm256_cmpeq_epi32(low, _mm256_setzero_si256()),
                           _mm256_cmpgt_epi32(low, _mm256_set1_epi32(32512)));
}

// GraysSSE2's steps eight lanes wide; the packs work within 128-bit
// halves, so the second set of eight sits in the high half of each pack.
BMPBINARY_TARGET_AVX2 void GraysAVX2(const std::uint8_t* pixels, std::size_t count,
                                     std::uint8_t* gray) {
    std::size_t c = 0;
    // The second eight sums read 28 bytes from pixel c + 8: eighteen pixels'
    // bytes cover them.
    for (; c + 18 <= count; c += 16) {
        const std::uint8_t* p = pixels + 3 * c;
        const __m256i s0 = EightGraySumsAVX2(p, kBlueFirstWeights);
        const __m256i s1 = EightGraySumsAVX2(p + 24, kBlueFirstWeights);
        // Pixels 0-3, 8-11 | 4-7, 12-15 as 16-bit values.
        const __m256i grays16 =
            _mm256_packs_epi32(_mm256_srli_epi32(s0, 15), _mm256_srli_epi32(s1, 15));
        const __m256i near16 = _mm256_packs_epi32(NearEightAVX2(s0), NearEightAVX2(s1));
        const __m256i inOrder = _mm256_permute4x64_epi64(grays16, 0xD8);
        const __m256i nearInOrder = _mm256_permute4x64_epi64(near16, 0xD8);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(gray + c),
                         _mm_packus_epi16(_mm256_castsi256_si128(inOrder),
                                          _mm256_extracti128_si256(inOrder, 1)));
        const __m128i near = _mm_packs_epi16(_mm256_castsi256_si128(nearInOrder),
                                             _mm256_extracti128_si256(nearInOrder, 1));
        if (const auto bits = static_cast<unsigned>(_mm_movemask_epi8(near))) [[unlikely]] {
            SettleNearGrays(p, bits, gray + c);
        }
    }
    GraysScalar(pixels + 3 * c, count - c, gray + c);
}
#endif

using BitsLoop = void (*)(const GrayDecision&, const std::uint8_t*, std::size_t, std::uint8_t,
                          std::uint8_t*);
using PixelLoop = void (*)(const GrayDecision&, const std::uint8_t*, std::size_t, std::uint8_t*);
using GrayLoop = void (*)(const std::uint8_t*, std::size_t, std::uint8_t*);

// The loop of each path, of one kind; null where the path is not built.
template <typename Loop> struct PathLoops {
    Loop scalar;
    Loop sse2;
    Loop avx2;
};

template <typename Loop> Loop LoopOn(PixelPath path, const PathLoops<Loop>& loops) {
    switch (path) {
    case PixelPath::kScalar:
        return loops.scalar;
    case PixelPath::kSSE2:
        return loops.sse2;
    case PixelPath::kAVX2:
        return loops.avx2 != nullptr && CanUsePixelPath(PixelPath::kAVX2) ? loops.avx2 : nullptr;
    }
    return nullptr;
}

template <typename Loop> Loop FastestOf(const PathLoops<Loop>& loops) {
    for (PixelPath path : {PixelPath::kAVX2, PixelPath::kSSE2}) {
        if (Loop loop = LoopOn(path, loops)) {
            return loop;
        }
    }
    return loops.scalar;
}

#if defined(BMPBINARY_HAVE_AVX2)
constexpr PathLoops<PixelLoop> kPixelLoops{BinarizeScalar, BinarizeSSE2, BinarizeAVX2};
constexpr PathLoops<BitsLoop> kBitsLoops{DecideBitsScalar, DecideBitsSSE2, DecideBitsAVX2};
constexpr PathLoops<GrayLoop> kGrayLoops{GraysScalar, GraysSSE2, GraysAVX2};
#elif defined(BMPBINARY_HAVE_SSE2)
constexpr PathLoops<PixelLoop> kPixelLoops{BinarizeScalar, BinarizeSSE2, nullptr};
constexpr PathLoops<BitsLoop> kBitsLoops{DecideBitsScalar, DecideBitsSSE2, nullptr};
constexpr PathLoops<GrayLoop> kGrayLoops{GraysScalar, GraysSSE2, nullptr};
#else
constexpr PathLoops<PixelLoop> kPixelLoops{BinarizeScalar, nullptr, nullptr};
constexpr PathLoops<BitsLoop> kBitsLoops{DecideBitsScalar, nullptr, nullptr};
constexpr PathLoops<GrayLoop> kGrayLoops{GraysScalar, nullptr, nullptr};
#endif

} // namespace

void BinarizePixelsOn(PixelPath path, const GrayDecision& decision, const std::uint8_t* pixels,
                      std::size_t pixelCount, std::uint8_t* out) {
    LoopOn(path, kPixelLoops)(decision, pixels, pixelCount, out);
}

void BinarizePixels(const GrayDecision& decision, const std::uint8_t* pixels,
                    std::size_t pixelCount, std::uint8_t* out) {
    static const PixelLoop fastest = FastestOf(kPixelLoops);
    fastest(decision, pixels, pixelCount, out);
}

void DecideBGR24BitsOn(PixelPath path, const GrayDecision& decision, const std::uint8_t* pixels,
                       std::size_t pixelCount, std::uint8_t flip, std::uint8_t* bits) {
    LoopOn(path, kBitsLoops)(decision, pixels, pixelCount, flip, bits);
}

void DecideBGR24Bits(const GrayDecision& decision, const std::uint8_t* pixels,
                     std::size_t pixelCount, std::uint8_t flip, std::uint8_t* bits) {
    static const BitsLoop fastest = FastestOf(kBitsLoops);
    fastest(decision, pixels, pixelCount, flip, bits);
}

void GrayOfBGR24PixelsOn(PixelPath path, const std::uint8_t* pixels, std::size_t pixelCount,
                         std::uint8_t* gray) {
    LoopOn(path, kGrayLoops)(pixels, pixelCount, gray);
}

void GrayOfBGR24Pixels(const std::uint8_t* pixels, std::size_t pixelCount, std::uint8_t* gray) {
    static const GrayLoop fastest = FastestOf(kGrayLoops);
    fastest(pixels, pixelCount, gray);
}

} // namespace bmpbinary
