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
    }

    HeardLoads::HeardLoads (int capacity) : loads (static_cast<std::size_t> (std::max (0, capacity)))
    {
    }

    int HeardLoads::request()
    {
        // The previous load, not heard yet, is replaced from here on: a switch to its engine
        // from now on may already be this load's matrix.
        withdraw();
        if (count == loads.size())
            return -1;
        loads[count].requested = Clock::now();
        return static_cast<int> (count++);
    }

    void HeardLoads::loaded (int load, int engineIndex)
    {
        if (load < 0)
            return;
        auto& posted = loads[static_cast<std::size_t> (load)];
        posted.returned = Clock::now();
        posted.posted = true;
        // Release: the audio thread's acquire sees the load's times before its index.
        pending.store (static_cast<std::int64_t> (load) * 2 + engineIndex, std::memory_order_release);
    }

    void HeardLoads::withdraw() noexcept
    {
        pending.store (nothingPending, std::memory_order_release);
    }

    // Audio thread: two atomic loads, at most one store and one compare-exchange.
    void HeardLoads::callEnded (Clock::time_point end, int activeEngine) noexcept
    {
        auto waiting = pending.load (std::memory_order_acquire);
        if (waiting == nothingPending || (waiting & 1) != activeEngine)
            return;
        // Heard even if the loader posts a newer load meanwhile: this call played it.
        loads[static_cast<std::size_t> (waiting / 2)].heard.store (end.time_since_epoch().count(), std::memory_order_relaxed);
        pending.compare_exchange_strong (waiting, nothingPending, std::memory_order_relaxed);
    }

    std::vector<double> HeardLoads::heardMs() const
    {
        std::vector<double> ms;
        for (std::size_t i = 0; i < count; ++i)
            if (const auto heard = loads[i].heard.load(); heard != noTime)
                ms.push_back (msBetween (loads[i].requested, Clock::time_point (Clock::duration (heard))));
        return ms;
    }

    std::vector<double> HeardLoads::loadMs() const
    {
        std::vector<double> ms;
        for (std::size_t i = 0; i < count; ++i)
            if (loads[i].posted)
                ms.push_back (msBetween (loads[i].requested, loads[i].returned));
        return ms;
    }

    std::vector<double> HeardLoads::heardAfterLoadMs() const
    {
        std::vector<double> ms;
        for (std::size_t i = 0; i < count; ++i)
            if (const auto heard = loads[i].heard.load(); heard != noTime)
                ms.push_back (msBetween (loads[i].returned, Clock::time_point (Clock::duration (heard))));
        return ms;
    }

    int HeardLoads::unheard() const
    {
        int n = 0;
        for (std::size_t i = 0; i < count; ++i)
            n += loads[i].posted && loads[i].heard.load() == noTime ? 1 : 0;
        return n;
    }
}
