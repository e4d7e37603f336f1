/* SPDX-License-Identifier: MIT */
/*
 * bmpbinary: turns a BMP picture into a black-and-white one.
 *
 * Two doors onto one conversion:
 *  - BMPBinary, the original entry: wide-character paths, five progress
 *    messages on standard output, a line on standard error on failure.
 *  - The quiet API (bmpbinary_*): files, memory and stream callbacks, with
 *    limits, cancellation and the reason for a failure as text. It never
 *    writes to standard output or standard error.
 *
 * Every function has C linkage and is exported by its undecorated name.
 * This header compiles as C89 and as C++.
 */
#ifndef BMPBINARY_H
#define BMPBINARY_H

#include <stddef.h>
#include <stdint.h>

#define BMPBINARY_VERSION_MAJOR 1
#define BMPBINARY_VERSION_MINOR 0
#define BMPBINARY_VERSION_PATCH 0
#define BMPBINARY_VERSION_TWEAK 1
#define BMPBINARY_VERSION_STRING "1.0.0.1"

#if defined(BMPBINARY_STATIC)
#define BMPBINARY_API
#elif defined(_WIN32)
#if defined(BMPBINARY_BUILDING)
#define BMPBINARY_API __declspec(dllexport)
#else
#define BMPBINARY_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define BMPBINARY_API __attribute__((visibility("default")))
#else
#define BMPBINARY_API
#endif

/*
 * Results. Success is 999; every failure is a distinct negative value, and a
 * failed call has left every existing file as it was.
 */
#define BMPBINARY_OK 999
/* A path is null or empty, its narrow form is longer than 199 bytes
   (BMPBinary only), a threshold is outside 0-255 (quiet API only), an
   argument is missing, bmpbinary_options is not one this library knows or
   asks for a method or window it cannot take, a 1-bit output in place
   would overtake its input, a local or diffused method asks for the same
   layout of an input with a colour table or RLE, or a histogram offers no
   threshold to choose (empty, or an unknown method). */
#define BMPBINARY_ERROR_BAD_ARGUMENT (-1)
/* The input file cannot be opened for reading. */
#define BMPBINARY_ERROR_OPEN_INPUT (-2)
/* The input opened but reading it failed (for instance a directory). */
#define BMPBINARY_ERROR_READ_INPUT (-3)
/* The header declares more than a BMP file can hold (4 GiB), more pixels
   than the caller's max_pixels, or rows too wide for a local or diffused
   method to keep within 256 MiB. */
#define BMPBINARY_ERROR_IMAGE_TOO_LARGE (-4)
/* Memory ran out. */
#define BMPBINARY_ERROR_OUT_OF_MEMORY (-5)
/* The output file cannot be created, or could not be put in place. */
#define BMPBINARY_ERROR_CREATE_OUTPUT (-6)
/* Writing or closing the output failed. */
#define BMPBINARY_ERROR_WRITE_OUTPUT (-7)
/* An unexpected internal fault; nothing was written. */
#define BMPBINARY_ERROR_INTERNAL (-8)
/* bmpbinary_convert_memory: the output buffer is missing or too small;
 *output_size holds the size needed. */
#define BMPBINARY_ERROR_BUFFER_TOO_SMALL (-9)
/* The input is not a BMP file, or one of a kind that is not supported. */
#define BMPBINARY_ERROR_UNSUPPORTED_FORMAT (-10)
/* BMPBINARY_NO_REPLACE was given and the output exists. */
#define BMPBINARY_ERROR_OUTPUT_EXISTS (-11)
/* The caller's cancel flag was set; nothing was written. */
#define BMPBINARY_ERROR_CANCELLED (-12)

/* bmpbinary_options.flags: an existing output is left alone, decided
   atomically with its creation. */
#define BMPBINARY_NO_REPLACE 1u
/* bmpbinary_options.flags: a pixel is black where its gray value is at or
   above the threshold, white below it. */
#define BMPBINARY_INVERT 2u

/* bmpbinary_options.output: the input's own layout. */
#define BMPBINARY_OUTPUT_SAME 0u
/* bmpbinary_options.output: a 1-bit BMP: a 14-byte file header, a 40-byte
   BITMAPINFOHEADER (1 bit per pixel, BI_RGB, two colours), black at index 0
   and white at index 1, the input's width, height and resolution, rows
   padded to 4 bytes with zero bits; the leftmost pixel is a byte's top bit,
   set where the pixel is white. Every pixel decides as in the same-layout
   output; bytes after the input's pixel data are not copied. */
#define BMPBINARY_OUTPUT_1BIT 1u

/* bmpbinary_options.method: one threshold for every pixel. */
#define BMPBINARY_METHOD_THRESHOLD 0u
/* bmpbinary_options.method: Sauvola's local threshold over a square window
   centred on each pixel: with m and s the mean and the standard deviation
   of the window's gray values, white where g >= m * (1 + k * (s / 128 - 1)). */
#define BMPBINARY_METHOD_SAUVOLA 1u
/* bmpbinary_options.method: Floyd-Steinberg error diffusion, rows in the
   file's order; at threshold 129 what Pillow's convert('1') gives. */
#define BMPBINARY_METHOD_DITHER 2u

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Reads inputPath as a BMP file and writes to outputPath a BMP of the same
 * layout whose colours are black (gray value below the threshold) or white.
 * Only the low 8 bits of threshold are used, as an unsigned value 0-255.
 * Paths are converted to the current locale's multibyte encoding (the ANSI
 * code page on Windows), which messages show and the 199-byte limit applies
 * to; on Windows the files are opened by the wide paths themselves, so names
 * with characters the code page lacks work too. Prints five progress
 * messages to standard output.
 * Returns BMPBINARY_OK (999) on success, a negative BMPBINARY_ERROR_* value
 * otherwise. Safe to call from several threads at once on different files.
 */
BMPBINARY_API int32_t BMPBinary(const wchar_t* inputPath, const wchar_t* outputPath,
                                int32_t threshold);

/* The function's type, for hosts that look it up at run time. */
typedef int32_t (*BMPBinaryFunction)(const wchar_t* inputPath, const wchar_t* outputPath,
                                     int32_t threshold);

/* ---------------------------------------------------------------------- */
/* The quiet API                                                          */
/* ---------------------------------------------------------------------- */

typedef struct bmpbinary_options {
    /* sizeof(bmpbinary_options): the struct may grow, and fields past the
       size a caller gives keep their defaults. A size that ends inside a
       field is BMPBINARY_ERROR_BAD_ARGUMENT; so is a size larger than this
       library's struct unless every byte past it is zero, so that what an
       older library does not know is never silently dropped. */
    uint32_t size;
    /* BMPBINARY_NO_REPLACE, BMPBINARY_INVERT, or 0. */
    uint32_t flags;
    /* 0: only the format's 4 GiB bound; else width x height above it is
       BMPBINARY_ERROR_IMAGE_TOO_LARGE, before anything is written. */
    uint64_t max_pixels;
    /* NULL, or polled between bands: nonzero ends the call with
       BMPBINARY_ERROR_CANCELLED and nothing written (a stream's writer may
       already have been given bytes). Set it from a signal handler, or from
       another thread with an atomic store (C11 atomic_store on an int, or
       __atomic_store_n), which the library reads with an atomic load. */
    const volatile int* cancel;
    /* BMPBINARY_OUTPUT_SAME (0): the input's own layout, as today.
       BMPBINARY_OUTPUT_1BIT (1): a 1-bit BMP, described above. */
    uint32_t output;
    /* BMPBINARY_METHOD_THRESHOLD (0): the global threshold, as today.
       BMPBINARY_METHOD_SAUVOLA (1): a local threshold per pixel; the
       threshold argument is ignored.
       BMPBINARY_METHOD_DITHER (2): Floyd-Steinberg error diffusion around
       the threshold. Inputs with a colour table or RLE take these two only
       with BMPBINARY_OUTPUT_1BIT; the same layout is refused with
       BMPBINARY_ERROR_BAD_ARGUMENT before anything is written. */
    uint32_t method;
    /* Sauvola: the side of the square window in pixels, odd, 3-1023; 0
       means 31. */
    uint32_t window;
    /* Sauvola: k in thousandths; 0 means 200 (k = 0.2). */
    uint32_t sauvola_k_milli;
} bmpbinary_options;

typedef struct bmpbinary_error {
    /* The value the function returned: BMPBINARY_OK (999) on success. */
    int32_t result;
    /* The errno value behind a failure (on Windows mapped from the system's
       error code), 0 if none. */
    int32_t system_error;
    /* Pixel bytes that a short input lacked and that were filled by the
       0xFF rule: they read as 0xFF, which is white. */
    uint64_t filled_bytes;
    /* Empty on success; else one line, UTF-8, no newline: what failed, which
       file, why. A name that would not fit is shortened in the middle with
       an ellipsis (U+2026), keeping its start and its end; bytes that are
       not UTF-8 show as \xNN. */
    char message[512];
} bmpbinary_error;

/*
 * Converts the file at input_path into output_path. Paths are UTF-8 on
 * Windows and plain bytes elsewhere, with no length limit but the system's.
 * The output is written to a temporary file and put in place only when
 * complete; a failure leaves every file as it was. threshold: 0-255.
 * options and error may be NULL; a NULL options means the defaults.
 */
BMPBINARY_API int32_t bmpbinary_convert_file(const char* input_path, const char* output_path,
                                             int32_t threshold, const bmpbinary_options* options,
                                             bmpbinary_error* error);

/*
 * Converts the BMP in input[0, input_size) into output. With a NULL output or
 * a capacity too small, returns BMPBINARY_ERROR_BUFFER_TOO_SMALL and sets
 * *output_size to the size needed; on success *output_size is the size
 * written. output may be input itself, converted in place; for a 1-bit
 * output that works where writing never overtakes reading and is otherwise
 * BMPBINARY_ERROR_BAD_ARGUMENT, with the buffer left as it was.
 */
BMPBINARY_API int32_t bmpbinary_convert_memory(const void* input, size_t input_size,
                                               int32_t threshold, void* output,
                                               size_t output_capacity, size_t* output_size,
                                               const bmpbinary_options* options,
                                               bmpbinary_error* error);

/* Returns the count of bytes placed in buffer (at most capacity), 0 at the
   end of the input, or a negative value for an error. */
typedef ptrdiff_t (*bmpbinary_read_fn)(void* user, void* buffer, size_t capacity);
/* Takes all size bytes; returns 0, or nonzero for an error. */
typedef int (*bmpbinary_write_fn)(void* user, const void* data, size_t size);

/*
 * Converts the BMP that read delivers, handing the output to write in order.
 * read may return as little as one byte at a time. A failing read is
 * BMPBINARY_ERROR_READ_INPUT and a failing write BMPBINARY_ERROR_WRITE_OUTPUT.
 * Bytes already handed to write cannot be taken back: on a failure the
 * caller discards what it was given. The headers are checked before the
 * first write, so a refused input writes nothing.
 */
BMPBINARY_API int32_t bmpbinary_convert_stream(bmpbinary_read_fn read, bmpbinary_write_fn write,
                                               void* user, int32_t threshold,
                                               const bmpbinary_options* options,
                                               bmpbinary_error* error);

/*
 * The count of each gray value 0-255 over all pixels, by the same rule, for
 * every layout that converts (RLE streams are decoded for it): what an
 * automatic threshold such as Otsu's needs. Pixels a short file lacks count
 * as white (255), as the conversion writes them.
 */
BMPBINARY_API int32_t bmpbinary_gray_histogram_file(const char* input_path,
                                                    const bmpbinary_options* options,
                                                    uint64_t histogram[256],
                                                    bmpbinary_error* error);

/*
 * The same counts for the BMP in input[0, input_size), as
 * bmpbinary_convert_memory reads it.
 */
BMPBINARY_API int32_t bmpbinary_gray_histogram_memory(const void* input, size_t input_size,
                                                      const bmpbinary_options* options,
                                                      uint64_t histogram[256],
                                                      bmpbinary_error* error);

/* bmpbinary_threshold_from_histogram's methods. */
#define BMPBINARY_AUTO_OTSU 1u
#define BMPBINARY_AUTO_TRIANGLE 2u

/*
 * A global threshold chosen from a gray histogram: returns 0-255 (a gray
 * value below it is black), one more than OpenCV's threshold(...,
 * THRESH_OTSU) or THRESH_TRIANGLE gives for the same gray values, whose
 * value is the last gray that stays black. A histogram of a single gray
 * value gives 128. An empty histogram, one that counts more than 2^53
 * pixels, or an unknown method is BMPBINARY_ERROR_BAD_ARGUMENT. On success
 * error->result is BMPBINARY_OK.
 */
BMPBINARY_API int32_t bmpbinary_threshold_from_histogram(const uint64_t histogram[256],
                                                         uint32_t method, bmpbinary_error* error);
/* bmpbinary_convert_pixels: how pixels lie in memory. */
#define BMPBINARY_PIXELS_BGR24 1u  /* 3 bytes a pixel: blue, green, red */
#define BMPBINARY_PIXELS_RGB24 2u  /* 3 bytes a pixel: red, green, blue */
#define BMPBINARY_PIXELS_BGRA32 3u /* 4 bytes a pixel: blue, green, red, alpha (ignored) */
#define BMPBINARY_PIXELS_RGBA32 4u /* 4 bytes a pixel: red, green, blue, alpha (ignored) */
#define BMPBINARY_PIXELS_GRAY8 5u  /* 1 byte a pixel: the gray value itself */
#define BMPBINARY_PIXELS_BIT1 6u   /* output only: 8 pixels a byte */

/*
 * Converts width x height pixels in memory. Row r of the input starts at
 * pixels + r * stride and row r of the output at output + r * output_stride
 * (bytes), so a negative stride walks upward through memory.
 * pixel_format: BMPBINARY_PIXELS_BGR24, _RGB24, _BGRA32, _RGBA32 or _GRAY8.
 * output_format: BMPBINARY_PIXELS_GRAY8 (0 black, 255 white, a byte a pixel)
 * or BMPBINARY_PIXELS_BIT1 (8 pixels a byte, the leftmost in bit 7, 1 for
 * white, the unused bits of a row's last byte 0). Only a row's own bytes are
 * written; what lies between rows is left as it was.
 * A colour pixel's gray value and decision are those of the file doors; a
 * GRAY8 pixel's gray value is the byte itself, white at or above the
 * threshold (0-255).
 * options: method, window, sauvola_k_milli, BMPBINARY_INVERT and cancel
 * apply as in the file doors; output, max_pixels and BMPBINARY_NO_REPLACE do
 * not; other flags are BMPBINARY_ERROR_BAD_ARGUMENT. Sauvola's method and
 * dithering take the rows in memory order (the order of r above) and hold
 * only window - 1 rows of gray values, or one row of errors; when memory for
 * them runs out the call is BMPBINARY_ERROR_OUT_OF_MEMORY and writes
 * nothing. A cancelled call leaves the rows before the cancel converted
 * (Sauvola's method writes each row window / 2 rows late) and the others as
 * they were.
 * The output may not overlap the input, except exactly in place (the same
 * pointer and stride) from GRAY8 to GRAY8. A null pointer, an unknown format,
 * a stride smaller than a row, a threshold outside 0-255 or sizes whose
 * product does not fit the address space are BMPBINARY_ERROR_BAD_ARGUMENT
 * with the reason, and nothing is written. A width or height of 0 converts
 * nothing and succeeds.
 */
BMPBINARY_API int32_t bmpbinary_convert_pixels(const void* pixels, uint32_t width, uint32_t height,
                                               ptrdiff_t stride, uint32_t pixel_format,
                                               int32_t threshold, void* output,
                                               ptrdiff_t output_stride, uint32_t output_format,
                                               const bmpbinary_options* options,
                                               bmpbinary_error* error);

/* The library's version: equals BMPBINARY_VERSION_STRING of its build. */
BMPBINARY_API const char* bmpbinary_version(void);

/* A short English description of a result; never NULL, also for unknown
   values. */
BMPBINARY_API const char* bmpbinary_result_string(int32_t result);

#ifdef __cplusplus
}
#endif

#endif /* BMPBINARY_H */
