/* SPDX-License-Identifier: MIT */
// The host's messages on standard error, line by line from any thread, with
// an optional progress line kept below them on a terminal.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "platform.h"

namespace bmpbinary_cli {

struct Console {
    std::mutex mutex;
    int fd = kStderrDescriptor;
    // Text of the progress line now shown (without line break), empty when none.
    std::string progress;
};

// Writes text and a line break in one piece, above the progress line.
void PrintLine(Console* console, std::string_view text);

// Replaces the progress line with text, cut to the terminal's width so that
// it never wraps (a wrapped line could not be redrawn in place).
void ShowProgress(Console* console, std::string_view text);

// Leaves the progress line as it stands and moves below it.
void EndProgress(Console* console);
// The same unless another thread is writing to the console (and may be
// blocked there): for a host about to die.
void EndProgressUnlessBusy(Console* console);

// The reason for the first failed write to a standard stream through
// stdio, kept because the stream's error flag keeps no reason.
void NoteStreamError(int error);
int FirstStreamError();

// text cut to fit a line of the given width without wrapping: at most
// columns - 1 characters, since some terminals wrap on the last column.
// Unchanged when the width is unknown (0).
std::string_view FitToWidth(std::string_view text, unsigned columns);

} // namespace bmpbinary_cli
