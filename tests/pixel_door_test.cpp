// SPDX-License-Identifier: MIT
// bmpbinary_convert_pixels through the module: every pixel format into both
// output formats, strides of either sign, in place, the refusals, the
// cancel flag, and the same decisions as the memory door on a BMP holding
// the same pixels, for the global threshold, Sauvola's method and dithering.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bmp_fixtures.h"
#include "bmpbinary.h"
#include "method_models.h"
#include "pixels/gray_value.h"
#include "test_support.h"

namespace {

using bmpbinary::ComputeGray;
using bmpbinary_test::Bytes;
using bmpbinary_test::Gray;
using bmpbinary_test::Method;
using bmpbinary_test::MethodModel;
using bmpbinary_test::OptionsFor;

struct FormatCase {
    std::uint32_t format;
    unsigned size;
    int blue, green, red; // byte positions in a pixel; -1 for a gray byte
};

constexpr FormatCase kFormats[] = {{BMPBINARY_PIXELS_BGR24, 3, 0, 1, 2},
                                   {BMPBINARY_PIXELS_RGB24, 3, 2, 1, 0},
                                   {BMPBINARY_PIXELS_BGRA32, 4, 0, 1, 2},
                                   {BMPBINARY_PIXELS_RGBA32, 4, 2, 1, 0},
                                   {BMPBINARY_PIXELS_GRAY8, 1, -1, -1, -1}};

bool ModelWhite(const FormatCase& f, const std::uint8_t* p, int threshold) {
    if (f.blue < 0) {
        return p[0] >= threshold;
    }
    return ComputeGray(p[f.blue], p[f.green], p[f.red]) >= threshold;
}

// A picture of width x height pixels in rows stride bytes apart (padding
// bytes 0xEE), its rows in memory order.
struct Picture {
    Bytes bytes;
    std::size_t stride;
};

Picture MakePicture(const FormatCase& f, std::uint32_t width, std::uint32_t height,
                    std::size_t padding, std::uint32_t seed) {
    Picture p{Bytes((width * f.size + padding) * height, 0xEE), width * f.size + padding};
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::uint32_t r = 0; r < height; ++r) {
        for (std::uint32_t i = 0; i < width * f.size; ++i) {
            x = x * 1103515245u + 12345u;
            p.bytes[r * p.stride + i] = static_cast<std::uint8_t>(x >> 16);
        }
    }
    return p;
}

// The decided row of the model, as the output format lays it out.
Bytes ModelRow(const FormatCase& f, const std::uint8_t* row, std::uint32_t width, int threshold,
               std::uint32_t outputFormat) {
    Bytes out(outputFormat == BMPBINARY_PIXELS_GRAY8 ? width : (width + 7) / 8, 0);
    for (std::uint32_t i = 0; i < width; ++i) {
        const bool white = ModelWhite(f, row + i * f.size, threshold);
        if (outputFormat == BMPBINARY_PIXELS_GRAY8) {
            out[i] = white ? 255 : 0;
        } else if (white) {
            out[i / 8] = static_cast<std::uint8_t>(out[i / 8] | 0x80u >> (i % 8));
        }
    }
    return out;
}

std::size_t OutputRowBytes(std::uint32_t width, std::uint32_t outputFormat) {
    return outputFormat == BMPBINARY_PIXELS_GRAY8 ? width : (width + 7) / 8;
}

bmpbinary_options Options() {
    bmpbinary_options o{};
    o.size = sizeof o;
    return o;
}

// The output rows of one call, in the call's order, with the rows of each
// side walked down or up through memory; 3 bytes of 0xC3 after each output
// row must be left alone.
std::vector<Bytes> ConvertWithStrides(const FormatCase& f, const Picture& in, std::uint32_t width,
                                      std::uint32_t height, int threshold,
                                      std::uint32_t outputFormat, const bmpbinary_options& o,
                                      bool inUp, bool outUp) {
    const std::size_t outRow = OutputRowBytes(width, outputFormat);
    const std::size_t outStride = outRow + 3;
    Bytes out(outStride * height, 0xC3);
    const auto inStride = static_cast<std::ptrdiff_t>(in.stride);
    const std::uint8_t* first = in.bytes.data() + (inUp ? (height - 1) * in.stride : 0);
    std::uint8_t* outFirst = out.data() + (outUp ? (height - 1) * outStride : 0);
    bmpbinary_error error{};
    const std::int32_t result = bmpbinary_convert_pixels(
        first, width, height, inUp ? -inStride : inStride, f.format, threshold, outFirst,
        static_cast<std::ptrdiff_t>(outUp ? 0 - outStride : outStride), outputFormat, &o, &error);
    EXPECT_EQ(result, BMPBINARY_OK) << error.message;
    EXPECT_STREQ(error.message, "");
    std::vector<Bytes> rows;
    for (std::uint32_t r = 0; r < height; ++r) {
        const std::size_t at = (outUp ? height - 1 - r : r) * outStride;
        rows.emplace_back(out.begin() + static_cast<std::ptrdiff_t>(at),
                          out.begin() + static_cast<std::ptrdiff_t>(at + outRow));
        for (std::size_t i = outRow; i < outStride; ++i) {
            EXPECT_EQ(out[at + i], 0xC3) << "padding written, row " << r;
        }
    }
    return rows;
}

// Every format into both outputs, with rows walked down and up through
// memory on either side, padding between rows on both and left alone.
TEST(PixelDoor, EveryFormatIntoBothOutputsWithStridesOfEitherSign) {
    constexpr std::uint32_t kWidth = 75; // a tail on every path, a partial last bit byte
    constexpr std::uint32_t kHeight = 9;
    for (const FormatCase& f : kFormats) {
        const Picture in = MakePicture(f, kWidth, kHeight, 5, f.format);
        for (std::uint32_t outputFormat : {BMPBINARY_PIXELS_GRAY8, BMPBINARY_PIXELS_BIT1}) {
            for (int threshold : {0, 77, 128, 255}) {
                for (bool inUp : {false, true}) {
                    for (bool outUp : {false, true}) {
                        const std::vector<Bytes> rows =
                            ConvertWithStrides(f, in, kWidth, kHeight, threshold, outputFormat,
                                               Options(), inUp, outUp);
                        for (std::uint32_t r = 0; r < kHeight; ++r) {
                            // Row r of the call, wherever the input keeps it.
                            const std::size_t inRow = inUp ? kHeight - 1 - r : r;
                            ASSERT_EQ(rows[r], ModelRow(f, in.bytes.data() + inRow * in.stride,
                                                        kWidth, threshold, outputFormat))
                                << "format " << f.format << ", output " << outputFormat
                                << ", threshold " << threshold << ", up " << inUp << outUp
                                << ", row " << r;
                        }
                    }
                }
            }
        }
    }
}

TEST(PixelDoor, GrayConvertsInPlace) {
    const FormatCase& gray = kFormats[4];
    const Picture in = MakePicture(gray, 100, 7, 4, 3);
    for (std::ptrdiff_t sign : {1, -1}) {
        Bytes pixels = in.bytes;
        std::uint8_t* first = pixels.data() + (sign < 0 ? 6 * in.stride : 0);
        const auto stride = sign * static_cast<std::ptrdiff_t>(in.stride);
        ASSERT_EQ(bmpbinary_convert_pixels(first, 100, 7, stride, BMPBINARY_PIXELS_GRAY8, 140,
                                           first, stride, BMPBINARY_PIXELS_GRAY8, nullptr, nullptr),
                  BMPBINARY_OK);
        for (std::size_t r = 0; r < 7; ++r) {
            const Bytes expected =
                ModelRow(gray, in.bytes.data() + r * in.stride, 100, 140, BMPBINARY_PIXELS_GRAY8);
            ASSERT_TRUE(std::equal(expected.begin(), expected.end(),
                                   pixels.begin() + static_cast<std::ptrdiff_t>(r * in.stride)))
                << "row " << r;
            for (std::size_t i = 100; i < in.stride; ++i) {
                ASSERT_EQ(pixels[r * in.stride + i], 0xEE);
            }
        }
    }
}

// Each refusal: BMPBINARY_ERROR_BAD_ARGUMENT, a message with its reason,
// and the output untouched.
TEST(PixelDoor, RefusesBadArgumentsWritingNothing) {
    Bytes in(4096, 0x80);
    Bytes out(4096, 0x11);
    std::uint8_t* const inp = in.data();
    std::uint8_t* const outp = out.data();
    const std::ptrdiff_t big = PTRDIFF_MAX;
    struct Case {
        const char* name;
        const void* pixels;
        std::uint32_t width, height;
        std::ptrdiff_t stride;
        std::uint32_t format;
        std::int32_t threshold;
        void* output; // the test's own in or out buffer
        std::ptrdiff_t outputStride;
        std::uint32_t outputFormat;
        std::uint32_t flags;
        const char* reason;
    };
    std::vector<Case> cases = {
        {"no pixels", nullptr, 4, 4, 12, BMPBINARY_PIXELS_BGR24, 128, outp, 4,
         BMPBINARY_PIXELS_GRAY8, 0, "the pixels or the output is missing"},
        {"no output", inp, 4, 4, 12, BMPBINARY_PIXELS_BGR24, 128, nullptr, 4,
         BMPBINARY_PIXELS_GRAY8, 0, "the pixels or the output is missing"},
        {"pixel format 0", inp, 4, 4, 12, 0, 128, outp, 4, BMPBINARY_PIXELS_GRAY8, 0,
         "the pixel format 0 is unknown"},
        {"BIT1 as input", inp, 4, 4, 12, BMPBINARY_PIXELS_BIT1, 128, outp, 4,
         BMPBINARY_PIXELS_GRAY8, 0, "the pixel format 6 is unknown"},
        {"BGR24 as output", inp, 4, 4, 12, BMPBINARY_PIXELS_BGR24, 128, outp, 12,
         BMPBINARY_PIXELS_BGR24, 0, "the output format 1 is unknown"},
        {"threshold -1", inp, 4, 4, 12, BMPBINARY_PIXELS_BGR24, -1, outp, 4, BMPBINARY_PIXELS_GRAY8,
         0, "the threshold is outside 0-255"},
        {"threshold 256", inp, 4, 4, 12, BMPBINARY_PIXELS_BGR24, 256, outp, 4,
         BMPBINARY_PIXELS_GRAY8, 0, "the threshold is outside 0-255"},
        {"input stride short by one", inp, 4, 4, 11, BMPBINARY_PIXELS_BGR24, 128, outp, 4,
         BMPBINARY_PIXELS_GRAY8, 0, "the input stride 11 is smaller than a row (12 bytes)"},
        {"negative input stride short", inp + 3000, 4, 4, -11, BMPBINARY_PIXELS_BGR24, 128, outp, 4,
         BMPBINARY_PIXELS_GRAY8, 0, "the input stride -11 is smaller than a row (12 bytes)"},
        {"BIT1 stride short", inp, 9, 4, 27, BMPBINARY_PIXELS_BGR24, 128, outp, 1,
         BMPBINARY_PIXELS_BIT1, 0, "the output stride 1 is smaller than a row (2 bytes)"},
        {"stride times height overflows", inp, 4, 0xFFFFFFFFu, big / 2, BMPBINARY_PIXELS_BGR24, 128,
         outp, 4, BMPBINARY_PIXELS_GRAY8, 0, "do not fit the address space"},
        {"output stride times height overflows", inp, 1, 0xFFFFFFFFu, 1, BMPBINARY_PIXELS_GRAY8,
         128, outp, big / 2, BMPBINARY_PIXELS_GRAY8, 0, "do not fit the address space"},
        {"output overlaps input", inp, 8, 4, 24, BMPBINARY_PIXELS_BGR24, 128, inp + 40, 8,
         BMPBINARY_PIXELS_GRAY8, 0, "the output overlaps the input"},
        {"colour in place", inp, 8, 4, 32, BMPBINARY_PIXELS_BGRA32, 128, inp, 32,
         BMPBINARY_PIXELS_GRAY8, 0, "the output overlaps the input"},
        {"gray in place at another stride", inp, 8, 4, 16, BMPBINARY_PIXELS_GRAY8, 128, inp, 8,
         BMPBINARY_PIXELS_GRAY8, 0, "the output overlaps the input"},
        {"gray in place into bits", inp, 8, 4, 8, BMPBINARY_PIXELS_GRAY8, 128, inp, 8,
         BMPBINARY_PIXELS_BIT1, 0, "the output overlaps the input"},
        {"an unknown flag", inp, 4, 4, 12, BMPBINARY_PIXELS_BGR24, 128, outp, 4,
         BMPBINARY_PIXELS_GRAY8, 0x80u, "the flags 0x80 are not known"},
    };
    // Rows that wrap around the ends of a 64-bit address space; a 32-bit
    // one's buffers may lie anywhere in it.
    if (sizeof(void*) == 8) {
        cases.push_back({"upward rows below address 0", inp, 4, 5, -(big / 4),
                         BMPBINARY_PIXELS_GRAY8, 128, outp, 4, BMPBINARY_PIXELS_GRAY8, 0,
                         "do not fit the address space"});
        cases.push_back({"downward rows past the top", inp, 4, 5, big / 4, BMPBINARY_PIXELS_GRAY8,
                         128, outp, 4, BMPBINARY_PIXELS_GRAY8, 0, "do not fit the address space"});
    }
    for (const Case& c : cases) {
        const Bytes inBefore = in;
        const Bytes outBefore = out;
        bmpbinary_options o = Options();
        o.flags = c.flags;
        bmpbinary_error error{};
        EXPECT_EQ(bmpbinary_convert_pixels(c.pixels, c.width, c.height, c.stride, c.format,
                                           c.threshold, c.output, c.outputStride, c.outputFormat,
                                           &o, &error),
                  BMPBINARY_ERROR_BAD_ARGUMENT)
            << c.name;
        EXPECT_EQ(error.result, BMPBINARY_ERROR_BAD_ARGUMENT) << c.name;
        EXPECT_NE(std::string(error.message).find(c.reason), std::string::npos)
            << c.name << ": " << error.message;
        EXPECT_EQ(std::string(error.message).rfind("cannot convert pixels: ", 0), 0u) << c.name;
        EXPECT_TRUE(in == inBefore && out == outBefore) << c.name << " wrote";
    }
}

// A size that ends inside a field would read half of it.
TEST(PixelDoor, RefusesAnOptionsSizeInsideAField) {
    Bytes in(12, 0x80);
    Bytes out(4, 0x11);
    bmpbinary_options o = Options();
    o.size = 6;
    bmpbinary_error error{};
    EXPECT_EQ(bmpbinary_convert_pixels(in.data(), 4, 1, 12, BMPBINARY_PIXELS_BGR24, 128, out.data(),
                                       4, BMPBINARY_PIXELS_GRAY8, &o, &error),
              BMPBINARY_ERROR_BAD_ARGUMENT);
    EXPECT_NE(std::string(error.message).find("options.size"), std::string::npos) << error.message;
    EXPECT_EQ(out, Bytes(4, 0x11));
}

TEST(PixelDoor, NoPixelsIsNothingToDo) {
    Bytes out(16, 0x11);
    const Bytes before = out;
    for (auto [w, h] : {std::pair<std::uint32_t, std::uint32_t>{0, 5}, {5, 0}}) {
        bmpbinary_error error{};
        error.result = 0;
        EXPECT_EQ(bmpbinary_convert_pixels(out.data(), w, h, 0, BMPBINARY_PIXELS_BGR24, 9,
                                           out.data() + 8, 0, BMPBINARY_PIXELS_BIT1, nullptr,
                                           &error),
                  BMPBINARY_OK);
        EXPECT_EQ(error.result, BMPBINARY_OK);
        EXPECT_EQ(out, before);
    }
}

// BMPBINARY_INVERT swaps every decision; the unused bits of a bit row stay 0.
TEST(PixelDoor, InvertSwapsBlackAndWhite) {
    const Picture in = MakePicture(kFormats[0], 11, 3, 0, 5);
    for (std::uint32_t outputFormat : {BMPBINARY_PIXELS_GRAY8, BMPBINARY_PIXELS_BIT1}) {
        const std::size_t row = OutputRowBytes(11, outputFormat);
        Bytes plain(row * 3);
        Bytes inverted(row * 3);
        bmpbinary_options o = Options();
        ASSERT_EQ(bmpbinary_convert_pixels(in.bytes.data(), 11, 3, 33, BMPBINARY_PIXELS_BGR24, 100,
                                           plain.data(), static_cast<std::ptrdiff_t>(row),
                                           outputFormat, &o, nullptr),
                  BMPBINARY_OK);
        o.flags = BMPBINARY_INVERT;
        ASSERT_EQ(bmpbinary_convert_pixels(in.bytes.data(), 11, 3, 33, BMPBINARY_PIXELS_BGR24, 100,
                                           inverted.data(), static_cast<std::ptrdiff_t>(row),
                                           outputFormat, &o, nullptr),
                  BMPBINARY_OK);
        for (std::size_t i = 0; i < plain.size(); ++i) {
            const bool lastBitByte = outputFormat == BMPBINARY_PIXELS_BIT1 && i % row == row - 1;
            const auto expected =
                static_cast<std::uint8_t>(~plain[i] & (lastBitByte ? 0xE0u : 0xFFu));
            ASSERT_EQ(inverted[i], expected) << "output " << outputFormat << ", byte " << i;
        }
    }
}

TEST(PixelDoor, NoReplaceAndMaxPixelsDoNotApply) {
    Bytes in(300, 0x90);
    Bytes out(100, 0);
    bmpbinary_options o = Options();
    o.flags = BMPBINARY_NO_REPLACE;
    o.max_pixels = 1;
    ASSERT_EQ(bmpbinary_convert_pixels(in.data(), 10, 10, 30, BMPBINARY_PIXELS_BGR24, 128,
                                       out.data(), 10, BMPBINARY_PIXELS_GRAY8, &o, nullptr),
              BMPBINARY_OK);
    EXPECT_EQ(out, Bytes(100, 255));
}

TEST(PixelDoor, ASetCancelFlagStopsTheCall) {
    Bytes in(300, 0x90);
    Bytes out(100, 0x11);
    volatile int cancel = 1;
    bmpbinary_options o = Options();
    o.cancel = &cancel;
    bmpbinary_error error{};
    EXPECT_EQ(bmpbinary_convert_pixels(in.data(), 10, 10, 30, BMPBINARY_PIXELS_BGR24, 128,
                                       out.data(), 10, BMPBINARY_PIXELS_GRAY8, &o, &error),
              BMPBINARY_ERROR_CANCELLED);
    EXPECT_EQ(error.result, BMPBINARY_ERROR_CANCELLED);
    EXPECT_STREQ(error.message, "cannot convert pixels: cancelled");
    EXPECT_EQ(out, Bytes(100, 0x11));
}

// A BMP's own pixel array, bottom-up with padded rows, is a picture in
// memory with a negative stride: its decisions through the pixel door equal
// the memory door's output of the file.
TEST(PixelDoor, DecidesAsTheMemoryDoorOnTheSamePixels) {
    struct FileCase {
        const char* name;
        std::uint16_t bits;
        std::uint32_t compression;
        std::uint32_t masks[3];
        std::uint32_t format;
    };
    const FileCase files[] = {
        {"24-bit", 24, 0, {0, 0, 0}, BMPBINARY_PIXELS_BGR24},
        {"32-bit", 32, 0, {0, 0, 0}, BMPBINARY_PIXELS_BGRA32},
        {"32-bit RGBA bit fields", 32, 3, {0xFF, 0xFF00, 0xFF0000}, BMPBINARY_PIXELS_RGBA32},
    };
    for (const FileCase& file : files) {
        bmpbinary_test::LayoutShape shape;
        shape.name = file.name;
        shape.bits = file.bits;
        shape.compression = file.compression;
        std::memcpy(shape.masks, file.masks, sizeof file.masks);
        shape.width = 83;
        shape.height = 21;
        const bmpbinary_test::BuiltBMP built = bmpbinary_test::BuildBMP(shape);
        const std::size_t stride = (std::size_t{83} * file.bits / 8 + 3) / 4 * 4;
        for (int threshold : {1, 100, 200}) {
            Bytes converted(built.bytes.size());
            std::size_t size = 0;
            ASSERT_EQ(bmpbinary_convert_memory(built.bytes.data(), built.bytes.size(), threshold,
                                               converted.data(), converted.size(), &size, nullptr,
                                               nullptr),
                      BMPBINARY_OK);
            Bytes gray(83 * 21);
            Bytes bits(11 * 21);
            const std::uint8_t* top = built.bytes.data() + built.dataStart + 20 * stride;
            for (auto [out, format, rowBytes] : {std::tuple{&gray, BMPBINARY_PIXELS_GRAY8, 83},
                                                 {&bits, BMPBINARY_PIXELS_BIT1, 11}}) {
                ASSERT_EQ(bmpbinary_convert_pixels(
                              top, 83, 21, -static_cast<std::ptrdiff_t>(stride), file.format,
                              threshold, out->data(), rowBytes, format, nullptr, nullptr),
                          BMPBINARY_OK);
            }
            for (std::size_t y = 0; y < 21; ++y) {
                for (std::size_t x = 0; x < 83; ++x) {
                    // The file's row 20 - y is the picture's row y; the first
                    // colour byte of a pixel is 255 or 0 in every layout here.
                    const std::uint8_t fileByte =
                        converted[built.dataStart + (20 - y) * stride + x * file.bits / 8];
                    const bool bit = (bits[y * 11 + x / 8] >> (7 - x % 8)) & 1;
                    ASSERT_EQ(gray[y * 83 + x], fileByte)
                        << file.name << ", threshold " << threshold << ", x " << x << ", y " << y;
                    ASSERT_EQ(bit, fileByte == 255) << file.name << ", x " << x << ", y " << y;
                }
            }
        }
    }
}

// ---- Sauvola's method and dithering ----

// On a picture of 45 x 70 pixels: a window of 101 is wider and taller.
constexpr Method kMethods[] = {
    {"Sauvola, window 3, k 0.35", BMPBINARY_METHOD_SAUVOLA, 3, 350, 128},
    {"Sauvola, window 31", BMPBINARY_METHOD_SAUVOLA, 31, 0, 128},
    {"Sauvola, window 101", BMPBINARY_METHOD_SAUVOLA, 101, 0, 0},
    {"dithering at 129", BMPBINARY_METHOD_DITHER, 0, 0, 129},
    {"dithering at 70", BMPBINARY_METHOD_DITHER, 0, 0, 70},
};

Picture ReversedRows(const Picture& p, std::uint32_t height) {
    Picture r{Bytes(p.bytes.size()), p.stride};
    for (std::uint32_t y = 0; y < height; ++y) {
        std::memcpy(r.bytes.data() + (height - 1 - y) * p.stride, p.bytes.data() + y * p.stride,
                    p.stride);
    }
    return r;
}

// The gray value of every pixel, rows in the call's order (memory order).
Gray GrayOfPicture(const FormatCase& f, const Picture& p, std::uint32_t width,
                   std::uint32_t height) {
    Gray g{width, height, std::vector<std::uint8_t>(std::size_t{width} * height)};
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint8_t* q = p.bytes.data() + y * p.stride + x * f.size;
            g.g[std::size_t{y} * width + x] = static_cast<std::uint8_t>(
                f.blue < 0 ? q[0] : ComputeGray(q[f.blue], q[f.green], q[f.red]));
        }
    }
    return g;
}

// Decisions (1 white) as the output format lays a row out.
Bytes LaidOut(const std::uint8_t* white, std::uint32_t width, std::uint32_t outputFormat) {
    Bytes out(OutputRowBytes(width, outputFormat), 0);
    for (std::uint32_t i = 0; i < width; ++i) {
        if (outputFormat == BMPBINARY_PIXELS_GRAY8) {
            out[i] = white[i] != 0 ? 255 : 0;
        } else if (white[i] != 0) {
            out[i / 8] = static_cast<std::uint8_t>(out[i / 8] | 0x80u >> (i % 8));
        }
    }
    return out;
}

// A colour of each gray value, by the gray rule: (g, g, g) itself is a
// shade darker for 67 of the 256.
const std::vector<bmpbinary_test::Rgb>& ColourOfEachGray() {
    static const std::vector<bmpbinary_test::Rgb> colours = [] {
        std::vector<bmpbinary_test::Rgb> c(256);
        std::vector<bool> found(256, false);
        for (int b = 0; b < 256; ++b) {
            for (int g = 0; g < 256; ++g) {
                for (int r = 0; r < 256; r += 51) {
                    const int gray =
                        ComputeGray(static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(g),
                                    static_cast<std::uint8_t>(r));
                    if (!found[static_cast<std::size_t>(gray)]) {
                        found[static_cast<std::size_t>(gray)] = true;
                        c[static_cast<std::size_t>(gray)] = {static_cast<std::uint8_t>(r),
                                                             static_cast<std::uint8_t>(g),
                                                             static_cast<std::uint8_t>(b)};
                    }
                }
            }
        }
        return c;
    }();
    return colours;
}

// A BMP whose rows, in the order the file stores them, are the picture's
// rows in memory order: 24-bit for 3-byte pixels and gray ones (each gray
// as a colour of that gray), 32-bit for 4-byte ones, blue first.
Bytes BMPOfRows(const FormatCase& f, const Picture& p, std::uint32_t width, std::uint32_t height) {
    const unsigned size = f.size == 4 ? 4 : 3;
    const std::size_t rowBytes = (std::size_t{width} * size + 3) / 4 * 4;
    Bytes bmp = bmpbinary_test::MakeHeaders(static_cast<std::int32_t>(width),
                                            static_cast<std::int32_t>(height));
    bmp[28] = static_cast<std::uint8_t>(8 * size);
    bmpbinary_test::PutLE32(bmp, 2, static_cast<std::uint32_t>(54 + rowBytes * height));
    bmpbinary_test::PutLE32(bmp, 34, static_cast<std::uint32_t>(rowBytes * height));
    for (std::uint32_t y = 0; y < height; ++y) {
        Bytes row(rowBytes, 0);
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint8_t* q = p.bytes.data() + y * p.stride + x * f.size;
            std::uint8_t* o = row.data() + x * size;
            if (f.blue < 0) {
                const bmpbinary_test::Rgb c = ColourOfEachGray()[q[0]];
                o[0] = c.blue;
                o[1] = c.green;
                o[2] = c.red;
            } else {
                o[0] = q[f.blue];
                o[1] = q[f.green];
                o[2] = q[f.red];
                if (size == 4) {
                    o[3] = q[3];
                }
            }
        }
        bmp.insert(bmp.end(), row.begin(), row.end());
    }
    return bmp;
}

// The memory door's 1-bit output of bmp, its rows in the order it stores
// them, each without its padding.
std::vector<Bytes> OneBitRowsOfFileDoor(const Bytes& bmp, std::uint32_t width, std::uint32_t height,
                                        int threshold, bmpbinary_options o) {
    o.output = BMPBINARY_OUTPUT_1BIT;
    Bytes converted(bmp.size() + 1024);
    std::size_t size = 0;
    bmpbinary_error error{};
    EXPECT_EQ(bmpbinary_convert_memory(bmp.data(), bmp.size(), threshold, converted.data(),
                                       converted.size(), &size, &o, &error),
              BMPBINARY_OK)
        << error.message;
    const std::size_t offset = std::size_t{converted[10]} | std::size_t{converted[11]} << 8 |
                               std::size_t{converted[12]} << 16;
    const std::size_t row = (width + 7) / 8;
    const std::size_t stride = (row + 3) / 4 * 4;
    std::vector<Bytes> rows;
    for (std::size_t y = 0; y < height; ++y) {
        const auto at = static_cast<std::ptrdiff_t>(offset + y * stride);
        rows.emplace_back(converted.begin() + at,
                          converted.begin() + at + static_cast<std::ptrdiff_t>(row));
    }
    return rows;
}

// Every format into both outputs, with and without invert, rows walked down
// and up on either side: the same decisions as the plain models and as the
// memory door's 1-bit output of a BMP that stores the same rows in the same
// order (which dithering depends on).
TEST(PixelDoor, MethodsEqualTheModelsAndTheFileDoor) {
    constexpr std::uint32_t kWidth = 45; // a partial last bit byte
    constexpr std::uint32_t kHeight = 70;
    for (const FormatCase& f : kFormats) {
        const Picture in = MakePicture(f, kWidth, kHeight, 5, f.format + 20);
        // Walked upward from its last row, it gives the call in's rows in
        // in's order.
        const Picture upward = ReversedRows(in, kHeight);
        const Gray gray = GrayOfPicture(f, in, kWidth, kHeight);
        const Bytes bmp = BMPOfRows(f, in, kWidth, kHeight);
        for (const Method& m : kMethods) {
            for (bool invert : {false, true}) {
                SCOPED_TRACE(std::string(m.name) + ", format " + std::to_string(f.format) +
                             (invert ? ", inverted" : ""));
                const bmpbinary_options o = OptionsFor(m, BMPBINARY_OUTPUT_SAME, invert);
                const std::vector<std::uint8_t> model = MethodModel(gray, m, invert);
                const std::vector<Bytes> fileRows =
                    OneBitRowsOfFileDoor(bmp, kWidth, kHeight, m.threshold, o);
                for (std::uint32_t outputFormat : {BMPBINARY_PIXELS_GRAY8, BMPBINARY_PIXELS_BIT1}) {
                    for (bool inUp : {false, true}) {
                        for (bool outUp : {false, true}) {
                            const std::vector<Bytes> rows =
                                ConvertWithStrides(f, inUp ? upward : in, kWidth, kHeight,
                                                   m.threshold, outputFormat, o, inUp, outUp);
                            for (std::uint32_t r = 0; r < kHeight; ++r) {
                                ASSERT_EQ(rows[r],
                                          LaidOut(model.data() + r * kWidth, kWidth, outputFormat))
                                    << "output " << outputFormat << ", up " << outUp << ", row "
                                    << r;
                                if (outputFormat == BMPBINARY_PIXELS_BIT1) {
                                    ASSERT_EQ(rows[r], fileRows[r]) << "row " << r;
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}

// Sauvola's method writes each row reach rows after reading it, and the
// rows its later decisions read are the kernel's own copies: decided in
// place, a gray picture comes out as it does from a separate output.
TEST(PixelDoor, GrayMethodsConvertInPlace) {
    const FormatCase& gray = kFormats[4];
    constexpr std::uint32_t kWidth = 45;
    constexpr std::uint32_t kHeight = 70;
    const Picture in = MakePicture(gray, kWidth, kHeight, 4, 8);
    const Gray values = GrayOfPicture(gray, in, kWidth, kHeight);
    for (const Method& m : kMethods) {
        SCOPED_TRACE(m.name);
        const std::vector<std::uint8_t> model = MethodModel(values, m, false);
        for (std::ptrdiff_t sign : {1, -1}) {
            // Upward, the call's rows are the buffer's from the last one up.
            const Picture start = sign < 0 ? ReversedRows(in, kHeight) : in;
            Bytes pixels = start.bytes;
            std::uint8_t* first = pixels.data() + (sign < 0 ? (kHeight - 1) * in.stride : 0);
            const auto stride = sign * static_cast<std::ptrdiff_t>(in.stride);
            const bmpbinary_options o = OptionsFor(m, BMPBINARY_OUTPUT_SAME, false);
            ASSERT_EQ(bmpbinary_convert_pixels(first, kWidth, kHeight, stride,
                                               BMPBINARY_PIXELS_GRAY8, m.threshold, first, stride,
                                               BMPBINARY_PIXELS_GRAY8, &o, nullptr),
                      BMPBINARY_OK);
            for (std::uint32_t r = 0; r < kHeight; ++r) {
                const std::uint8_t* row = first + static_cast<std::ptrdiff_t>(r) * stride;
                ASSERT_EQ(Bytes(row, row + kWidth),
                          LaidOut(model.data() + r * kWidth, kWidth, BMPBINARY_PIXELS_GRAY8))
                    << "sign " << sign << ", row " << r;
                ASSERT_EQ(Bytes(row + kWidth, row + in.stride), Bytes(4, 0xEE));
            }
        }
    }
}

// The flag is polled between rows. Here it is the first bytes of the output
// itself, so it turns nonzero as the first decided row (all white) is
// written: the call must stop there, with the rows after it as they were.
TEST(PixelDoor, MethodsStopAtACancelBetweenRows) {
    constexpr std::uint32_t kWidth = 8;
    constexpr std::uint32_t kHeight = 12;
    const Bytes white(kWidth * 3 * kHeight, 0xFF);
    const Method cases[] = {
        kMethods[0], {"Sauvola, window 9", BMPBINARY_METHOD_SAUVOLA, 9, 0, 0}, kMethods[3]};
    for (const Method& m : cases) {
        SCOPED_TRACE(m.name);
        std::vector<int> storage(kWidth * kHeight / sizeof(int), 0);
        auto* out = reinterpret_cast<std::uint8_t*>(storage.data());
        bmpbinary_options o = OptionsFor(m, BMPBINARY_OUTPUT_SAME, false);
        o.cancel = &storage[0];
        bmpbinary_error error{};
        EXPECT_EQ(bmpbinary_convert_pixels(white.data(), kWidth, kHeight, kWidth * 3,
                                           BMPBINARY_PIXELS_BGR24, m.threshold, out, kWidth,
                                           BMPBINARY_PIXELS_GRAY8, &o, &error),
                  BMPBINARY_ERROR_CANCELLED);
        EXPECT_STREQ(error.message, "cannot convert pixels: cancelled");
        EXPECT_EQ(Bytes(out, out + kWidth), Bytes(kWidth, 255));
        EXPECT_EQ(Bytes(out + kWidth, out + kWidth * kHeight), Bytes(kWidth * (kHeight - 1), 0));

        // Set before the call, it stops it before anything is written.
        std::fill(storage.begin(), storage.end(), 0);
        volatile int cancel = 1;
        o.cancel = &cancel;
        EXPECT_EQ(bmpbinary_convert_pixels(white.data(), kWidth, kHeight, kWidth * 3,
                                           BMPBINARY_PIXELS_BGR24, m.threshold, out, kWidth,
                                           BMPBINARY_PIXELS_GRAY8, &o, nullptr),
                  BMPBINARY_ERROR_CANCELLED);
        EXPECT_EQ(Bytes(out, out + kWidth * kHeight), Bytes(kWidth * kHeight, 0));
    }
}

// Large pictures take the methods' threads: Sauvola's bands on a team, the
// dithering's blocks on a worker. The pixel door's rows still equal the
// file door's, which the engine's tests hold to the models.
TEST(PixelDoor, LargePicturesOnTheMethodsThreadsEqualTheFileDoor) {
    struct Case {
        Method method;
        std::uint32_t width;
        std::uint32_t height;
    };
    const Case cases[] = {
        {{"Sauvola, window 31, on a team", BMPBINARY_METHOD_SAUVOLA, 31, 0, 128}, 2101, 1000},
        {{"dithering at 129, with a worker", BMPBINARY_METHOD_DITHER, 0, 0, 129}, 4096, 1025},
    };
    const FormatCase& f = kFormats[0];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method.name);
        const Picture in = MakePicture(f, c.width, c.height, 0, 7);
        const bmpbinary_options o = OptionsFor(c.method, BMPBINARY_OUTPUT_SAME, false);
        const std::vector<Bytes> fileRows = OneBitRowsOfFileDoor(
            BMPOfRows(f, in, c.width, c.height), c.width, c.height, c.method.threshold, o);
        const std::vector<Bytes> rows = ConvertWithStrides(
            f, in, c.width, c.height, c.method.threshold, BMPBINARY_PIXELS_BIT1, o, false, false);
        ASSERT_EQ(rows.size(), fileRows.size());
        for (std::uint32_t r = 0; r < c.height; ++r) {
            ASSERT_EQ(rows[r], fileRows[r]) << "row " << r;
        }
    }
}

// The window and the method are checked as every door checks them, before
// anything is written.
TEST(PixelDoor, RefusesABadWindowOrMethod) {
    struct Case {
        std::uint32_t method;
        std::uint32_t window;
        const char* reason;
    };
    const Case cases[] = {
        {BMPBINARY_METHOD_SAUVOLA, 1, "options.window is not an odd number from 3 to 1023"},
        {BMPBINARY_METHOD_SAUVOLA, 2, "options.window is not an odd number from 3 to 1023"},
        {BMPBINARY_METHOD_SAUVOLA, 30, "options.window is not an odd number from 3 to 1023"},
        {BMPBINARY_METHOD_SAUVOLA, 1025, "options.window is not an odd number from 3 to 1023"},
        {BMPBINARY_METHOD_DITHER, 4, "options.window is not an odd number from 3 to 1023"},
        {3, 0, "options.method is not a method this library knows"},
    };
    const Bytes in(4 * 3 * 4, 0x80);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason + std::string(", window ") + std::to_string(c.window));
        Bytes out(16, 0x11);
        bmpbinary_options o = Options();
        o.method = c.method;
        o.window = c.window;
        bmpbinary_error error{};
        EXPECT_EQ(bmpbinary_convert_pixels(in.data(), 4, 4, 12, BMPBINARY_PIXELS_BGR24, 128,
                                           out.data(), 4, BMPBINARY_PIXELS_GRAY8, &o, &error),
                  BMPBINARY_ERROR_BAD_ARGUMENT);
        EXPECT_EQ(std::string(error.message), std::string("cannot convert pixels: ") + c.reason);
        EXPECT_EQ(out, Bytes(16, 0x11));
    }
}

} // namespace
