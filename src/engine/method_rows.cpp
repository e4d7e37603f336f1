// SPDX-License-Identifier: MIT
#include "engine/method_rows.h"

#include <algorithm>

namespace bmpbinary {

// Gray and white rows, and per column the sums or the errors, as
// StartSauvola and StartDither allocate them.
std::uint64_t GrayRowMethodBytes(const ConvertSettings& settings, std::uint64_t width,
                                 std::uint64_t height) {
    const bool sauvola = settings.method == ConvertMethod::kSauvola;
    const std::uint64_t reach = sauvola ? (settings.window - 1) / 2 : 0;
    std::uint64_t bytes = width * (sauvola ? 10 : 6) + 16 * reach;
    if (sauvola) {
        bytes += std::min<std::uint64_t>(2 * reach, height) * width;
    }
    return bytes;
}

void StartGrayRowMethod(GrayRowMethod* rows, const ConvertSettings& settings, std::uint32_t width,
                        std::uint32_t height) {
    rows->method = settings.method;
    rows->pushed = 0;
    rows->gray.assign(width, 0);
    rows->white.assign(width, 0);
    if (settings.method == ConvertMethod::kSauvola) {
        StartSauvola(&rows->sauvola, width, height, settings.window, settings.sauvolaKMilli);
    } else {
        StartDither(&rows->dither, width, settings.threshold);
    }
}

bool PushGrayRow(GrayRowMethod* rows, const std::uint8_t* gray, std::uint64_t* decided) {
    const std::uint64_t y = rows->pushed++;
    if (rows->method == ConvertMethod::kDither) {
        DitherRow(&rows->dither, gray, rows->white.data());
        *decided = y;
        return true;
    }
    if (!PushSauvolaRow(&rows->sauvola, gray, rows->white.data())) {
        return false;
    }
    *decided = rows->sauvola.decided - 1;
    return true;
}

bool DrainGrayRow(GrayRowMethod* rows, std::uint64_t* decided) {
    if (rows->method != ConvertMethod::kSauvola ||
        !DrainSauvolaRow(&rows->sauvola, rows->white.data())) {
        return false;
    }
    *decided = rows->sauvola.decided - 1;
    return true;
}

} // namespace bmpbinary
