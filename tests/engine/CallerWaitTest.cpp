#include "support/ConvolverRig.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace QM;
using namespace QM::Test;

namespace
{
    using Clock = std::chrono::steady_clock;

    // What a caller thread saw while it played one cycle per call.
    struct CallerRun
    {
        std::atomic<bool> done { false }, stop { false };
        std::atomic<int> callsMade { 0 };
        std::atomic<std::int64_t> longestCallNs { 0 };
        std::string refusal; // why the set-up could not be made (written before `done`)
    };

    bool pinToOneCore()
    {
        cpu_set_t one;
        CPU_ZERO (&one);
        CPU_SET (sched_getcpu(), &one);
        return pthread_setaffinity_np (pthread_self(), sizeof one, &one) == 0;
    }

    void setPolicy (pthread_t thread, int policy, int priority)
    {
        sched_param param {};
        param.sched_priority = priority;
        pthread_setschedparam (thread, policy, &param);
    }

    // The host's audio thread at first-in-first-out just above the workers, on the one core
    // it shares with them (they inherit it); one cycle per call with a short gap, in which
    // the workers get the core for the partitions heard later, and lose it again mid-output.
    void playAboveTheWorkers (CallerRun& run, int calls)
    {
        constexpr int ins = 8, outs = 16, fft = 512, half = 256, partitions = 64;
        if (! pinToOneCore())
        {
            run.refusal = "this system does not let a thread keep to one core";
            return;
        }

        ConvolverRig rig (TestSettings (ins, outs, fft, half));
        rig.load (noiseMatrix (outs, ins, partitions * half, 71));
        rig.settle();

        sched_param param {};
        param.sched_priority = sched_get_priority_min (SCHED_FIFO) + 1;
        if (pthread_setschedparam (pthread_self(), SCHED_FIFO, &param) != 0)
        {
            run.refusal = "real-time scheduling is refused here, so a caller cannot be made to preempt the workers";
            return;
        }

        std::vector<Signal> io;
        for (int c = 0; c < outs; ++c)
            io.push_back (noise (half, 300u + (std::uint32_t) c));
        std::vector<float*> pointers;
        for (auto& channel : io)
            pointers.push_back (channel.data());

        for (int call = 0; call < calls && ! run.stop; ++call)
        {
            const auto start = Clock::now();
            rig.convolver.process (pointers.data(), pointers.data(), half);
            const auto took = std::chrono::duration_cast<std::chrono::nanoseconds> (Clock::now() - start).count();
            run.longestCallNs = std::max<std::int64_t> (run.longestCallNs, took);
            run.callsMade = call + 1;
            std::this_thread::sleep_for (std::chrono::microseconds (300));
        }
        setPolicy (pthread_self(), SCHED_OTHER, 0); // the rig's workers are stopped at normal priority
    }
}

// The audio thread never waits for a part of a cycle held by a worker it keeps from running:
// a first-in-first-out caller above the workers, on the core they share, preempts a worker
// in the middle of an output, and must then give the core away while it waits for it.
// A frozen caller is ended by a watchdog that takes its real-time priority away.
TEST (CallerWait, ARealtimeCallerSharingACoreWithTheWorkersNeverFreezes)
{
    constexpr int calls = 200;
    CallerRun run;
    std::mutex lock;
    std::condition_variable finished;

    std::thread caller ([&]
    {
        playAboveTheWorkers (run, calls);
        const std::lock_guard<std::mutex> guard (lock);
        run.done = true;
        finished.notify_all();
    });

    bool done = false;
    {
        std::unique_lock<std::mutex> guard (lock);
        done = finished.wait_for (guard, std::chrono::seconds (60), [&] { return run.done.load(); });
    }
    if (! done)
    {
        // Frozen: at normal priority the caller's wait lets the workers finish.
        run.stop = true;
        setPolicy (caller.native_handle(), SCHED_OTHER, 0);
    }
    caller.join();

    if (! run.refusal.empty())
        GTEST_SKIP() << run.refusal;
    ASSERT_TRUE (done) << "the caller froze after " << run.callsMade.load() << " of " << calls << " calls";
    EXPECT_EQ (run.callsMade.load(), calls);
    // A call holds about one cycle's work; the kernel's real-time throttling would end a
    // frozen one only after most of a second.
    EXPECT_LT (run.longestCallNs.load(), std::int64_t (500'000'000)) << "longest call";
}
