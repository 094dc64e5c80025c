#include "engine/FilterWorkerPool.h"

#include "engine/Filter.h"

#include <chrono>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
 #include <immintrin.h>
 #define QM_PAUSE() _mm_pause()
#else
 #define QM_PAUSE() ((void) 0)
#endif

namespace QM
{
namespace
{
    constexpr int spinsBeforeYield = 2000;

    void startAtRealtimePriority (juce::Thread& thread)
    {
        // SCHED_RR needs privileges; without them run at the highest normal priority.
        juce::Thread::RealtimeOptions options;
        options.priority = 9;
        if (! thread.startRealtimeThread (options))
            thread.startThread (juce::Thread::Priority::highest);
    }
}

FilterWorkerPool::~FilterWorkerPool()
{
    stop();
    joinLateThreads();
    workers.reset();
}

void FilterWorkerPool::init()
{
    stop();
    joinLateThreads();
    outputsLeft.store (0);
    outputsPending.store (0);

    const auto outputs = static_cast<std::size_t> (owner != nullptr ? owner->numOutputs : 0);
    if (outputs != workerCount || ! initialised)
    {
        workers.reset();
        workerCount = outputs;
        initialised = true;
        if (workerCount > 0)
            workers = std::make_unique<FilterWorker[]> (workerCount);
        for (std::size_t w = 0; w < workerCount; ++w)
        {
            workers[w].reset();
            workers[w].owner = owner;
            workers[w].pool = this;
        }
    }

    for (std::size_t w = 0; w < workerCount; ++w)
        workers[w].setup();

    if (owner != nullptr)
        callerScratch.setup (owner->fftSize);
}

void FilterWorkerPool::start()
{
    int started = 0;
    for (std::size_t w = 0; w < workerCount; ++w)
    {
        if (! workers[w].isThreadRunning())
        {
            workers[w].wakeSeen = wakeCycle.load (std::memory_order_acquire);
            workers[w].ready = false;
            startAtRealtimePriority (workers[w]);
            ++started;
        }
    }
    if (started > 0)
        waitUntilReady();
}

// A new thread faults in its stack and the library state of its transforms as it starts:
// that happens here, off the audio thread and before any cycle, not inside the first ones.
void FilterWorkerPool::waitUntilReady() const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (1);
    for (std::size_t w = 0; w < workerCount; ++w)
        while (workers[w].isThreadRunning() && ! workers[w].ready.load (std::memory_order_acquire)
               && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for (std::chrono::microseconds (100));
}

void FilterWorkerPool::stop()
{
    for (std::size_t w = 0; w < workerCount; ++w)
        workers[w].signalThreadShouldExit();

    for (int i = 0; i < 2000 && anyWorkerBusy(); ++i)
        std::this_thread::sleep_for (std::chrono::microseconds (5));

    wakeAll();

    for (std::size_t w = 0; w < workerCount; ++w)
        workers[w].waitForThreadToExit (100);
}

// A thread that outlived stop's time limit is still inside a kernel, which ends by
// itself: wait for it before any buffer it uses is re-configured or freed.
void FilterWorkerPool::joinLateThreads()
{
    for (std::size_t w = 0; w < workerCount; ++w)
    {
        if (workers[w].isThreadRunning())
        {
            workers[w].signalThreadShouldExit();
            wakeAll();
            workers[w].waitForThreadToExit (-1);
        }
    }
}

void FilterWorkerPool::wakeAll() noexcept
{
    wakeCycle.fetch_add (1, std::memory_order_acq_rel);
    wakeCycle.notify_all();
}

// Audio thread.
void FilterWorkerPool::dispatch (CycleShare newShare) noexcept
{
    if (owner == nullptr || owner->numOutputs <= 0)
        return;
    share = newShare;
    outputsPending.store (owner->numOutputs, std::memory_order_relaxed);
    outputsLeft.store (owner->numOutputs, std::memory_order_release);
    wakeAll();
}

// Audio thread (and workers).
int FilterWorkerPool::runClaims (KernelScratch& scratch) noexcept
{
    for (int computed = 0;; ++computed)
    {
        const int output = outputsLeft.fetch_sub (1, std::memory_order_acq_rel) - 1;
        if (output < 0)
            return computed;
        owner->convolveOutput (output, scratch);
        outputsPending.fetch_sub (1, std::memory_order_acq_rel);
    }
}

// Audio thread.
void FilterWorkerPool::finishCycle() noexcept
{
    if (! cyclePending())
        return;

    // Outputs no worker has claimed yet are computed here rather than waited for.
    helpedOutputs.fetch_add (runClaims (callerScratch), std::memory_order_relaxed);

    if (! cyclePending())
        return;

    const auto start = std::chrono::steady_clock::now();
    for (int spins = 0; cyclePending(); ++spins)
    {
        if (spins < spinsBeforeYield)
            QM_PAUSE();
        else
            std::this_thread::yield();
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    waitNanos.fetch_add (std::chrono::duration_cast<std::chrono::nanoseconds> (waited).count(), std::memory_order_relaxed);
}

void FilterWorkerPool::waitUntilIdle() noexcept
{
    for (int spins = 0; cyclePending() || anyWorkerBusy(); ++spins)
    {
        if (spins < spinsBeforeYield)
        {
            QM_PAUSE();
            continue;
        }
        if (! anyWorkerRunning())
            break; // nobody left who could touch the buffers
        std::this_thread::sleep_for (std::chrono::microseconds (50));
    }
}

bool FilterWorkerPool::anyWorkerBusy() const noexcept
{
    for (std::size_t w = 0; w < workerCount; ++w)
        if (workers[w].busy.load (std::memory_order_acquire))
            return true;
    return false;
}

std::int64_t FilterWorkerPool::spectrumProducts() const noexcept
{
    std::int64_t total = callerScratch.productsSoFar();
    for (std::size_t w = 0; w < workerCount; ++w)
        total += workers[w].scratch.productsSoFar();
    return total;
}

bool FilterWorkerPool::anyWorkerRunning() const noexcept
{
    for (std::size_t w = 0; w < workerCount; ++w)
        if (workers[w].isThreadRunning())
            return true;
    return false;
}
}
