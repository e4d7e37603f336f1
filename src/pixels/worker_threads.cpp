// SPDX-License-Identifier: MIT
#include "pixels/worker_threads.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace bmpbinary {

namespace {

// Processors that the helpers of the calls running in this process hold:
// each call with helpers holds one for its own thread and one for each
// helper it started.
std::atomic<std::uint32_t> gProcessorsHeld{0};

// Enough for the kernels, with room for a sanitizer's larger frames.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kWorkerStackBytes = std::size_t{4} << 20;
#else
constexpr std::size_t kWorkerStackBytes = std::size_t{1} << 20;
#endif

} // namespace

std::uint32_t ProcessorsToRunOn() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        return static_cast<std::uint32_t>(std::max(1, CPU_COUNT(&set)));
    }
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

std::uint32_t TakeProcessorShare(std::uint32_t wanted) {
    const std::uint32_t processors = ProcessorsToRunOn();
    std::uint32_t held = gProcessorsHeld.load();
    std::uint32_t taken = 0;
    do {
        const std::uint32_t free = processors > held + 1 ? processors - held - 1 : 0;
        taken = std::min(wanted, free);
    } while (!gProcessorsHeld.compare_exchange_weak(held, held + 1 + taken));
    return taken;
}

void GiveBackProcessors(std::uint32_t held) {
    gProcessorsHeld -= held;
}

WorkerThread::~WorkerThread() {
    Join();
}

#if !defined(_WIN32)

void* WorkerThread::RunOnStack(void* self) {
    const auto* thread = static_cast<const WorkerThread*>(self);
    thread->run_(thread->arg_);
    return nullptr;
}

bool WorkerThread::Start(void (*run)(void*), void* arg) {
    pthread_attr_t attr;
    if (started_ || pthread_attr_init(&attr) != 0) {
        return false;
    }
    pthread_attr_setstacksize(&attr, kWorkerStackBytes);
    run_ = run;
    arg_ = arg;
    started_ = pthread_create(&thread_, &attr, RunOnStack, this) == 0;
    pthread_attr_destroy(&attr);
    return started_;
}

void WorkerThread::Join() {
    if (started_) {
        pthread_join(thread_, nullptr);
        started_ = false;
    }
}

#else

// Windows keeps no stacks for reuse: its threads take the default size.
bool WorkerThread::Start(void (*run)(void*), void* arg) {
    try {
        thread_ = std::thread(run, arg);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void WorkerThread::Join() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

#endif

} // namespace bmpbinary
