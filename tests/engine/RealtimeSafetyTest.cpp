#include "engine/Residency.h"
#include "support/ConvolverRig.h"
#include "support/RealtimeProbe.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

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
            rig.convolver.process (ptrs, ptrs, 1 + (call * 97) % 256);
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

namespace
{
    long faultsOfThisThread()
    {
        rusage usage {};
        getrusage (RUSAGE_THREAD, &usage);
        return usage.ru_minflt + usage.ru_majflt;
    }

    // Page faults so far of every other thread of the process, by thread id.
    std::map<int, long> faultsOfOtherThreads()
    {
        std::map<int, long> faults;
        const int self = (int) syscall (SYS_gettid);
        for (const auto& task : std::filesystem::directory_iterator ("/proc/self/task"))
        {
            const int tid = std::stoi (task.path().filename().string());
            std::string line;
            std::getline (std::ifstream (task.path() / "stat"), line);
            const auto close = line.rfind (')');
            if (tid == self || close == std::string::npos)
                continue;
            std::istringstream fields (line.substr (close + 1)); // state ... flags minflt cminflt majflt
            std::string skip;
            long minor = 0, childMinor = 0, major = 0;
            for (int f = 0; f < 7; ++f)
                fields >> skip;
            fields >> minor >> childMinor >> major;
            faults[tid] = minor + major;
        }
        return faults;
    }

    // Page faults while `calls` blocks run: of the calling thread, and of every other thread
    // that lives through them (the engines' workers; threads of an earlier pool that are
    // still on their way out do no cycle's work).
    long faultsDuringCalls (ConvolverRig& rig, int calls)
    {
        // A host's audio thread has run before it calls the plug-in: its stack is resident,
        // and what faults in here is the engine's own doing.
        Residency::touchStack (256 * 1024);

        const int channels = rig.channelCount();
        std::vector<Signal> io ((std::size_t) channels, Signal (512, 0.25f));
        std::vector<float*> ptrs;
        for (auto& channel : io)
            ptrs.push_back (channel.data());

        const auto othersBefore = faultsOfOtherThreads();
        const long before = faultsOfThisThread();
        for (int call = 0; call < calls; ++call)
            rig.convolver.process (ptrs.data(), ptrs.data(), 512);
        rig.convolver.engines[0].waitUntilIdle();
        rig.convolver.engines[1].waitUntilIdle();
        long faults = faultsOfThisThread() - before;

        for (const auto& [tid, now] : faultsOfOtherThreads())
            if (const auto was = othersBefore.find (tid); was != othersBefore.end())
                faults += now - was->second;
        return faults;
    }
}

// Everything a cycle reads is resident before a load, a rebuild or a mode change hands it
// to the audio thread: the first cycles after it, the warm-up and switch included, fault no
// page in, on the audio thread or on a worker.
TEST (RealtimeSafety, FirstCyclesAfterAHandOverFaultNoPage)
{
   #if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer maps its shadow of every location on first access";
   #endif
    enum class HandOver { firstLoad, rebuild, diagonalMode };
    for (const auto handOver : { HandOver::firstLoad, HandOver::rebuild, HandOver::diagonalMode })
    {
        // 32 x 32 cells of 2 partitions at N 1024: large enough that the engine maps its
        // storage in bulk.
        ConvolverRig rig (TestSettings (32, 32, 1024, 512));
        const Matrix h = noiseMatrix (32, 32, 1000, 4);
        if (handOver == HandOver::rebuild)
        {
            rig.load (h);
            rig.settle();
            faultsDuringCalls (rig, 8);
            rig.convolver.createEngines (rig.settings); // an empty pair, as after new settings
        }
        long faults = 0;
        if (handOver == HandOver::diagonalMode)
        {
            rig.convolver.setMode (1); // the fresh pair plays its diagonal while the copy warms up
            faults += faultsDuringCalls (rig, 8);
            rig.loadDiagonal (h);
        }
        else
        {
            rig.load (h);
        }

        faults += faultsDuringCalls (rig, 8);
        EXPECT_EQ (rig.convolver.switchState(), Convolver::Switch::idle);
        // Thousands when a cycle touches storage for the first time.
        EXPECT_EQ (faults, 0) << "hand-over " << (int) handOver;
    }
}

// The workers run below any audio thread of the host (the lowest real-time priority, or a
// normal one where real-time is refused): a worker the audio thread woke never keeps it from
// its deadline, and the work it may leave for later waits for the host's audio.
TEST (RealtimeSafety, WorkersRunBelowTheHostsAudioThreads)
{
    const auto threadsBefore = faultsOfOtherThreads();
    ConvolverRig rig (TestSettings (4, 4, 256, 128));

    int workers = 0;
    for (const auto& [tid, faults] : faultsOfOtherThreads())
    {
        sched_param param {};
        const int policy = sched_getscheduler (tid);
        if (threadsBefore.count (tid) != 0 || policy < 0 || sched_getparam (tid, &param) != 0)
            continue;
        ++workers;
        if (policy == SCHED_OTHER)
            continue;
        // First-in-first-out: a time slice's end never takes the core from a worker midway.
        EXPECT_EQ (policy, SCHED_FIFO) << "thread " << tid;
        EXPECT_EQ (param.sched_priority, sched_get_priority_min (SCHED_FIFO)) << "thread " << tid;
    }
    EXPECT_GE (workers, 2 * 4);
}

namespace
{
    struct SchedulingClass
    {
        int policy = -1, priority = -1;
    };

    std::vector<SchedulingClass> workerClasses (Convolver& convolver)
    {
        std::vector<SchedulingClass> classes;
        for (int e = 0; e < 2; ++e)
        {
            auto& pool = convolver.engines[e].pool;
            for (std::size_t w = 0; w < pool.workerCount; ++w)
            {
                SchedulingClass c;
                sched_param param {};
                const auto thread = (pthread_t) pool.workers[w].getThreadId();
                if (pthread_getschedparam (thread, &c.policy, &param) == 0)
                    c.priority = param.sched_priority;
                classes.push_back (c);
            }
        }
        return classes;
    }

    // Two loads, so that each engine of the pair plays cycles this thread dispatches.
    void playBothEngines (ConvolverRig& rig)
    {
        for (const std::uint32_t seed : { 5u, 6u })
        {
            ASSERT_GT (rig.load (noiseMatrix (1, 1, 600, seed)), 0);
            rig.settle();
            rig.run ({ noise (1024, seed) }, [] (int) { return 128; });
        }
    }
}

// The workers take the class of the thread that plays the cycles: under a caller at normal
// priority (an offline render, a host without real-time rights) a real-time worker would
// take the caller's core for all the work it finds, and the call would wait that long.
TEST (RealtimeSafety, WorkersTakeTheCallersSchedulingClass)
{
    ConvolverRig rig (TestSettings (1, 1, 256, 128)); // one worker per engine: every cycle wakes it
    playBothEngines (rig);
    for (const auto& c : workerClasses (rig.convolver))
        EXPECT_EQ (c.policy, SCHED_OTHER) << "a worker above a caller at normal priority";

    std::string refusal;
    std::thread realtimeCaller ([&]
    {
        sched_param param {};
        param.sched_priority = sched_get_priority_min (SCHED_FIFO) + 1;
        if (pthread_setschedparam (pthread_self(), SCHED_FIFO, &param) != 0)
        {
            refusal = "real-time scheduling is refused here";
            return;
        }
        playBothEngines (rig);
        param.sched_priority = 0;
        pthread_setschedparam (pthread_self(), SCHED_OTHER, &param);
    });
    realtimeCaller.join();
    if (! refusal.empty())
        GTEST_SKIP() << refusal;

    for (const auto& c : workerClasses (rig.convolver))
    {
        EXPECT_EQ (c.policy, SCHED_FIFO);
        EXPECT_EQ (c.priority, sched_get_priority_min (SCHED_FIFO));
    }
}

// A response that decays through the denormal range: the workers, and the calling thread
// while it helps with a cycle, flush the products to zero, whatever the caller's own mode
// (here: none), which it gets back.
TEST (RealtimeSafety, WorkersFlushDenormals)
{
    ConvolverRig rig (TestSettings (2, 2, 256, 128));
    Matrix h (2, std::vector<Signal> (2, Signal (128, 0.0f)));
    for (auto& row : h)
        for (auto& cell : row)
            cell[0] = 1.0e-30f;
    rig.load (h);
    rig.settle();

    std::vector<Signal> io (2, Signal (128));
    float* ptrs[] = { io[0].data(), io[1].data() };
    int subnormal = 0, calls = 0;
    for (; calls < 16; ++calls)
    {
        for (auto& channel : io)
            std::fill (channel.begin(), channel.end(), 1.0e-12f); // spectrum products of about 1e-40
        rig.convolver.process (ptrs, ptrs, 128);
        rig.convolver.activeFilter()->waitUntilIdle();
        for (const auto& channel : io)
            subnormal += (int) std::count_if (channel.begin(), channel.end(), [] (float v) { return std::fpclassify (v) == FP_SUBNORMAL; });
    }
    EXPECT_EQ (subnormal, 0) << "in " << calls << " calls";

    volatile float tiny = 1.0e-30f;
    EXPECT_EQ (std::fpclassify (tiny * 1.0e-10f), FP_SUBNORMAL) << "the caller's mode is its own again";
}
