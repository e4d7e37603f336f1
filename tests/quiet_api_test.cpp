// SPDX-License-Identifier: MIT
// The quiet API: its failures and their texts, limits, cancellation, no
// replacing, callbacks that fail, long and odd names, and many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "bmp_fixtures.h"
#include "bmpbinary.h"
#include "test_support.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using bmpbinary_test::Bytes;
using bmpbinary_test::ReadFile;
using bmpbinary_test::TempDir;
using bmpbinary_test::WriteFile;

// Each channel is a product cut to eight bits. In the default 9 by 7 picture the largest red is 8
// * 29 = 232, so nothing wraps, while in a wider one x = 9 gives 261, stored as 5. The same
// arguments give the same pixels, which lets tests call it again and compare with what SetUp wrote
// to in.bmp.
Bytes Picture(int width = 9, int height = 7) {
    return bmpbinary_test::MakeBMP(width, height, [](int x, int y) {
        return bmpbinary_test::Rgb{static_cast<std::uint8_t>(x * 29),
                                   static_cast<std::uint8_t>(y * 37),
                                   static_cast<std::uint8_t>((x + y) * 11)};
    });
}

// Uses the converter's two-step protocol: a first call with no buffer to learn the size, then a
// second with a buffer of exactly that size. The first result is ignored because a missing buffer
// is itself reported as a failure. The check on the second call is not fatal, so a caller still
// gets a buffer back after a failure.
Bytes ConvertInMemory(const Bytes& input, int threshold) {
    // Zero to begin with, so a first call that sets no size leads to an empty buffer and not to an
    // allocation of arbitrary length.
    std::size_t size = 0;
    bmpbinary_convert_memory(input.data(), input.size(), threshold, nullptr, 0, &size, nullptr,
                             nullptr);
    Bytes out(size);
    EXPECT_EQ(bmpbinary_convert_memory(input.data(), input.size(), threshold, out.data(),
                                       out.size(), &size, nullptr, nullptr),
              BMPBINARY_OK);
    return out;
}

// Googletest builds a new fixture for each test, so each one starts with a folder of its own that
// holds just in.bmp. The exact folder listings expected further down depend on that.
class QuietAPI : public ::testing::Test {
  protected:
    void SetUp() override { WriteFile(dir_.File("in.bmp"), Picture()); }
    // Returns a temporary string: In().c_str() is valid until the end of the full expression, long
    // enough for the call it is passed to, but must not be stored.
    std::string In() const { return dir_.File("in.bmp"); }
    TempDir dir_;
};

TEST_F(QuietAPI, SuccessLeavesAnEmptyMessage) {
    bmpbinary_error error;
    // Garbage in the record first: a zeroed one would pass the checks below even if the call left
    // its fields untouched.
    std::memset(&error, 0x55, sizeof error);
    ASSERT_EQ(
        bmpbinary_convert_file(In().c_str(), dir_.File("out.bmp").c_str(), 128, nullptr, &error),
        BMPBINARY_OK);
    EXPECT_EQ(error.result, BMPBINARY_OK);
    EXPECT_EQ(error.system_error, 0);
    EXPECT_EQ(error.filled_bytes, 0u);
    EXPECT_STREQ(error.message, "");
    // Picture() rebuilds the bytes of in.bmp, so this compares the file and memory conversions of
    // one image at one threshold.
    EXPECT_EQ(ReadFile(dir_.File("out.bmp")), ConvertInMemory(Picture(), 128));
    EXPECT_STREQ(bmpbinary_version(), BMPBINARY_VERSION_STRING);
}

TEST_F(QuietAPI, TheSampleComesOutTheSameThroughEveryDoor) {
    const Bytes sample = ReadFile(BMPBINARY_SOURCE_DIR "/samples/chelsea.bmp");
    WriteFile(dir_.File("sample.bmp"), sample);
    // BMPBinary takes wide paths and the other functions narrow ones; a filesystem path converts
    // to either.
    const std::filesystem::path in = dir_.File("sample.bmp");
    const std::filesystem::path entry = dir_.File("entry.bmp");
    // Descriptor 1 is standard output. The capture is finished before the quiet functions are
    // called, so it is there for BMPBinary alone.
    bmpbinary_test::CaptureFd captured(1);
    ASSERT_EQ(BMPBinary(in.wstring().c_str(), entry.wstring().c_str(), 117), BMPBINARY_OK);
    captured.Finish();
    ASSERT_EQ(bmpbinary_convert_file(in.string().c_str(), dir_.File("file.bmp").c_str(), 117,
                                     nullptr, nullptr),
              BMPBINARY_OK);
    // BMPBinary's file is the reference for both comparisons, so if both hold, all three outputs
    // are equal.
    EXPECT_EQ(ReadFile(dir_.File("file.bmp")), ReadFile(entry));
    EXPECT_EQ(ConvertInMemory(sample, 117), ReadFile(entry));
}

// One row of the failure table: a call to make and everything it must report. The folder is a
// parameter because the table is built outside the fixture.
struct Failure {
    const char* name;
    // Run twice per row, the second time with a null error record, so it must be repeatable and
    // must pass the pointer on without reading it.
    std::function<int32_t(const TempDir&, bmpbinary_error*)> call;
    int32_t result;
    // The errno value expected in the record, or 0 where the library itself refuses the call and
    // no system call failed.
    int systemError;
    const char* message; // the whole message, or its start when it ends in '*'
};

// A pattern ending in '*' is compared as a prefix, anything else as a whole. The star lets a row
// leave out what varies, such as the temporary folder's path or the system's wording. The
// emptiness test must come first, since back() on an empty string is undefined.
bool MessageMatches(const std::string& got, const std::string& want) {
    if (!want.empty() && want.back() == '*') {
        // With a start position of 0, rfind can match at index 0 and nowhere else, so this tests
        // for a prefix without searching the rest.
        return got.rfind(want.substr(0, want.size() - 1), 0) == 0;
    }
    return got == want;
}

// The calls are stored here and run after this function has returned, so whatever they point to
// must outlive it. That is why the option structs and the cancel flag are static.
std::vector<Failure> Failures() {
    // Makes a call that converts one file. Names are taken relative to the test's folder unless
    // they begin with '/', which lets a row name a device such as /dev/full.
    const auto file = [](const char* in, const char* out, int threshold = 128,
                         const bmpbinary_options* o = nullptr) {
        // Captures by copy, because the parameters of the outer lambda are gone when this one
        // runs. The copied pointers stay valid: they refer to string literals, static options or
        // null.
        return [=](const TempDir& d, bmpbinary_error* e) {
            const std::string i = in[0] == '/' ? std::string(in) : d.File(in);
            const std::string u = out[0] == '/' ? std::string(out) : d.File(out);
            // An empty name is passed on as an empty string; joined to the folder it would no
            // longer be the empty path that the row is about.
            return bmpbinary_convert_file(in[0] ? i.c_str() : "", out[0] ? u.c_str() : "",
                                          threshold, o, e);
        };
    };
    // The values are given by position, beginning with the size, the flags, the pixel limit and
    // the cancel pointer. A change in the order of the struct's fields has to be followed here and
    // in the two structs below.
    static const bmpbinary_options noReplace = {sizeof(bmpbinary_options),
                                                BMPBINARY_NO_REPLACE,
                                                0,
                                                nullptr,
                                                BMPBINARY_OUTPUT_SAME,
                                                0,
                                                0,
                                                0};
    // The default picture has 9 * 7 = 63 pixels, so a limit of 62 is the largest that still
    // refuses it.
    static const bmpbinary_options tiny = {sizeof(bmpbinary_options), 0, 62, nullptr,
                                           BMPBINARY_OUTPUT_SAME,     0, 0,  0};
    // Set before the call starts, so this row covers a conversion cancelled from the outset; the
    // tests further down raise the flag while one is running.
    static const int cancelFlag = 1;
    static const bmpbinary_options cancelled = {sizeof(bmpbinary_options), 0, 0, &cancelFlag,
                                                BMPBINARY_OUTPUT_SAME,     0, 0, 0};
    std::vector<Failure> failures = {
        {"no input", file("missing.bmp", "out.bmp"), BMPBINARY_ERROR_OPEN_INPUT, ENOENT,
         "cannot open input file '*"},
        {"an empty path", file("", "out.bmp"), BMPBINARY_ERROR_BAD_ARGUMENT, 0,
         "a path is missing or empty"},
        {"an empty output path", file("in.bmp", ""), BMPBINARY_ERROR_BAD_ARGUMENT, 0,
         "a path is missing or empty"},
        {"a threshold of 256", file("in.bmp", "out.bmp", 256), BMPBINARY_ERROR_BAD_ARGUMENT, 0,
         "the threshold is outside 0-255"},
        {"a threshold of -1", file("in.bmp", "out.bmp", -1), BMPBINARY_ERROR_BAD_ARGUMENT, 0,
         "the threshold is outside 0-255"},
        {"not a BMP", file("text.txt", "out.bmp"), BMPBINARY_ERROR_UNSUPPORTED_FORMAT, 0,
         "cannot convert input file '*"},
        {"an output that exists", file("in.bmp", "old.bmp", 128, &noReplace),
         BMPBINARY_ERROR_OUTPUT_EXISTS, EEXIST, "cannot create output file '*"},
        {"more pixels than allowed", file("in.bmp", "out.bmp", 128, &tiny),
         BMPBINARY_ERROR_IMAGE_TOO_LARGE, 0, "cannot convert input file '*"},
        {"cancelled", file("in.bmp", "out.bmp", 128, &cancelled), BMPBINARY_ERROR_CANCELLED, 0,
         "cannot convert input file '*"},
        {"an output folder that does not exist", file("in.bmp", "nowhere/out.bmp"),
         BMPBINARY_ERROR_CREATE_OUTPUT, ENOENT, "cannot create output file '*"},
        {"no histogram",
         [](const TempDir& d, bmpbinary_error* e) {
             // The input file exists and is valid, which leaves the null histogram as the sole
             // reason to fail.
             return bmpbinary_gray_histogram_file(d.File("in.bmp").c_str(), nullptr, nullptr, e);
         },
         BMPBINARY_ERROR_BAD_ARGUMENT, 0, "the path or the histogram is missing"},
        {"a memory input without its size's pointer",
         [](const TempDir&, bmpbinary_error* e) {
             const Bytes p = Picture();
             return bmpbinary_convert_memory(p.data(), p.size(), 1, nullptr, 0, nullptr, nullptr,
                                             e);
         },
         BMPBINARY_ERROR_BAD_ARGUMENT, 0, "the input or the output size is missing"},
        {"no output buffer",
         [](const TempDir&, bmpbinary_error* e) {
             const Bytes p = Picture();
             std::size_t size = 0;
             const int32_t r =
                 bmpbinary_convert_memory(p.data(), p.size(), 1, nullptr, 0, &size, nullptr, e);
             // The size must be reported even though the call fails. A wrong size turns the result
             // into 0, which does not match the failure the row expects, so the row fails.
             return size == p.size() ? r : 0;
         },
         BMPBINARY_ERROR_BUFFER_TOO_SMALL, 0, "cannot write output buffer: too small*"},
        {"no reader",
         [](const TempDir&, bmpbinary_error* e) {
             return bmpbinary_convert_stream(nullptr, nullptr, nullptr, 1, nullptr, e);
         },
         BMPBINARY_ERROR_BAD_ARGUMENT, 0, "a read or write function is missing"},
        {"a memory histogram of nothing",
         [](const TempDir&, bmpbinary_error* e) {
             // Left uninitialised on purpose: the call must fail before the counts matter, and
             // nothing reads them. The length of 54 is not zero, so it is the null pointer that
             // has to be caught.
             std::uint64_t h[256];
             return bmpbinary_gray_histogram_memory(nullptr, 54, nullptr, h, e);
         },
         BMPBINARY_ERROR_BAD_ARGUMENT, 0, "the input or the histogram is missing"},
        {"a memory histogram with nowhere to go",
         [](const TempDir&, bmpbinary_error* e) {
             const Bytes p = Picture();
             return bmpbinary_gray_histogram_memory(p.data(), p.size(), nullptr, nullptr, e);
         },
         BMPBINARY_ERROR_BAD_ARGUMENT, 0, "the input or the histogram is missing"},
        {"a memory histogram of text",
         [](const TempDir&, bmpbinary_error* e) {
             std::uint64_t h[256];
             return bmpbinary_gray_histogram_memory("hi\n", 3, nullptr, h, e);
         },
         BMPBINARY_ERROR_UNSUPPORTED_FORMAT, 0, "cannot convert input buffer: not a BMP file*"},
        {"a memory histogram over the pixel limit",
         [](const TempDir&, bmpbinary_error* e) {
             // Limits apply to histograms as well: 63 pixels against the 62 allowed by the options
             // shared with the file row.
             const Bytes p = Picture();
             std::uint64_t h[256];
             return bmpbinary_gray_histogram_memory(p.data(), p.size(), &tiny, h, e);
         },
         BMPBINARY_ERROR_IMAGE_TOO_LARGE, 0, "cannot convert input buffer*"},
        {"a threshold without a histogram",
         [](const TempDir&, bmpbinary_error* e) {
             return bmpbinary_threshold_from_histogram(nullptr, BMPBINARY_AUTO_OTSU, e);
         },
         BMPBINARY_ERROR_BAD_ARGUMENT, 0, "the histogram is missing"},
        {"an unknown threshold method",
         [](const TempDir&, bmpbinary_error* e) {
             // The histogram is usable, with 1 + 2 + 3 = 6 pixels, so the method number 3 is the
             // one thing wrong.
             const std::uint64_t h[256] = {1, 2, 3};
             return bmpbinary_threshold_from_histogram(h, 3, e);
         },
         BMPBINARY_ERROR_BAD_ARGUMENT, 0,
         "the method is neither BMPBINARY_AUTO_OTSU nor BMPBINARY_AUTO_TRIANGLE"},
        {"no method",
         [](const TempDir&, bmpbinary_error* e) {
             // Zero is not taken as a default method: it is refused with the same text as an
             // unknown number.
             const std::uint64_t h[256] = {1, 2, 3};
             return bmpbinary_threshold_from_histogram(h, 0, e);
         },
         BMPBINARY_ERROR_BAD_ARGUMENT, 0,
         "the method is neither BMPBINARY_AUTO_OTSU nor BMPBINARY_AUTO_TRIANGLE"},
        {"an empty histogram",
         [](const TempDir&, bmpbinary_error* e) {
             const std::uint64_t h[256] = {};
             return bmpbinary_threshold_from_histogram(h, BMPBINARY_AUTO_TRIANGLE, e);
         },
         BMPBINARY_ERROR_BAD_ARGUMENT, 0, "the histogram counts no pixel"},
        {"a histogram whose counts overflow",
         [](const TempDir&, bmpbinary_error* e) {
             std::uint64_t h[256] = {};
             // Two counts of 2^63 add up to 2^64, which wraps to 0 in 64 bits. A plain sum would
             // take this for an empty histogram, so the row insists on the text about too many
             // pixels.
             h[10] = std::uint64_t{1} << 63;
             h[200] = std::uint64_t{1} << 63;
             return bmpbinary_threshold_from_histogram(h, BMPBINARY_AUTO_OTSU, e);
         },
         BMPBINARY_ERROR_BAD_ARGUMENT, 0, "the histogram counts more than 2^53 pixels"},
    };
#if !defined(_WIN32)
    // On POSIX systems a folder can be opened for reading and fails at the first read, so the
    // result is a read error and not an open error.
    failures.push_back({"a folder as input", file("folder", "out.bmp"), BMPBINARY_ERROR_READ_INPUT,
                        EISDIR, "cannot read input file '*"});
    // Writes to /dev/full fail with ENOSPC. The path is the same on each run, so this row can
    // spell out the message up to the system's own text.
    failures.push_back({"a full disk", file("in.bmp", "/dev/full"), BMPBINARY_ERROR_WRITE_OUTPUT,
                        ENOSPC, "cannot write output file '/dev/full': *"});
#endif
    return failures;
}

// Runs the whole table in one folder. After each row the folder must be as it was, so rows do not
// depend on one another and a stray file is blamed on the row that left it.
TEST_F(QuietAPI, EachFailureHasItsResultReasonAndText) {
    WriteFile(dir_.File("text.txt"), {'h', 'i', '\n'});
    WriteFile(dir_.File("old.bmp"), {'o', 'l', 'd'});
    std::filesystem::create_directory(dir_.File("folder"));
    // Taken after the last preparation and before the first call; taken earlier, it would lack the
    // files made above and each row would fail.
    const std::vector<std::string> before = dir_.Entries();
    for (const Failure& f : Failures()) {
        SCOPED_TRACE(f.name);
        bmpbinary_error error;
        // Filled again for every row, so a value left by the row before cannot pass for this row's
        // report.
        std::memset(&error, 0x55, sizeof error);
        EXPECT_EQ(f.call(dir_, &error), f.result);
        EXPECT_EQ(error.result, f.result);
        EXPECT_EQ(error.system_error, f.systemError);
        EXPECT_TRUE(MessageMatches(error.message, f.message)) << error.message;
        EXPECT_EQ(std::strchr(error.message, '\n'), nullptr);
        EXPECT_EQ(dir_.Entries(), before) << "a failed call left or changed a file";
        // The listing compares names alone; an old.bmp overwritten in place shows up only in its
        // contents.
        EXPECT_EQ(ReadFile(dir_.File("old.bmp")), (Bytes{'o', 'l', 'd'}));
        // Without an error record the result is the same.
        EXPECT_EQ(f.call(dir_, nullptr), f.result);
    }
}

// The function returns either a threshold or a negative failure code, so one comparison checks
// both success and value. The rows also fix which of several equally good cuts is chosen.
TEST_F(QuietAPI, AThresholdFromAHistogramClearsTheErrorRecord) {
    struct Case {
        const char* name;
        std::uint32_t method;
        // Pairs of gray value and pixel count; gray values that are not listed stay at zero.
        std::vector<std::pair<int, std::uint64_t>> counts;
        int32_t threshold;
    };
    // The largest total accepted. The last row splits it into two halves of 2^52, so the sum lands
    // exactly on the limit and must still give a threshold.
    const std::uint64_t most = std::uint64_t{1} << 53;
    // A single tone leaves nothing to separate, and 128 is expected whether it is dark or light.
    // For two tones Otsu gives the value just above the darker one, 41 for 40 and 1 for 0. The
    // triangle method gives 199, just below the taller peak at 200.
    const std::vector<Case> cases = {
        {"one dark value, Otsu", BMPBINARY_AUTO_OTSU, {{3, 10}}, 128},
        {"one light value, triangle", BMPBINARY_AUTO_TRIANGLE, {{250, 10}}, 128},
        {"two tones, Otsu", BMPBINARY_AUTO_OTSU, {{40, 100}, {200, 300}}, 41},
        {"two tones, triangle", BMPBINARY_AUTO_TRIANGLE, {{40, 100}, {200, 300}}, 199},
        {"2^53 pixels", BMPBINARY_AUTO_OTSU, {{0, most / 2}, {255, most / 2}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint64_t h[256] = {};
        for (auto [gray, count] : c.counts) {
            h[gray] = count;
        }
        bmpbinary_error error;
        std::memset(&error, 0x55, sizeof error);
        EXPECT_EQ(bmpbinary_threshold_from_histogram(h, c.method, &error), c.threshold);
        EXPECT_EQ(error.result, BMPBINARY_OK);
        EXPECT_EQ(error.system_error, 0);
        EXPECT_STREQ(error.message, "");
        EXPECT_EQ(bmpbinary_threshold_from_histogram(h, c.method, nullptr), c.threshold);
    }
}

TEST_F(QuietAPI, ResultStringsAreNeverNull) {
    for (int32_t r : {BMPBINARY_OK, -1, -2, -3, -4, -5, -6, -7, -8, -9, -10, -11, -12, -13, 0, 7}) {
        // Fatal, because strlen on the next line must not be handed a null pointer. The positive 7
        // is no failure code, yet it too must have a text.
        ASSERT_NE(bmpbinary_result_string(r), nullptr);
        EXPECT_GT(std::strlen(bmpbinary_result_string(r)), 0u);
    }
    // Guards against one catch-all text for all codes: at least these two must read differently.
    EXPECT_STRNE(bmpbinary_result_string(-10), bmpbinary_result_string(-12));
}

TEST_F(QuietAPI, AnOlderShorterOptionsStructKeepsTheDefaults) {
    bmpbinary_options o{};
    // Eight bytes cover the size and flags fields. The two calls below show both sides of that
    // border, so their order matters: the first makes the output that the second must refuse to
    // replace.
    o.size = 8; // up to and including flags
    o.flags = BMPBINARY_NO_REPLACE;
    o.max_pixels = 1; // past the given size: not read
    // Succeeds with 63 pixels although max_pixels says 1, which shows that the field past the
    // given size was ignored.
    EXPECT_EQ(bmpbinary_convert_file(In().c_str(), dir_.File("out.bmp").c_str(), 10, &o, nullptr),
              BMPBINARY_OK);
    // Fails because out.bmp now exists, which shows that the flags inside the given size were
    // honoured.
    EXPECT_EQ(bmpbinary_convert_file(In().c_str(), dir_.File("out.bmp").c_str(), 10, &o, nullptr),
              BMPBINARY_ERROR_OUTPUT_EXISTS);
}

TEST_F(QuietAPI, MaxPixelsAllowsExactlyTheLimit) {
    bmpbinary_options o{};
    o.size = sizeof o;
    o.max_pixels = 9 * 7;
    EXPECT_EQ(bmpbinary_convert_file(In().c_str(), dir_.File("out.bmp").c_str(), 10, &o, nullptr),
              BMPBINARY_OK);
    o.max_pixels = 9 * 7 - 1;
    // The successful call left this file. It has to go, or the check that a refused call creates
    // no output would find the old one.
    std::filesystem::remove(dir_.File("out.bmp"));
    EXPECT_EQ(bmpbinary_convert_file(In().c_str(), dir_.File("out.bmp").c_str(), 10, &o, nullptr),
              BMPBINARY_ERROR_IMAGE_TOO_LARGE);
    EXPECT_FALSE(bmpbinary_test::FileExists(dir_.File("out.bmp")));
    // The lying 54-byte header that declares 4 GiB is stopped the same way.
    WriteFile(dir_.File("lying.bmp"), bmpbinary_test::MakeHeaders(30000, 30000));
    // The header declares 30000 * 30000 = 900 million pixels, nine times this limit.
    o.max_pixels = 100000000;
    EXPECT_EQ(bmpbinary_convert_file(dir_.File("lying.bmp").c_str(), dir_.File("out.bmp").c_str(),
                                     10, &o, nullptr),
              BMPBINARY_ERROR_IMAGE_TOO_LARGE);
    EXPECT_FALSE(bmpbinary_test::FileExists(dir_.File("out.bmp")));
}

// A stream reader that sets the cancel flag once it has handed out `after`
// bytes; the writer counts what it was given.
struct CancellingStream {
    // Borrowed, not owned: the bytes must outlive the conversion.
    const Bytes* input;
    // The next byte to hand out. It does not pass the input's size, so the subtraction in the
    // reader cannot wrap.
    std::size_t position;
    std::size_t after;
    // Points to the same variable as the cancel field of the options; this is how the reader's
    // write reaches the conversion.
    volatile int* cancel;
    std::size_t written;
};

// Hands out the next bytes and returns 0 once the input is used up. The chunk that reaches the
// limit is still delivered whole, and the flag is raised before the reader returns, so the
// converter can see it as soon as it has that chunk.
ptrdiff_t ReadThenCancel(void* user, void* buffer, size_t capacity) {
    auto* s = static_cast<CancellingStream*>(user);
    const std::size_t n = std::min(capacity, s->input->size() - s->position);
    std::memcpy(buffer, s->input->data() + s->position, n);
    s->position += n;
    if (s->position >= s->after) {
        *s->cancel = 1;
    }
    return static_cast<ptrdiff_t>(n);
}

// Returning 0 tells the converter that the write succeeded.
int CountWritten(void* user, const void*, size_t size) {
    static_cast<CancellingStream*>(user)->written += size;
    return 0;
}

// Large enough for several bands: the flag is seen between them.
TEST_F(QuietAPI, CancelStopsBetweenBands) {
    // A million pixels, so the flag raised after 614,400 bytes comes well before the end of the
    // input.
    const Bytes big = Picture(1000, 1000);
    volatile int cancel = 0;
    bmpbinary_options o{};
    o.size = sizeof o;
    o.cancel = &cancel;
    // A reader that hands out at most 4 KiB at a time.
    CancellingStream s{&big, 0, 600 * 1024, &cancel, 0};
    // It captures nothing, so it converts to the plain function pointer that the C interface
    // takes. Small chunks raise the flag close to the chosen point: with full chunks of 4096 bytes
    // that is after the 150th read. Without the cap one large read could swallow the whole input
    // first.
    const auto read = [](void* user, void* buffer, size_t capacity) -> ptrdiff_t {
        return ReadThenCancel(user, buffer, std::min<size_t>(capacity, 4096));
    };
    bmpbinary_error error{};
    EXPECT_EQ(bmpbinary_convert_stream(read, CountWritten, &s, 128, &o, &error),
              BMPBINARY_ERROR_CANCELLED);
    // A conversion that ignored the flag would write the whole output, which is as long as the
    // input.
    EXPECT_LT(s.written, big.size());
    EXPECT_LT(s.position, big.size()) << "the reading went on after the flag was set";
    EXPECT_NE(std::strstr(error.message, "cancelled"), nullptr) << error.message;

    // Through the file door nothing is left, neither output nor temporary file.
    WriteFile(dir_.File("big.bmp"), big);
    // The flag is still up from the stream part; setting it again keeps this part independent of
    // that one.
    cancel = 1;
    EXPECT_EQ(bmpbinary_convert_file(dir_.File("big.bmp").c_str(), dir_.File("out.bmp").c_str(),
                                     128, &o, nullptr),
              BMPBINARY_ERROR_CANCELLED);
    EXPECT_EQ(dir_.Entries(), (std::vector<std::string>{"big.bmp", "in.bmp"}));
}

#if !defined(_WIN32)
// The file door cancelled in the middle: the input is a FIFO that the test
// feeds, setting the flag between two writes.
TEST_F(QuietAPI, CancelInTheMiddleOfAFileLeavesNothing) {
    const Bytes big = Picture(1000, 1000);
    // A FIFO lets the test decide how far the conversion has read when the flag goes up, which an
    // ordinary file would leave to timing.
    ASSERT_EQ(mkfifo(dir_.File("fifo").c_str(), 0600), 0);
    volatile int cancel = 0;
    bmpbinary_options o{};
    o.size = sizeof o;
    o.cancel = &cancel;
    // Written by the conversion thread and read after join(), so it needs no atomic.
    int32_t result = 0;
    // The conversion needs a thread of its own: opening a FIFO at one end blocks until the other
    // end is opened too.
    std::thread conversion([&] {
        result = bmpbinary_convert_file(dir_.File("fifo").c_str(), dir_.File("out.bmp").c_str(),
                                        128, &o, nullptr);
    });
    const int fd = open(dir_.File("fifo").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::size_t half = big.size() / 2;
    // A pipe buffers far less than this half by default, so when the write returns, the conversion
    // has already consumed most of it and is truly in the middle of the file.
    ASSERT_EQ(write(fd, big.data(), half), static_cast<ssize_t>(half));
    // The conversion reads the flag at the same time, and volatile alone does not make that free
    // of a data race. Relaxed order is enough, as no other data is handed over through the flag.
    __atomic_store_n(&cancel, 1, __ATOMIC_RELAXED); // as another thread should
    // The rest may not all be read: a closed reader ends the writing.
    signal(SIGPIPE, SIG_IGN);
    (void)!write(fd, big.data() + half, big.size() - half);
    // Closing comes before join(): a conversion still waiting for bytes sees the end of the input,
    // where an open FIFO would keep both threads waiting on each other.
    close(fd);
    conversion.join();
    EXPECT_EQ(result, BMPBINARY_ERROR_CANCELLED);
    // The FIFO belongs to the test and stays; neither out.bmp nor a temporary file may be there.
    EXPECT_EQ(dir_.Entries(), (std::vector<std::string>{"fifo", "in.bmp"}));
}
#endif

TEST_F(QuietAPI, NoReplaceLeavesAnExistingOutputAlone) {
    bmpbinary_options o{};
    o.size = sizeof o;
    o.flags = BMPBINARY_NO_REPLACE;
    WriteFile(dir_.File("out.bmp"), {'k', 'e', 'e', 'p'});
    bmpbinary_error error{};
    EXPECT_EQ(bmpbinary_convert_file(In().c_str(), dir_.File("out.bmp").c_str(), 1, &o, &error),
              BMPBINARY_ERROR_OUTPUT_EXISTS);
    EXPECT_EQ(ReadFile(dir_.File("out.bmp")), (Bytes{'k', 'e', 'e', 'p'}));
    // Besides the two known files nothing may be left, so a temporary file from the refused call
    // would fail here.
    EXPECT_EQ(dir_.Entries(), (std::vector<std::string>{"in.bmp", "out.bmp"}));
    // A new output is made as usual.
    EXPECT_EQ(bmpbinary_convert_file(In().c_str(), dir_.File("new.bmp").c_str(), 1, &o, nullptr),
              BMPBINARY_OK);
    EXPECT_EQ(ReadFile(dir_.File("new.bmp")), ConvertInMemory(Picture(), 1));
}

// Many threads racing for one output with no replacing: exactly one wins.
TEST_F(QuietAPI, NoReplaceLetsOneOfManyRacersWin) {
    bmpbinary_options o{};
    o.size = sizeof o;
    o.flags = BMPBINARY_NO_REPLACE;
    // Atomic because all the racing threads add to these counters.
    std::atomic<int> won{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Capturing by reference is sound because every thread is joined before the locals go out
        // of scope, and the shared options are only read.
        threads.emplace_back([&] {
            // The result selects the counter, and 1 is added for the two expected results alone.
            // Any other failure adds 0 to refused, so the totals fall short of 1 and 7 and the
            // test notices.
            const int32_t r =
                bmpbinary_convert_file(In().c_str(), dir_.File("out.bmp").c_str(), 50, &o, nullptr);
            (r == BMPBINARY_OK ? won : refused) +=
                r == BMPBINARY_OK || r == BMPBINARY_ERROR_OUTPUT_EXISTS;
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(refused.load(), 7);
    EXPECT_EQ(ReadFile(dir_.File("out.bmp")), ConvertInMemory(Picture(), 50));
}

TEST_F(QuietAPI, MemoryReportsTheSizeNeeded) {
    const Bytes p = Picture();
    std::size_t size = 0;
    // One byte short, the closest case that must still be refused.
    Bytes small(p.size() - 1);
    bmpbinary_error error{};
    EXPECT_EQ(bmpbinary_convert_memory(p.data(), p.size(), 5, small.data(), small.size(), &size,
                                       nullptr, &error),
              BMPBINARY_ERROR_BUFFER_TOO_SMALL);
    // The size reported is the full need, not the capacity that was offered.
    EXPECT_EQ(size, p.size());
    // A short input needs more room than it has bytes: the fill counts.
    const Bytes cut(p.begin(), p.begin() + 60);
    EXPECT_EQ(
        bmpbinary_convert_memory(cut.data(), cut.size(), 5, nullptr, 0, &size, nullptr, &error),
        BMPBINARY_ERROR_BUFFER_TOO_SMALL);
    // With 60 bytes of input the need is still that of the whole picture, so it is not derived
    // from the input's length.
    EXPECT_EQ(size, p.size());
    Bytes out(size);
    EXPECT_EQ(bmpbinary_convert_memory(cut.data(), cut.size(), 5, out.data(), out.size(), &size,
                                       nullptr, &error),
              BMPBINARY_OK);
    // Exactly the bytes that were cut off are reported as filled in, and the call still counts as
    // a success.
    EXPECT_EQ(error.filled_bytes, p.size() - 60);
}

// Readers and writers that fail at each of their calls in turn, and readers
// that misbehave: every call ends with the right result.
struct FaultyStream {
    const Bytes* input;
    std::size_t position;
    // Counted from 1. The counters are raised before they are compared, so 0 matches no call and
    // means that none fails.
    int failReadAt;
    int failWriteAt;
    int reads;
    int writes;
};

// Fails before copying anything at the chosen call. Otherwise it gives at most 777 bytes, so the
// converter must gather its data from many short reads whose ends do not line up with its own
// requests.
ptrdiff_t FaultyRead(void* user, void* buffer, size_t capacity) {
    auto* s = static_cast<FaultyStream*>(user);
    if (++s->reads == s->failReadAt) {
        return -1;
    }
    const std::size_t n = std::min({capacity, s->input->size() - s->position, std::size_t{777}});
    std::memcpy(buffer, s->input->data() + s->position, n);
    s->position += n;
    return static_cast<ptrdiff_t>(n);
}

int FaultyWrite(void* user, const void*, size_t) {
    auto* s = static_cast<FaultyStream*>(user);
    // Any write but the chosen one reports success; the count goes on regardless, so a test can
    // see whether writing continued after the failure.
    return ++s->writes == s->failWriteAt ? 1 : 0;
}

TEST_F(QuietAPI, FailingCallbacksAreReportedAsReadAndWriteErrors) {
    const Bytes big = Picture(600, 400);
    // A run without faults counts the calls. The same input and chunk size give the same sequence
    // again, so the loops below can place a fault at each call.
    FaultyStream counting{&big, 0, 0, 0, 0, 0};
    ASSERT_EQ(bmpbinary_convert_stream(FaultyRead, FaultyWrite, &counting, 9, nullptr, nullptr),
              BMPBINARY_OK);
    // Makes sure that the loops have enough calls to fail, with some in between the first and the
    // last.
    ASSERT_GT(counting.reads, 2);
    ASSERT_GT(counting.writes, 1);
    for (int k = 1; k <= counting.reads; ++k) {
        // A new stream for each round: the position and both counters have to start at zero for k
        // to mean the kth call.
        FaultyStream s{&big, 0, k, 0, 0, 0};
        bmpbinary_error error{};
        EXPECT_EQ(bmpbinary_convert_stream(FaultyRead, FaultyWrite, &s, 9, nullptr, &error),
                  BMPBINARY_ERROR_READ_INPUT)
            << k;
        EXPECT_TRUE(MessageMatches(error.message, "cannot read input stream: *")) << error.message;
    }
    for (int k = 1; k <= counting.writes; ++k) {
        FaultyStream s{&big, 0, 0, k, 0, 0};
        bmpbinary_error error{};
        EXPECT_EQ(bmpbinary_convert_stream(FaultyRead, FaultyWrite, &s, 9, nullptr, &error),
                  BMPBINARY_ERROR_WRITE_OUTPUT)
            << k;
        // A further call would have raised the count past k.
        EXPECT_EQ(s.writes, k) << "writing went on after a failed write";
    }
    // A reader claiming more bytes than the buffer holds is an error too.
    const auto liar = [](void*, void*, size_t capacity) -> ptrdiff_t {
        return static_cast<ptrdiff_t>(capacity + 1);
    };
    // The reader ignores its user pointer, and the counting stream has no failing write, so an
    // error can come from nothing but the false length.
    EXPECT_EQ(bmpbinary_convert_stream(liar, FaultyWrite, &counting, 9, nullptr, nullptr),
              BMPBINARY_ERROR_READ_INPUT);
}

#if !defined(_WIN32)
// Paths are bytes: longer than the old 199-byte limit, and not UTF-8.
TEST_F(QuietAPI, LongAndNonUTF8NamesWork) {
    std::string folder = dir_.path();
    // Each level adds 61 characters, a slash and 60 letters, which keeps every name short while
    // the whole path grows long. mkdir makes one level at a time, so each must succeed before the
    // next.
    while (folder.size() < 420) {
        folder += "/" + std::string(60, 'd');
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    }
    // The hyphen after \xE9 also ends the hex escape. As UTF-8, E9 would need two continuation
    // bytes after it, and FF does not occur at all.
    const std::string out = folder + "/caf\xE9-\xFF.bmp"; // Latin-1, not UTF-8
    ASSERT_GT(out.size(), 400u);
    bmpbinary_error error{};
    ASSERT_EQ(bmpbinary_convert_file(In().c_str(), out.c_str(), 128, nullptr, &error), BMPBINARY_OK)
        << error.message;
    EXPECT_EQ(ReadFile(out), ConvertInMemory(Picture(), 128));
    // A message shows the bytes that are not UTF-8 as \xNN.
    EXPECT_EQ(bmpbinary_convert_file((out + ".missing").c_str(), out.c_str(), 1, nullptr, &error),
              BMPBINARY_ERROR_OPEN_INPUT);
    // The doubled backslashes look for the visible characters \xE9, not for the byte itself. The
    // closing quote shows that the end of the long name was kept.
    EXPECT_NE(std::strstr(error.message, "caf\\xE9-\\xFF.bmp.missing'"), nullptr) << error.message;
}

TEST_F(QuietAPI, LongNamesAreShortenedInTheMiddleOfTheMessage) {
    // Three parts of about 200 bytes make the path too long for a message, while each stays below
    // the usual limit of 255 for one name. The system therefore reports a missing file and not a
    // name that is too long. C3 A9 is one valid two-byte character.
    const std::string name = dir_.File(std::string(200, 'a') + "/" + std::string(200, 'b') +
                                       "\xC3\xA9/" + std::string(200, 'c') + "-end");
    bmpbinary_error error{};
    ASSERT_EQ(
        bmpbinary_convert_file(name.c_str(), dir_.File("out.bmp").c_str(), 1, nullptr, &error),
        BMPBINARY_ERROR_OPEN_INPUT);
    const std::string message = error.message;
    // Strictly less, since the array must also hold the terminating zero.
    EXPECT_LT(message.size(), sizeof error.message);
    EXPECT_EQ(message.rfind("cannot open input file '" + dir_.path(), 0), 0u) << message;
    // E2 80 A6 is the UTF-8 form of the ellipsis, which stands for the part cut out. The checks
    // around it show that the start of the path, its end and the reason all survive.
    EXPECT_NE(message.find("\xE2\x80\xA6"), std::string::npos) << message;
    EXPECT_NE(message.find("c-end': No such file or directory"), std::string::npos) << message;
    // Cut only between whole characters: the message is valid UTF-8.
    for (std::size_t i = 0; i < message.size(); ++i) {
        const auto c = static_cast<unsigned char>(message[i]);
        if (c >= 0xC0) {
            // The first byte of a character tells its length: the ellipsis starts with E2, so 3
            // bytes, and the two that follow must each have the top bits 10.
            const std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
            ASSERT_LE(i + n, message.size());
            for (std::size_t k = 1; k < n; ++k) {
                ASSERT_EQ(static_cast<unsigned char>(message[i + k]) & 0xC0, 0x80) << i;
            }
            // The loop's own ++i adds the last step.
            i += n - 1;
        } else {
            // Bytes from 80 to BF reach this branch only when no first byte claimed them, the mark
            // of a character cut in half.
            ASSERT_LT(c, 0x80) << "a stray continuation byte at " << i;
        }
    }
}
#endif

// Every door from many threads at once, each on files of its own; the
// ThreadSanitizer build runs this.
TEST_F(QuietAPI, ManyThreadsConvertAtOnce) {
    constexpr int kThreads = 8;
    std::vector<Bytes> inputs;
    for (int t = 0; t < kThreads; ++t) {
        // Sizes run from 50 by 40 to 267 by 47, so a mix-up between threads would show in the
        // output. The vector is complete before the first thread starts and is only read
        // afterwards.
        inputs.push_back(Picture(50 + 31 * t, 40 + t));
        WriteFile(dir_.File("in" + std::to_string(t) + ".bmp"), inputs.back());
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop changes it while the threads run; the rest is shared by
        // reference until the joins below.
        threads.emplace_back([&, t] {
            const std::string in = dir_.File("in" + std::to_string(t) + ".bmp");
            const std::string out = dir_.File("out" + std::to_string(t) + ".bmp");
            for (int i = 0; i < 10; ++i) {
                bmpbinary_error error{};
                // Thresholds go from 0 to 3 * 7 + 9 = 30, all within range. Each round replaces
                // the thread's previous output, and the file is read back only if the conversion
                // succeeded.
                if (bmpbinary_convert_file(in.c_str(), out.c_str(), 3 * t + i, nullptr, &error) !=
                        BMPBINARY_OK ||
                    ReadFile(out) !=
                        ConvertInMemory(inputs[static_cast<std::size_t>(t)], 3 * t + i)) {
                    ++wrong;
                }
                std::uint64_t histogram[256];
                // Only the result is checked here, not the counts: the point is to run this
                // function alongside the conversions.
                if (bmpbinary_gray_histogram_file(in.c_str(), nullptr, histogram, nullptr) !=
                    BMPBINARY_OK) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
