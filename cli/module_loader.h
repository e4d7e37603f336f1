// Finding and loading the bmpbinary module at run time.
#pragma once

#include <string>

#include "bmpbinary.h"

namespace bmpbinary_cli {

struct Module {
    std::string path; // the file loaded, for --version
    BMPBinaryFunction convert = nullptr;
    // Null when the module predates it.
    const char* (*version)() = nullptr;
};

// Loads the module from beside the executable, then from the installed
// library folder, then through the system's search path. On failure returns
// false and says what was tried in *error. The module stays loaded for the
// rest of the process.
bool LoadModule(const char* argv0, Module* module, std::string* error);

} // namespace bmpbinary_cli
