// SPDX-License-Identifier: MIT
// What each platform's output file gives the shared part (output_file_shared.cpp).
#pragma once

#include "io/output_file.h"

namespace bmpbinary::output_detail {

// Opens the output; may throw std::bad_alloc while naming files.
bool OpenOutput(const NativeChar* path, unsigned flags, OutputFile* file, OutputError* error);
// Closes what is open and removes what the call made; the record is then as
// a default one.
void Discard(OutputFile* file);

} // namespace bmpbinary::output_detail
