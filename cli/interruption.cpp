// SPDX-License-Identifier: MIT
#include "interruption.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <unistd.h>
#endif

namespace bmpbinary_cli {

namespace {

using Clock = std::chrono::steady_clock;

// How long the conversions have, once interrupted, to stop by themselves
// and remove their temporary files. GNU parallel sends its KILL 350 ms
// after its first TERM.
constexpr auto kGrace = std::chrono::milliseconds(300);
// How often the watching thread looks, and wakes the conversions again (a
// signal that lands just before a conversion starts to wait wakes nothing).
constexpr auto kWatchStep = std::chrono::milliseconds(20);

// Written by the handler, read by the conversions' threads.
volatile int gCancel = 0;
// The first signal, 0 until one came. Lock-free, so the handler may use it.
std::atomic<int> gSignal{0};

void TakeSignal(int signal) {
    int none = 0;
    gSignal.compare_exchange_strong(none, signal);
    gCancel = 1;
}

#if defined(_WIN32)

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
        return FALSE;
    }
    TakeSignal(static_cast<int>(event) + 1);
    return TRUE;
}

void SetInterruptionsBlocked(bool) {}

void Wake(std::thread&) {}

#else

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
// Sent to a conversion's thread to end a wait: its default is to be ignored.
constexpr int kWakeSignal = SIGURG;

// The signals this host has a handler for.
sigset_t gCaught;

extern "C" void OnSignal(int signal) {
    TakeSignal(signal);
}

extern "C" void OnWake(int) {}

// No SA_RESTART: a read, write or open that waits is interrupted with EINTR,
// and the module gives it up once its call is cancelled. The full mask keeps
// one handler from interrupting another.
void Install(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigfillset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(signal, &action, nullptr);
}

// While conversions run, the signals go to them and not to the watching
// thread: a thread that is busy or waits in a call takes a signal at once,
// where a sleeping one would first have to be scheduled, and a conversion
// could meanwhile finish, or the next one start.
void SetInterruptionsBlocked(bool blocked) {
    pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &gCaught, nullptr);
}

void Wake(std::thread& worker) {
    pthread_kill(worker.native_handle(), kWakeSignal);
}

#endif

// The workers' side of RunWatched, shared with threads that may outlive it
// when the host dies.
struct Watch {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t running = 0;
    std::unique_ptr<std::atomic<bool>[]> finished;
};

std::vector<std::thread> StartWorkers(unsigned threads, const std::shared_ptr<Watch>& watch,
                                      const std::function<void()>& work) {
    std::vector<std::thread> workers;
    try {
        for (unsigned k = 0; k < threads; ++k) {
            {
                std::lock_guard<std::mutex> lock(watch->mutex);
                ++watch->running;
            }
            try {
                workers.emplace_back([watch, k, &work] {
                    SetInterruptionsBlocked(false);
                    work();
                    std::lock_guard<std::mutex> lock(watch->mutex);
                    watch->finished[k] = true;
                    --watch->running;
                    watch->changed.notify_all();
                });
            } catch (...) {
                std::lock_guard<std::mutex> lock(watch->mutex);
                --watch->running;
                throw;
            }
        }
    } catch (const std::system_error&) {
        // Fewer workers than asked for: the ones started share the work.
    }
    return workers;
}

// Ends the process the way the first signal would have. Touches no stdio
// stream: a worker blocked in a write may hold its lock.
[[noreturn]] void DieByFirstSignal() {
#if defined(_WIN32)
    ExitProcess(STATUS_CONTROL_C_EXIT);
#else
    const int signal = gSignal.load();
    std::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    // raise sends the signal to this very thread, which has it unblocked.
    std::raise(signal);
    // A signal whose default is not to end the process: the shell's
    // convention for a death by signal.
    _exit(128 + signal);
#endif
}

} // namespace

void CatchInterruptions() {
#if defined(_WIN32)
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
#else
    sigemptyset(&gCaught);
    for (const int signal : kSignals) {
        struct sigaction previous {};
        if (sigaction(signal, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) {
            continue;
        }
        Install(signal, OnSignal);
        sigaddset(&gCaught, signal);
    }
    Install(kWakeSignal, OnWake);
#endif
}

const volatile int* CancelFlag() {
    return &gCancel;
}

bool Interrupted() {
    return gSignal.load() != 0;
}

void RunWatched(unsigned threads, const std::function<void()>& work,
                const std::function<void()>& beforeDying) {
    auto watch = std::make_shared<Watch>();
    watch->finished = std::make_unique<std::atomic<bool>[]>(threads);
    SetInterruptionsBlocked(true); // the workers start with them blocked too
    std::vector<std::thread> workers = StartWorkers(threads, watch, work);
    if (workers.empty()) {
        SetInterruptionsBlocked(false);
        work(); // no thread could start: this one does it all
        return;
    }
    std::unique_lock<std::mutex> lock(watch->mutex);
    Clock::time_point deadline{};
    while (watch->running > 0) {
        watch->changed.wait_for(lock, kWatchStep);
        if (!Interrupted() || watch->running == 0) {
            continue;
        }
        const Clock::time_point now = Clock::now();
        if (deadline == Clock::time_point{}) {
            deadline = now + kGrace;
        } else if (now >= deadline) {
            lock.unlock();
            beforeDying();
            DieByFirstSignal();
        }
        for (std::size_t k = 0; k < workers.size(); ++k) {
            if (!watch->finished[k]) {
                Wake(workers[k]);
            }
        }
    }
    lock.unlock();
    for (std::thread& worker : workers) {
        worker.join();
    }
    SetInterruptionsBlocked(false);
}

void DieIfInterrupted() {
    if (!Interrupted()) {
        return;
    }
    std::fflush(nullptr);
    DieByFirstSignal();
}

} // namespace bmpbinary_cli
