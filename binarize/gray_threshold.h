// The module's image operation: each pixel becomes black or white by
// comparing its weighted gray value with a threshold.
#pragma once

#include <cstdint>
#include <cstdio>

#include "bmp/bmp_image.h"

namespace bmpbinary {

// 0.59 green + 0.3 red + 0.11 blue in IEEE double arithmetic, each step
// rounded on its own, green and red added first, truncated toward zero.
// The result is 0-255 and identical on every compiler and target.
int ComputeGray(std::uint8_t blue, std::uint8_t green, std::uint8_t red);

// Writes the image's rows as pure black (0) or white (255) pixels, padding as
// 255, to the stream positioned just after the headers. Rows and bytes past
// the end of the input count as 0xFF. Returns false on a write error.
bool WriteBinarizedRows(const BMPImage* image, std::uint8_t threshold, std::FILE* stream);

} // namespace bmpbinary
