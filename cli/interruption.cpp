// SPDX-License-Identifier: MIT
#include "interruption.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace bmpbinary_cli {

namespace {

// Written by the handler, read by the conversions' threads.
volatile int gCancel = 0;
volatile std::sig_atomic_t gSignal = 0;

#if defined(_WIN32)

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
        return FALSE;
    }
    if (gSignal == 0) {
        gSignal = static_cast<std::sig_atomic_t>(event) + 1;
    }
    gCancel = 1;
    return TRUE;
}

#else

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

// Later signals change nothing: a Ctrl-C reaches every process of the
// group, and GNU parallel follows it with TERM signals of its own, which
// must not cut short the conversions' clean-up.
extern "C" void OnSignal(int signal) {
    if (gSignal == 0) {
        gSignal = signal;
    }
    gCancel = 1;
}

#endif

} // namespace

void CatchInterruptions() {
#if defined(_WIN32)
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
#else
    for (const int signal : kSignals) {
        struct sigaction previous {};
        if (sigaction(signal, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = OnSignal;
        sigemptyset(&action.sa_mask);
        // Interrupted reads and writes are restarted: a conversion stops at
        // its next poll of the cancel flag, not with a spurious error.
        action.sa_flags = SA_RESTART;
        sigaction(signal, &action, nullptr);
    }
#endif
}

const volatile int* CancelFlag() {
    return &gCancel;
}

bool Interrupted() {
    return gSignal != 0;
}

void DieIfInterrupted() {
    const int signal = gSignal;
    if (signal == 0) {
        return;
    }
    std::fflush(nullptr);
#if defined(_WIN32)
    ExitProcess(STATUS_CONTROL_C_EXIT);
#else
    std::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    std::raise(signal);
    // A signal whose default is not to end the process: the shell's
    // convention for a death by signal.
    _exit(128 + signal);
#endif
}

} // namespace bmpbinary_cli
