#include "engine/FilterWorkerPool.h"

#include "engine/Filter.h"
#include "engine/Futex.h"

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
    // About 50 microseconds: a part of a cycle held by a running worker is usually done by
    // then; after that the waiting thread sleeps and gives its core away.
    constexpr int spinsBeforeSleep = 1000;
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
    heardNext.clear();
    heardLater.clear();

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

    // Workers woken per cycle: one core is left to the thread that dispatches, which is not
    // necessarily above the workers (a caller at normal priority, an offline render). More
    // workers than that add no speed, only threads that take that core.
    const int cores = static_cast<int> (std::max (2u, std::thread::hardware_concurrency()));
    workersToWake = std::min (static_cast<int> (workerCount), cores - 1);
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
            workers[w].startThread (juce::Thread::Priority::highest); // it takes its real-time place itself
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
    Futex::wake (wakeCycle, -1);
}

// Audio thread. The heard round opens first: a worker still claiming finds it before the later one.
void FilterWorkerPool::dispatch (CycleRounds rounds, bool realtime) noexcept
{
    if (owner == nullptr || owner->numOutputs <= 0)
        return;
    const bool later = rounds != CycleRounds::heardOnly && owner->partitionCount > 1;
    heardNext.open (rounds != CycleRounds::laterOnly ? owner->numOutputs : 0);
    heardLater.open (later ? owner->laterClaimCount() : 0);
    realtimeCaller.store (realtime, std::memory_order_relaxed);
    wakeCycle.fetch_add (1, std::memory_order_acq_rel);
    Futex::wake (wakeCycle, workersToWake);
}

template <typename Compute>
int FilterWorkerPool::runRound (Round& round, Compute&& compute) noexcept
{
    for (int computed = 0;; ++computed)
    {
        const int output = round.claim();
        if (output < 0)
            return computed;
        compute (output);
        round.done();
    }
}

int FilterWorkerPool::runHeardNext (KernelScratch& scratch) noexcept
{
    return runRound (heardNext, [&] (int o) { owner->completeHeardBlock (o, scratch); });
}

int FilterWorkerPool::runHeardLater (KernelScratch& scratch) noexcept
{
    return runRound (heardLater, [&] (int claim) { owner->addLaterPartitions (claim, scratch); });
}

// Workers (and the audio thread).
int FilterWorkerPool::runClaims (KernelScratch& scratch) noexcept
{
    return runHeardNext (scratch) + runHeardLater (scratch);
}

// Audio thread. Blocks no worker has claimed yet are computed here rather than waited for;
// the partitions heard later are left to the workers.
void FilterWorkerPool::finishHeardBlock() noexcept
{
    if (! heardNext.pending())
        return;
    helpedOutputs.fetch_add (runHeardNext (callerScratch), std::memory_order_relaxed);
    waitFor (heardNext);
}

// Audio thread.
void FilterWorkerPool::finishCycle() noexcept
{
    if (! cyclePending())
        return;
    helpedOutputs.fetch_add (runClaims (callerScratch), std::memory_order_relaxed);
    waitFor (heardNext);
    waitFor (heardLater);
}

void FilterWorkerPool::cancelCycle() noexcept
{
    heardNext.cancel();
    heardLater.cancel();
    waitFor (heardNext);
    waitFor (heardLater);
}

// Audio thread: until the outputs claimed by workers are computed. A short spin, then a
// sleep that the worker completing the round ends: the caller may be the very thread that
// keeps that worker off its core, and a yield would never hand the core to a lower priority.
void FilterWorkerPool::waitFor (const Round& round) noexcept
{
    if (! round.pending())
        return;

    const auto start = std::chrono::steady_clock::now();
    for (int spins = 0; spins < spinsBeforeSleep && round.pending(); ++spins)
        QM_PAUSE();
    round.awaitDone();
    const auto waited = std::chrono::steady_clock::now() - start;
    waitNanos.fetch_add (std::chrono::duration_cast<std::chrono::nanoseconds> (waited).count(), std::memory_order_relaxed);
}

void FilterWorkerPool::waitUntilIdle() noexcept
{
    for (int spins = 0; cyclePending() || anyWorkerBusy(); ++spins)
    {
        if (spins < spinsBeforeSleep)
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
