/* SPDX-License-Identifier: MIT */
// The threads that the kernels start within a call: how many the calls
// running at once in this process may have between them, and threads with
// a small stack of their own.
#pragma once

#include <cstdint>

#if !defined(_WIN32)
#include <pthread.h>
#else
#include <thread>
#endif

namespace bmpbinary {

// The processors this process may run on: its affinity mask where Linux
// gives one (taskset, a container's set of processors), else all of them.
std::uint32_t ProcessorsToRunOn();

// Holds one processor for the calling thread and at most `wanted` more for
// its helpers, as many as are free; returns how many more. So calls running
// at once (a batch's jobs, a host's threads) divide the processors between
// them instead of each starting helpers on all of them.
std::uint32_t TakeProcessorShare(std::uint32_t wanted);
// Gives back what TakeProcessorShare took: 1 + its result.
void GiveBackProcessors(std::uint32_t held);

// A thread that runs run(arg) on a small stack of its own: a kernel's work
// needs little, and the C library keeps only so many full-size stacks for
// reuse, allocating anew (and holding) past them. Joined when destroyed.
// Not moved once started: the thread reads its task from it.
class WorkerThread {
  public:
    WorkerThread() = default;
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // False, with nothing started, when no thread can be had.
    bool Start(void (*run)(void*), void* arg);
    void Join();

  private:
#if !defined(_WIN32)
    static void* RunOnStack(void* self);
    void (*run_)(void*) = nullptr;
    void* arg_ = nullptr;
    pthread_t thread_{};
    bool started_ = false;
#else
    std::thread thread_;
#endif
};

} // namespace bmpbinary
