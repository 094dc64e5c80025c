#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

namespace QM::Bench
{
    // When each load's matrix is first heard. The loader stamps a load's request, then posts
    // the engine (0 or 1) that will play it; the audio thread checks, at the end of each call,
    // whether that engine has become the active one. One atomic word carries the hand-over, so
    // the audio thread neither locks nor allocates.
    //
    // A new matrix always goes into the standby engine. So when the next load goes into the
    // same engine, the earlier matrix never became the active one: the newer load replaced it
    // (unheard), and a switch to that engine the audio thread saw in between was the newer
    // load's.
    class HeardLoads
    {
    public:
        using Clock = std::chrono::steady_clock;

        explicit HeardLoads (int capacity);

        // Loader thread. request() just before loadMatrix (-1 beyond the capacity: not timed),
        // then loaded() with the engine index it went to and the length of a cycle of the
        // engines it went into, or nothing when the load was refused or loaded nothing.
        int request();
        void loaded (int load, int engineIndex, double cycleMs);
        // The pair is rebuilt: the engine indices of the loads so far tell nothing any more.
        void withdraw() noexcept;

        // Audio thread, after each call, with the engine active when the call returned.
        void callEnded (Clock::time_point end, int activeEngine) noexcept;

        // After the audio thread stopped.
        std::vector<double> heardMs() const;          // request to the first call that plays it
        std::vector<double> loadMs() const;           // request to loadMatrix's return
        std::vector<double> heardAfterLoadMs() const; // loadMatrix's return to that call
        std::vector<double> heardAfterLoadCycles() const; // the same in cycles of its engines
        int unheard() const;                          // posted but never played

    private:
        struct Load
        {
            Clock::time_point requested, returned;
            double cycleMs = 0.0;
            int engine = -1; // -1: not posted
            int pair = 0;    // which build of the pair it went to
            std::atomic<Clock::rep> heard { noTime };
        };

        static constexpr Clock::rep noTime = -1;
        static constexpr std::int64_t nothingPending = -1;

        bool played (std::size_t load) const;
        std::vector<double> heardSince (Clock::time_point Load::*from, bool inCycles) const;

        std::vector<Load> loads;
        std::size_t count = 0;
        int pair = 0;
        std::atomic<std::int64_t> pending { nothingPending }; // load * 2 + engine index
    };
}
