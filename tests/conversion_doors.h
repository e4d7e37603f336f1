/* SPDX-License-Identifier: MIT */
// What the tests of the doors share: each quiet door called on bytes, a
// reader that gives one byte at a time with a writer that keeps everything,
// and a comparison of bytes that says where they first differ.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>

#include "bmpbinary.h"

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

struct Converted {
    int32_t result;
    Bytes bytes;
    bmpbinary_error error;
};

// input written to dir/in.bmp and converted into dir/out.bmp (replacing a
// file there), which is read back when it exists.
Converted ThroughFile(const TempDir& dir, const Bytes& input, int threshold,
                      const bmpbinary_options* options = nullptr);
// Asks for the size needed, then converts into a buffer of that size.
Converted ThroughMemory(const Bytes& input, int threshold,
                        const bmpbinary_options* options = nullptr);
// Read one byte at a time, written as it comes.
Converted ThroughStream(const Bytes& input, int threshold,
                        const bmpbinary_options* options = nullptr);

// The input at the front of a buffer of room bytes (or its own size when
// larger), converted where it lies.
Converted InPlace(const Bytes& input, std::size_t room, int threshold,
                  const bmpbinary_options& options);

// Every door (file, memory, memory in place, stream) gives expected.
void ExpectEveryDoor(const TempDir& dir, const Bytes& input, int threshold,
                     const bmpbinary_options& options, const Bytes& expected);

// Equal bytes, or where they first differ.
::testing::AssertionResult SameBytes(const Bytes& got, const Bytes& want);

} // namespace bmpbinary_test
