// SPDX-License-Identifier: MIT
#include "conversion_doors.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>

namespace bmpbinary_test {

// Yields at most one byte per call, however large the buffer, so a conversion through
// ThroughStream has to piece together everything it reads from the shortest possible reads. The 0
// means end of input; zero capacity returns it too, before anything is stored in the buffer.
std::ptrdiff_t ReadOneByte(void* user, void* buffer, std::size_t capacity) {
    auto* s = static_cast<OneByteStream*>(user);
    if (s->position == s->input->size() || capacity == 0) {
        return 0;
    }
    static_cast<std::uint8_t*>(buffer)[0] = (*s->input)[s->position++];
    return 1;
}

// Shares its user pointer with ReadOneByte, so one OneByteStream holds both the source and the
// collected output. Chunks are appended in call order.
int WriteAll(void* user, const void* data, std::size_t size) {
    auto* s = static_cast<OneByteStream*>(user);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    s->output.insert(s->output.end(), bytes, bytes + size);
    return 0;
}

// The names in dir are fixed, so each call overwrites in.bmp. Check result before bytes: bytes
// stay empty if no out.bmp exists.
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
    // A null output with zero capacity only asks for the size. BUFFER_TOO_SMALL is the expected
    // answer here; any other result is final and goes back with empty bytes.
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
    // The stream borrows input by pointer and starts at position 0 with empty output.
    OneByteStream s{&input, 0, {}};
    Converted c{};
    c.result = bmpbinary_convert_stream(ReadOneByte, WriteAll, &s, threshold, options, &c.error);
    // Copied whatever the result, so output written before a failure stays visible to the caller.
    c.bytes = s.output;
    return c;
}

::testing::AssertionResult SameBytes(const Bytes& got, const Bytes& want) {
    const std::size_t n = std::min(got.size(), want.size());
    // The common prefix is compared before the lengths, so {1, 2, 3} against {1, 9} reports byte 1
    // rather than 3 bytes against 2.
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

// The input at the front of a buffer large enough for either, converted
// where it lies.
Converted InPlace(const Bytes& input, std::size_t room, int threshold,
                  const bmpbinary_options& options) {
    Converted c{};
    c.bytes = input;
    // Resizing can move the storage, so it must precede data(). With 70 input bytes and room 102,
    // the buffer holds 102 while the converter is still told the input is 70.
    c.bytes.resize(std::max(room, input.size()));
    std::size_t size = 0;
    c.result = bmpbinary_convert_memory(c.bytes.data(), input.size(), threshold, c.bytes.data(),
                                        c.bytes.size(), &size, &options, &c.error);
    if (c.result == BMPBINARY_OK) {
        c.bytes.resize(size);
    }
    return c;
}

// Every door gives the model's bytes.
void ExpectEveryDoor(const TempDir& dir, const Bytes& input, int threshold,
                     const bmpbinary_options& options, const Bytes& expected) {
    // A failed ASSERT leaves this function, skipping the remaining doors, while a failed EXPECT
    // lets them run.
    const Converted file = ThroughFile(dir, input, threshold, &options);
    ASSERT_EQ(file.result, BMPBINARY_OK) << file.error.message;
    EXPECT_TRUE(SameBytes(file.bytes, expected)) << "file";
    const Converted memory = ThroughMemory(input, threshold, &options);
    ASSERT_EQ(memory.result, BMPBINARY_OK) << memory.error.message;
    EXPECT_TRUE(SameBytes(memory.bytes, expected)) << "memory";
    const Converted inPlace = InPlace(input, expected.size(), threshold, options);
    ASSERT_EQ(inPlace.result, BMPBINARY_OK) << inPlace.error.message;
    EXPECT_TRUE(SameBytes(inPlace.bytes, expected)) << "in place";
    const Converted stream = ThroughStream(input, threshold, &options);
    ASSERT_EQ(stream.result, BMPBINARY_OK) << stream.error.message;
    EXPECT_TRUE(SameBytes(stream.bytes, expected)) << "stream";
}

} // namespace bmpbinary_test
