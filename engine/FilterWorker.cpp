#include "engine/FilterWorker.h"

#include "engine/Filter.h"
#include "engine/FilterWorkerPool.h"
#include "engine/Futex.h"
#include "engine/Residency.h"

#include <pthread.h>
#include <sched.h>

namespace QM
{
namespace
{
    std::atomic<int> workerCounter { 0 };

    // The stack a cycle's kernels may reach, touched before any cycle.
    constexpr std::size_t cycleStackBytes = 64 * 1024;

    // The lowest real-time priority: above every normal thread, below the host's audio
    // threads. A worker must never keep an audio thread from its deadline: the audio thread
    // waits only for the blocks heard next, which it finishes in the call that dispatches
    // the cycle, while running (so no worker it preempted holds a part of them); the
    // partitions heard later have a whole cycle. First-in-first-out, so that the end of a
    // time slice never hands the core to another worker while this one holds a part of the
    // blocks the audio thread waits for. Without the privilege the thread stays at the
    // highest normal priority.
    void runBelowTheHostsAudio()
    {
        sched_param param {};
        param.sched_priority = sched_get_priority_min (SCHED_FIFO);
        pthread_setschedparam (pthread_self(), SCHED_FIFO, &param);
    }

    juce::String nextWorkerName (int& number)
    {
        number = workerCounter.fetch_add (1);
        return "QMFilterWorker_" + juce::String (number);
    }
}

void KernelScratch::setup (int fftSize)
{
    if (fft.size != fftSize)
        fft.init (fftSize);
    inverseBuffer.resize (fftSize);
    // What the library touches on a plan's first execution comes in here, not in a cycle.
    if (fft.size > 0)
        fft.inverse (inverseBuffer.data, inverseBuffer.data);
}

void KernelScratch::release()
{
    fft.release();
    inverseBuffer.release();
}

int FilterWorker::workersCreated() noexcept { return workerCounter.load(); }

FilterWorker::FilterWorker() : juce::Thread (nextWorkerName (number)) {}

FilterWorker::~FilterWorker()
{
    // The pool has stopped the thread; never free buffers under a running kernel.
    stopThread (-1);
    scratch.release();
}

void FilterWorker::reset()
{
    scratch.fft.release();
    owner = nullptr;
    pool = nullptr;
    busy = false;
}

void FilterWorker::setup()
{
    if (owner != nullptr)
        scratch.setup (owner->fftSize);
}

void FilterWorker::run()
{
    // Denormals flushed to zero for the thread's whole life, as on the audio thread: a
    // decaying tail must not slow the kernels down.
    const Kit::ScopedFlushDenormals noDenormals;

    runBelowTheHostsAudio();
    Residency::touchStack (cycleStackBytes);
    ready.store (true, std::memory_order_release);

    // Counted from the start request, not from when the thread got going: a cycle
    // dispatched in between is this worker's too.
    std::uint32_t seen = wakeSeen;

    while (! threadShouldExit())
    {
        // A cycle dispatched while this worker was still busy or not yet waiting is seen
        // here at once: the wait returns as soon as the counter differs from `seen`.
        Futex::wait (pool->wakeCycle, seen);
        if (threadShouldExit())
            break;

        const std::uint32_t now = pool->wakeCycle.load (std::memory_order_acquire);
        if (now == seen)
            continue;
        seen = now;

        busy.store (true, std::memory_order_release);
        pool->runClaims (scratch);
        busy.store (false, std::memory_order_release);
    }
}
}
