/*
 * Records, per load, when it was requested, when loadMatrix returned, and the end of the first
 * audio call after which its engine was the active one. request() and loaded() run on the loader
 * thread and post into the atomic pending word. callEnded() runs on the audio thread, reads that
 * word and stamps heard. withdraw() clears the word and starts a new pair build. The report
 * methods run once the audio thread has stopped, and all but loadMs keep only the loads that
 * played().
 */
#include "HeardLoads.h"

#include <algorithm>

namespace QM::Bench
{
    namespace
    {
        double msBetween (HeardLoads::Clock::time_point from, HeardLoads::Clock::time_point to)
        {
            return std::chrono::duration<double, std::milli> (to - from).count();
        }

        HeardLoads::Clock::time_point timeOf (HeardLoads::Clock::rep ticks)
        {
            return HeardLoads::Clock::time_point (HeardLoads::Clock::duration (ticks));
        }
    }

    // A negative capacity gives an empty table, so every request() returns -1.
    HeardLoads::HeardLoads (int capacity) : loads (static_cast<std::size_t> (std::max (0, capacity)))
    {
    }

    int HeardLoads::request()
    {
        // Once the table is full, further loads go untimed instead of growing the vector, which
        // the audio thread indexes.
        if (count == loads.size())
            return -1;
        loads[count].requested = Clock::now();
        return static_cast<int> (count++);
    }

    void HeardLoads::loaded (int load, int engineIndex, double cycleMs)
    {
        if (load < 0)
            return;
        auto& posted = loads[static_cast<std::size_t> (load)];
        posted.returned = Clock::now();
        posted.cycleMs = cycleMs;
        posted.engine = engineIndex;
        posted.pair = pair;
        // Encodes the load and its engine in one word, for example load 3 into engine 1 gives 7.
        // The release store publishes the fields above before the audio thread can see the word.
        pending.store (static_cast<std::int64_t> (load) * 2 + engineIndex, std::memory_order_release);
    }

    void HeardLoads::withdraw() noexcept
    {
        pending.store (nothingPending, std::memory_order_release);
        // Loads posted afterwards carry the new pair number, so played() does not compare them
        // with loads of the old build.
        ++pair;
    }

    // Audio thread: two atomic loads, at most one store and one compare-exchange.
    void HeardLoads::callEnded (Clock::time_point end, int activeEngine) noexcept
    {
        auto waiting = pending.load (std::memory_order_acquire);
        // The low bit is the engine index. Nothing is stamped until that engine is the active one,
        // so the word stays pending across calls.
        if (waiting == nothingPending || (waiting & 1) != activeEngine)
            return;
        loads[static_cast<std::size_t> (waiting / 2)].heard.store (end.time_since_epoch().count(), std::memory_order_relaxed);
        // The word is cleared only if it still holds the same value. A newer load posted meanwhile
        // stays pending.
        pending.compare_exchange_strong (waiting, nothingPending, std::memory_order_relaxed);
    }

    bool HeardLoads::played (std::size_t load) const
    {
        const auto& l = loads[load];
        // A load that was never posted, or never stamped, did not play.
        if (l.engine < 0 || l.heard.load() == noTime)
            return false;
        // Only the next posted load decides. If it went into the same engine of the same build, it
        // replaced this one before the switch.
        for (auto next = load + 1; next < count; ++next)
            if (loads[next].engine >= 0)
                return loads[next].pair != l.pair || loads[next].engine != l.engine;
        return true;
    }

    std::vector<double> HeardLoads::heardSince (Clock::time_point Load::*from, bool inCycles) const
    {
        std::vector<double> times;
        for (std::size_t i = 0; i < count; ++i)
        {
            if (! played (i))
                continue;
            const double ms = msBetween (loads[i].*from, timeOf (loads[i].heard.load()));
            // Milliseconds divided by the load's cycle length; for example, 30 ms with a 10.67 ms
            // cycle gives about 2.8 cycles.
            times.push_back (inCycles ? ms / loads[i].cycleMs : ms);
        }
        return times;
    }

    std::vector<double> HeardLoads::heardMs() const { return heardSince (&Load::requested, false); }
    std::vector<double> HeardLoads::heardAfterLoadMs() const { return heardSince (&Load::returned, false); }
    std::vector<double> HeardLoads::heardAfterLoadCycles() const { return heardSince (&Load::returned, true); }

    std::vector<double> HeardLoads::loadMs() const
    {
        std::vector<double> ms;
        for (std::size_t i = 0; i < count; ++i)
            if (loads[i].engine >= 0)
                ms.push_back (msBetween (loads[i].requested, loads[i].returned));
        return ms;
    }


    int HeardLoads::unheard() const
    {
        int n = 0;
        for (std::size_t i = 0; i < count; ++i)
            n += loads[i].engine >= 0 && ! played (i) ? 1 : 0;
        return n;
    }
}
