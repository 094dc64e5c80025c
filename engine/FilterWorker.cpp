#include "engine/FilterWorker.h"

#include "engine/Filter.h"
#include "engine/FilterWorkerPool.h"
#include "engine/Futex.h"
#include "engine/Residency.h"
#include "engine/WorkerScheduling.h"

namespace QM
{
namespace
{
    std::atomic<int> workerCounter { 0 };
    std::atomic<bool> refusalLogged { false };

    // Linux keeps 15 characters of a thread's name.
    juce::String nextWorkerName (int& number)
    {
        number = workerCounter.fetch_add (1);
        return "QMWorker_" + juce::String (number);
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

void FilterWorker::followCaller (bool realtimeCaller)
{
    if (realtimeCaller == followsRealtime)
        return;
    followsRealtime = realtimeCaller;
    if (! WorkerScheduling::follow (realtimeCaller) && ! refusalLogged.exchange (true) && owner != nullptr && owner->logger != nullptr)
        owner->logger->logMessage ("Worker threads run at normal priority: the system refused them real-time scheduling.");
}

void FilterWorker::run()
{
    // Denormals flushed to zero for the thread's whole life, as on the audio thread: a
    // decaying tail must not slow the kernels down.
    const Kit::ScopedFlushDenormals noDenormals;

    // Until a cycle says otherwise the caller is taken to be real-time, as a host's audio thread is.
    followsRealtime.reset();
    followCaller (true);
    Residency::touchStack (Residency::kernelStackBytes);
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
        followCaller (pool->realtimeCaller.load (std::memory_order_relaxed));
        pool->runClaims (scratch);
        busy.store (false, std::memory_order_release);
    }
}
}
