/* SPDX-License-Identifier: MIT */
// The one conversion behind every door: the headers are read and judged
// first, then the file streams through, a band at a time, from the reader
// through the decision for its pixel format into the writer. Memory stays
// bounded whatever the headers declare.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bmpbinary.h"
#include "format/bmp_layout.h"

namespace bmpbinary {

// Where a conversion failed and why, for the door to word its message, with
// the result each step fails with.
enum class FailedStep {
    kNone,
    kRead,    // reading the input: BMPBINARY_ERROR_READ_INPUT
    kFormat,  // the input's headers: BMPBINARY_ERROR_UNSUPPORTED_FORMAT, or
              // BMPBINARY_ERROR_IMAGE_TOO_LARGE past a BMP file's or max_pixels' bound
    kPrepare, // the door's own step before writing (opening the output): its own result
    kWrite,   // handing bytes to the writer: BMPBINARY_ERROR_WRITE_OUTPUT
    kMemory,  // the band buffers: BMPBINARY_ERROR_OUT_OF_MEMORY
    kCancel,  // the cancel flag was set: BMPBINARY_ERROR_CANCELLED
};

struct ConvertOutcome {
    std::int32_t result = BMPBINARY_OK;
    FailedStep step = FailedStep::kNone;
    int systemError = 0;
    std::uint64_t filledBytes = 0; // bytes a short input lacked, written as 0xFF
    char reason[160] = {};         // for kFormat
};

struct ByteSource {
    // Returns bytes read into buffer (> 0), 0 at the end, < 0 on error with
    // *error set to an errno value (or 0 when there is none).
    std::ptrdiff_t (*read)(void* user, void* buffer, std::size_t capacity, int* error);
    void* user;
    // The same from byte offset of the input, leaving where read goes on
    // as it was: 0 at or past the end. Null where the input cannot be read
    // again (a pipe, standard input, a stream): Sauvola's method then keeps
    // the rows it would read again from here.
    std::ptrdiff_t (*readAt)(void* user, void* buffer, std::size_t capacity, std::uint64_t offset,
                             int* error) = nullptr;
    // Whether readAt may be called from several threads at once, each at
    // its own offset (POSIX pread): Sauvola's team then reads the rows it
    // decides itself.
    bool readAtFromThreads = false;
};

struct ByteSink {
    // Takes all bytes; returns false on error with *error set.
    bool (*write)(void* user, const void* data, std::size_t size, int* error);
    void* user;
};

// The layout of the output, chosen by the caller once per call.
enum class OutputKind {
    kSameLayout, // the input's own layout, its pixels made black and white
    kBilevel,    // a 1-bit BMP (format/bilevel_file.h)
};

// How each pixel is decided.
enum class ConvertMethod {
    kThreshold, // its gray value against the threshold
    kSauvola,   // its gray value against a local threshold (pixels/sauvola.h)
    kDither,    // error diffusion around the threshold (pixels/dither.h)
};

inline constexpr std::uint32_t kDefaultSauvolaWindow = 31;
inline constexpr std::uint32_t kDefaultSauvolaKMilli = 200;

struct ConvertSettings {
    std::uint8_t threshold = 0;
    ConvertMethod method = ConvertMethod::kThreshold;
    std::uint32_t window = kDefaultSauvolaWindow; // Sauvola's, odd, 3-1023
    std::uint32_t sauvolaKMilli = kDefaultSauvolaKMilli;
    // Black where the gray value is at or above the threshold, white below.
    bool invert = false;
    OutputKind output = OutputKind::kSameLayout;
    std::uint64_t maxPixels = 0; // 0: no limit beyond the format's own
    // The input's size where the door knows it (a regular file, a buffer),
    // so that a pixel limit also bounds the filling before the pixel data.
    std::uint64_t inputSize = UINT64_MAX;
    const volatile int* cancel = nullptr;
    // Called once the headers are accepted and before anything is written,
    // with the layout: a door opens its output or checks its room here.
    // Returns BMPBINARY_OK to go on, else a result that ends the call (the
    // door sets systemError through the pointer).
    std::int32_t (*prepare)(void* user, const BMPLayout& layout, int* systemError) = nullptr;
    void* prepareUser = nullptr;
};

// The size of the output of an input of inputSize bytes with this layout.
std::uint64_t ConvertedSizeOf(const BMPLayout& layout, OutputKind output, std::uint64_t inputSize);

// Whether a conversion from a buffer into the same buffer writes every byte
// only after the input bytes it lands on were read, for a source that
// returns as much as it is asked. Every output does when the engine's first
// read, a band, takes the whole input. Beyond that, the same layout does
// when the output starts where the input starts or before it (each byte is
// written where its input byte was), and a 1-bit output when every row of
// fixed-size pixel data ends in the output no later than in the input (the
// output is handed over only after its input rows were taken).
// outputAhead: how many bytes after the input's start the output starts.
bool OutputStaysBehindInput(const BMPLayout& layout, OutputKind output, std::uint64_t inputSize,
                            std::uint64_t outputAhead);

// Streams source into sink. On failure the sink may have been given some of
// the output; the door discards it.
ConvertOutcome ConvertBMP(const ByteSource& source, const ByteSink& sink,
                          const ConvertSettings& settings);

// The gray counts of every pixel of the input, by the rule the conversion
// decides with.
ConvertOutcome CountGrayBMP(const ByteSource& source, const ConvertSettings& settings,
                            std::uint64_t histogram[256]);

} // namespace bmpbinary
