// SPDX-License-Identifier: MIT
// The part of the output file that is the same on every platform.
#include <cerrno>
#include <new>

#include "bmpbinary.h"
#include "io/output_file.h"
#include "io/output_file_platform.h"

namespace bmpbinary {

OutputFile::~OutputFile() {
    output_detail::Discard(this);
}

bool OpenOutputFile(const NativeChar* path, unsigned flags, OutputFile* file, OutputError* error) {
    bool opened = false;
    try {
        opened = output_detail::OpenOutput(path, flags, file, error);
    } catch (const std::bad_alloc&) {
        error->result = BMPBINARY_ERROR_OUT_OF_MEMORY;
        error->error = ENOMEM;
    }
    if (!opened) {
        output_detail::Discard(file);
    }
    return opened;
}

} // namespace bmpbinary
