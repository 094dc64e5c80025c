#include "support/ConvolverRig.h"
#include "support/RealtimeProbe.h"

#include <gtest/gtest.h>

using namespace QM;
using namespace QM::Test;

// After set-up the audio thread allocates nothing and takes no lock, across cycles, mute,
// odd block lengths and a whole engine switch with its crossfade.
TEST (RealtimeSafety, ProcessAllocatesNothingAndTakesNoLock)
{
    ConvolverRig rig (TestSettings (4, 4, 512, 200));
    rig.load (noiseMatrix (4, 4, 2000, 3));
    rig.settle();

    std::vector<Signal> io (4, Signal (256, 0.25f));
    float* ptrs[] = { io[0].data(), io[1].data(), io[2].data(), io[3].data() };
    auto runCalls = [&] (int count)
    {
        for (int call = 0; call < count; ++call)
        {
            rig.convolver.setGain (0.5f + 0.001f * (float) call);
            rig.convolver.process (ptrs, 4, ptrs, 4, 1 + (call * 97) % 256);
        }
    };

    runCalls (50); // warm: first-touch work of every path is done before measuring
    rig.convolver.setMuteSamples (3000);
    ASSERT_GT (rig.convolver.loadMatrix ({}, -1, -1), 0); // a switch to go through while measured

    RealtimeProbe probe;
    runCalls (400);
    const long allocations = probe.allocations();
    const long locks = probe.locks();

    EXPECT_EQ (rig.convolver.switchState(), Convolver::Switch::idle);
    EXPECT_EQ (allocations, 0);
    if (RealtimeProbe::countsLocks())
        EXPECT_EQ (locks, 0);
}
