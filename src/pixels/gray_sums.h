/* SPDX-License-Identifier: MIT */
// ComputeGraySum of several packed pixels at once, in vector lanes, for the
// loops of files (bgr24_pixels) and of pixels in memory (memory_pixels).
// Each pixel's first and third bytes go to the two 16-bit halves of its
// 32-bit lane and its green byte to the low half of another, so that one
// multiply-add on 16-bit halves forms each weighted sum exactly.
#pragma once

#include <cstdint>

#include "pixels/gray_value.h"
#include "pixels/vector_units.h"

namespace bmpbinary {

// The sum weights of a pixel's first and third bytes as the halves of a
// lane: blue first (BMP files, BGR) or red first (RGB).
inline constexpr std::int32_t kBlueFirstWeights = kBlueSumWeight | kRedSumWeight << 16;
inline constexpr std::int32_t kRedFirstWeights = kRedSumWeight | kBlueSumWeight << 16;

#if defined(BMPBINARY_HAVE_SSE2)
// The sums of four lanes holding byte 0 | byte 1 << 8 | byte 2 << 16 of a
// pixel (and anything in byte 3).
inline __m128i SumsOfFourLanesSSE2(__m128i lanes, std::int32_t outerWeights) {
    const __m128i outer = _mm_and_si128(lanes, _mm_set1_epi32(0x00FF00FF));
    const __m128i green = _mm_and_si128(_mm_srli_epi32(lanes, 8), _mm_set1_epi32(0xFF));
    return _mm_add_epi32(_mm_madd_epi16(outer, _mm_set1_epi32(outerWeights)),
                         _mm_madd_epi16(green, _mm_set1_epi32(kGreenSumWeight)));
}

// The sums of the four 3-byte pixels in the first 12 of the 16 bytes at p.
inline __m128i FourGraySumsSSE2(const std::uint8_t* p, std::int32_t outerWeights) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i pixels01 = _mm_unpacklo_epi32(bytes, _mm_srli_si128(bytes, 3));
    const __m128i pixels23 = _mm_unpacklo_epi32(_mm_srli_si128(bytes, 6), _mm_srli_si128(bytes, 9));
    return SumsOfFourLanesSSE2(_mm_unpacklo_epi64(pixels01, pixels23), outerWeights);
}
#endif

#if defined(BMPBINARY_HAVE_AVX2)
// The sums of the eight 3-byte pixels in the first 28 bytes at p, each
// pixel's bytes placed in its lane by a shuffle.
BMPBINARY_TARGET_AVX2 inline __m256i EightGraySumsAVX2(const std::uint8_t* p,
                                                       std::int32_t outerWeights) {
    const __m256i outerBytes =
        _mm256_setr_epi8(0, -1, 2, -1, 3, -1, 5, -1, 6, -1, 8, -1, 9, -1, 11, -1, //
                         0, -1, 2, -1, 3, -1, 5, -1, 6, -1, 8, -1, 9, -1, 11, -1);
    const __m256i greenBytes =
        _mm256_setr_epi8(1, -1, -1, -1, 4, -1, -1, -1, 7, -1, -1, -1, 10, -1, -1, -1, //
                         1, -1, -1, -1, 4, -1, -1, -1, 7, -1, -1, -1, 10, -1, -1, -1);
    const __m256i bytes = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12)), 1);
    return _mm256_add_epi32(
        _mm256_madd_epi16(_mm256_shuffle_epi8(bytes, outerBytes), _mm256_set1_epi32(outerWeights)),
        _mm256_madd_epi16(_mm256_shuffle_epi8(bytes, greenBytes),
                          _mm256_set1_epi32(kGreenSumWeight)));
}

// The sums of eight 4-byte pixels, one a lane.
BMPBINARY_TARGET_AVX2 inline __m256i EightGraySums32AVX2(const std::uint8_t* p,
                                                         std::int32_t outerWeights) {
    const __m256i lanes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i outer = _mm256_and_si256(lanes, _mm256_set1_epi32(0x00FF00FF));
    const __m256i green = _mm256_and_si256(_mm256_srli_epi32(lanes, 8), _mm256_set1_epi32(0xFF));
    return _mm256_add_epi32(_mm256_madd_epi16(outer, _mm256_set1_epi32(outerWeights)),
                            _mm256_madd_epi16(green, _mm256_set1_epi32(kGreenSumWeight)));
}
#endif

} // namespace bmpbinary
