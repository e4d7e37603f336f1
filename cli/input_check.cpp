/*
 * Looks at a BMP before it is converted and puts into words what is unusual about it. CanReadTwice
 * decides from the file type alone, without opening anything, whether a separate first read is
 * possible. InspectInput opens the file afresh, reads the headers and, if asked, the pixel rows,
 * and copies the results into the caller's InputInspection. DescribeLayoutProblems then works from
 * that copy and touches no file.
 */
#include "input_check.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "wide_arguments.h"

namespace bmpbinary_cli {

namespace {

struct FileCloser {
    void operator()(std::FILE* stream) const { std::fclose(stream); }
};

std::string Quoted(const std::string& path) {
    return "'" + path + "'";
}

std::string SystemReason(int error) {
    return error != 0 ? std::strerror(error) : "unknown error";
}

std::string Hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(value));
    return text;
}

} // namespace

bool CanReadTwice(const std::string& path) {
    // With an error code given, status does not throw for a system error. A path whose type cannot
    // be determined, such as one in a folder that may not be searched, matches neither type below
    // and so gives false.
    std::error_code error;
    const std::filesystem::file_type type =
        std::filesystem::status(ArgumentPath(path), error).type();
    return type == std::filesystem::file_type::regular ||
           type == std::filesystem::file_type::not_found;
}

bool InspectInput(const std::string& path, bool countGray, InputInspection* inspection,
                  std::string* error) {
    errno = 0;
    std::unique_ptr<std::FILE, FileCloser> stream(OpenArgumentFile(path, "rb"));
    if (!stream) {
        *error = "cannot open " + Quoted(path) + ": " + SystemReason(errno);
        return false;
    }
    bmpbinary::BMPImage image{};
    // Declared after image and stream, so it is destroyed before them on every return, while the
    // image it points to still exists.
    bmpbinary::RowsOwner rows{&image};
    errno = 0;
    if (!bmpbinary::ReadFileHeader(&image, stream.get()) ||
        !bmpbinary::ReadInfoHeader(&image, stream.get())) {
        *error = "cannot read " + Quoted(path) + ": " + SystemReason(errno);
        return false;
    }
    inspection->fileHeader = image.fileHeader;
    inspection->infoHeader = image.infoHeader;
    // The end-of-file flag is set by a read that runs out of bytes, not by one that ends exactly
    // at the last: 54 bytes leave it clear, 53 set it.
    inspection->headersComplete = std::feof(stream.get()) == 0;
    inspection->histogram = {};
    if (!countGray) {
        return true;
    }
    errno = 0;
    switch (bmpbinary::LoadPixelRows(&image, stream.get())) {
    case bmpbinary::RowsStatus::kOk:
        CountGrayValues(image, &inspection->histogram);
        return true;
    case bmpbinary::RowsStatus::kTooLarge:
        *error = "cannot read " + Quoted(path) +
                 ": its header declares more pixel data than a BMP file can hold";
        return false;
    case bmpbinary::RowsStatus::kOutOfMemory:
        *error = "cannot read " + Quoted(path) + ": not enough memory for its pixel rows";
        return false;
    case bmpbinary::RowsStatus::kReadError:
        *error = "cannot read " + Quoted(path) + ": " + SystemReason(errno);
        return false;
    }
    return false;
}

std::string DescribeLayoutProblems(const InputInspection& inspection) {
    if (!inspection.headersComplete) {
        return "the file is shorter than the 54 header bytes";
    }
    const bmpbinary::BMPFileHeader& f = inspection.fileHeader;
    const bmpbinary::BMPInfoHeader& i = inspection.infoHeader;
    std::string problems;
    const auto add = [&problems](const std::string& problem) {
        problems += problems.empty() ? problem : ", " + problem;
    };
    if (f.bfType != 0x4D42) {
        // The low byte comes first in the file: 0x4D42 is 'B' (0x42), then 'M' (0x4D). A type of
        // 0x4B50 is shown as "PK", while 0x0001 is not printable and stays 0x1.
        const char first = static_cast<char>(f.bfType & 0xFF);
        const char second = static_cast<char>(f.bfType >> 8);
        std::string type = Hex(f.bfType);
        if (std::isprint(static_cast<unsigned char>(first)) &&
            std::isprint(static_cast<unsigned char>(second))) {
            type = {'"', first, second, '"'};
        }
        add("bfType " + type + " (not \"BM\")");
    }
    if (i.biBitCount != 24) {
        add("biBitCount " + std::to_string(i.biBitCount) + " (not 24)");
    }
    if (i.biCompression != 0) {
        add("biCompression " + std::to_string(i.biCompression) + " (not 0, uncompressed)");
    }
    if (f.bfOffBits != bmpbinary::kHeadersSize) {
        add("bfOffBits " + std::to_string(f.bfOffBits) + " (not 54)");
    }
    if (i.biHeight <= 0) {
        add("biHeight " + std::to_string(i.biHeight) + " (not positive, bottom-up)");
    }
    return problems;
}

} // namespace bmpbinary_cli
