/* SPDX-License-Identifier: MIT */
// What the quiet API's doors share: the caller's options read at the size
// it gives, and the error record filled in.
#pragma once

#include <cstdint>

#include "bmpbinary.h"
#include "engine/convert.h"

namespace bmpbinary {

// The caller's options in *options; fields past its size keep their
// defaults. Returns the reason when the record is refused (a size inside a
// field, a nonzero tail past this library's record, an unknown output),
// else null.
const char* OptionsOf(const bmpbinary_options* given, bmpbinary_options* options);

// The engine's settings for the options and a checked threshold.
ConvertSettings SettingsOf(const bmpbinary_options& options, std::int32_t threshold);

// Fills error (when given) and returns result.
std::int32_t Finish(bmpbinary_error* error, std::int32_t result, int systemError,
                    std::uint64_t filled, const char* message);

// BMPBINARY_ERROR_BAD_ARGUMENT with the reason what.
std::int32_t BadArgument(bmpbinary_error* error, const char* what);

std::int32_t OutOfMemory(bmpbinary_error* error);

bool IsThreshold(std::int32_t threshold);

} // namespace bmpbinary
