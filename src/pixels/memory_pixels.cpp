// SPDX-License-Identifier: MIT
// The decision of rows held in memory. Every path gathers the white pixels
// of a step into a mask (bit i for pixel i) and writes the mask as bytes or
// bits; a colour's mask comes from the same integer sums as the 24-bit file
// loops (src/pixels/bgr24_pixels.cpp), with the sums near the threshold
// settled by ComputeGray through IsWhite, so every path gives the same bytes.
#include <cstring>
#include <initializer_list>

#include "pixels/bit_reversal.h"
#include "pixels/gray_sums.h"
#include "pixels/memory_pixels.h"

namespace bmpbinary {

namespace {

// kEightBytes.bytes[m]: the decided bytes of eight pixels whose white ones
// are the set bits of m.
struct EightByteTable {
    std::uint8_t bytes[256][8];
};

constexpr EightByteTable MakeEightByteTable() {
    EightByteTable t{};
    for (unsigned m = 0; m < 256; ++m) {
        for (unsigned i = 0; i < 8; ++i) {
            t.bytes[m][i] = (m >> i) & 1 ? 255 : 0;
        }
    }
    return t;
}

constexpr EightByteTable kEightBytes = MakeEightByteTable();

// Packed colour pixels of Size bytes, red first when Rgb. Scalar decides up
// to 32 of them.
template <unsigned Size, bool Rgb> struct ColourPixels {
    static constexpr unsigned kSize = Size;
    // The sum weights of the pixel's first and third bytes, as the halves of
    // a 32-bit lane for the vector multiply-add.
    static constexpr std::int32_t kOuterWeights = Rgb ? kRedFirstWeights : kBlueFirstWeights;

    static std::uint32_t Scalar(const GrayDecision& d, const std::uint8_t* p, std::size_t n) {
        std::uint32_t mask = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t* q = p + Size * i;
            const bool white = Rgb ? IsWhite(d, q[2], q[1], q[0]) : IsWhite(d, q[0], q[1], q[2]);
            mask |= static_cast<std::uint32_t>(white) << i;
        }
        return mask;
    }
};

struct GrayPixels {
    static constexpr unsigned kSize = 1;

    static std::uint32_t Scalar(const GrayDecision& d, const std::uint8_t* p, std::size_t n) {
        std::uint32_t mask = 0;
        for (std::size_t i = 0; i < n; ++i) {
            mask |= static_cast<std::uint32_t>(p[i] >= d.threshold) << i;
        }
        return mask;
    }
};

// The white mask of pixels from p on with the bits of the near ones (set in
// near) decided again by ComputeGray, one pixel at a time.
template <class Pixels>
std::uint32_t SettleNearPixels(const GrayDecision& d, const std::uint8_t* p, std::uint32_t white,
                               std::uint32_t near) {
    for (unsigned i = 0; near != 0; ++i, near >>= 1) {
        if (near & 1u) {
            const std::uint32_t bit = 1u << i;
            white = (white & ~bit) | (Pixels::Scalar(d, p + Pixels::kSize * i, 1) << i);
        }
    }
    return white;
}

// A path's step: kStep pixels decided at a time by Mask, whose loads need
// kReach pixels' bytes to be there.
template <class Pixels> struct ScalarSteps {
    using PixelKind = Pixels;
    static constexpr std::size_t kStep = 8;
    static constexpr std::size_t kReach = 8;
    GrayDecision decision;

    std::uint32_t Mask(const std::uint8_t* p) const { return Pixels::Scalar(decision, p, kStep); }
};

#if defined(BMPBINARY_HAVE_SSE2)
// The white lanes of four sums, in bits 0-3, and in *near the lanes whose
// sums are near the threshold (where (sum - nearStart) >> 8 is 0, kNearSums
// being 256), for ComputeGray to settle.
std::uint32_t WhiteOfFourSumsSSE2(const GrayDecision& d, __m128i sums, std::uint32_t* near) {
    const __m128i offsets = _mm_sub_epi32(sums, _mm_set1_epi32(d.nearStart));
    const __m128i nearLanes = _mm_cmpeq_epi32(_mm_srai_epi32(offsets, 8), _mm_setzero_si128());
    *near = static_cast<std::uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(nearLanes)));
    return static_cast<std::uint32_t>(
        _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(sums, _mm_set1_epi32(d.whiteAbove)))));
}

template <class Pixels> struct SSE2Steps {
    using PixelKind = Pixels;
    static constexpr std::size_t kStep = 16;
    // The last four 3-byte pixels are read as 16 bytes.
    static constexpr std::size_t kReach = Pixels::kSize == 3 ? 18 : 16;
    GrayDecision decision;

    std::uint32_t Mask(const std::uint8_t* p) const {
        std::uint32_t mask = 0;
        for (unsigned group = 0; group < 4; ++group) {
            const std::uint8_t* q = p + Pixels::kSize * 4 * group;
            const __m128i sums =
                Pixels::kSize == 3
                    ? FourGraySumsSSE2(q, Pixels::kOuterWeights)
                    : SumsOfFourLanesSSE2(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)),
                                          Pixels::kOuterWeights);
            std::uint32_t near = 0;
            std::uint32_t white = WhiteOfFourSumsSSE2(decision, sums, &near);
            if (near != 0) [[unlikely]] {
                white = SettleNearPixels<Pixels>(decision, q, white, near);
            }
            mask |= white << (4 * group);
        }
        return mask;
    }
};

template <> struct SSE2Steps<GrayPixels> {
    using PixelKind = GrayPixels;
    static constexpr std::size_t kStep = 16;
    static constexpr std::size_t kReach = 16;
    GrayDecision decision;

    // A gray byte g is white when max(g, threshold) is g.
    std::uint32_t Mask(const std::uint8_t* p) const {
        const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i t = _mm_set1_epi8(static_cast<char>(decision.threshold));
        return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(g, t), g)));
    }
};
#endif

#if defined(BMPBINARY_HAVE_AVX2)
// The white lanes of eight sums, in bits 0-7, and the near ones in *near.
BMPBINARY_TARGET_AVX2 std::uint32_t WhiteOfEightSumsAVX2(const GrayDecision& d, __m256i sums,
                                                         std::uint32_t* near) {
    const __m256i nearLanes = _mm256_cmpeq_epi32(
        _mm256_srai_epi32(_mm256_sub_epi32(sums, _mm256_set1_epi32(d.nearStart)), 8),
        _mm256_setzero_si256());
    *near = static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(nearLanes)));
    return static_cast<std::uint32_t>(_mm256_movemask_ps(
        _mm256_castsi256_ps(_mm256_cmpgt_epi32(sums, _mm256_set1_epi32(d.whiteAbove)))));
}

// Mask is compiled for AVX2 alone and so is not inlined into the row loop:
// it takes 32 pixels a call to keep the call's share small.
template <class Pixels> struct AVX2Steps {
    using PixelKind = Pixels;
    static constexpr std::size_t kStep = 32;
    // The last eight 3-byte pixels are read as 28 bytes.
    static constexpr std::size_t kReach = Pixels::kSize == 3 ? 34 : 32;
    GrayDecision decision;

    BMPBINARY_TARGET_AVX2 std::uint32_t Mask(const std::uint8_t* p) const {
        std::uint32_t mask = 0;
        for (unsigned group = 0; group < 4; ++group) {
            const std::uint8_t* q = p + Pixels::kSize * 8 * group;
            const __m256i sums = Pixels::kSize == 3 ? EightGraySumsAVX2(q, Pixels::kOuterWeights)
                                                    : EightGraySums32AVX2(q, Pixels::kOuterWeights);
            std::uint32_t near = 0;
            std::uint32_t white = WhiteOfEightSumsAVX2(decision, sums, &near);
            if (near != 0) [[unlikely]] {
                white = SettleNearPixels<Pixels>(decision, q, white, near);
            }
            mask |= white << (8 * group);
        }
        return mask;
    }
};

template <> struct AVX2Steps<GrayPixels> {
    using PixelKind = GrayPixels;
    static constexpr std::size_t kStep = 32;
    static constexpr std::size_t kReach = 32;
    GrayDecision decision;

    BMPBINARY_TARGET_AVX2 std::uint32_t Mask(const std::uint8_t* p) const {
        const __m256i g = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i t = _mm256_set1_epi8(static_cast<char>(decision.threshold));
        return static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(g, t), g)));
    }
};
#endif

// Writes the decisions of n pixels (n a multiple of 8, or the row's last
// pixels) starting at pixel `first` of the output row, each flipped where
// flip has its bit set.
template <DecidedRowFormat Output>
void PutDecisions(std::uint8_t* out, std::size_t first, std::uint32_t mask, std::uint32_t flip,
                  std::size_t n) {
    if (n < 32) {
        flip &= (1u << n) - 1; // the unused bits of a last byte stay 0
    }
    mask ^= flip;
    for (std::size_t k = 0; k < n; k += 8) {
        const unsigned eight = (mask >> k) & 0xFFu;
        if constexpr (Output == DecidedRowFormat::kBytes) {
            std::memcpy(out + first + k, kEightBytes.bytes[eight], n - k < 8 ? n - k : 8);
        } else {
            out[(first + k) / 8] = kBitReversal.byte[eight];
        }
    }
}

// Every read of a step happens before its writes, so a row of gray bytes
// can be decided in place.
template <class Steps, DecidedRowFormat Output>
void DecideRowBySteps(const GrayDecision& decision, const std::uint8_t* in, std::size_t count,
                      std::uint8_t* out, std::uint32_t flip) {
    using Pixels = typename Steps::PixelKind;
    const Steps steps{decision};
    std::size_t c = 0;
    for (; c + Steps::kReach <= count; c += Steps::kStep) {
        PutDecisions<Output>(out, c, steps.Mask(in + Pixels::kSize * c), flip, Steps::kStep);
    }
    for (; c < count; c += 8) {
        const std::size_t n = count - c < 8 ? count - c : 8;
        PutDecisions<Output>(out, c, Pixels::Scalar(decision, in + Pixels::kSize * c, n), flip, n);
    }
}

using MemoryRowLoop = void (*)(const GrayDecision&, const std::uint8_t*, std::size_t, std::uint8_t*,
                               std::uint32_t);

template <template <class> class Steps, DecidedRowFormat Output>
MemoryRowLoop RowLoopOfFormat(MemoryPixelFormat format) {
    switch (format) {
    case MemoryPixelFormat::kBGR24:
        return DecideRowBySteps<Steps<ColourPixels<3, false>>, Output>;
    case MemoryPixelFormat::kRGB24:
        return DecideRowBySteps<Steps<ColourPixels<3, true>>, Output>;
    case MemoryPixelFormat::kBGRA32:
        return DecideRowBySteps<Steps<ColourPixels<4, false>>, Output>;
    case MemoryPixelFormat::kRGBA32:
        return DecideRowBySteps<Steps<ColourPixels<4, true>>, Output>;
    case MemoryPixelFormat::kGray8:
        return DecideRowBySteps<Steps<GrayPixels>, Output>;
    }
    return nullptr;
}

template <template <class> class Steps>
MemoryRowLoop RowLoopOfOutput(MemoryPixelFormat format, DecidedRowFormat output) {
    return output == DecidedRowFormat::kBytes
               ? RowLoopOfFormat<Steps, DecidedRowFormat::kBytes>(format)
               : RowLoopOfFormat<Steps, DecidedRowFormat::kBits>(format);
}

MemoryRowLoop RowLoopOn(PixelPath path, MemoryPixelFormat format, DecidedRowFormat output) {
    switch (path) {
    case PixelPath::kScalar:
        return RowLoopOfOutput<ScalarSteps>(format, output);
    case PixelPath::kSSE2:
#if defined(BMPBINARY_HAVE_SSE2)
        return RowLoopOfOutput<SSE2Steps>(format, output);
#else
        return nullptr;
#endif
    case PixelPath::kAVX2:
#if defined(BMPBINARY_HAVE_AVX2)
        return RowLoopOfOutput<AVX2Steps>(format, output);
#else
        return nullptr;
#endif
    }
    return nullptr;
}

PixelPath FastestMemoryPath() {
    for (PixelPath path : {PixelPath::kAVX2, PixelPath::kSSE2}) {
        if (CanUsePixelPath(path)) {
            return path;
        }
    }
    return PixelPath::kScalar;
}

} // namespace

unsigned BytesPerMemoryPixel(MemoryPixelFormat format) {
    switch (format) {
    case MemoryPixelFormat::kBGR24:
    case MemoryPixelFormat::kRGB24:
        return 3;
    case MemoryPixelFormat::kBGRA32:
    case MemoryPixelFormat::kRGBA32:
        return 4;
    case MemoryPixelFormat::kGray8:
        return 1;
    }
    return 0;
}

std::uint64_t DecidedRowBytes(DecidedRowFormat format, std::uint64_t width) {
    return format == DecidedRowFormat::kBytes ? width : (width + 7) / 8;
}

void DecideMemoryPixelsOn(PixelPath path, const GrayDecision& decision, MemoryPixelFormat format,
                          DecidedRowFormat output, const std::uint8_t* in, std::size_t count,
                          std::uint8_t* out, bool invert) {
    RowLoopOn(path, format, output)(decision, in, count, out, invert ? 0xFFFFFFFFu : 0u);
}

void DecideMemoryPixels(const GrayDecision& decision, MemoryPixelFormat format,
                        DecidedRowFormat output, const std::uint8_t* in, std::size_t count,
                        std::uint8_t* out, bool invert) {
    static const PixelPath fastest = FastestMemoryPath();
    DecideMemoryPixelsOn(fastest, decision, format, output, in, count, out, invert);
}

} // namespace bmpbinary
