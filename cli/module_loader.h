/* SPDX-License-Identifier: MIT */
// Finding and loading the bmpbinary module at run time.
#pragma once

#include <string>

#include "bmpbinary.h"

namespace bmpbinary_cli {

// Loads the module from beside the executable, then from the installed
// library folder, then through the system's search path, and returns its
// BMPBinary entry. On failure returns null and describes why in *error.
// The module stays loaded for the rest of the process.
BMPBinaryFunction LoadModule(const char* argv0, std::string* error);

} // namespace bmpbinary_cli
