// What the host reads of an input before handing it to the module: the
// headers, to warn about layouts the module converts blindly, and for an
// automatic threshold the gray values of every pixel.
#pragma once

#include <string>

#include "bmp/bmp_image.h"
#include "auto_threshold.h"

namespace bmpbinary_cli {

struct InputInspection {
    bmpbinary::BMPFileHeader fileHeader;
    bmpbinary::BMPInfoHeader infoHeader;
    bool headersComplete;    // the file holds all 54 header bytes
    GrayHistogram histogram; // filled only when asked for
};

// False for an existing file that is not a regular one (a pipe, a device, a
// folder): reading it before the module does would take the module's bytes,
// or could not be repeated. A missing file counts as true, so that opening it
// reports the reason.
bool CanReadTwice(const std::string& path);

// Reads the headers of the file at path and, when countGray is set, its
// pixels too, through the module's own readers. On failure returns false and
// puts the reason, naming the file, in *error.
bool InspectInput(const std::string& path, bool countGray, InputInspection* inspection,
                  std::string* error);

// How the headers depart from an uncompressed bottom-up 24-bit bitmap with
// its pixels at byte 54, as a comma-separated list of the fields concerned;
// empty when they do not.
std::string DescribeLayoutProblems(const InputInspection& inspection);

} // namespace bmpbinary_cli
