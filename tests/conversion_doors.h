/* SPDX-License-Identifier: MIT */
// What the tests of the doors share: a reader that gives one byte at a time
// with a writer that keeps everything, and a comparison of bytes that says
// where they first differ.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>

#include "test_support.h"

namespace bmpbinary_test {

// The least a reader may give: one byte a call.
struct OneByteStream {
    const Bytes* input;
    std::size_t position;
    Bytes output;
};

// bmpbinary_read_fn and bmpbinary_write_fn over a OneByteStream.
std::ptrdiff_t ReadOneByte(void* user, void* buffer, std::size_t capacity);
int WriteAll(void* user, const void* data, std::size_t size);

// Equal bytes, or where they first differ.
::testing::AssertionResult SameBytes(const Bytes& got, const Bytes& want);

} // namespace bmpbinary_test
