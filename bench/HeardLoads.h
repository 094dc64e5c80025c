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
    // the audio thread neither locks nor allocates. A load not heard when the next one is
    // requested counts as unheard: the newer load replaces its matrix.
    class HeardLoads
    {
    public:
        using Clock = std::chrono::steady_clock;

        explicit HeardLoads (int capacity);

        // Loader thread. request() just before loadMatrix (-1 beyond the capacity: not timed),
        // then loaded() with the engine index it went to, or nothing when the load was refused
        // or loaded nothing.
        int request();
        void loaded (int load, int engineIndex);
        // The pending load will not be told apart any more (the pair is rebuilt): unheard.
        void withdraw() noexcept;

        // Audio thread, after each call, with the engine active when the call returned.
        void callEnded (Clock::time_point end, int activeEngine) noexcept;

        // After the audio thread stopped.
        std::vector<double> heardMs() const;          // request to the first call that plays it
        std::vector<double> loadMs() const;           // request to loadMatrix's return
        std::vector<double> heardAfterLoadMs() const; // loadMatrix's return to that call
        int unheard() const;                          // posted but never played

    private:
        struct Load
        {
            Clock::time_point requested, returned;
            bool posted = false;
            std::atomic<Clock::rep> heard { noTime };
        };

        static constexpr Clock::rep noTime = -1;
        static constexpr std::int64_t nothingPending = -1;

        std::vector<Load> loads;
        std::size_t count = 0;
        std::atomic<std::int64_t> pending { nothingPending }; // load * 2 + engine index
    };
}
