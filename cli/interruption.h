/* SPDX-License-Identifier: MIT */
// Interruption: the first SIGINT, SIGTERM, SIGHUP, SIGQUIT or SIGPIPE (on
// Windows, Ctrl-C or Ctrl-Break) sets the flag that every running
// conversion polls as its cancel flag, and decides how the host ends. The
// conversions run on threads of their own, which take the signals, while
// the starting thread watches: once interrupted, it wakes a conversion that
// waits on a pipe, a terminal or a FIFO, gives them all a short grace to
// remove their temporary files, and then the host dies by the first signal.
// Later signals are taken but change nothing (each handler runs with every
// signal blocked): a Ctrl-C reaches every process of the group, and GNU
// parallel follows it with TERM signals of its own, which must not cut the
// clean-up short.
#pragma once

#include <functional>

namespace bmpbinary_cli {

// Installs the handlers, leaving alone a signal the host was started with
// ignored (nohup, a shell's background job).
void CatchInterruptions();

// The flag for bmpbinary_options.cancel: nonzero once interrupted.
const volatile int* CancelFlag();

bool Interrupted();

// Runs work on threads threads at once (at least one) and returns once
// every one has returned. Interrupted meanwhile, it wakes them from any call
// that waits; should some still be running after the grace, it calls
// beforeDying (the host's own clean-up: nothing of the workers' may be
// touched) and ends the process by the first signal without returning.
void RunWatched(unsigned threads, const std::function<void()>& work,
                const std::function<void()>& beforeDying);

// After the conversions have stopped: ends the process the way the first
// signal would have (Windows: with the exit status of a Ctrl-C). Returns
// only when not interrupted.
void DieIfInterrupted();

} // namespace bmpbinary_cli
