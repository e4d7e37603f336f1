// SPDX-License-Identifier: MIT
#include "engine/method_rows.h"

#include <algorithm>

namespace bmpbinary {

// Gray and white rows, and per column the sums or the dithering's rows, as
// StartSauvola and StartDither allocate them.
std::uint64_t GrayRowMethodBytes(const ConvertSettings& settings, std::uint64_t width,
                                 std::uint64_t height) {
    if (settings.method != ConvertMethod::kSauvola) {
        return width * 2 + DitherBytes(width, DitherWorkerPays(width, height));
    }
    const std::uint64_t reach = (settings.window - 1) / 2;
    return width * 10 + 16 * reach + std::min<std::uint64_t>(2 * reach, height) * width;
}

void StartGrayRowMethod(GrayRowMethod* rows, const ConvertSettings& settings, std::uint32_t width,
                        std::uint32_t height) {
    rows->method = settings.method;
    rows->pushed = 0;
    rows->given = 0;
    rows->gray.assign(width, 0);
    rows->white.assign(width, 0);
    if (settings.method == ConvertMethod::kSauvola) {
        StartSauvola(&rows->sauvola, width, height, settings.window, settings.sauvolaKMilli);
    } else {
        // The dithering's blocks hold their own copies of the gray rows, so
        // a worker that hands them out a block later still reads none of the
        // caller's rows after they were pushed.
        StartDither(&rows->dither, width, settings.threshold, DitherWorkerPays(width, height));
    }
}

std::uint32_t PushGrayRow(GrayRowMethod* rows, const std::uint8_t* gray) {
    ++rows->pushed;
    if (rows->method == ConvertMethod::kDither) {
        return PushDitherRow(&rows->dither, gray) ? rows->dither.ready : 0;
    }
    return PushSauvolaRow(&rows->sauvola, gray, rows->white.data()) ? 1 : 0;
}

std::uint32_t DrainGrayRows(GrayRowMethod* rows) {
    if (rows->method == ConvertMethod::kDither) {
        return FinishDither(&rows->dither) ? rows->dither.ready : 0;
    }
    return DrainSauvolaRow(&rows->sauvola, rows->white.data()) ? 1 : 0;
}

std::uint64_t TakeDecidedRow(GrayRowMethod* rows, std::uint32_t i) {
    if (rows->method == ConvertMethod::kDither) {
        DitheredWhite(rows->dither, i, rows->white.data());
    }
    return rows->given++;
}

} // namespace bmpbinary
