// SPDX-License-Identifier: MIT
// The black-or-white loops of 16- and 32-bit bit-field pixels. Each pixel's
// colour bits become all ones or all zeros and its other bits stay. Three
// kinds of format have loops of their own:
// - 32-bit pixels with 8-bit blue, green and red in bytes 0, 1 and 2 (BI_RGB
//   and its BI_BITFIELDS twin): each pixel is one 32-bit lane, decided with
//   the 24-bit loops' sums, 4 at a time with SSE2 and 8 with AVX2;
// - pixels whose channels have up to 8 bits (RGB565, RGB555, RGBX...): the
//   scale tables one pixel at a time, or the scaling done in vector lanes
//   by a multiplication exact for every value (kScaleFormulas), 8 or 16
//   16-bit pixels or 4 or 8 32-bit ones at a time;
// - the rest (a channel of 9 bits or more): ScaleChannel per pixel.
// Every one forms ComputeGraySum of the scaled channels and settles the near
// sums with ComputeGray, through IsWhite.
#include <cstring>
#include <initializer_list>

#include "pixels/bitfield_channels.h"
#include "pixels/bitfield_pixels.h"

#include "pixels/vector_units.h"

// The per-pixel decisions belong inside their loops, which compilers do not
// always see for themselves.
#if defined(__GNUC__) || defined(__clang__)
#define BMPBINARY_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define BMPBINARY_ALWAYS_INLINE inline
#endif

namespace bmpbinary {

namespace {

enum BitfieldLoop : int { kLoopBGRX, kLoopNarrow, kLoopWide };

constexpr std::uint32_t kColourBytes = 0x00FFFFFFu; // blue, green, red of a BGRX pixel

// ScaleChannel(v, n) for n of 1 to 8 as (v * multiplier + 2^(shift - 1)) >>
// shift, with multiplier = round(2^shift * 255 / (2^n - 1)) and shift as
// large as keeps the multiplier a sum of two 15-bit halves, for the 16-bit
// multiply-add of the vector loops. Checked for every value at compile time.
struct ScaleFormula {
    std::uint32_t multiplier;
    unsigned shift;
};

constexpr ScaleFormula MakeScaleFormula(unsigned bits) {
    const std::uint32_t max = (1u << bits) - 1;
    for (unsigned shift = 15;; --shift) {
        const std::uint32_t multiplier = ((510u << shift) + max) / (2 * max);
        if (multiplier <= 2 * 32767u || shift == 0) {
            return ScaleFormula{multiplier, shift};
        }
    }
}

constexpr std::uint32_t ScaleByFormula(const ScaleFormula& f, std::uint32_t value) {
    return (value * f.multiplier + (1u << f.shift >> 1)) >> f.shift;
}

// kScaleFormulas[n] serves n-bit channels.
constexpr ScaleFormula kScaleFormulas[9] = {{0, 0},
                                            MakeScaleFormula(1),
                                            MakeScaleFormula(2),
                                            MakeScaleFormula(3),
                                            MakeScaleFormula(4),
                                            MakeScaleFormula(5),
                                            MakeScaleFormula(6),
                                            MakeScaleFormula(7),
                                            MakeScaleFormula(8)};

constexpr bool ScaleFormulasAreExact() {
    for (unsigned bits = 1; bits <= 8; ++bits) {
        const std::uint32_t max = (1u << bits) - 1;
        for (std::uint32_t v = 0; v <= max; ++v) {
            // round(v * 255 / max), written as ScaleChannel has it.
            if (ScaleByFormula(kScaleFormulas[bits], v) != (510 * v + max) / (2 * max)) {
                return false;
            }
        }
    }
    return true;
}
static_assert(ScaleFormulasAreExact());

void WritePixel(std::uint8_t* p, std::uint32_t v, unsigned bytesPerPixel) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    if (bytesPerPixel == 4) {
        p[2] = static_cast<std::uint8_t>(v >> 16);
        p[3] = static_cast<std::uint8_t>(v >> 24);
    }
}

// Without a branch: the decisions of neighbouring pixels follow no pattern a
// predictor could learn where a picture crosses the threshold.
std::uint32_t Binarized(std::uint32_t pixel, std::uint32_t colourBits, bool white) {
    const std::uint32_t whiteBits = 0u - static_cast<std::uint32_t>(white);
    return (pixel & ~colourBits) | (colourBits & whiteBits);
}

// The kernel's sum tables and masks, copied out so that a loop keeps them in
// registers: its byte stores might alias the kernel, which would otherwise
// have them reloaded for every pixel.
struct SumLookup {
    ChannelMask red;
    ChannelMask green;
    ChannelMask blue;
    const std::int32_t* redSum;
    const std::int32_t* greenSum;
    const std::int32_t* blueSum;
    std::int32_t nearStart;
    std::int32_t whiteAbove;
    const BitfieldKernel* kernel;
};

SumLookup SumLookupOf(const BitfieldKernel& k) {
    return SumLookup{
        k.format.red, k.format.green,       k.format.blue,         k.redSum, k.greenSum,
        k.blueSum,    k.decision.nearStart, k.decision.whiteAbove, &k};
}

// Out of line, so that the loops keep only the common case inline.
bool IsNearSumWhite(const BitfieldKernel& k, std::uint32_t red, std::uint32_t green,
                    std::uint32_t blue) {
    return IsWhite(k.decision, k.blueScale[blue], k.greenScale[green], k.redScale[red]);
}

// IsWhite on the scaled channels, its sum added up from the tables.
BMPBINARY_ALWAYS_INLINE bool IsWhiteBySums(const SumLookup& s, std::uint32_t pixel) {
    const std::uint32_t red = (pixel & s.red.mask) >> s.red.shift;
    const std::uint32_t green = (pixel & s.green.mask) >> s.green.shift;
    const std::uint32_t blue = (pixel & s.blue.mask) >> s.blue.shift;
    const std::int32_t sum = s.redSum[red] + s.greenSum[green] + s.blueSum[blue];
    if (static_cast<std::uint32_t>(sum - s.nearStart) < kNearSums) [[unlikely]] {
        return IsNearSumWhite(*s.kernel, red, green, blue);
    }
    return sum > s.whiteAbove;
}

bool IsWhiteByScaling(const BitfieldKernel& k, std::uint32_t pixel) {
    std::uint8_t blue = 0;
    std::uint8_t green = 0;
    std::uint8_t red = 0;
    BitfieldColour(k.format, pixel, &blue, &green, &red);
    return IsWhite(k.decision, blue, green, red);
}

void BinarizeBGRXScalar(const BitfieldKernel& k, const std::uint8_t* in, std::size_t count,
                        std::uint8_t* out) {
    const GrayDecision decision = k.decision;
    for (std::size_t c = 0; c < count; ++c) {
        const std::uint8_t* p = in + 4 * c;
        const std::uint8_t v = IsWhite(decision, p[0], p[1], p[2]) ? 255 : 0;
        std::uint8_t* o = out + 4 * c;
        o[0] = v;
        o[1] = v;
        o[2] = v;
        o[3] = p[3];
    }
}

template <unsigned Size>
void BinarizeNarrowScalar(const BitfieldKernel& k, const std::uint8_t* in, std::size_t count,
                          std::uint8_t* out) {
    const SumLookup sums = SumLookupOf(k);
    const std::uint32_t colourBits = k.colourBits;
    for (std::size_t c = 0; c < count; ++c) {
        const std::uint32_t pixel = ReadBitfieldPixel(in + Size * c, Size);
        WritePixel(out + Size * c, Binarized(pixel, colourBits, IsWhiteBySums(sums, pixel)), Size);
    }
}

void BinarizeNarrowScalarOfSize(const BitfieldKernel& k, const std::uint8_t* in, std::size_t count,
                                std::uint8_t* out) {
    if (k.format.bytesPerPixel == 2) {
        BinarizeNarrowScalar<2>(k, in, count, out);
    } else {
        BinarizeNarrowScalar<4>(k, in, count, out);
    }
}

void BinarizeWide(const BitfieldKernel& k, const std::uint8_t* in, std::size_t count,
                  std::uint8_t* out) {
    const unsigned size = k.format.bytesPerPixel;
    for (std::size_t c = 0; c < count; ++c) {
        const std::uint32_t pixel = ReadBitfieldPixel(in + size * c, size);
        WritePixel(out + size * c, Binarized(pixel, k.colourBits, IsWhiteByScaling(k, pixel)),
                   size);
    }
}

#if defined(BMPBINARY_HAVE_SSE2) || defined(BMPBINARY_HAVE_AVX2)
// The multiply-add halves of a channel's scale formula, as one 32-bit lane:
// a lane holding v in both 16-bit halves then multiplies to v * multiplier.
std::int32_t MultiplierHalves(const ScaleFormula& f) {
    const std::uint32_t low = f.multiplier / 2;
    return static_cast<std::int32_t>(low | (f.multiplier - low) << 16);
}

std::int32_t Rounding(const ScaleFormula& f) {
    return static_cast<std::int32_t>(1u << f.shift >> 1);
}
#endif

#if defined(BMPBINARY_HAVE_SSE2)
// Four BGRX pixels, one per 32-bit lane: multiply-add on the lanes' 16-bit
// halves forms blue * kBlueSumWeight + red * kRedSumWeight and
// green * kGreenSumWeight exactly, as in the 24-bit loops. The colour bytes
// of the output are the lane's decision, byte 3 the input's.
void BinarizeBGRXSSE2(const BitfieldKernel& k, const std::uint8_t* in, std::size_t count,
                      std::uint8_t* out) {
    const __m128i blueRedWeights = _mm_set1_epi32(kBlueSumWeight | kRedSumWeight << 16);
    const __m128i greenWeights = _mm_set1_epi32(kGreenSumWeight);
    const __m128i lowBytes = _mm_set1_epi32(0xFF);
    const __m128i blueRedBytes = _mm_set1_epi32(0x00FF00FF);
    const __m128i colourBytes = _mm_set1_epi32(static_cast<int>(kColourBytes));
    const __m128i nearStart = _mm_set1_epi32(k.decision.nearStart);
    const __m128i whiteAbove = _mm_set1_epi32(k.decision.whiteAbove);
    std::size_t c = 0;
    for (; c + 4 <= count; c += 4) {
        const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * c));
        const __m128i sums = _mm_add_epi32(
            _mm_madd_epi16(_mm_and_si128(pixels, blueRedBytes), blueRedWeights),
            _mm_madd_epi16(_mm_and_si128(_mm_srli_epi32(pixels, 8), lowBytes), greenWeights));
        // A sum is near the threshold when (sum - nearStart) >> 8 is 0.
        const __m128i near =
            _mm_cmpeq_epi32(_mm_srai_epi32(_mm_sub_epi32(sums, nearStart), 8), _mm_setzero_si128());
        if (_mm_movemask_epi8(near) == 0) [[likely]] {
            const __m128i white = _mm_and_si128(_mm_cmpgt_epi32(sums, whiteAbove), colourBytes);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * c),
                             _mm_or_si128(_mm_andnot_si128(colourBytes, pixels), white));
        } else {
            BinarizeBGRXScalar(k, in + 4 * c, 4, out + 4 * c);
        }
    }
    BinarizeBGRXScalar(k, in + 4 * c, count - c, out + 4 * c);
}

// One channel's mask, position and scale formula in vector form.
struct ChannelSSE2 {
    __m128i mask;       // in every lane, 16- or 32-bit
    __m128i position;   // shift count
    __m128i multiplier; // MultiplierHalves
    __m128i rounding;
    __m128i shift; // the formula's, as a count
};

ChannelSSE2 ChannelVectorsSSE2(const ChannelMask& channel, unsigned bytesPerPixel) {
    const ScaleFormula& f = kScaleFormulas[channel.bits];
    return ChannelSSE2{bytesPerPixel == 2 ? _mm_set1_epi16(static_cast<short>(channel.mask))
                                          : _mm_set1_epi32(static_cast<int>(channel.mask)),
                       _mm_cvtsi32_si128(static_cast<int>(channel.shift)),
                       _mm_set1_epi32(MultiplierHalves(f)), _mm_set1_epi32(Rounding(f)),
                       _mm_cvtsi32_si128(static_cast<int>(f.shift))};
}

// Scaled values from lanes holding v in both 16-bit halves.
__m128i ScaleLanesSSE2(__m128i doubled, const ChannelSSE2& c) {
    return _mm_srl_epi32(_mm_add_epi32(_mm_madd_epi16(doubled, c.multiplier), c.rounding), c.shift);
}

// The vector loops' share of a kernel: the three channels and the decision.
struct NarrowSSE2 {
    ChannelSSE2 red;
    ChannelSSE2 green;
    ChannelSSE2 blue;
    __m128i colourBits;
    __m128i nearStart;
    __m128i whiteAbove;
};

NarrowSSE2 NarrowVectorsSSE2(const BitfieldKernel& k) {
    const unsigned size = k.format.bytesPerPixel;
    return NarrowSSE2{ChannelVectorsSSE2(k.format.red, size),
                      ChannelVectorsSSE2(k.format.green, size),
                      ChannelVectorsSSE2(k.format.blue, size),
                      size == 2 ? _mm_set1_epi16(static_cast<short>(k.colourBits))
                                : _mm_set1_epi32(static_cast<int>(k.colourBits)),
                      _mm_set1_epi32(k.decision.nearStart),
                      _mm_set1_epi32(k.decision.whiteAbove)};
}

// ComputeGraySum of four scaled colours, and which are white; false when a
// sum is near the threshold.
bool DecideFourNarrowSSE2(const NarrowSSE2& n, __m128i blue, __m128i green, __m128i red,
                          __m128i* white) {
    const __m128i sums =
        _mm_add_epi32(_mm_madd_epi16(_mm_or_si128(blue, _mm_slli_epi32(red, 16)),
                                     _mm_set1_epi32(kBlueSumWeight | kRedSumWeight << 16)),
                      _mm_madd_epi16(green, _mm_set1_epi32(kGreenSumWeight)));
    const __m128i near =
        _mm_cmpeq_epi32(_mm_srai_epi32(_mm_sub_epi32(sums, n.nearStart), 8), _mm_setzero_si128());
    *white = _mm_cmpgt_epi32(sums, n.whiteAbove);
    return _mm_movemask_epi8(near) == 0;
}

__m128i Binarized(const NarrowSSE2& n, __m128i pixels, __m128i white) {
    return _mm_or_si128(_mm_andnot_si128(n.colourBits, pixels), _mm_and_si128(white, n.colourBits));
}

// Eight 16-bit pixels: each channel's values in 16-bit lanes, spread over
// two registers of 32-bit lanes to be scaled and summed.
void BinarizeNarrow16SSE2(const BitfieldKernel& k, const std::uint8_t* in, std::size_t count,
                          std::uint8_t* out) {
    const NarrowSSE2 n = NarrowVectorsSSE2(k);
    std::size_t c = 0;
    for (; c + 8 <= count; c += 8) {
        const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * c));
        __m128i low[3];
        __m128i high[3];
        int i = 0;
        for (const ChannelSSE2* channel : {&n.blue, &n.green, &n.red}) {
            const __m128i v =
                _mm_srl_epi16(_mm_and_si128(pixels, channel->mask), channel->position);
            low[i] = ScaleLanesSSE2(_mm_unpacklo_epi16(v, v), *channel);
            high[i] = ScaleLanesSSE2(_mm_unpackhi_epi16(v, v), *channel);
            ++i;
        }
        __m128i whiteLow;
        __m128i whiteHigh;
        if (DecideFourNarrowSSE2(n, low[0], low[1], low[2], &whiteLow) &&
            DecideFourNarrowSSE2(n, high[0], high[1], high[2], &whiteHigh)) [[likely]] {
            const __m128i white = _mm_packs_epi32(whiteLow, whiteHigh);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * c), Binarized(n, pixels, white));
        } else {
            BinarizeNarrowScalar<2>(k, in + 2 * c, 8, out + 2 * c);
        }
    }
    BinarizeNarrowScalar<2>(k, in + 2 * c, count - c, out + 2 * c);
}

// Four 32-bit pixels, one per lane.
void BinarizeNarrow32SSE2(const BitfieldKernel& k, const std::uint8_t* in, std::size_t count,
                          std::uint8_t* out) {
    const NarrowSSE2 n = NarrowVectorsSSE2(k);
    std::size_t c = 0;
    for (; c + 4 <= count; c += 4) {
        const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * c));
        __m128i scaled[3];
        int i = 0;
        for (const ChannelSSE2* channel : {&n.blue, &n.green, &n.red}) {
            const __m128i v =
                _mm_srl_epi32(_mm_and_si128(pixels, channel->mask), channel->position);
            scaled[i++] = ScaleLanesSSE2(_mm_or_si128(v, _mm_slli_epi32(v, 16)), *channel);
        }
        __m128i white;
        if (DecideFourNarrowSSE2(n, scaled[0], scaled[1], scaled[2], &white)) [[likely]] {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * c), Binarized(n, pixels, white));
        } else {
            BinarizeNarrowScalar<4>(k, in + 4 * c, 4, out + 4 * c);
        }
    }
    BinarizeNarrowScalar<4>(k, in + 4 * c, count - c, out + 4 * c);
}

void BinarizeNarrowSSE2(const BitfieldKernel& k, const std::uint8_t* in, std::size_t count,
                        std::uint8_t* out) {
    if (k.format.bytesPerPixel == 2) {
        BinarizeNarrow16SSE2(k, in, count, out);
    } else {
        BinarizeNarrow32SSE2(k, in, count, out);
    }
}
#endif

#if defined(BMPBINARY_HAVE_AVX2)
// The SSE2 loops on twice as many pixels. The 16-bit loop's unpacking and
// packing both work within each 128-bit half, so the pixels come back in
// their order.
BMPBINARY_TARGET_AVX2 void BinarizeBGRXAVX2(const BitfieldKernel& k, const std::uint8_t* in,
                                            std::size_t count, std::uint8_t* out) {
    const __m256i blueRedWeights = _mm256_set1_epi32(kBlueSumWeight | kRedSumWeight << 16);
    const __m256i greenWeights = _mm256_set1_epi32(kGreenSumWeight);
    const __m256i lowBytes = _mm256_set1_epi32(0xFF);
    const __m256i blueRedBytes = _mm256_set1_epi32(0x00FF00FF);
    const __m256i colourBytes = _mm256_set1_epi32(static_cast<int>(kColourBytes));
    const __m256i nearStart = _mm256_set1_epi32(k.decision.nearStart);
    const __m256i whiteAbove = _mm256_set1_epi32(k.decision.whiteAbove);
    std::size_t c = 0;
    for (; c + 8 <= count; c += 8) {
        const __m256i pixels = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 4 * c));
        const __m256i sums = _mm256_add_epi32(
            _mm256_madd_epi16(_mm256_and_si256(pixels, blueRedBytes), blueRedWeights),
            _mm256_madd_epi16(_mm256_and_si256(_mm256_srli_epi32(pixels, 8), lowBytes),
                              greenWeights));
        const __m256i near = _mm256_cmpeq_epi32(
            _mm256_srai_epi32(_mm256_sub_epi32(sums, nearStart), 8), _mm256_setzero_si256());
        if (_mm256_testz_si256(near, near)) [[likely]] {
            const __m256i white =
                _mm256_and_si256(_mm256_cmpgt_epi32(sums, whiteAbove), colourBytes);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * c),
                                _mm256_or_si256(_mm256_andnot_si256(colourBytes, pixels), white));
        } else {
            BinarizeBGRXScalar(k, in + 4 * c, 8, out + 4 * c);
        }
    }
    BinarizeBGRXScalar(k, in + 4 * c, count - c, out + 4 * c);
}

struct ChannelAVX2 {
    __m256i mask;
    __m128i position;
    __m256i multiplier;
    __m256i rounding;
    __m128i shift;
};

BMPBINARY_TARGET_AVX2 ChannelAVX2 ChannelVectorsAVX2(const ChannelMask& channel,
                                                     unsigned bytesPerPixel) {
    const ScaleFormula& f = kScaleFormulas[channel.bits];
    return ChannelAVX2{bytesPerPixel == 2 ? _mm256_set1_epi16(static_cast<short>(channel.mask))
                                          : _mm256_set1_epi32(static_cast<int>(channel.mask)),
                       _mm_cvtsi32_si128(static_cast<int>(channel.shift)),
                       _mm256_set1_epi32(MultiplierHalves(f)), _mm256_set1_epi32(Rounding(f)),
                       _mm_cvtsi32_si128(static_cast<int>(f.shift))};
}

BMPBINARY_TARGET_AVX2 __m256i ScaleLanesAVX2(__m256i doubled, const ChannelAVX2& c) {
    return _mm256_srl_epi32(_mm256_add_epi32(_mm256_madd_epi16(doubled, c.multiplier), c.rounding),
                            c.shift);
}

struct NarrowAVX2 {
    ChannelAVX2 red;
    ChannelAVX2 green;
    ChannelAVX2 blue;
    __m256i colourBits;
    __m256i nearStart;
    __m256i whiteAbove;
};

BMPBINARY_TARGET_AVX2 NarrowAVX2 NarrowVectorsAVX2(const BitfieldKernel& k) {
    const unsigned size = k.format.bytesPerPixel;
    return NarrowAVX2{ChannelVectorsAVX2(k.format.red, size),
                      ChannelVectorsAVX2(k.format.green, size),
                      ChannelVectorsAVX2(k.format.blue, size),
                      size == 2 ? _mm256_set1_epi16(static_cast<short>(k.colourBits))
                                : _mm256_set1_epi32(static_cast<int>(k.colourBits)),
                      _mm256_set1_epi32(k.decision.nearStart),
                      _mm256_set1_epi32(k.decision.whiteAbove)};
}

BMPBINARY_TARGET_AVX2 bool DecideEightAVX2(const NarrowAVX2& n, __m256i blue, __m256i green,
                                           __m256i red, __m256i* white) {
    const __m256i sums =
        _mm256_add_epi32(_mm256_madd_epi16(_mm256_or_si256(blue, _mm256_slli_epi32(red, 16)),
                                           _mm256_set1_epi32(kBlueSumWeight | kRedSumWeight << 16)),
                         _mm256_madd_epi16(green, _mm256_set1_epi32(kGreenSumWeight)));
    const __m256i near = _mm256_cmpeq_epi32(
        _mm256_srai_epi32(_mm256_sub_epi32(sums, n.nearStart), 8), _mm256_setzero_si256());
    *white = _mm256_cmpgt_epi32(sums, n.whiteAbove);
    return _mm256_testz_si256(near, near) != 0;
}

BMPBINARY_TARGET_AVX2 __m256i Binarized(const NarrowAVX2& n, __m256i pixels, __m256i white) {
    return _mm256_or_si256(_mm256_andnot_si256(n.colourBits, pixels),
                           _mm256_and_si256(white, n.colourBits));
}

BMPBINARY_TARGET_AVX2 void BinarizeNarrow16AVX2(const BitfieldKernel& k, const std::uint8_t* in,
                                                std::size_t count, std::uint8_t* out) {
    const NarrowAVX2 n = NarrowVectorsAVX2(k);
    std::size_t c = 0;
    for (; c + 16 <= count; c += 16) {
        const __m256i pixels = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 2 * c));
        __m256i low[3];
        __m256i high[3];
        int i = 0;
        for (const ChannelAVX2* channel : {&n.blue, &n.green, &n.red}) {
            const __m256i v =
                _mm256_srl_epi16(_mm256_and_si256(pixels, channel->mask), channel->position);
            low[i] = ScaleLanesAVX2(_mm256_unpacklo_epi16(v, v), *channel);
            high[i] = ScaleLanesAVX2(_mm256_unpackhi_epi16(v, v), *channel);
            ++i;
        }
        __m256i whiteLow;
        __m256i whiteHigh;
        if (DecideEightAVX2(n, low[0], low[1], low[2], &whiteLow) &&
            DecideEightAVX2(n, high[0], high[1], high[2], &whiteHigh)) [[likely]] {
            const __m256i white = _mm256_packs_epi32(whiteLow, whiteHigh);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * c),
                                Binarized(n, pixels, white));
        } else {
            BinarizeNarrowScalar<2>(k, in + 2 * c, 16, out + 2 * c);
        }
    }
    BinarizeNarrowScalar<2>(k, in + 2 * c, count - c, out + 2 * c);
}

BMPBINARY_TARGET_AVX2 void BinarizeNarrow32AVX2(const BitfieldKernel& k, const std::uint8_t* in,
                                                std::size_t count, std::uint8_t* out) {
    const NarrowAVX2 n = NarrowVectorsAVX2(k);
    std::size_t c = 0;
    for (; c + 8 <= count; c += 8) {
        const __m256i pixels = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 4 * c));
        __m256i scaled[3];
        int i = 0;
        for (const ChannelAVX2* channel : {&n.blue, &n.green, &n.red}) {
            const __m256i v =
                _mm256_srl_epi32(_mm256_and_si256(pixels, channel->mask), channel->position);
            scaled[i++] = ScaleLanesAVX2(_mm256_or_si256(v, _mm256_slli_epi32(v, 16)), *channel);
        }
        __m256i white;
        if (DecideEightAVX2(n, scaled[0], scaled[1], scaled[2], &white)) [[likely]] {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * c),
                                Binarized(n, pixels, white));
        } else {
            BinarizeNarrowScalar<4>(k, in + 4 * c, 8, out + 4 * c);
        }
    }
    BinarizeNarrowScalar<4>(k, in + 4 * c, count - c, out + 4 * c);
}

BMPBINARY_TARGET_AVX2 void BinarizeNarrowAVX2(const BitfieldKernel& k, const std::uint8_t* in,
                                              std::size_t count, std::uint8_t* out) {
    if (k.format.bytesPerPixel == 2) {
        BinarizeNarrow16AVX2(k, in, count, out);
    } else {
        BinarizeNarrow32AVX2(k, in, count, out);
    }
}
#endif

using BitfieldLoopFunction = void (*)(const BitfieldKernel&, const std::uint8_t*, std::size_t,
                                      std::uint8_t*);

// The loop of each kind of format on each path; null where the path is not
// built for this target or does not run on this processor.
struct PathLoops {
    BitfieldLoopFunction bgrx;
    BitfieldLoopFunction narrow;
};

PathLoops LoopsFor(PixelPath path) {
    switch (path) {
    case PixelPath::kScalar:
        return PathLoops{BinarizeBGRXScalar, BinarizeNarrowScalarOfSize};
    case PixelPath::kSSE2:
#if defined(BMPBINARY_HAVE_SSE2)
        return PathLoops{BinarizeBGRXSSE2, BinarizeNarrowSSE2};
#else
        return PathLoops{nullptr, nullptr};
#endif
    case PixelPath::kAVX2:
#if defined(BMPBINARY_HAVE_AVX2)
        if (CanUsePixelPath(PixelPath::kAVX2)) {
            return PathLoops{BinarizeBGRXAVX2, BinarizeNarrowAVX2};
        }
#endif
        return PathLoops{nullptr, nullptr};
    }
    return PathLoops{nullptr, nullptr};
}

PathLoops FastestLoops() {
    for (PixelPath path : {PixelPath::kAVX2, PixelPath::kSSE2}) {
        if (const PathLoops loops = LoopsFor(path); loops.bgrx != nullptr) {
            return loops;
        }
    }
    return LoopsFor(PixelPath::kScalar);
}

void RunLoop(const PathLoops& loops, const BitfieldKernel& kernel, const std::uint8_t* in,
             std::size_t count, std::uint8_t* out) {
    switch (kernel.loop) {
    case kLoopBGRX:
        loops.bgrx(kernel, in, count, out);
        break;
    case kLoopNarrow:
        loops.narrow(kernel, in, count, out);
        break;
    default:
        BinarizeWide(kernel, in, count, out);
        break;
    }
}

void FillTables(const ChannelMask& channel, std::int32_t weight, std::uint8_t* scale,
                std::int32_t* sums) {
    for (std::uint32_t v = 0; v < (1u << channel.bits); ++v) {
        scale[v] = ScaleChannel(v, channel.bits);
        sums[v] = scale[v] * weight;
    }
}

} // namespace

void MakeBitfieldKernel(const BitfieldFormat& format, std::uint8_t threshold,
                        BitfieldKernel* kernel) {
    kernel->format = format;
    kernel->decision = MakeGrayDecision(threshold);
    kernel->colourBits = format.red.mask | format.green.mask | format.blue.mask;
    const unsigned tableBits = BitfieldKernel::kTableBits;
    const bool narrow = format.red.bits <= tableBits && format.green.bits <= tableBits &&
                        format.blue.bits <= tableBits;
    if (IsBGRXFormat(format)) {
        kernel->loop = kLoopBGRX;
    } else if (narrow) {
        FillTables(format.red, kRedSumWeight, kernel->redScale, kernel->redSum);
        FillTables(format.green, kGreenSumWeight, kernel->greenScale, kernel->greenSum);
        FillTables(format.blue, kBlueSumWeight, kernel->blueScale, kernel->blueSum);
        kernel->loop = kLoopNarrow;
    } else {
        kernel->loop = kLoopWide;
    }
}

void BinarizeBitfieldPixelsOn(PixelPath path, const BitfieldKernel& kernel, const std::uint8_t* in,
                              std::size_t count, std::uint8_t* out) {
    RunLoop(LoopsFor(path), kernel, in, count, out);
}

void BinarizeBitfieldPixels(const BitfieldKernel& kernel, const std::uint8_t* in, std::size_t count,
                            std::uint8_t* out) {
    static const PathLoops fastest = FastestLoops();
    RunLoop(fastest, kernel, in, count, out);
}

} // namespace bmpbinary
