// SPDX-License-Identifier: MIT
// bmpbinary_convert_pixels through the module: every pixel format into both
// output formats, strides of either sign, in place, the refusals, the
// cancel flag, and the same decisions as the memory door on a BMP holding
// the same pixels.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bmp_fixtures.h"
#include "bmpbinary.h"
#include "pixels/gray_value.h"

namespace {

using bmpbinary::ComputeGray;
using bmpbinary_test::Bytes;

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

// Every format into both outputs, with rows walked down and up through
// memory on either side, padding between rows on both and left alone.
TEST(PixelDoor, EveryFormatIntoBothOutputsWithStridesOfEitherSign) {
    constexpr std::uint32_t kWidth = 75; // a tail on every path, a partial last bit byte
    constexpr std::uint32_t kHeight = 9;
    for (const FormatCase& f : kFormats) {
        const Picture in = MakePicture(f, kWidth, kHeight, 5, f.format);
        for (std::uint32_t outputFormat : {BMPBINARY_PIXELS_GRAY8, BMPBINARY_PIXELS_BIT1}) {
            const std::size_t outRow = OutputRowBytes(kWidth, outputFormat);
            const std::size_t outStride = outRow + 3;
            for (int threshold : {0, 77, 128, 255}) {
                for (bool inUp : {false, true}) {
                    for (bool outUp : {false, true}) {
                        Bytes out(outStride * kHeight, 0xC3);
                        const auto inStride = static_cast<std::ptrdiff_t>(in.stride);
                        const std::uint8_t* first =
                            in.bytes.data() + (inUp ? (kHeight - 1) * in.stride : 0);
                        std::uint8_t* outFirst =
                            out.data() + (outUp ? (kHeight - 1) * outStride : 0);
                        bmpbinary_error error{};
                        const bmpbinary_options o = Options();
                        ASSERT_EQ(
                            bmpbinary_convert_pixels(
                                first, kWidth, kHeight, inUp ? -inStride : inStride, f.format,
                                threshold, outFirst,
                                static_cast<std::ptrdiff_t>(outUp ? 0 - outStride : outStride),
                                outputFormat, &o, &error),
                            BMPBINARY_OK)
                            << error.message;
                        EXPECT_STREQ(error.message, "");
                        for (std::uint32_t r = 0; r < kHeight; ++r) {
                            // Row r of the call, wherever each side keeps it.
                            const std::size_t inRow = inUp ? kHeight - 1 - r : r;
                            const std::size_t outAt = (outUp ? kHeight - 1 - r : r) * outStride;
                            const Bytes expected = ModelRow(f, in.bytes.data() + inRow * in.stride,
                                                            kWidth, threshold, outputFormat);
                            ASSERT_EQ(
                                Bytes(out.begin() + static_cast<std::ptrdiff_t>(outAt),
                                      out.begin() + static_cast<std::ptrdiff_t>(outAt + outRow)),
                                expected)
                                << "format " << f.format << ", output " << outputFormat
                                << ", threshold " << threshold << ", up " << inUp << outUp
                                << ", row " << r;
                            for (std::size_t i = outRow; i < outStride; ++i) {
                                ASSERT_EQ(out[outAt + i], 0xC3) << "padding written, row " << r;
                            }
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

} // namespace
