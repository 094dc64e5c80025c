#include "support/ConvolverRig.h"

#include <gtest/gtest.h>

#include <set>

using namespace QM;
using namespace QM::Test;

namespace
{
    // The names the system keeps for this process's threads (what top -H and a debugger show).
    std::set<juce::String> systemThreadNames()
    {
        std::set<juce::String> names;
        for (const auto& task : juce::File ("/proc/self/task").findChildFiles (juce::File::findDirectories, false))
            names.insert (task.getChildFile ("comm").loadFileAsString().trim());
        return names;
    }
}

// Runs in a process of its own: engine ids and worker numbers are counted per process,
// from the first engine pair on.
TEST (FreshProcessIdentity, FirstPairGetsIds400And401AndWorkersCountFromZero)
{
    ASSERT_EQ (FilterWorker::workersCreated(), 0) << "must be the first engine pair of the process";

    Convolver first;
    TestSettings settings (2, 2, 1024, 512);
    first.createEngines (settings);
    EXPECT_EQ (first.engines[0].id, 400);
    EXPECT_EQ (first.engines[1].id, 401);

    const char* expected[] = { "QMWorker_0", "QMWorker_1", "QMWorker_2", "QMWorker_3" };
    const auto named = systemThreadNames();
    for (int e = 0; e < 2; ++e)
        for (int w = 0; w < 2; ++w)
        {
            const juce::String name (expected[e * 2 + w]);
            EXPECT_EQ (first.engines[e].pool.workers[(std::size_t) w].getThreadName(), name);
            EXPECT_EQ (named.count (name), 1u) << name << " is not the name the system keeps";
        }

    // A load right after creation goes to the standby engine of the fresh pair.
    Signal h (100, 0.5f);
    first.standbyFilter()->matrix.cell (0, 0)->setSamples (h.data(), 100);
    EXPECT_EQ (first.loadMatrix ({}, -1, -1), 401);

    ConvolverRig second (settings);
    EXPECT_EQ (second.convolver.engines[0].id, 402);
    EXPECT_EQ (second.convolver.engines[1].id, 403);
}
