/* SPDX-License-Identifier: MIT */
// Streams over bytes in memory, through a temporary file so that the real
// buffered stream code paths are exercised.
#pragma once

#include <cstdio>
#include <memory>

#include "test_support.h"

namespace bmpbinary_test {

struct StreamCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using Stream = std::unique_ptr<std::FILE, StreamCloser>;

// A stream positioned at the start of bytes.
inline Stream StreamOf(const Bytes& bytes) {
    Stream s(OpenScratchFile());
    if (!bytes.empty()) {
        std::fwrite(bytes.data(), 1, bytes.size(), s.get());
    }
    std::rewind(s.get());
    return s;
}

inline Stream EmptyStream() {
    return Stream(OpenScratchFile());
}

// Everything written to the stream so far.
inline Bytes ContentsOf(std::FILE* stream) {
    std::fflush(stream);
    std::rewind(stream);
    Bytes bytes;
    for (int c; (c = std::getc(stream)) != EOF;) {
        bytes.push_back(static_cast<std::uint8_t>(c));
    }
    return bytes;
}

} // namespace bmpbinary_test
