// SPDX-License-Identifier: MIT
#include "console.h"

#include <atomic>

namespace bmpbinary_cli {

namespace {

// Messages and the progress line share one descriptor, with the console's mutex guarding the
// remembered progress text. Printing or redrawing blanks the old progress by that text's length,
// then sends everything in a single WriteDescriptor call. The first stream error sits apart in
// this atomic, so noting it takes no lock.
std::atomic<int> gFirstStreamError{0};

// Spaces rather than a terminal control sequence, so that any console
// clears the line.
void AppendErase(const std::string& shown, std::string* out) {
    if (!shown.empty()) {
        *out += '\r';
        out->append(shown.size(), ' ');
        *out += '\r';
    }
}

} // namespace

void NoteStreamError(int error) {
    int none = 0;
    // Succeeds only while the stored value is still 0, so later errors leave the first in place.
    gFirstStreamError.compare_exchange_strong(none, error);
}

int FirstStreamError() {
    return gFirstStreamError.load();
}

std::string_view FitToWidth(std::string_view text, unsigned columns) {
    if (columns == 0 || text.size() < columns) {
        return text;
    }
    // At 80 columns, 80 characters become 79; at width 1 one character is still kept.
    return text.substr(0, columns > 1 ? columns - 1 : 1);
}

void PrintLine(Console* console, std::string_view text) {
    std::lock_guard<std::mutex> lock(console->mutex);
    std::string out;
    AppendErase(console->progress, &out);
    out += text;
    out += '\n';
    out += console->progress;
    WriteDescriptor(console->fd, out.data(), out.size());
}

void ShowProgress(Console* console, std::string_view text) {
    std::lock_guard<std::mutex> lock(console->mutex);
    std::string out;
    AppendErase(console->progress, &out);
    const std::string_view fitted = FitToWidth(text, TerminalColumns(console->fd));
    out += fitted;
    // Stored after the erase, which needs the old length, and in its cut form, matching what is
    // shown.
    console->progress = fitted;
    WriteDescriptor(console->fd, out.data(), out.size());
}

namespace {

// The caller must already hold the mutex, which is not recursive.
void EndProgressLocked(Console* console) {
    if (!console->progress.empty()) {
        WriteDescriptor(console->fd, "\n", 1);
        console->progress.clear();
    }
}

} // namespace

void EndProgress(Console* console) {
    std::lock_guard<std::mutex> lock(console->mutex);
    EndProgressLocked(console);
}

void EndProgressUnlessBusy(Console* console) {
    std::unique_lock<std::mutex> lock(console->mutex, std::try_to_lock);
    if (lock.owns_lock()) {
        EndProgressLocked(console);
    }
}

} // namespace bmpbinary_cli
