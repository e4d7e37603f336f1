/*
 * bmpbinary: turns an uncompressed 24-bit BMP file into a black-and-white one.
 *
 * The module exports one function, BMPBinary, with C linkage. Hosts either
 * link against the library or load it at run time and look the function up
 * by its undecorated name "BMPBinary".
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
 * Results of BMPBinary. Success is 999; every failure is a distinct negative
 * value, and a failed call has printed one line to standard error naming the
 * file and the reason, and has left every existing file as it was.
 */
#define BMPBINARY_OK 999
/* A path is null, or its narrow form is longer than 199 bytes. */
#define BMPBINARY_ERROR_BAD_ARGUMENT (-1)
/* The input file cannot be opened for reading. */
#define BMPBINARY_ERROR_OPEN_INPUT (-2)
/* The input file opened but reading it failed (for instance a directory). */
#define BMPBINARY_ERROR_READ_INPUT (-3)
/* The header declares more pixel data than a BMP file can hold (4 GiB). */
#define BMPBINARY_ERROR_IMAGE_TOO_LARGE (-4)
/* Memory ran out, for the pixel rows or for naming the output file. */
#define BMPBINARY_ERROR_OUT_OF_MEMORY (-5)
/* The output file (or its temporary sibling) cannot be created. */
#define BMPBINARY_ERROR_CREATE_OUTPUT (-6)
/* Writing, closing or renaming the output file failed. */
#define BMPBINARY_ERROR_WRITE_OUTPUT (-7)
/* An unexpected internal fault; nothing was written. */
#define BMPBINARY_ERROR_INTERNAL (-8)

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Reads inputPath as a 24-bit BMP and writes to outputPath a BMP with the same
 * headers whose pixels are black (gray value below the threshold) or white.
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

#ifdef __cplusplus
}
#endif

#endif /* BMPBINARY_H */
