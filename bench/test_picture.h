/* SPDX-License-Identifier: MIT */
// The benchmarks' picture: a smooth colour ramp with grain on it, so that
// neighbouring pixels differ the way a photograph's do and every threshold
// cuts through the picture. Deterministic for a given size.
#pragma once

#include <cstdint>
#include <vector>

namespace bmpbinary_bench {

class TestPicture {
  public:
    TestPicture(long width, long height) : width_(width), height_(height) {}

    // Fills row y (blue, green, red per pixel, no padding); rows must be
    // asked for in order from 0 for the grain to repeat exactly.
    void FillRow(long y, std::uint8_t* pixels) {
        for (long x = 0; x < width_; ++x) {
            state_ ^= state_ << 13;
            state_ ^= state_ >> 17;
            state_ ^= state_ << 5;
            const int grain = static_cast<int>(state_ & 31) - 16;
            pixels[3 * x] = Clamp(static_cast<int>((x + y) * 255 / (width_ + height_)) + grain);
            pixels[3 * x + 1] = Clamp(static_cast<int>(y * 255 / height_) + grain);
            pixels[3 * x + 2] = Clamp(static_cast<int>(x * 255 / width_) - grain);
        }
    }

  private:
    static std::uint8_t Clamp(int v) {
        return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
    }

    long width_;
    long height_;
    std::uint32_t state_ = 0x9E3779B9u;
};

// The 54 header bytes of a bottom-up 24-bit BMP of the given size.
inline std::vector<std::uint8_t> MakeBMPHeaders(std::uint32_t width, std::uint32_t height) {
    const std::uint32_t rowBytes = 3 * width + width % 4;
    const std::uint32_t dataBytes = rowBytes * height;
    std::vector<std::uint8_t> h;
    auto put = [&h](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            h.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        }
    };
    put(0x4D42, 2);
    put(54 + dataBytes, 4);
    put(0, 4);
    put(54, 4);
    put(40, 4);
    put(width, 4);
    put(height, 4);
    put(1, 2);
    put(24, 2);
    put(0, 4);
    put(dataBytes, 4);
    put(2835, 4);
    put(2835, 4);
    put(0, 4);
    put(0, 4);
    return h;
}

} // namespace bmpbinary_bench
