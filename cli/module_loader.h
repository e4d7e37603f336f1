/* SPDX-License-Identifier: MIT */
// Finding and loading the bmpbinary module at run time, and the functions of
// its quiet API the host calls. The host depends on the public header alone.
#pragma once

#include <string>

#include "bmpbinary.h"

namespace bmpbinary_cli {

struct Module {
    std::string path; // the file loaded, for --version
    decltype(&bmpbinary_convert_file) convertFile = nullptr;
    decltype(&bmpbinary_convert_stream) convertStream = nullptr;
    decltype(&bmpbinary_gray_histogram_file) grayHistogram = nullptr;
    decltype(&bmpbinary_threshold_from_histogram) thresholdFromHistogram = nullptr;
    decltype(&bmpbinary_version) version = nullptr;
    decltype(&bmpbinary_result_string) resultString = nullptr;
};

// Loads the module from beside the executable, then from the installed
// library folder, then through the system's search path, taking the first
// that has every function. On failure returns false and says what was tried
// in *error. The module stays loaded for the rest of the process.
bool LoadModule(const char* argv0, Module* module, std::string* error);

} // namespace bmpbinary_cli
