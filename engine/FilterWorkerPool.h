#pragma once

#include "engine/FilterWorker.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>

namespace QM
{
    class FilterMT;

    // The rounds one cycle of an engine runs: the block heard next of every output, and
    // the partitions heard in later cycles. A new matrix runs only the second in the cycle
    // before it plays, building its first block from the input history; the matrix it
    // replaces only the first in the cycle in which it is heard for the last time.
    enum class CycleRounds { heardAndLater, heardOnly, laterOnly };

    // One worker thread per output channel of an engine. Each cycle the audio thread
    // dispatches the pool; workers take claims (an output, or a span of one in the later
    // round) from atomic counters, so every claim is computed exactly once per cycle
    // whoever computes it. A cycle comes in two
    // rounds: first the block heard next of every output, which the call that dispatches
    // the cycle completes before it returns, then the partitions heard in later cycles,
    // which only the next cycle waits for. So a call waits for a small part of the cycle's
    // work, and the rest spreads over the calls up to the next cycle.
    class FilterWorkerPool
    {
    public:
        FilterWorkerPool() = default;
        ~FilterWorkerPool();
        FilterWorkerPool (const FilterWorkerPool&) = delete;
        FilterWorkerPool& operator= (const FilterWorkerPool&) = delete;

        void init();   // (re)builds the workers for the owner's sizes; threads stopped
        void start();  // real-time priority where the system allows it
        void stop();   // ask, wake, wait at most 100 ms per worker

        // Audio thread: starts rounds of a cycle. What the pool ran before must be finished
        // (a later round may follow a heard one of the same cycle once that is complete).
        // The workers take the scheduling class of the dispatching thread (WorkerScheduling).
        void dispatch (CycleRounds rounds, bool realtime) noexcept;

        // Audio thread: makes sure the block heard next of every output is complete,
        // computing what nobody has claimed yet, then waiting (spin, then sleep) for the rest.
        void finishHeardBlock() noexcept;
        // Audio thread: the same for the whole of the last dispatched cycle.
        void finishCycle() noexcept;
        // Whoever owns the standby: drops what nobody has claimed of the last cycle, a cycle
        // for a matrix that will not be heard, and waits for what workers hold.
        void cancelCycle() noexcept;
        bool cyclePending() const noexcept { return heardNext.pending() || heardLater.pending(); }

        // Outside the audio thread: waits until no cycle is pending and no worker computes.
        void waitUntilIdle() noexcept;

        // Takes claims of the current cycle and computes them until none is left, the
        // blocks heard next first.
        int runClaims (KernelScratch& scratch) noexcept;

        // Time the audio thread spent waiting for workers, and the claims it computed itself.
        std::int64_t waitedNanoseconds() const noexcept { return waitNanos.load (std::memory_order_relaxed); }
        std::int64_t outputsComputedByCaller() const noexcept { return helpedOutputs.load (std::memory_order_relaxed); }
        std::int64_t spectrumProducts() const noexcept;

        FilterMT* owner = nullptr;
        bool initialised = false; // workers have been created
        std::size_t workerCount = 0;
        std::unique_ptr<FilterWorker[]> workers;
        std::atomic<std::uint32_t> wakeCycle { 0 };  // workers wait on it; every dispatch bumps it
        std::atomic<bool> realtimeCaller { true };   // the class of the thread that dispatched last

    private:
        // One round of a cycle: claims not yet taken, and not yet computed.
        struct Round
        {
            void open (int claims) noexcept
            {
                unfinished.store (claims, std::memory_order_relaxed);
                left.store (claims, std::memory_order_release);
            }
            void clear() noexcept { open (0); }
            void cancel() noexcept
            {
                const int unclaimed = std::max (0, left.exchange (0, std::memory_order_acq_rel));
                if (unclaimed > 0 && unfinished.fetch_sub (unclaimed, std::memory_order_acq_rel) == unclaimed)
                    unfinished.notify_all();
            }
            int claim() noexcept { return left.fetch_sub (1, std::memory_order_acq_rel) - 1; }
            // The last claim of the round wakes a thread asleep in awaitDone (a futex wake
            // only when one sleeps).
            void done() noexcept
            {
                if (unfinished.fetch_sub (1, std::memory_order_acq_rel) == 1)
                    unfinished.notify_all();
            }
            bool pending() const noexcept { return unfinished.load (std::memory_order_acquire) > 0; }
            void awaitDone() const noexcept
            {
                for (int pending = unfinished.load (std::memory_order_acquire); pending > 0;
                     pending = unfinished.load (std::memory_order_acquire))
                    unfinished.wait (pending, std::memory_order_acquire);
            }

            std::atomic<int> left { 0 };
            std::atomic<int> unfinished { 0 };
        };

        template <typename Compute>
        int runRound (Round& round, Compute&& compute) noexcept;
        int runHeardNext (KernelScratch& scratch) noexcept;
        int runHeardLater (KernelScratch& scratch) noexcept;
        void waitFor (const Round& round) noexcept;
        void wakeAll() noexcept;
        bool anyWorkerRunning() const noexcept;
        void waitUntilReady() const;
        bool anyWorkerBusy() const noexcept;
        void joinLateThreads();

        KernelScratch callerScratch; // the audio thread's, for outputs it computes itself
        int workersToWake = 0;       // set up with the workers, off the audio thread
        Round heardNext, heardLater;
        std::atomic<std::int64_t> waitNanos { 0 };
        std::atomic<std::int64_t> helpedOutputs { 0 };
    };
}
