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
#include "module/input_file.h"
#include "module/narrow_path.h"
#include "module/output_file.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <sys/types.h>
#endif

namespace bmpbinary {

namespace {

struct FileCloser {
    void operator()(std::FILE* stream) const { std::fclose(stream); }
};
using Stream = std::unique_ptr<std::FILE, FileCloser>;

// The row reader and writer work on C streams; these carry a stream's bytes
// to and from the input and output files, and keep the system's reason for
// a failure.
struct InputBridge {
    InputFile* file;
    int error;
};
struct OutputBridge {
    OutputFile* file;
    int error;
};

#if defined(_WIN32)

// A stream over a duplicate of the file's handle, so that the file keeps its
// own handle.
std::FILE* StreamOverHandle(void* handle, int flags, const char* mode, int* error) {
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        *error = ENOMEM;
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(copy), flags);
    if (fd < 0) {
        *error = errno;
        CloseHandle(copy);
        return nullptr;
    }
    std::FILE* stream = _fdopen(fd, mode);
    if (stream == nullptr) {
        *error = errno;
        _close(fd);
    }
    return stream;
}

std::FILE* OpenInputStream(InputBridge* bridge) {
    return StreamOverHandle(bridge->file->handle, _O_RDONLY | _O_BINARY, "rb", &bridge->error);
}

std::FILE* OpenOutputStream(OutputBridge* bridge) {
    return StreamOverHandle(bridge->file->handle, _O_WRONLY | _O_BINARY, "wb", &bridge->error);
}

#else

ssize_t ReadBridge(void* cookie, char* buffer, std::size_t size) {
    auto* bridge = static_cast<InputBridge*>(cookie);
    const std::ptrdiff_t n = ReadInputFile(bridge->file, buffer, size, &bridge->error);
    if (n < 0) {
        errno = bridge->error;
    }
    return n;
}

ssize_t WriteBridge(void* cookie, const char* data, std::size_t size) {
    auto* bridge = static_cast<OutputBridge*>(cookie);
    if (!WriteOutputFile(bridge->file, data, size, &bridge->error)) {
        errno = bridge->error;
        return 0; // less than size: the stream's error indicator is set
    }
    return static_cast<ssize_t>(size);
}

std::FILE* OpenInputStream(InputBridge* bridge) {
    cookie_io_functions_t functions{ReadBridge, nullptr, nullptr, nullptr};
    std::FILE* stream = fopencookie(bridge, "rb", functions);
    if (stream == nullptr) {
        bridge->error = errno;
    }
    return stream;
}

std::FILE* OpenOutputStream(OutputBridge* bridge) {
    cookie_io_functions_t functions{nullptr, WriteBridge, nullptr, nullptr};
    std::FILE* stream = fopencookie(bridge, "wb", functions);
    if (stream == nullptr) {
        bridge->error = errno;
    }
    return stream;
}

#endif

// A path as messages print it. On POSIX systems that is the path itself,
// which costs no allocation when memory may be what ran out.
#if defined(_WIN32)
std::string Shown(const NativeString& path) {
    return DisplayPath(path);
}
#else
const std::string& Shown(const NativeString& path) {
    return path;
}
#endif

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
        // An empty path would name the current folder's entries by accident.
        return wide[0] != L'\0' ? BMPBINARY_OK
                                : Fail(BMPBINARY_ERROR_BAD_ARGUMENT, role, "", "empty path");
    case PathStatus::kNull:
        return Fail(BMPBINARY_ERROR_BAD_ARGUMENT, role, "(null)", "no path given");
    case PathStatus::kTooLong:
        return Fail(BMPBINARY_ERROR_BAD_ARGUMENT, role, narrow->text, "path longer than 199 bytes");
    }
    return BMPBINARY_ERROR_INTERNAL;
}

// The pixel rows that the input holds, sized by the input file's size.
RowsStatus LoadRows(BMPImage* image, std::FILE* stream, const InputFile& file) {
    if (!FitsInBMPFile(ComputeRowGeometry(image->infoHeader))) {
        return RowsStatus::kTooLarge;
    }
    const std::uint64_t size = InputFileSize(&file);
    const std::uint64_t available =
        size == UINT64_MAX ? UINT64_MAX : (size > kHeadersSize ? size - kHeadersSize : 0);
    if (!AllocateRows(image, available)) {
        return RowsStatus::kOutOfMemory;
    }
    return ReadPixelRows(image, stream) ? RowsStatus::kOk : RowsStatus::kReadError;
}

int32_t ReadInput(const NativeChar* nativePath, const char* path, BMPImage* image) {
    InputFile file;
    InputBridge bridge{&file, 0};
    if (!OpenInputFile(nativePath, &file, &bridge.error)) {
        return FailWithErrno(BMPBINARY_ERROR_OPEN_INPUT, "cannot open input file", path,
                             bridge.error);
    }
    Stream stream(OpenInputStream(&bridge));
    if (!stream) {
        return FailWithErrno(BMPBINARY_ERROR_OUT_OF_MEMORY, "cannot read input file", path,
                             bridge.error);
    }
    if (!ReadFileHeader(image, stream.get()) || !ReadInfoHeader(image, stream.get())) {
        return FailWithErrno(BMPBINARY_ERROR_READ_INPUT, "cannot read input file", path,
                             bridge.error);
    }
    switch (LoadRows(image, stream.get(), file)) {
    case RowsStatus::kOk:
        return BMPBINARY_OK;
    case RowsStatus::kTooLarge:
        return Fail(BMPBINARY_ERROR_IMAGE_TOO_LARGE, "cannot convert input file", path,
                    "its header declares more pixel data than a BMP file can hold");
    case RowsStatus::kOutOfMemory:
        return Fail(BMPBINARY_ERROR_OUT_OF_MEMORY, "cannot convert input file", path,
                    "not enough memory for its pixel rows");
    case RowsStatus::kReadError:
        return FailWithErrno(BMPBINARY_ERROR_READ_INPUT, "cannot read input file", path,
                             bridge.error);
    }
    return BMPBINARY_ERROR_INTERNAL;
}

// Headers and rows through a stream; closing it writes what it still holds.
bool WriteImage(const BMPImage* image, std::uint8_t threshold, std::FILE* stream) {
    const bool written = WriteFileHeader(image, stream) && WriteInfoHeader(image, stream) &&
                         WriteBinarizedRows(image, threshold, stream);
    return std::fclose(stream) == 0 && written;
}

int32_t WriteOutput(const NativeChar* nativePath, const char* path, const BMPImage* image,
                    std::uint8_t threshold) {
    OutputFile file;
    OutputError error;
    if (!OpenOutputFile(nativePath, 0, &file, &error)) {
        return FailWithErrno(error.result, "cannot create output file",
                             error.path.empty() ? path : Shown(error.path).c_str(), error.error);
    }
    OutputBridge bridge{&file, 0};
    std::FILE* stream = OpenOutputStream(&bridge);
    if (stream == nullptr) {
        return FailWithErrno(BMPBINARY_ERROR_OUT_OF_MEMORY, "cannot write output file", path,
                             bridge.error);
    }
    if (!WriteImage(image, threshold, stream)) {
        return FailWithErrno(BMPBINARY_ERROR_WRITE_OUTPUT, "cannot write output file", path,
                             bridge.error != 0 ? bridge.error : errno);
    }
    if (!CommitOutputFile(&file, &error)) {
        return FailWithErrno(error.result, "cannot write output file", path, error.error);
    }
    return BMPBINARY_OK;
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
