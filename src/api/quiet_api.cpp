// SPDX-License-Identifier: MIT
// The quiet door: files, memory and stream callbacks, with limits and
// cancellation, and the reason for a failure as text. Nothing here writes to
// standard output or standard error.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "api/c_boundary.h"
#include "api/file_conversion.h"
#include "api/messages.h"
#include "api/quiet_api.h"
#include "bmpbinary.h"
#include "io/native_path.h"
#include "io/output_file.h"
#include "pixels/auto_threshold.h"
#include "pixels/sauvola.h"

namespace bmpbinary {

namespace {

// Whether a caller's size ends where one of the fields ends, or covers the
// whole record (a newer caller's record may be longer). Any other size
// would read part of a field, such as half of max_pixels; 0 would drop
// every option the caller set.
bool EndsOnAFieldBoundary(std::uint32_t size) {
    // Ends are compared exactly, so each earlier end has to stay in the list when the record
    // grows: a caller built against a shorter struct passes one of them. Even the first entry is
    // at least 4, so a size of 0 matches none.
    constexpr std::size_t kFieldEnds[] = {
        offsetof(bmpbinary_options, size) + sizeof(std::uint32_t),
        offsetof(bmpbinary_options, flags) + sizeof(std::uint32_t),
        offsetof(bmpbinary_options, max_pixels) + sizeof(std::uint64_t),
        offsetof(bmpbinary_options, cancel) + sizeof(const volatile int*),
        offsetof(bmpbinary_options, output) + sizeof(std::uint32_t),
        offsetof(bmpbinary_options, method) + sizeof(std::uint32_t),
        offsetof(bmpbinary_options, window) + sizeof(std::uint32_t),
        offsetof(bmpbinary_options, sauvola_k_milli) + sizeof(std::uint32_t),
    };
    // Also takes this library's own sizeof, which can lie past the last field's end when the
    // struct has padding there. What a longer record holds beyond it is left to TailIsZero.
    if (size >= sizeof(bmpbinary_options)) {
        return true;
    }
    for (const std::size_t end : kFieldEnds) {
        if (size == end) {
            return true;
        }
    }
    return false;
}

// A newer caller's record is taken when what this library does not know of
// it is zero, its defaults: anything else asks for what this library cannot
// do, which must fail rather than be dropped.
bool TailIsZero(const bmpbinary_options* given) {
    // Reading through unsigned char is allowed for an object of any type, and the bytes past the
    // struct have no type known here.
    const auto* bytes = reinterpret_cast<const unsigned char*>(given);
    // Does nothing when the caller's record is no longer than ours. Otherwise it reads up to
    // given->size, so the caller's memory must really be that long.
    for (std::size_t i = sizeof(bmpbinary_options); i < given->size; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

// The reason the method fields are refused, else null; their zeros take
// the defaults.
const char* MethodRefusal(const bmpbinary_options& options) {
    // MethodOf relies on this test: it turns every value it does not name into kThreshold.
    if (options.method != BMPBINARY_METHOD_THRESHOLD &&
        options.method != BMPBINARY_METHOD_SAUVOLA && options.method != BMPBINARY_METHOD_DITHER) {
        return "options.method is not a method this library knows";
    }
    // The window is checked whatever the method is, so a bad one is refused even where the method
    // is BMPBINARY_METHOD_THRESHOLD. A 0 passes and becomes kDefaultSauvolaWindow in SettingsOf.
    if (options.window != 0 && !IsSauvolaWindow(options.window)) {
        return "options.window is not an odd number from 3 to 1023";
    }
    return nullptr;
}

// Expects a value that MethodRefusal has let through, which leaves BMPBINARY_METHOD_THRESHOLD as
// the one to reach the default branch.
ConvertMethod MethodOf(std::uint32_t method) {
    switch (method) {
    case BMPBINARY_METHOD_SAUVOLA:
        return ConvertMethod::kSauvola;
    case BMPBINARY_METHOD_DITHER:
        return ConvertMethod::kDither;
    default:
        return ConvertMethod::kThreshold;
    }
}

} // namespace

// Fields past the size the caller gives keep their defaults, so that a
// caller built against an older, shorter struct keeps working. Returns the
// reason when the record is refused, else null.
const char* OptionsOf(const bmpbinary_options* given, bmpbinary_options* options) {
    *options = bmpbinary_options{};
    // Holds when given is null. Otherwise the copy below puts the caller's own size here, which
    // may be smaller or larger than this struct.
    options->size = sizeof *options;
    // No record at all is a valid request for every default.
    if (given == nullptr) {
        return nullptr;
    }
    // Until this passes, size is the one field read from the caller's record, because nothing else
    // is known to be there.
    if (!EndsOnAFieldBoundary(given->size)) {
        return "options.size does not end on a field of bmpbinary_options";
    }
    if (!TailIsZero(given)) {
        return "options.size is larger than this library's bmpbinary_options and the bytes past "
               "it are not zero";
    }
    // The smaller of the two sizes, so the copy neither reads past the caller's record nor writes
    // past ours. If this struct had 40 bytes, a caller's 24 would copy 24 and leave 16 zero, and a
    // caller's 64 would copy 40.
    const std::size_t n = given->size < sizeof *options ? given->size : sizeof *options;
    std::memcpy(options, given, n);
    // Tested after the copy, so a field that a short record lacks is judged by its default. After
    // any refusal *options may hold refused values and must not be used.
    if (options->output != BMPBINARY_OUTPUT_SAME && options->output != BMPBINARY_OUTPUT_1BIT) {
        return "options.output is not an output layout this library knows";
    }
    return MethodRefusal(*options);
}

// Checks nothing itself: options must come from a successful OptionsOf and threshold must satisfy
// IsThreshold. The input's size and the prepare step keep their ConvertSettings defaults, and a
// door that has them sets them afterwards.
ConvertSettings SettingsOf(const bmpbinary_options& options, std::int32_t threshold) {
    ConvertSettings settings;
    // The narrowing would wrap a value out of range, turning 256 into 0, which is why each door
    // checks the threshold first.
    settings.threshold = static_cast<std::uint8_t>(threshold);
    settings.invert = (options.flags & BMPBINARY_INVERT) != 0;
    settings.output =
        options.output == BMPBINARY_OUTPUT_1BIT ? OutputKind::kBilevel : OutputKind::kSameLayout;
    settings.maxPixels = options.max_pixels;
    // The pointer is passed on, not the value behind it, so the caller's variable must stay alive
    // until the call returns.
    settings.cancel = options.cancel;
    settings.method = MethodOf(options.method);
    settings.window = options.window == 0 ? kDefaultSauvolaWindow : options.window;
    // Since 0 stands for the default, a caller cannot ask for a factor of exactly 0; the smallest
    // that can be given is 1.
    settings.sauvolaKMilli =
        options.sauvola_k_milli == 0 ? kDefaultSauvolaKMilli : options.sauvola_k_milli;
    return settings;
}

// Fills the caller's record in one place and returns the result, so that a caller can end with it
// in a single statement. The record is optional: with a null error the code is still returned.
std::int32_t Finish(bmpbinary_error* error, std::int32_t result, int systemError,
                    std::uint64_t filled, const char* message) {
    if (error != nullptr) {
        error->result = result;
        error->system_error = systemError;
        error->filled_bytes = filled;
        // The message goes through "%s" because it may contain a file name, and a percent sign in
        // that name must not be read as a format. A text longer than the field is cut and still
        // ends in a zero byte. Success leaves the message empty whatever was passed.
        std::snprintf(error->message, sizeof error->message, "%s",
                      result == BMPBINARY_OK ? "" : message);
    }
    return result;
}

// For requests refused before any work is done: no system call failed and no byte was filled, so
// both numbers are 0.
std::int32_t BadArgument(bmpbinary_error* error, const char* what) {
    return Finish(error, BMPBINARY_ERROR_BAD_ARGUMENT, 0, 0, what);
}

// Also the handler that the C functions give to GuardCBoundary, so it may run when memory is
// short; its text is a literal and needs no composing.
std::int32_t OutOfMemory(bmpbinary_error* error) {
    return Finish(error, BMPBINARY_ERROR_OUT_OF_MEMORY, ENOMEM, 0,
                  "cannot convert: Cannot allocate memory");
}

// Tests the full 32-bit value before SettingsOf narrows it: -1 and 256 are refused, 0 and 255 are
// taken.
bool IsThreshold(std::int32_t threshold) {
    return threshold >= 0 && threshold <= 255;
}

namespace {

// The file door has composed its message already, so it is copied into the caller's record as it
// stands.
std::int32_t FinishWith(bmpbinary_error* error, const FileResult& r) {
    return Finish(error, r.outcome.result, r.outcome.systemError, r.outcome.filledBytes, r.message);
}

// Memory in, memory out: the output may be the input itself when every
// output byte is written after the input bytes at and before it were read
// (OutputStaysBehindInput).
struct MemoryDoor {
    const std::uint8_t* input;
    std::size_t inputSize;
    // Never passes inputSize, since each read takes at most what is left.
    std::size_t readPosition;
    std::uint8_t* output;
    // 0 when there is no output buffer, whatever capacity the caller gave.
    std::size_t capacity;
    // Never passes capacity, which keeps the subtraction in WriteToMemory from wrapping.
    std::size_t written;
    // The caller's own variable, which CheckRoom writes as soon as the needed size is known. It is
    // null when gray values are counted, where CheckRoom is not installed.
    std::size_t* outputSize;
    OutputKind outputKind;
};

// Whether the output buffer shares bytes with the input.
bool Overlaps(const MemoryDoor& door) {
    // Compared as integers, because ordering pointers into two unrelated buffers has no specified
    // result in C++.
    const auto in = reinterpret_cast<std::uintptr_t>(door.input);
    const auto out = reinterpret_cast<std::uintptr_t>(door.output);
    // An empty range shares nothing, so the sizes are tested first. With input at [1000, 1100), an
    // output at 1099 overlaps and one at 1100 does not.
    return door.output != nullptr && door.inputSize > 0 && door.capacity > 0 &&
           out < in + door.inputSize && in < out + door.capacity;
}

// Hands out the next bytes from readPosition on, fewer than asked for near the end and 0 once the
// input is used up. It cannot fail, so the error pointer has no name.
std::ptrdiff_t ReadFromMemory(void* user, void* buffer, std::size_t capacity, int*) {
    auto* door = static_cast<MemoryDoor*>(user);
    const std::size_t left = door->inputSize - door->readPosition;
    const std::size_t n = capacity < left ? capacity : left;
    if (n == 0) {
        return 0; // an empty input may come without a buffer
    }
    std::memmove(buffer, door->input + door->readPosition, n);
    door->readPosition += n;
    return static_cast<std::ptrdiff_t>(n);
}

bool WriteToMemory(void* user, const void* data, std::size_t size, int* error) {
    auto* door = static_cast<MemoryDoor*>(user);
    // Comparing with the room that is left cannot overflow, as written + size could. A piece that
    // does not fit is refused whole, with nothing of it copied.
    if (size > door->capacity - door->written) {
        *error = ENOSPC;
        return false;
    }
    std::memmove(door->output + door->written, data, size);
    door->written += size;
    return true;
}

// The memory door's prepare step, in the place where the file door opens its output. It tells the
// caller the needed size, then decides whether the buffer can take the result. No system call is
// involved, so the system error is left as it was.
std::int32_t CheckRoom(void* user, const BMPLayout& layout, int*) {
    auto* door = static_cast<MemoryDoor*>(user);
    const std::uint64_t needed = ConvertedSizeOf(layout, door->outputKind, door->inputSize);
    // Matters where size_t has 32 bits: the cast below would cut a larger size down to a wrong,
    // smaller one.
    if (needed > SIZE_MAX) {
        return BMPBINARY_ERROR_IMAGE_TOO_LARGE;
    }
    *door->outputSize = static_cast<std::size_t>(needed);
    // The needed size has been stored by now, so a caller can pass a null output to learn it, then
    // call again with a buffer of that size.
    if (door->output == nullptr || needed > door->capacity) {
        return BMPBINARY_ERROR_BUFFER_TOO_SMALL;
    }
    const auto in = reinterpret_cast<std::uintptr_t>(door->input);
    const auto out = reinterpret_cast<std::uintptr_t>(door->output);
    // The last argument is how far the output starts after the input: input at 1000 and output at
    // 1010 give 10, and an output that starts at or before the input gives 0.
    if (Overlaps(*door) && !OutputStaysBehindInput(layout, door->outputKind, door->inputSize,
                                                   out > in ? out - in : 0)) {
        // In the prepare step this code stands for an overlap that cannot work, and
        // DescribeConvertFailure words it as a conversion in place.
        return BMPBINARY_ERROR_BAD_ARGUMENT;
    }
    return BMPBINARY_OK;
}

// Pairs the caller's two functions with the one pointer handed to both. It lives on the stack of
// ConvertStreamQuietly for the length of the conversion.
struct StreamDoor {
    bmpbinary_read_fn read;
    bmpbinary_write_fn write;
    void* user;
};

std::ptrdiff_t ReadFromStream(void* user, void* buffer, std::size_t capacity, int* error) {
    auto* door = static_cast<StreamDoor*>(user);
    const std::ptrdiff_t n = door->read(door->user, buffer, capacity);
    // A count above capacity is treated as a failed read, since the buffer cannot hold that many
    // bytes: an answer of 5000 for a buffer of 4096 ends the conversion. The callback gives no
    // errno value, so 0 is stored and the message says "unknown error".
    if (n < 0 || static_cast<std::size_t>(n) > capacity) {
        *error = 0;
        return -1;
    }
    // A short count is passed on unchanged, as is the 0 that ReadFromMemory too returns at its
    // end.
    return n;
}

bool WriteToStream(void* user, const void* data, std::size_t size, int* error) {
    auto* door = static_cast<StreamDoor*>(user);
    // The callback's sense is the reverse of this function's: it returns 0 for success, and
    // anything else is a failed write.
    if (door->write(door->user, data, size) != 0) {
        *error = 0;
        return false;
    }
    return true;
}

// Ends a conversion whose input and output have no file names. The null names leave the quoted
// part out, so a buffer refused by CheckRoom reads "cannot write output buffer: too small for the
// output".
std::int32_t FinishOutcome(bmpbinary_error* error, const ConvertOutcome& outcome,
                           const MessageNames& names) {
    char message[kMessageSize];
    message[0] = '\0';
    if (outcome.result != BMPBINARY_OK) {
        DescribeConvertFailure(message, outcome, names, nullptr);
    }
    return Finish(error, outcome.result, outcome.systemError, outcome.filledBytes, message);
}

std::int32_t ConvertFileQuietly(const char* inputPath, const char* outputPath,
                                std::int32_t threshold, const bmpbinary_options* options,
                                bmpbinary_error* error) {
    // The null tests stand first, because the tests for an empty path read the first character.
    if (inputPath == nullptr || outputPath == nullptr || *inputPath == '\0' ||
        *outputPath == '\0') {
        return BadArgument(error, "a path is missing or empty");
    }
    if (!IsThreshold(threshold)) {
        return BadArgument(error, "the threshold is outside 0-255");
    }
    bmpbinary_options o;
    if (const char* refused = OptionsOf(options, &o)) {
        return BadArgument(error, refused);
    }
    // These two own the characters that the request points to, so they must live until ConvertFile
    // has returned.
    NativePath input;
    NativePath output;
    if (!ToNativePath(inputPath, &input) || !ToNativePath(outputPath, &output)) {
        return BadArgument(error, "a path is not valid UTF-8");
    }
    // The empty braces leave announce null, so OpenOutputOnAccept calls nothing before it opens
    // the output.
    FileRequest request{};
    request.input = input.c_str();
    request.output = output.c_str();
    request.outputFlags = (o.flags & BMPBINARY_NO_REPLACE) != 0 ? kOutputNoReplace : 0;
    request.settings = SettingsOf(o, threshold);
    // Its message needs no clearing here: ConvertFile empties it before it opens the input.
    FileResult result;
    ConvertFile(request, &result);
    return FinishWith(error, result);
}

std::int32_t ConvertMemoryQuietly(const void* input, std::size_t input_size, std::int32_t threshold,
                                  void* output, std::size_t output_capacity,
                                  std::size_t* output_size, const bmpbinary_options* options,
                                  bmpbinary_error* error) {
    // A null input is accepted with a size of 0, as the pair describes an empty buffer. The size
    // pointer is required even without an output, since CheckRoom writes through it.
    if ((input == nullptr && input_size > 0) || output_size == nullptr) {
        return BadArgument(error, "the input or the output size is missing");
    }
    if (!IsThreshold(threshold)) {
        return BadArgument(error, "the threshold is outside 0-255");
    }
    *output_size = 0;
    bmpbinary_options o;
    if (const char* refused = OptionsOf(options, &o)) {
        return BadArgument(error, refused);
    }
    ConvertSettings settings = SettingsOf(o, threshold);
    // The order follows the fields of MemoryDoor; the two zeros are readPosition and written. A
    // null output is given a capacity of 0, so no later test can take it for a buffer with room.
    MemoryDoor door{static_cast<const std::uint8_t*>(input),
                    input_size,
                    0,
                    static_cast<std::uint8_t*>(output),
                    output == nullptr ? 0 : output_capacity,
                    0,
                    output_size,
                    settings.output};
    // The whole input is in hand, so its size is known beforehand, as it is for a regular file.
    settings.inputSize = input_size;
    settings.prepare = CheckRoom;
    settings.prepareUser = &door;
    const ConvertOutcome outcome =
        ConvertBMP(ByteSource{ReadFromMemory, &door}, ByteSink{WriteToMemory, &door}, settings);
    // After a failure the value stays as it was: the size CheckRoom stored, such as the one to
    // allocate after BMPBINARY_ERROR_BUFFER_TOO_SMALL, or 0 when the conversion ended before that
    // step.
    if (outcome.result == BMPBINARY_OK) {
        *output_size = door.written;
    }
    return FinishOutcome(error, outcome,
                         MessageNames{nullptr, nullptr, "input buffer", "output buffer"});
}

// A stream has no size known beforehand and no output to prepare, so the settings go to ConvertBMP
// just as SettingsOf made them.
std::int32_t ConvertStreamQuietly(bmpbinary_read_fn read, bmpbinary_write_fn write, void* user,
                                  std::int32_t threshold, const bmpbinary_options* options,
                                  bmpbinary_error* error) {
    if (read == nullptr || write == nullptr) {
        return BadArgument(error, "a read or write function is missing");
    }
    if (!IsThreshold(threshold)) {
        return BadArgument(error, "the threshold is outside 0-255");
    }
    bmpbinary_options o;
    if (const char* refused = OptionsOf(options, &o)) {
        return BadArgument(error, refused);
    }
    StreamDoor door{read, write, user};
    const ConvertOutcome outcome =
        ConvertBMP(ByteSource{ReadFromStream, &door}, ByteSink{WriteToStream, &door},
                   SettingsOf(o, threshold));
    return FinishOutcome(error, outcome,
                         MessageNames{nullptr, nullptr, "input stream", "output stream"});
}

// Takes the same options record as a conversion and refuses it for the same reasons, including
// fields that concern the output.
std::int32_t CountGrayFileQuietly(const char* input_path, const bmpbinary_options* options,
                                  std::uint64_t histogram[256], bmpbinary_error* error) {
    if (input_path == nullptr || *input_path == '\0' || histogram == nullptr) {
        return BadArgument(error, "the path or the histogram is missing");
    }
    bmpbinary_options o;
    if (const char* refused = OptionsOf(options, &o)) {
        return BadArgument(error, refused);
    }
    NativePath input;
    if (!ToNativePath(input_path, &input)) {
        return BadArgument(error, "the path is not valid UTF-8");
    }
    // The output name stays null, as nothing is written. The gray counts go straight into the
    // caller's histogram.
    FileRequest request{};
    request.input = input.c_str();
    // This call has no threshold, so 0 is passed as a valid value to fill the field.
    request.settings = SettingsOf(o, 0);
    FileResult result;
    CountGrayFile(request, histogram, &result);
    return FinishWith(error, result);
}

std::int32_t CountGrayMemoryQuietly(const void* input, std::size_t input_size,
                                    const bmpbinary_options* options, std::uint64_t histogram[256],
                                    bmpbinary_error* error) {
    if ((input == nullptr && input_size > 0) || histogram == nullptr) {
        return BadArgument(error, "the input or the histogram is missing");
    }
    bmpbinary_options o;
    if (const char* refused = OptionsOf(options, &o)) {
        return BadArgument(error, refused);
    }
    // Serves as a source alone. No prepare step and no ByteSink are set up with it, so the null
    // output and the null size pointer are not followed.
    MemoryDoor door{static_cast<const std::uint8_t*>(input),
                    input_size,
                    0,
                    nullptr,
                    0,
                    0,
                    nullptr,
                    OutputKind::kSameLayout};
    ConvertSettings settings = SettingsOf(o, 0);
    settings.inputSize = input_size;
    const ConvertOutcome outcome =
        CountGrayBMP(ByteSource{ReadFromMemory, &door}, settings, histogram);
    return FinishOutcome(error, outcome,
                         MessageNames{nullptr, nullptr, "input buffer", "output buffer"});
}

// On success the return value is the threshold itself, not BMPBINARY_OK; otherwise it is the error
// code. The record, when given, holds BMPBINARY_OK in result for each threshold returned.
std::int32_t ThresholdFromHistogramQuietly(const std::uint64_t histogram[256], std::uint32_t method,
                                           bmpbinary_error* error) {
    if (histogram == nullptr) {
        return BadArgument(error, "the histogram is missing");
    }
    // With this settled, the last line can take any method other than BMPBINARY_AUTO_OTSU to be
    // the triangle one.
    if (method != BMPBINARY_AUTO_OTSU && method != BMPBINARY_AUTO_TRIANGLE) {
        return BadArgument(error, "the method is neither BMPBINARY_AUTO_OTSU nor "
                                  "BMPBINARY_AUTO_TRIANGLE");
    }
    // The histogram is sorted out before a method runs, so OtsuThreshold and TriangleThreshold are
    // reached only by the kSeveral case.
    switch (ClassifyHistogram(histogram)) {
    case HistogramShape::kEmpty:
        return BadArgument(error, "the histogram counts no pixel");
    case HistogramShape::kTooLarge:
        return BadArgument(error, "the histogram counts more than 2^53 pixels");
    // One gray value offers nothing to separate, so both methods give the same fixed answer, and
    // it counts as a success.
    case HistogramShape::kSingleValue:
        Finish(error, BMPBINARY_OK, 0, 0, "");
        return kNoChoiceThreshold;
    case HistogramShape::kSeveral:
        break;
    }
    Finish(error, BMPBINARY_OK, 0, 0, "");
    return method == BMPBINARY_AUTO_OTSU ? OtsuThreshold(histogram) : TriangleThreshold(histogram);
}

} // namespace

} // namespace bmpbinary

using namespace bmpbinary;

// Each function runs its body through GuardCBoundary: whatever is thrown
// inside is reported as BMPBINARY_ERROR_OUT_OF_MEMORY in the error record.

extern "C" BMPBINARY_API int32_t bmpbinary_convert_file(const char* input_path,
                                                        const char* output_path, int32_t threshold,
                                                        const bmpbinary_options* options,
                                                        bmpbinary_error* error) {
    // The first function does the work; the second runs when something was thrown and fills the
    // record. It captures error by value and copes with null, because Finish does.
    return GuardCBoundary(
        [&] { return ConvertFileQuietly(input_path, output_path, threshold, options, error); },
        [error] { OutOfMemory(error); });
}

extern "C" BMPBINARY_API int32_t bmpbinary_convert_memory(
    const void* input, size_t input_size, int32_t threshold, void* output, size_t output_capacity,
    size_t* output_size, const bmpbinary_options* options, bmpbinary_error* error) {
    return GuardCBoundary(
        [&] {
            return ConvertMemoryQuietly(input, input_size, threshold, output, output_capacity,
                                        output_size, options, error);
        },
        [error] { OutOfMemory(error); });
}

extern "C" BMPBINARY_API int32_t bmpbinary_convert_stream(bmpbinary_read_fn read,
                                                          bmpbinary_write_fn write, void* user,
                                                          int32_t threshold,
                                                          const bmpbinary_options* options,
                                                          bmpbinary_error* error) {
    return GuardCBoundary(
        [&] { return ConvertStreamQuietly(read, write, user, threshold, options, error); },
        [error] { OutOfMemory(error); });
}

extern "C" BMPBINARY_API int32_t bmpbinary_gray_histogram_file(const char* input_path,
                                                               const bmpbinary_options* options,
                                                               uint64_t histogram[256],
                                                               bmpbinary_error* error) {
    return GuardCBoundary(
        [&] { return CountGrayFileQuietly(input_path, options, histogram, error); },
        [error] { OutOfMemory(error); });
}

extern "C" BMPBINARY_API int32_t bmpbinary_gray_histogram_memory(const void* input,
                                                                 size_t input_size,
                                                                 const bmpbinary_options* options,
                                                                 uint64_t histogram[256],
                                                                 bmpbinary_error* error) {
    return GuardCBoundary(
        [&] { return CountGrayMemoryQuietly(input, input_size, options, histogram, error); },
        [error] { OutOfMemory(error); });
}

extern "C" BMPBINARY_API int32_t bmpbinary_threshold_from_histogram(const uint64_t histogram[256],
                                                                    uint32_t method,
                                                                    bmpbinary_error* error) {
    return GuardCBoundary([&] { return ThresholdFromHistogramQuietly(histogram, method, error); },
                          [error] { OutOfMemory(error); });
}

extern "C" BMPBINARY_API const char* bmpbinary_version(void) {
    return BMPBINARY_VERSION_STRING;
}

// Returns string literals, which stay valid for the whole run and must not be freed.
extern "C" BMPBINARY_API const char* bmpbinary_result_string(int32_t result) {
    switch (result) {
    case BMPBINARY_OK:
        return "success";
    case BMPBINARY_ERROR_BAD_ARGUMENT:
        return "bad argument";
    case BMPBINARY_ERROR_OPEN_INPUT:
        return "cannot open the input";
    case BMPBINARY_ERROR_READ_INPUT:
        return "cannot read the input";
    case BMPBINARY_ERROR_IMAGE_TOO_LARGE:
        return "image too large";
    case BMPBINARY_ERROR_OUT_OF_MEMORY:
        return "out of memory";
    case BMPBINARY_ERROR_CREATE_OUTPUT:
        return "cannot create the output";
    case BMPBINARY_ERROR_WRITE_OUTPUT:
        return "cannot write the output";
    case BMPBINARY_ERROR_INTERNAL:
        return "internal error";
    case BMPBINARY_ERROR_BUFFER_TOO_SMALL:
        return "output buffer too small";
    case BMPBINARY_ERROR_UNSUPPORTED_FORMAT:
        return "unsupported format";
    case BMPBINARY_ERROR_OUTPUT_EXISTS:
        return "the output exists";
    case BMPBINARY_ERROR_CANCELLED:
        return "cancelled";
    // A code not listed still gets a text, so the caller can print the answer without testing for
    // null.
    default:
        return "unknown result";
    }
}
