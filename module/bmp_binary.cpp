// SPDX-License-Identifier: MIT
// The exported entry: one call converts one file, printing the five progress
// messages as it goes. A failure prints one line to standard error, stops the
// call before any later message, and leaves every existing file as it was.
#include "bmpbinary.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "binarize/gray_threshold.h"
#include "bmp/bmp_image.h"
#include "module/narrow_path.h"
#include "module/output_file.h"

namespace bmpbinary {

namespace {

struct FileCloser {
    void operator()(std::FILE* stream) const { std::fclose(stream); }
};
using InputStream = std::unique_ptr<std::FILE, FileCloser>;

void Print(const char* message) {
    std::fputs(message, stdout);
}

// The one line a failed call prints. Standard output is flushed first so that
// the messages already printed come before it. Plain strings only: reporting
// must not allocate, since memory may be what ran out.
int32_t Fail(int32_t result, const char* what, const char* path, const char* reason) {
    std::fflush(stdout);
    std::fprintf(stderr, "BMPBinary: %s '%s': %s\n", what, path, reason);
    return result;
}

int32_t FailWithErrno(int32_t result, const char* what, const char* path, int error) {
    return Fail(result, what, path, error != 0 ? std::strerror(error) : "unknown error");
}

int32_t ConvertPath(const wchar_t* wide, NarrowPath* narrow, const char* role) {
    switch (ConvertToNarrowPath(wide, narrow)) {
    case PathStatus::kOk:
        return BMPBINARY_OK;
    case PathStatus::kNull:
        return Fail(BMPBINARY_ERROR_BAD_ARGUMENT, role, "(null)", "no path given");
    case PathStatus::kTooLong:
        return Fail(BMPBINARY_ERROR_BAD_ARGUMENT, role, narrow->text, "path longer than 199 bytes");
    }
    return BMPBINARY_ERROR_INTERNAL;
}

int32_t ReadInput(const NativeChar* nativePath, const char* path, BMPImage* image) {
    errno = 0;
    InputStream stream(OpenNativeFile(nativePath, "rb"));
    if (!stream) {
        return FailWithErrno(BMPBINARY_ERROR_OPEN_INPUT, "cannot open input file", path, errno);
    }
    if (!ReadFileHeader(image, stream.get()) || !ReadInfoHeader(image, stream.get())) {
        return FailWithErrno(BMPBINARY_ERROR_READ_INPUT, "cannot read input file", path, errno);
    }
    switch (LoadPixelRows(image, stream.get())) {
    case RowsStatus::kOk:
        return BMPBINARY_OK;
    case RowsStatus::kTooLarge:
        return Fail(BMPBINARY_ERROR_IMAGE_TOO_LARGE, "cannot convert input file", path,
                    "its header declares more pixel data than a BMP file can hold");
    case RowsStatus::kOutOfMemory:
        return Fail(BMPBINARY_ERROR_OUT_OF_MEMORY, "cannot convert input file", path,
                    "not enough memory for its pixel rows");
    case RowsStatus::kReadError:
        return FailWithErrno(BMPBINARY_ERROR_READ_INPUT, "cannot read input file", path, errno);
    }
    return BMPBINARY_ERROR_INTERNAL;
}

int32_t WriteOutputFile(const NativeChar* path, const BMPImage* image, std::uint8_t threshold) {
    OutputFile file;
    OutputError error;
    if (!OpenOutputFile(path, &file, &error)) {
        return FailWithErrno(BMPBINARY_ERROR_CREATE_OUTPUT, "cannot create output file",
                             error.path.c_str(), error.error);
    }
    errno = 0;
    if (!WriteFileHeader(image, file.stream) || !WriteInfoHeader(image, file.stream) ||
        !WriteBinarizedRows(image, threshold, file.stream)) {
        return FailWithErrno(BMPBINARY_ERROR_WRITE_OUTPUT, "cannot write output file",
                             file.targetName.c_str(), errno);
    }
    if (!CommitOutputFile(&file, &error)) {
        return FailWithErrno(BMPBINARY_ERROR_WRITE_OUTPUT, "cannot write output file",
                             error.path.c_str(), error.error);
    }
    return BMPBINARY_OK;
}

// Naming and creating the temporary file builds strings; if memory runs out
// there, the unwinding has removed the temporary file before this reports.
int32_t WriteOutput(const NativeChar* nativePath, const char* path, const BMPImage* image,
                    std::uint8_t threshold) {
    try {
        return WriteOutputFile(nativePath, image, threshold);
    } catch (const std::bad_alloc&) {
        return FailWithErrno(BMPBINARY_ERROR_OUT_OF_MEMORY, "cannot create output file", path,
                             ENOMEM);
    }
}

int32_t Convert(const wchar_t* inputPath, const wchar_t* outputPath, int32_t threshold) {
    Print("Input filename: ");
    NarrowPath input;
    NarrowPath output;
    if (int32_t r = ConvertPath(inputPath, &input, "input path"); r != BMPBINARY_OK) {
        return r;
    }
    if (int32_t r = ConvertPath(outputPath, &output, "output path"); r != BMPBINARY_OK) {
        return r;
    }
    BMPImage image{};
    RowsOwner rows{&image};
    if (int32_t r = ReadInput(SelectNativePath(inputPath, input), input.text, &image);
        r != BMPBINARY_OK) {
        return r;
    }
    Print("Starting Binarization_func...\n");
    Print("Set threshold [0, 255]: ");
    const auto level = static_cast<std::uint8_t>(static_cast<std::uint32_t>(threshold) & 0xFF);
    if (int32_t r = WriteOutput(SelectNativePath(outputPath, output), output.text, &image, level);
        r != BMPBINARY_OK) {
        return r;
    }
    Print("Binarization_func done\n");
    FreeRows(&image);
    Print("Complete. Press any key: ");
    return BMPBINARY_OK;
}

} // namespace

} // namespace bmpbinary

extern "C" BMPBINARY_API int32_t BMPBinary(const wchar_t* inputPath, const wchar_t* outputPath,
                                           int32_t threshold) {
    int32_t result = BMPBINARY_ERROR_INTERNAL;
    try {
        result = bmpbinary::Convert(inputPath, outputPath, threshold);
    } catch (...) {
        // Nothing throws on purpose; a std::string allocation is all that can.
        std::fputs("BMPBinary: internal error: out of memory\n", stderr);
        result = BMPBINARY_ERROR_INTERNAL;
    }
    std::fflush(stdout);
    return result;
}
