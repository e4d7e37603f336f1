// SPDX-License-Identifier: MIT
#include "conversion_doors.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>

namespace bmpbinary_test {

std::ptrdiff_t ReadOneByte(void* user, void* buffer, std::size_t capacity) {
    auto* s = static_cast<OneByteStream*>(user);
    if (s->position == s->input->size() || capacity == 0) {
        return 0;
    }
    static_cast<std::uint8_t*>(buffer)[0] = (*s->input)[s->position++];
    return 1;
}

int WriteAll(void* user, const void* data, std::size_t size) {
    auto* s = static_cast<OneByteStream*>(user);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    s->output.insert(s->output.end(), bytes, bytes + size);
    return 0;
}

Converted ThroughFile(const TempDir& dir, const Bytes& input, int threshold,
                      const bmpbinary_options* options) {
    WriteFile(dir.File("in.bmp"), input);
    Converted c{};
    c.result = bmpbinary_convert_file(dir.File("in.bmp").c_str(), dir.File("out.bmp").c_str(),
                                      threshold, options, &c.error);
    if (FileExists(dir.File("out.bmp"))) {
        c.bytes = ReadFile(dir.File("out.bmp"));
    }
    return c;
}

Converted ThroughMemory(const Bytes& input, int threshold, const bmpbinary_options* options) {
    Converted c{};
    std::size_t size = 0;
    c.result = bmpbinary_convert_memory(input.data(), input.size(), threshold, nullptr, 0, &size,
                                        options, &c.error);
    if (c.result != BMPBINARY_ERROR_BUFFER_TOO_SMALL) {
        return c;
    }
    c.bytes.resize(size);
    c.result = bmpbinary_convert_memory(input.data(), input.size(), threshold, c.bytes.data(),
                                        c.bytes.size(), &size, options, &c.error);
    c.bytes.resize(size);
    return c;
}

Converted ThroughStream(const Bytes& input, int threshold, const bmpbinary_options* options) {
    OneByteStream s{&input, 0, {}};
    Converted c{};
    c.result = bmpbinary_convert_stream(ReadOneByte, WriteAll, &s, threshold, options, &c.error);
    c.bytes = s.output;
    return c;
}

::testing::AssertionResult SameBytes(const Bytes& got, const Bytes& want) {
    const std::size_t n = std::min(got.size(), want.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (got[i] != want[i]) {
            return ::testing::AssertionFailure()
                   << "byte " << i << " is " << int{got[i]} << ", expected " << int{want[i]};
        }
    }
    if (got.size() != want.size()) {
        return ::testing::AssertionFailure() << got.size() << " bytes, expected " << want.size();
    }
    return ::testing::AssertionSuccess();
}

} // namespace bmpbinary_test
