// SPDX-License-Identifier: MIT
#include "conversion_doors.h"

#include <algorithm>
#include <cstdint>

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
