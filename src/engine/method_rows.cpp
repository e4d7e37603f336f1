// SPDX-License-Identifier: MIT
#include "engine/method_rows.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace bmpbinary {

namespace {

// Sauvola's shape for the pixel door: the rows come as gray values.
SauvolaShape PixelDoorSauvolaShape(const ConvertSettings& settings, std::uint32_t width,
                                   std::uint32_t height) {
    return SauvolaShapeFor(width, height, settings.window, 0);
}

} // namespace

// The white row, and the kernel's rows as StartSauvolaBands and StartDither
// allocate them. A width or height beyond 32 bits is counted as too much.
std::uint64_t GrayRowMethodBytes(const ConvertSettings& settings, std::uint64_t width,
                                 std::uint64_t height) {
    if (settings.method != ConvertMethod::kSauvola) {
        return width + DitherBytes(width, DitherWorkerPays(width, height));
    }
    if (width > UINT32_MAX || height > UINT32_MAX) {
        return UINT64_MAX;
    }
    const auto w = static_cast<std::uint32_t>(width);
    const auto h = static_cast<std::uint32_t>(height);
    return width + SauvolaBytes(w, h, settings.window, PixelDoorSauvolaShape(settings, w, h));
}

void StartGrayRowMethod(GrayRowMethod* rows, const ConvertSettings& settings, std::uint32_t width,
                        std::uint32_t height) {
    rows->method = settings.method;
    rows->given = 0;
    rows->bandFilled = 0;
    rows->bandPending = 0;
    rows->white.assign(width, 0);
    if (settings.method == ConvertMethod::kSauvola) {
        StartSauvolaBands(&rows->sauvola, width, height, settings.window, settings.sauvolaKMilli,
                          PixelDoorSauvolaShape(settings, width, height));
    } else {
        // The dithering's blocks hold their own copies of the gray rows, so
        // a worker that hands them out a block later still reads none of the
        // caller's rows after they were pushed.
        StartDither(&rows->dither, width, settings.threshold, DitherWorkerPays(width, height));
    }
}

namespace {

// A filled band is handed over only once the rows collected before it are
// taken, since the team writes the new band's decisions where they are.
void PassPendingBand(GrayRowMethod* rows) {
    if (rows->bandPending > 0) {
        PassSauvolaBand(&rows->sauvola, rows->bandPending);
        rows->bandPending = 0;
    }
}

} // namespace

std::uint8_t* GrayRowSlot(GrayRowMethod* rows) {
    if (rows->method == ConvertMethod::kDither) {
        return DitherRowSlot(&rows->dither);
    }
    PassPendingBand(rows);
    return SauvolaBandRow(&rows->sauvola, rows->bandFilled);
}

std::uint32_t PushGrayRow(GrayRowMethod* rows, const std::uint8_t* gray) {
    if (rows->method == ConvertMethod::kDither) {
        return PushDitherRow(&rows->dither, gray) ? rows->dither.ready : 0;
    }
    std::uint8_t* slot = GrayRowSlot(rows);
    if (gray != slot) {
        std::memcpy(slot, gray, rows->white.size());
    }
    if (++rows->bandFilled < rows->sauvola.bandRows) {
        return 0;
    }
    const std::uint32_t given = CollectSauvolaBand(&rows->sauvola);
    rows->bandPending = std::exchange(rows->bandFilled, 0u);
    return given;
}

std::uint32_t DrainGrayRows(GrayRowMethod* rows) {
    if (rows->method == ConvertMethod::kDither) {
        return FinishDither(&rows->dither) ? rows->dither.ready : 0;
    }
    SauvolaRows* s = &rows->sauvola;
    // The band being filled goes as the last, then every band still being
    // decided is collected, then the rows whose windows reach past the last.
    for (;;) {
        PassPendingBand(rows);
        if (rows->bandFilled > 0) {
            const std::uint32_t given = CollectSauvolaBand(s);
            rows->bandPending = std::exchange(rows->bandFilled, 0u);
            if (given > 0) {
                return given;
            }
            continue;
        }
        if (s->inFlight > 0) {
            if (const std::uint32_t given = CollectSauvolaBand(s); given > 0) {
                return given;
            }
            continue;
        }
        return DrainSauvolaBand(s);
    }
}

std::uint64_t TakeDecidedRow(GrayRowMethod* rows, std::uint32_t i) {
    if (rows->method == ConvertMethod::kDither) {
        DitheredWhite(rows->dither, i, rows->white.data());
    } else {
        SauvolaWhites(rows->sauvola, i, rows->white.data());
    }
    return rows->given++;
}

} // namespace bmpbinary
