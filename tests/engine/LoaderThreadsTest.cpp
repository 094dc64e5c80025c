#include "engine/LoaderThreads.h"
#include "support/ThreadStartFailure.h"

#include <gtest/gtest.h>

#include <xmmintrin.h>

#include <atomic>
#include <vector>

using namespace QM;
using namespace QM::Test;

// The system refuses a thread part-way through the start-up: the helpers that did start
// carry the work, and nothing is left joinable behind an exception.
TEST (LoaderThreads, StartThatFailsPartWayEndsWithFewerHelpers)
{
    for (const int allowed : { 0, 1, 3 })
    {
        std::atomic<int> done { 0 };
        {
            const ThreadStartFailure failure (allowed);
            LoaderThreads threads (5);
            EXPECT_EQ (failure.refused(), 1) << "allowed " << allowed;
            EXPECT_EQ (threads.slots(), allowed + 1);
            threads.run (100, [&] (int, int slot) { EXPECT_LT (slot, allowed + 1); done.fetch_add (1); });
        }
        EXPECT_EQ (done.load(), 100) << "allowed " << allowed;
    }
}

// The helpers run the transforms of a load: they flush denormals to zero for their whole
// life, as the audio threads do.
TEST (LoaderThreads, HelpersFlushDenormals)
{
    constexpr unsigned flushAndTreatAsZero = _MM_FLUSH_ZERO_ON | 0x0040u; // FTZ | DAZ
    LoaderThreads threads (3);
    std::vector<unsigned> modes (64, 0u);
    threads.start (64, [&] (int index, int) { modes[(std::size_t) index] = _mm_getcsr() & flushAndTreatAsZero; });
    threads.finish();
    for (const unsigned mode : modes)
        EXPECT_EQ (mode, flushAndTreatAsZero);
}
