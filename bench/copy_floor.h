/* SPDX-License-Identifier: MIT */
// The copy floor: what a converter that reads the whole input into memory
// and writes it back must at least do. The whole file is read with fread into
// fresh memory and written with fwrite to the output, with no temporary file.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace bmpbinary_bench {

struct StreamCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
struct MemoryFreer {
    void operator()(void* p) const { std::free(p); }
};

// Returns false, with errno set by the C library, when a step fails.
// exclusive: the output must not exist yet (fopen's "wbx").
inline bool CopyThroughMemory(const char* input, const char* output, bool exclusive = false) {
    std::unique_ptr<std::FILE, StreamCloser> in(std::fopen(input, "rb"));
    if (!in || std::fseek(in.get(), 0, SEEK_END) != 0) {
        return false;
    }
    const long size = std::ftell(in.get());
    if (size < 0 || std::fseek(in.get(), 0, SEEK_SET) != 0) {
        return false;
    }
    const auto bytes = static_cast<std::size_t>(size);
    std::unique_ptr<void, MemoryFreer> data(std::malloc(bytes > 0 ? bytes : 1));
    if (!data || std::fread(data.get(), 1, bytes, in.get()) != bytes) {
        return false;
    }
    in.reset();
    std::FILE* out = std::fopen(output, exclusive ? "wbx" : "wb");
    if (out == nullptr) {
        return false;
    }
    const bool written = std::fwrite(data.get(), 1, bytes, out) == bytes;
    return std::fclose(out) == 0 && written;
}

// The same copy as a careful converter writes it: into a new file beside the
// output, renamed over the output once complete. What this costs beyond the
// plain copy is the price of never leaving a damaged output behind.
inline bool CopyThroughTemporaryFile(const char* input, const char* output) {
    const std::string temporary = std::string(output) + ".copy-floor.tmp";
    if (!CopyThroughMemory(input, temporary.c_str(), true)) {
        std::remove(temporary.c_str());
        return false;
    }
    return std::rename(temporary.c_str(), output) == 0;
}

} // namespace bmpbinary_bench
