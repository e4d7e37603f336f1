/* SPDX-License-Identifier: MIT */
// The file door onto the conversion: the input read through its own
// descriptor, the output made safely (src/io/output_file.h), and a message
// naming the file for every failure. BMPBinary and bmpbinary_convert_file
// both come through here.
#pragma once

#include <cstdint>

#include "api/messages.h"
#include "engine/convert.h"
#include "io/narrow_path.h"

namespace bmpbinary {

struct FileRequest {
    const NativeChar* input;
    const NativeChar* output;
    unsigned outputFlags; // kOutputNoReplace
    ConvertSettings settings;
    // Called once the input's headers are accepted, before the output is
    // opened (BMPBinary prints two of its messages there).
    void (*announce)(void* user);
    void* announceUser;
};

struct FileResult {
    ConvertOutcome outcome;
    char message[kMessageSize]; // empty on success
};

void ConvertFile(const FileRequest& request, FileResult* result);

// The gray counts of the input file (request.output is not used).
void CountGrayFile(const FileRequest& request, std::uint64_t histogram[256], FileResult* result);

} // namespace bmpbinary
