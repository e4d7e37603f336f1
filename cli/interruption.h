/* SPDX-License-Identifier: MIT */
// Interruption: the first SIGINT, SIGTERM, SIGHUP, SIGQUIT or SIGPIPE (on
// Windows, Ctrl-C or Ctrl-Break) sets the flag that every running
// conversion polls as its cancel flag. Each conversion then stops, removing
// its own temporary file, and the host dies by the same signal once they
// have. Later signals are taken but change nothing (SIGKILL ends the host at
// once, should a conversion wait on a FIFO that never delivers).
#pragma once

namespace bmpbinary_cli {

// Installs the handlers, leaving alone a signal the host was started with
// ignored (nohup, a shell's background job).
void CatchInterruptions();

// The flag for bmpbinary_options.cancel: nonzero once interrupted.
const volatile int* CancelFlag();

bool Interrupted();

// After the conversions have stopped: ends the process the way the signal
// would have (Windows: with the exit status of a Ctrl-C). Returns only when
// not interrupted.
void DieIfInterrupted();

} // namespace bmpbinary_cli
