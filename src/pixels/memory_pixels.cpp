// SPDX-License-Identifier: MIT
// The decision of rows held in memory. Every path gathers the white pixels
// of a step into a mask (bit i for pixel i) and writes the mask as bytes or
// bits, except that the AVX2 path stores a step's bytes straight from its
// vector when no pixel of it is near the threshold; a colour's decision comes
// from the same integer sums as the 24-bit file loops
// (src/pixels/bgr24_pixels.cpp), with the sums near the threshold settled by
// ComputeGray through IsWhite, so every path gives the same bytes.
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

// The pixels from first on that are too few for a whole step, 8 at a time
// by Scalar.
template <class Pixels, DecidedRowFormat Output>
void DecideRowTail(const GrayDecision& d, const std::uint8_t* in, std::size_t first,
                   std::size_t count, std::uint8_t* out, std::uint32_t flip) {
    for (std::size_t c = first; c < count; c += 8) {
        const std::size_t n = count - c < 8 ? count - c : 8;
        PutDecisions<Output>(out, c, Pixels::Scalar(d, in + Pixels::kSize * c, n), flip, n);
    }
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
// The decisions of 32 colour pixels from p on, one signed byte a pixel in
// pixel order: above 0 white, below 0 black, 0 near the threshold (for
// ComputeGray to settle). Each byte comes from (sum - nearStart) >> 8, which
// is 0 exactly for the kNearSums sums from nearStart on and lies within
// +-32640, so the packing to 16 bits keeps it and the saturating packing to 8
// bits keeps its sign.
template <class Pixels>
BMPBINARY_TARGET_AVX2 inline __m256i DecisionBytesOf32PixelsAVX2(const GrayDecision& d,
                                                                 const std::uint8_t* p) {
    const __m256i nearStart = _mm256_set1_epi32(d.nearStart);
    __m256i groups[4];
    for (unsigned group = 0; group < 4; ++group) {
        const std::uint8_t* q = p + Pixels::kSize * 8 * group;
        const __m256i sums = Pixels::kSize == 3 ? EightGraySumsAVX2(q, Pixels::kOuterWeights)
                                                : EightGraySums32AVX2(q, Pixels::kOuterWeights);
        groups[group] = _mm256_srai_epi32(_mm256_sub_epi32(sums, nearStart), 8);
    }
    // The packings work within each 128-bit half, leaving the 4-pixel runs in
    // the order 0, 8, 16, 24, 4, 12, 20, 28; the permutation restores it.
    const __m256i bytes = _mm256_packs_epi16(_mm256_packs_epi32(groups[0], groups[1]),
                                             _mm256_packs_epi32(groups[2], groups[3]));
    return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// The AVX2 row loops are compiled for AVX2 as a whole, so that the vector
// steps inline into them. Bytes go out as one 32-byte store a step; a step
// with a pixel near the threshold goes through the white mask instead.
template <class Pixels> struct AVX2Steps {
    static constexpr std::size_t kStep = 32;
    // The last eight 3-byte pixels are read as 28 bytes.
    static constexpr std::size_t kReach = Pixels::kSize == 3 ? 34 : 32;

    template <DecidedRowFormat Output>
    BMPBINARY_TARGET_AVX2 static void DecideRow(const GrayDecision& d, const std::uint8_t* in,
                                                std::size_t count, std::uint8_t* out,
                                                std::uint32_t flip) {
        const __m256i flipBytes = _mm256_set1_epi32(static_cast<int>(flip));
        std::size_t c = 0;
        for (; c + kReach <= count; c += kStep) {
            const std::uint8_t* p = in + Pixels::kSize * c;
            const __m256i decisions = DecisionBytesOf32PixelsAVX2<Pixels>(d, p);
            const __m256i white = _mm256_cmpgt_epi8(decisions, _mm256_setzero_si256());
            const auto near = static_cast<std::uint32_t>(
                _mm256_movemask_epi8(_mm256_cmpeq_epi8(decisions, _mm256_setzero_si256())));
            if (Output == DecidedRowFormat::kBytes && near == 0) [[likely]] {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + c),
                                    _mm256_xor_si256(white, flipBytes));
                continue;
            }
            std::uint32_t mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(white));
            if (near != 0) [[unlikely]] {
                mask = SettleNearPixels<Pixels>(d, p, mask, near);
            }
            PutDecisions<Output>(out, c, mask, flip, kStep);
        }
        DecideRowTail<Pixels, Output>(d, in, c, count, out, flip);
    }
};

// A gray byte g is white when max(g, threshold) is g. Each step reads its
// 32 bytes before it writes, so a row can be decided in place.
template <> struct AVX2Steps<GrayPixels> {
    static constexpr std::size_t kStep = 32;

    template <DecidedRowFormat Output>
    BMPBINARY_TARGET_AVX2 static void DecideRow(const GrayDecision& d, const std::uint8_t* in,
                                                std::size_t count, std::uint8_t* out,
                                                std::uint32_t flip) {
        const __m256i flipBytes = _mm256_set1_epi32(static_cast<int>(flip));
        const __m256i t = _mm256_set1_epi8(static_cast<char>(d.threshold));
        std::size_t c = 0;
        for (; c + kStep <= count; c += kStep) {
            const __m256i g = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + c));
            const __m256i white = _mm256_cmpeq_epi8(_mm256_max_epu8(g, t), g);
            if constexpr (Output == DecidedRowFormat::kBytes) {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + c),
                                    _mm256_xor_si256(white, flipBytes));
            } else {
                PutDecisions<Output>(
                    out, c, static_cast<std::uint32_t>(_mm256_movemask_epi8(white)), flip, kStep);
            }
        }
        DecideRowTail<GrayPixels, Output>(d, in, c, count, out, flip);
    }
};
#endif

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
    DecideRowTail<Pixels, Output>(decision, in, c, count, out, flip);
}

// The decisions of white, 32 at a time gathered into a mask as the steps
// above gather theirs.
template <DecidedRowFormat Output>
void WriteWhitesAs(const std::uint8_t* white, std::size_t count, std::uint8_t* out,
                   std::uint32_t flip) {
    for (std::size_t c = 0; c < count; c += 32) {
        const std::size_t n = count - c < 32 ? count - c : 32;
        std::uint32_t mask = 0;
        for (std::size_t i = 0; i < n; ++i) {
            mask |= static_cast<std::uint32_t>(white[c + i] & 1u) << i;
        }
        PutDecisions<Output>(out, c, mask, flip, n);
    }
}

using MemoryRowLoop = void (*)(const GrayDecision&, const std::uint8_t*, std::size_t, std::uint8_t*,
                               std::uint32_t);

// Steps that bring a row loop of their own (compiled for their vector unit
// as a whole) give it; the others share DecideRowBySteps.
template <class Steps, DecidedRowFormat Output> MemoryRowLoop RowLoopOfSteps() {
    if constexpr (requires { &Steps::template DecideRow<Output>; }) {
        return &Steps::template DecideRow<Output>;
    } else {
        return DecideRowBySteps<Steps, Output>;
    }
}

template <template <class> class Steps, DecidedRowFormat Output>
MemoryRowLoop RowLoopOfFormat(MemoryPixelFormat format) {
    switch (format) {
    case MemoryPixelFormat::kBGR24:
        return RowLoopOfSteps<Steps<ColourPixels<3, false>>, Output>();
    case MemoryPixelFormat::kRGB24:
        return RowLoopOfSteps<Steps<ColourPixels<3, true>>, Output>();
    case MemoryPixelFormat::kBGRA32:
        return RowLoopOfSteps<Steps<ColourPixels<4, false>>, Output>();
    case MemoryPixelFormat::kRGBA32:
        return RowLoopOfSteps<Steps<ColourPixels<4, true>>, Output>();
    case MemoryPixelFormat::kGray8:
        return RowLoopOfSteps<Steps<GrayPixels>, Output>();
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

void WriteWhiteRow(const std::uint8_t* white, std::size_t count, DecidedRowFormat output,
                   std::uint8_t* out, bool invert) {
    const std::uint32_t flip = invert ? 0xFFFFFFFFu : 0u;
    if (output == DecidedRowFormat::kBytes) {
        WriteWhitesAs<DecidedRowFormat::kBytes>(white, count, out, flip);
    } else {
        WriteWhitesAs<DecidedRowFormat::kBits>(white, count, out, flip);
    }
}

} // namespace bmpbinary
