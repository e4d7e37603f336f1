#include "cli/module_loader.h"

#include <vector>

#include <dlfcn.h>
#include <unistd.h>

#ifndef BMPBINARY_MODULE_FILE
#define BMPBINARY_MODULE_FILE "libbmpbinary.so"
#endif
// Where the installed library folder lies, seen from the executable's folder.
#ifndef BMPBINARY_BIN_TO_LIB
#define BMPBINARY_BIN_TO_LIB "../lib"
#endif

namespace bmpbinary_cli {

namespace {

std::string ExecutableDirectory(const char* argv0) {
    std::vector<char> buffer(4096);
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    std::string path = n > 0 ? std::string(buffer.data(), static_cast<std::size_t>(n)) : argv0;
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

} // namespace

BMPBinaryFunction LoadModule(const char* argv0, std::string* error) {
    const std::string dir = ExecutableDirectory(argv0);
    const std::string candidates[] = {
        dir + "/" BMPBINARY_MODULE_FILE,
        dir + "/" BMPBINARY_BIN_TO_LIB "/" BMPBINARY_MODULE_FILE,
        BMPBINARY_MODULE_FILE,
    };
    std::string reasons;
    for (const std::string& candidate : candidates) {
        void* module = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            reasons += "\n  ";
            reasons += dlerror();
            continue;
        }
        void* entry = dlsym(module, "BMPBinary");
        if (entry == nullptr) {
            reasons += "\n  " + candidate + ": no BMPBinary entry";
            dlclose(module);
            continue;
        }
        return reinterpret_cast<BMPBinaryFunction>(entry);
    }
    *error = "cannot load the module " BMPBINARY_MODULE_FILE ":" + reasons;
    return nullptr;
}

} // namespace bmpbinary_cli
