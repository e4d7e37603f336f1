// SPDX-License-Identifier: MIT
#include "src/pixels/sauvola.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace bmpbinary {

bool IsSauvolaWindow(std::uint32_t window) {
    return window % 2 == 1 && window >= kSmallestSauvolaWindow && window <= kLargestSauvolaWindow;
}

void StartSauvola(SauvolaRows* rows, std::uint32_t width, std::uint32_t height,
                  std::uint32_t window, std::uint32_t kMilli) {
    rows->width = width;
    rows->height = height;
    rows->reach = (window - 1) / 2;
    rows->k = static_cast<double>(kMilli) / 1000.0;
    const std::size_t slots = std::min(window - 1, height);
    rows->kept.assign(slots * width, 0);
    rows->columnSum.assign(width, 0);
    rows->columnSquares.assign(width, 0);
    rows->pushed = 0;
    rows->decided = 0;
}

namespace {

const std::uint8_t* KeptRow(const SauvolaRows& rows, std::uint32_t y) {
    return rows.kept.data() + std::size_t{y % (2 * rows.reach)} * rows.width;
}

std::uint8_t* KeptSlot(SauvolaRows* rows, std::uint32_t y) {
    return rows->kept.data() + std::size_t{y % (2 * rows->reach)} * rows->width;
}

void AddToColumns(SauvolaRows* rows, const std::uint8_t* gray) {
    for (std::uint32_t x = 0; x < rows->width; ++x) {
        const std::uint32_t g = gray[x];
        rows->columnSum[x] += g;
        rows->columnSquares[x] += g * g;
    }
}

void TakeFromColumns(SauvolaRows* rows, const std::uint8_t* gray) {
    for (std::uint32_t x = 0; x < rows->width; ++x) {
        const std::uint32_t g = gray[x];
        rows->columnSum[x] -= g;
        rows->columnSquares[x] -= g * g;
    }
}

// Sauvola's threshold for n pixels of sums s1 and s2, compared with g. Each
// operation is its own rounded step; the library builds with
// -ffp-contract=off, so none fuses.
bool IsWhiteBySauvola(std::uint32_t g, std::uint64_t n, std::uint64_t s1, std::uint64_t s2,
                      double k) {
    const double count = static_cast<double>(n);
    const double m = static_cast<double>(s1) / count;
    double v = static_cast<double>(s2) / count - m * m;
    if (v < 0) {
        v = 0;
    }
    const double s = std::sqrt(v);
    const double t = m * (1 + k * (s / 128 - 1));
    return static_cast<double>(g) >= t;
}

// Decides row y, whose window's rows are the ones in the column sums now.
void DecideSauvolaRow(SauvolaRows* rows, std::uint32_t y, std::uint8_t* white) {
    const std::uint32_t top = y > rows->reach ? y - rows->reach : 0;
    const std::uint32_t bottom = std::min(y + rows->reach, rows->height - 1);
    const std::uint64_t windowRows = bottom - top + 1;
    const std::uint8_t* gray = KeptRow(*rows, y);
    const std::uint32_t width = rows->width;
    const std::uint32_t reach = rows->reach;
    // The window's columns slide right: column x + reach comes in, column
    // x - reach - 1 goes out.
    std::uint64_t s1 = 0;
    std::uint64_t s2 = 0;
    const std::uint32_t firstRight = std::min(reach, width - 1);
    for (std::uint32_t x = 0; x <= firstRight; ++x) {
        s1 += rows->columnSum[x];
        s2 += rows->columnSquares[x];
    }
    for (std::uint32_t x = 0; x < width; ++x) {
        if (x > 0 && x + reach < width) {
            s1 += rows->columnSum[x + reach];
            s2 += rows->columnSquares[x + reach];
        }
        if (x > reach) {
            s1 -= rows->columnSum[x - reach - 1];
            s2 -= rows->columnSquares[x - reach - 1];
        }
        const std::uint32_t left = x > reach ? x - reach : 0;
        const std::uint32_t right = std::min(x + reach, width - 1);
        const std::uint64_t n = windowRows * (right - left + 1);
        white[x] = IsWhiteBySauvola(gray[x], n, s1, s2, rows->k) ? 1 : 0;
    }
}

// Gives out the next undecided row, then takes the row that leaves the
// window with it out of the column sums.
void GiveOutSauvolaRow(SauvolaRows* rows, std::uint8_t* white) {
    const std::uint32_t y = rows->decided;
    DecideSauvolaRow(rows, y, white);
    ++rows->decided;
    if (y >= rows->reach) {
        TakeFromColumns(rows, KeptRow(*rows, y - rows->reach));
    }
}

} // namespace

bool PushSauvolaRow(SauvolaRows* rows, const std::uint8_t* gray, std::uint8_t* white) {
    const std::uint32_t y = rows->pushed;
    AddToColumns(rows, gray);
    ++rows->pushed;
    bool given = false;
    if (y >= rows->reach) {
        // The row reach rows back has its whole window now. Its decision
        // reads only kept rows, and the row that then leaves the window
        // (2 * reach back) frees the slot this row goes into.
        GiveOutSauvolaRow(rows, white);
        given = true;
    }
    std::memcpy(KeptSlot(rows, y), gray, rows->width);
    return given;
}

bool DrainSauvolaRow(SauvolaRows* rows, std::uint8_t* white) {
    if (rows->pushed < rows->height || rows->decided >= rows->height) {
        return false;
    }
    GiveOutSauvolaRow(rows, white);
    return true;
}

} // namespace bmpbinary
