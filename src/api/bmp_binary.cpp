// SPDX-License-Identifier: MIT
// The original entry: one call converts one file, printing the five progress
// messages as it goes. A failure prints one line to standard error, stops the
// call before any later message, and leaves every existing file as it was.
#include "bmpbinary.h"

#include <cstdio>

#include "api/c_boundary.h"
#include "api/file_conversion.h"
#include "io/narrow_path.h"
#include "io/output_file.h"

namespace bmpbinary {

namespace {

void Print(const char* message) {
    std::fputs(message, stdout);
}

// Standard output is flushed first so that the messages already printed
// come before the line.
std::int32_t Report(std::int32_t result, const char* message) {
    std::fflush(stdout);
    std::fprintf(stderr, "BMPBinary: %s\n", message);
    return result;
}

std::int32_t RefusePath(const char* role, const char* path, const char* reason) {
    std::fflush(stdout);
    std::fprintf(stderr, "BMPBinary: %s '%s': %s\n", role, path, reason);
    return BMPBINARY_ERROR_BAD_ARGUMENT;
}

std::int32_t ConvertPath(const wchar_t* wide, NarrowPath* narrow, const char* role) {
    switch (ConvertToNarrowPath(wide, narrow)) {
    case PathStatus::kOk:
        return wide[0] == L'\0' ? RefusePath(role, "", "empty path") : BMPBINARY_OK;
    case PathStatus::kNull:
        return RefusePath(role, "(null)", "no path given");
    case PathStatus::kTooLong:
        return RefusePath(role, narrow->text, "path longer than 199 bytes");
    }
    return BMPBINARY_ERROR_INTERNAL;
}

void AnnounceWriting(void*) {
    Print("Starting Binarization_func...\n");
    Print("Set threshold [0, 255]: ");
}

std::int32_t ConvertWidePaths(const wchar_t* inputPath, const wchar_t* outputPath,
                              std::int32_t threshold) {
    Print("Input filename: ");
    NarrowPath input;
    NarrowPath output;
    if (std::int32_t r = ConvertPath(inputPath, &input, "input path"); r != BMPBINARY_OK) {
        return r;
    }
    if (std::int32_t r = ConvertPath(outputPath, &output, "output path"); r != BMPBINARY_OK) {
        return r;
    }
    FileRequest request{};
    request.input = SelectNativePath(inputPath, input);
    request.output = SelectNativePath(outputPath, output);
    request.settings.threshold =
        static_cast<std::uint8_t>(static_cast<std::uint32_t>(threshold) & 0xFF);
    request.announce = AnnounceWriting;
    FileResult result;
    ConvertFile(request, &result);
    if (result.outcome.result != BMPBINARY_OK) {
        return Report(result.outcome.result, result.message);
    }
    Print("Binarization_func done\n");
    Print("Complete. Press any key: ");
    return BMPBINARY_OK;
}

} // namespace

} // namespace bmpbinary

extern "C" BMPBINARY_API int32_t BMPBinary(const wchar_t* inputPath, const wchar_t* outputPath,
                                           int32_t threshold) {
    const int32_t result = bmpbinary::GuardCBoundary(
        [&] { return bmpbinary::ConvertWidePaths(inputPath, outputPath, threshold); },
        [] {
            std::fflush(stdout);
            std::fputs("BMPBinary: cannot convert: Cannot allocate memory\n", stderr);
        });
    std::fflush(stdout);
    return result;
}
