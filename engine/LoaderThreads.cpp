#include "engine/LoaderThreads.h"

#include "engine/SignalKit.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

namespace QM
{
namespace
{
    constexpr int lowestNice = 19;
}

int LoaderThreads::defaultHelperCount()
{
    constexpr int maxHelpers = 7;
    return std::clamp (static_cast<int> (std::thread::hardware_concurrency()) - 1, 0, maxHelpers);
}

// A system out of threads leaves fewer helpers, or none: the caller then does the rest.
LoaderThreads::LoaderThreads (int helperCount)
{
    helpers.reserve (static_cast<std::size_t> (std::max (helperCount, 0)));
    for (int h = 0; h < helperCount; ++h)
    {
        try
        {
            helpers.emplace_back ([this, h] { helperLoop (h); });
        }
        catch (const std::system_error&)
        {
            break;
        }
    }
}

LoaderThreads::~LoaderThreads()
{
    finish();
    {
        const std::lock_guard<std::mutex> guard (lock);
        quitting = true;
    }
    wake.notify_all();
    for (auto& t : helpers)
        t.join();
}

void LoaderThreads::start (int newCount, Job newJob)
{
    finish();
    {
        const std::lock_guard<std::mutex> guard (lock);
        job = std::move (newJob);
        count = std::max (newCount, 0);
        next = 0;
        unfinished = count;
        ++batch;
    }
    wake.notify_all();
}

void LoaderThreads::run (int newCount, Job newJob)
{
    const Kit::ScopedFlushDenormals noDenormals; // the caller's share, as the helpers run theirs
    start (newCount, std::move (newJob));
    runClaims (slots() - 1);
    finish();
}

void LoaderThreads::finish()
{
    const Kit::ScopedFlushDenormals noDenormals;
    std::unique_lock<std::mutex> guard (lock);
    // Without helpers the caller works through the batch itself.
    if (helpers.empty() && next < count)
    {
        guard.unlock();
        runClaims (0);
        guard.lock();
    }
    done.wait (guard, [this] { return unfinished == 0; });
}

void LoaderThreads::helperLoop (int slot)
{
    const Kit::ScopedFlushDenormals noDenormals; // for the thread's whole life
    // Background work: where the audio thread and the engine's workers run at normal
    // priority (an offline render, a host without real-time rights), a helper gives them its
    // core. A load still moves at least at the pace of the loading thread, which takes
    // claims too.
    setpriority (PRIO_PROCESS, static_cast<id_t> (gettid()), lowestNice);
    std::uint64_t seen = 0;
    for (;;)
    {
        {
            std::unique_lock<std::mutex> guard (lock);
            wake.wait (guard, [&] { return quitting || batch != seen; });
            if (quitting)
                return;
            seen = batch;
        }
        runClaims (slot);
    }
}

void LoaderThreads::runClaims (int slot)
{
    for (;;)
    {
        int index;
        {
            const std::lock_guard<std::mutex> guard (lock);
            if (next >= count)
                return;
            index = next++;
        }

        job (index, slot);

        bool last;
        {
            const std::lock_guard<std::mutex> guard (lock);
            last = --unfinished == 0;
        }
        if (last)
            done.notify_all();
    }
}
}
