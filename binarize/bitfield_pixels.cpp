// The black-or-white loops of 16- and 32-bit bit-field pixels. Each pixel's
// colour bits become all ones or all zeros and its other bits stay. Four
// loops serve the formats:
// - 32-bit pixels with 8-bit blue, green and red in bytes 0, 1 and 2 (BI_RGB
//   and its BI_BITFIELDS twin): each pixel is one 32-bit lane, decided with
//   the 24-bit path's sums, 4 at a time with SSE2 and 8 with AVX2;
// - 16-bit pixels whose channels have up to 8 bits: a bit per pixel value,
//   decided once per call;
// - other pixels whose channels have up to 8 bits: the scale tables;
// - the rest (a channel of 9 bits or more): ScaleChannel per pixel.
#include <cstring>
#include <initializer_list>

#include "binarize/pixel_formats.h"

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define BMPBINARY_HAVE_SSE2 1
#endif
// As in binarize_pixels.cpp: the AVX2 loop is compiled for that instruction
// set alone and chosen at run time.
#if defined(BMPBINARY_HAVE_SSE2) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define BMPBINARY_HAVE_AVX2 1
#define BMPBINARY_TARGET_AVX2 __attribute__((target("avx2")))
#endif

namespace bmpbinary {

namespace {

// Kept as a plain int in BitfieldKernel::loop. MakeBitfieldKernel picks the value and
// BinarizeBitfieldPixelsOn switches on it, with kLoopWide as the default case.
enum BitfieldLoop : int { kLoopBGRX, kLoopTable16, kLoopNarrow, kLoopWide };

constexpr std::uint32_t kColourBytes = 0x00FFFFFFu; // blue, green, red of a BGRX pixel

// Pixels are little-endian in the file, whatever the processor's order.
std::uint32_t ReadPixel(const std::uint8_t* p, unsigned bytesPerPixel) {
    // The casts come before the shifts because a byte promotes to int, where a p[3] of 128 or more
    // shifted by 24 would reach the sign bit. A 2-byte pixel leaves bits 16-31 zero, so its value
    // stays below 65536.
    std::uint32_t v = p[0] | static_cast<std::uint32_t>(p[1]) << 8;
    if (bytesPerPixel == 4) {
        v |= static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    }
    return v;
}

void WritePixel(std::uint8_t* p, std::uint32_t v, unsigned bytesPerPixel) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    if (bytesPerPixel == 4) {
        p[2] = static_cast<std::uint8_t>(v >> 16);
        p[3] = static_cast<std::uint8_t>(v >> 24);
    }
}

// With colourBits 0x7FFF, pixel 0x9234 becomes 0xFFFF when white and 0x8000 when black: bit 15
// lies outside the channels and survives both ways.
std::uint32_t Binarized(std::uint32_t pixel, std::uint32_t colourBits, bool white) {
    return white ? pixel | colourBits : pixel & ~colourBits;
}

// Masking before shifting leaves an index below 2^bits, so the channel may have at most 8 bits for
// the 256-entry table. With green mask 0x07E0 and shift 5, pixel 0x0400 reads entry 32, which
// holds 130.
std::uint8_t TableEntry(const std::uint8_t* table, const ChannelMask& channel,
                        std::uint32_t pixel) {
    return table[(pixel & channel.mask) >> channel.shift];
}

// Usable once MakeBitfieldKernel has set the decision and filled all three scale tables, which it
// does for narrow formats other than BGRX.
bool IsWhiteByTables(const BitfieldKernel& k, std::uint32_t pixel) {
    return IsWhite(k.decision, TableEntry(k.blueScale, k.format.blue, pixel),
                   TableEntry(k.greenScale, k.format.green, pixel),
                   TableEntry(k.redScale, k.format.red, pixel));
}

// Works from the format alone and leaves the scale tables unread, since a channel of 9 bits or
// more has more values than a table has entries.
bool IsWhiteByScaling(const BitfieldKernel& k, std::uint32_t pixel) {
    std::uint8_t blue = 0;
    std::uint8_t green = 0;
    std::uint8_t red = 0;
    BitfieldColour(k.format, pixel, &blue, &green, &red);
    return IsWhite(k.decision, blue, green, red);
}

// Besides being a path of its own, this finishes the SIMD loops' leftover pixels and redoes their
// blocks that hold a sum near the threshold. A count of 0 writes nothing.
void BinarizeBGRXScalar(const BitfieldKernel& k, const std::uint8_t* in, std::size_t count,
                        std::uint8_t* out) {
    for (std::size_t c = 0; c < count; ++c) {
        const std::uint8_t* p = in + 4 * c;
        const std::uint8_t v = IsWhite(k.decision, p[0], p[1], p[2]) ? 255 : 0;
        std::uint8_t* o = out + 4 * c;
        o[0] = v;
        o[1] = v;
        o[2] = v;
        o[3] = p[3];
    }
}

void BinarizeTable16(const BitfieldKernel& k, const std::uint8_t* in, std::size_t count,
                     std::uint8_t* out) {
    for (std::size_t c = 0; c < count; ++c) {
        const std::uint32_t pixel = ReadPixel(in + 2 * c, 2);
        // One bit per pixel value, eight values to a byte, lowest bit first: pixel 0x1234 is bit 4
        // of byte 0x246.
        const bool white = (k.whitePixels[pixel >> 3] >> (pixel & 7u) & 1u) != 0;
        WritePixel(out + 2 * c, Binarized(pixel, k.colourBits, white), 2);
    }
}

void BinarizeNarrow(const BitfieldKernel& k, const std::uint8_t* in, std::size_t count,
                    std::uint8_t* out) {
    // MakeBitfieldKernel sends narrow 2-byte formats to BinarizeTable16, so a kernel it prepared
    // brings 4-byte pixels here.
    const unsigned size = k.format.bytesPerPixel;
    for (std::size_t c = 0; c < count; ++c) {
        const std::uint32_t pixel = ReadPixel(in + size * c, size);
        WritePixel(out + size * c, Binarized(pixel, k.colourBits, IsWhiteByTables(k, pixel)), size);
    }
}

void BinarizeWide(const BitfieldKernel& k, const std::uint8_t* in, std::size_t count,
                  std::uint8_t* out) {
    // Both pixel sizes come here: a 2-byte format with one channel of 9 bits or more is wide too.
    const unsigned size = k.format.bytesPerPixel;
    for (std::size_t c = 0; c < count; ++c) {
        const std::uint32_t pixel = ReadPixel(in + size * c, size);
        WritePixel(out + size * c, Binarized(pixel, k.colourBits, IsWhiteByScaling(k, pixel)),
                   size);
    }
}

#if defined(BMPBINARY_HAVE_SSE2)
// Four BGRX pixels, one per 32-bit lane: multiply-add on the lanes' 16-bit
// halves forms blue * kBlueSumWeight + red * kRedSumWeight and
// green * kGreenSumWeight exactly, as in the 24-bit loops. The colour bytes
// of the output are the lane's decision, byte 3 the input's.
void BinarizeBGRXSSE2(const BitfieldKernel& k, const std::uint8_t* in, std::size_t count,
                      std::uint8_t* out) {
    // Blue's weight sits in the low 16 bits of a lane and red's in the high 16, matching where
    // blueRedBytes leaves the two colours. The multiply-add reads the halves as signed, so each
    // weight has to stay below 2^15.
    const __m128i blueRedWeights = _mm_set1_epi32(kBlueSumWeight | kRedSumWeight << 16);
    // The high half is 0, so the multiply-add yields green's product alone.
    const __m128i greenWeights = _mm_set1_epi32(kGreenSumWeight);
    const __m128i lowBytes = _mm_set1_epi32(0xFF);
    const __m128i blueRedBytes = _mm_set1_epi32(0x00FF00FF);
    const __m128i colourBytes = _mm_set1_epi32(static_cast<int>(kColourBytes));
    const __m128i nearStart = _mm_set1_epi32(k.decision.nearStart);
    const __m128i whiteAbove = _mm_set1_epi32(k.decision.whiteAbove);
    std::size_t c = 0;
    for (; c + 4 <= count; c += 4) {
        const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * c));
        // The mask 0x00FF00FF leaves blue and red as 16-bit halves. Shifting by 8 brings green to
        // the lowest byte, where lowBytes strips the red and the fourth byte that moved down with
        // it. With weights adding up to 32767, a sum is at most 255 * 32767, well inside a signed
        // lane.
        const __m128i sums = _mm_add_epi32(
            _mm_madd_epi16(_mm_and_si128(pixels, blueRedBytes), blueRedWeights),
            _mm_madd_epi16(_mm_and_si128(_mm_srli_epi32(pixels, 8), lowBytes), greenWeights));
        // A sum is near the threshold when (sum - nearStart) >> 8 is 0.
        const __m128i near =
            _mm_cmpeq_epi32(_mm_srai_epi32(_mm_sub_epi32(sums, nearStart), 8), _mm_setzero_si128());
        // Outside the near range the integer sum decides exactly as ComputeGray does, so a block
        // without near lanes needs no double arithmetic. A single near lane sends all four pixels
        // to the scalar loop, which keeps the output identical on every path.
        if (_mm_movemask_epi8(near) == 0) [[likely]] {
            // The comparison gives a lane of all ones or all zeros. Cutting it to the colour bytes
            // leaves byte 3 zero, ready to take the input's byte 3 in the OR below.
            const __m128i white = _mm_and_si128(_mm_cmpgt_epi32(sums, whiteAbove), colourBytes);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * c),
                             _mm_or_si128(_mm_andnot_si128(colourBytes, pixels), white));
        } else {
            BinarizeBGRXScalar(k, in + 4 * c, 4, out + 4 * c);
        }
    }
    // Handles the 0 to 3 pixels left over: for a count of 10 the loop stops at c = 8 and 2 remain.
    // A full vector here would read and write past the end of the rows.
    BinarizeBGRXScalar(k, in + 4 * c, count - c, out + 4 * c);
}
#endif

#if defined(BMPBINARY_HAVE_AVX2)
// The same steps as the SSE2 loop on eight lanes. The function holds AVX2 instructions whatever
// the rest of the build targets, so it has to be reached through BGRXLoopFor, which asks the
// processor first.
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
        // testz of a value with itself is nonzero exactly when all its bits are 0, that is, when
        // no lane is near the threshold.
        if (_mm256_testz_si256(near, near)) [[likely]] {
            const __m256i white =
                _mm256_and_si256(_mm256_cmpgt_epi32(sums, whiteAbove), colourBytes);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * c),
                                _mm256_or_si256(_mm256_andnot_si256(colourBytes, pixels), white));
        } else {
            BinarizeBGRXScalar(k, in + 4 * c, 8, out + 4 * c);
        }
    }
    // Up to 7 pixels remain: a count of 15 takes one block of 8 and leaves 7 to the scalar loop.
    BinarizeBGRXScalar(k, in + 4 * c, count - c, out + 4 * c);
}
#endif

using BitfieldLoopFunction = void (*)(const BitfieldKernel&, const std::uint8_t*, std::size_t,
                                      std::uint8_t*);

// Null means that this build or this processor has no such loop. The scalar path has a loop in
// every build.
BitfieldLoopFunction BGRXLoopFor(PixelPath path) {
    switch (path) {
    case PixelPath::kScalar:
        return BinarizeBGRXScalar;
    case PixelPath::kSSE2:
#if defined(BMPBINARY_HAVE_SSE2)
        return BinarizeBGRXSSE2;
#else
        return nullptr;
#endif
    case PixelPath::kAVX2:
#if defined(BMPBINARY_HAVE_AVX2)
        // Compiled in is not enough: the processor running the program may lack AVX2, and calling
        // the loop there would stop it with an illegal instruction.
        return __builtin_cpu_supports("avx2") ? BinarizeBGRXAVX2 : nullptr;
#else
        return nullptr;
#endif
    }
    return nullptr;
}

BitfieldLoopFunction FastestBGRXLoop() {
    // Widest first, since the first path that has a loop wins. The scalar loop is the fallback
    // when both give null.
    for (PixelPath path : {PixelPath::kAVX2, PixelPath::kSSE2}) {
        if (BitfieldLoopFunction loop = BGRXLoopFor(path)) {
            return loop;
        }
    }
    return BinarizeBGRXScalar;
}

// The masks have to match exactly because the BGRX loops have the byte positions built in. With
// red and blue swapped, the channels still have 8 bits and the format goes to kLoopNarrow.
bool IsBGRX(const BitfieldFormat& f) {
    return f.bytesPerPixel == 4 && f.red.mask == 0x00FF0000u && f.green.mask == 0x0000FF00u &&
           f.blue.mask == 0x000000FFu;
}

// Fills 2^bits entries and leaves the rest as they were; TableEntry's masked index cannot reach
// those. A 5-bit channel gets entries 0 to 31, with entry 16 holding 132 and entry 31 holding 255.
void FillScaleTable(const ChannelMask& channel, std::uint8_t* table) {
    for (std::uint32_t v = 0; v < (1u << channel.bits); ++v) {
        table[v] = ScaleChannel(v, channel.bits);
    }
}

// Needs the decision and the scale tables in place, as it asks IsWhiteByTables about all 65536
// values. The bits are cleared first because the loop just sets those of white pixels. The counter
// is 32 bits wide so that it can reach 1 << 16 and end the loop.
void FillWhitePixels(BitfieldKernel* k) {
    std::memset(k->whitePixels, 0, sizeof k->whitePixels);
    for (std::uint32_t pixel = 0; pixel < (1u << 16); ++pixel) {
        if (IsWhiteByTables(*k, pixel)) {
            k->whitePixels[pixel >> 3] |= static_cast<std::uint8_t>(1u << (pixel & 7u));
        }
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
    // Tested before narrow, because BGRX channels have 8 bits and would pass that test as well.
    // The BGRX and wide loops read no tables, so those are left unfilled for them.
    if (IsBGRX(format)) {
        kernel->loop = kLoopBGRX;
    } else if (!narrow) {
        kernel->loop = kLoopWide;
    } else {
        FillScaleTable(format.red, kernel->redScale);
        FillScaleTable(format.green, kernel->greenScale);
        FillScaleTable(format.blue, kernel->blueScale);
        kernel->loop = format.bytesPerPixel == 2 ? kLoopTable16 : kLoopNarrow;
        // Comes after the three tables are filled, since the white bits are worked out from them.
        if (kernel->loop == kLoopTable16) {
            FillWhitePixels(kernel);
        }
    }
}

// The path matters for BGRX kernels alone; the other formats have one loop each. For a BGRX kernel
// it has to be a path for which BGRXLoopFor returns a loop.
void BinarizeBitfieldPixelsOn(PixelPath path, const BitfieldKernel& kernel, const std::uint8_t* in,
                              std::size_t count, std::uint8_t* out) {
    switch (kernel.loop) {
    case kLoopBGRX:
        BGRXLoopFor(path)(kernel, in, count, out);
        break;
    case kLoopTable16:
        BinarizeTable16(kernel, in, count, out);
        break;
    case kLoopNarrow:
        BinarizeNarrow(kernel, in, count, out);
        break;
    default:
        BinarizeWide(kernel, in, count, out);
        break;
    }
}

void BinarizeBitfieldPixels(const BitfieldKernel& kernel, const std::uint8_t* in, std::size_t count,
                            std::uint8_t* out) {
    if (kernel.loop == kLoopBGRX) {
        // Chosen on the first BGRX call and kept, so later calls skip the processor query. C++
        // makes this initialisation happen once even when several threads arrive together.
        static const BitfieldLoopFunction fastest = FastestBGRXLoop();
        fastest(kernel, in, count, out);
    } else {
        // The path is a formality here, as the loops for these formats do not look at it.
        BinarizeBitfieldPixelsOn(PixelPath::kScalar, kernel, in, count, out);
    }
}

} // namespace bmpbinary
