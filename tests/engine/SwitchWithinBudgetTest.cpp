#include "engine/SoundFileFixtures.h"
#include "support/ConvolverRig.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace QM;
using namespace QM::Test;

namespace
{
    // 2 x 2 cells of 8 partitions, one cycle per call.
    constexpr int fft = 512, half = 256, length = 1800, partitions = 8;

    // Once every cycle dispatched so far is complete.
    std::int64_t productsSoFar (Convolver& c)
    {
        c.engines[0].waitUntilIdle();
        c.engines[1].waitUntilIdle();
        return c.engines[0].pool.spectrumProducts() + c.engines[1].pool.spectrumProducts();
    }

    // One call of L samples of `in` from `pos`; returns the spectrum products it cost.
    std::int64_t playCycle (ConvolverRig& rig, const std::vector<Signal>& in, std::size_t pos, std::vector<Signal>& out)
    {
        std::vector<Signal> chunk;
        for (const auto& s : in)
            chunk.emplace_back (s.begin() + (std::ptrdiff_t) pos, s.begin() + (std::ptrdiff_t) pos + half);
        const std::int64_t before = productsSoFar (rig.convolver);
        const auto produced = rig.run (chunk, [] (int) { return half; });
        for (std::size_t o = 0; o < out.size(); ++o)
            out[o].insert (out[o].end(), produced[o].begin(), produced[o].end());
        return productsSoFar (rig.convolver) - before;
    }

    // The matrix as a "Multi" file: channel o holds the responses of output o one after another.
    juce::File writeMatrix (const TempFolder& folder, const Matrix& h)
    {
        const juce::File file = folder / "matrix.wav";
        const bool written = writeSound (file, 2, 2 * length, SF_FORMAT_WAV | SF_FORMAT_FLOAT, [&h] (int o, int frame)
        {
            return h[(std::size_t) o][(std::size_t) (frame / length)][(std::size_t) (frame % length)];
        });
        EXPECT_TRUE (written);
        return file;
    }

    std::vector<Signal> noiseInputs (std::size_t n)
    {
        return { noise (n, 901u), noise (n, 902u) };
    }

    // Plays `in` through a rig that has settled on `h`, one cycle per call.
    std::vector<Signal> playSettled (const Matrix& h, const std::vector<Signal>& in)
    {
        ConvolverRig rig (TestSettings (2, 2, fft, half));
        rig.load (h);
        rig.settle();
        std::vector<Signal> out (2);
        for (std::size_t pos = 0; pos < in[0].size(); pos += half)
            playCycle (rig, in, pos, out);
        return out;
    }
}

// The call that runs a cycle waits only for the blocks heard next: the partitions heard in
// later cycles are left to the workers, which have until the next cycle. With the workers
// stopped the calling thread computes everything, and what it computes in each call shows
// the split: one partition in the call that dispatches, the rest of that cycle in the call
// that dispatches the next. The output stays bit for bit that of a pool that runs.
TEST (SwitchWithinBudget, ACycleCallCompletesOnlyTheBlocksHeardNext)
{
    const Matrix h = noiseMatrix (2, 2, length, 61);
    const std::size_t total = 12 * half;
    const auto in = noiseInputs (total);

    ConvolverRig rig (TestSettings (2, 2, fft, half));
    rig.load (h);
    rig.settle();
    for (int e : { 0, 1 })
    {
        rig.convolver.engines[e].waitUntilIdle();
        rig.convolver.engines[e].pool.stop();
    }

    FilterWorkerPool& pool = rig.convolver.activeFilter()->pool;
    std::vector<Signal> out (2);
    for (std::size_t pos = 0; pos < total; pos += half)
    {
        const std::int64_t before = pool.spectrumProducts();
        std::vector<Signal> chunk;
        for (const auto& s : in)
            chunk.emplace_back (s.begin() + (std::ptrdiff_t) pos, s.begin() + (std::ptrdiff_t) (pos + half));
        const auto produced = rig.run (chunk, [] (int) { return half; });
        for (std::size_t o = 0; o < out.size(); ++o)
            out[o].insert (out[o].end(), produced[o].begin(), produced[o].end());

        const std::int64_t heardNext = 2 * 2, heardLater = 2 * 2 * (partitions - 1);
        EXPECT_EQ (pool.spectrumProducts() - before, pos == 0 ? heardNext : heardLater + heardNext) << "call at " << pos;
        EXPECT_TRUE (pool.cyclePending()) << "the later partitions wait for the next cycle";
    }

    const auto expected = playSettled (h, in);
    for (std::size_t o = 0; o < 2; ++o)
        for (std::size_t t = 0; t < total; ++t)
            ASSERT_EQ (out[o][t], expected[o][t]) << "output " << o << ", sample " << t;
}

// While a new matrix warms up, the playing engine computes only the partitions heard before
// the switch and the new one only those heard after it: no cycle of the switch costs more
// than a quarter more than a steady one (computing both in full costs twice as much). The
// output is the old matrix's, bit for bit, until the crossfade block and the new one's after.
TEST (SwitchWithinBudget, WarmUpSharesOneCycleBetweenTheEngines)
{
    const Matrix a = noiseMatrix (2, 2, length, 41), b = noiseMatrix (2, 2, length, 42);
    const std::size_t total = 40 * half, loadAt = 10 * half;
    const auto in = noiseInputs (total);

    ConvolverRig rig (TestSettings (2, 2, fft, half));
    rig.load (a);
    rig.settle();

    std::vector<Signal> out (2);
    std::int64_t steady = 0, worst = 0;
    std::size_t switchedAt = 0;
    for (std::size_t pos = 0; pos < total; pos += half)
    {
        if (pos == loadAt)
        {
            rig.load (b);
            ASSERT_EQ (rig.convolver.switchState(), Convolver::Switch::requested);
        }
        const int activeBefore = rig.convolver.activeEngine.load();
        const std::int64_t products = playCycle (rig, in, pos, out);
        if (rig.convolver.activeEngine.load() != activeBefore)
            switchedAt = pos + half; // the switch lands at the end of the call
        if (pos < loadAt)
            steady = std::max (steady, products);
        else
            worst = std::max (worst, products);
    }

    EXPECT_EQ (steady, 2 * 2 * partitions);
    EXPECT_LE (worst, steady * 5 / 4);
    ASSERT_EQ (switchedAt, loadAt + partitions * half);

    const auto onlyA = playSettled (a, in), onlyB = playSettled (b, in);
    for (std::size_t o = 0; o < 2; ++o)
    {
        for (std::size_t t = 0; t < switchedAt; ++t)
            ASSERT_EQ (out[o][t], onlyA[o][t]) << "output " << o << ", sample " << t;
        for (std::size_t t = switchedAt + half; t < total; ++t)
            ASSERT_EQ (out[o][t], onlyB[o][t]) << "output " << o << ", sample " << t;
    }
}

// A load that arrives once the playing engine has left partitions to the warming one waits
// for that switch instead of abandoning it: the playing engine is never left short. Every
// matrix plays exactly until its successor's crossfade.
TEST (SwitchWithinBudget, LateLoadLetsTheSwitchFinishFirst)
{
    const Matrix a = noiseMatrix (2, 2, length, 51), b = noiseMatrix (2, 2, length, 52), c = noiseMatrix (2, 2, length, 53);
    const std::size_t total = 60 * half;
    const auto in = noiseInputs (total);

    const TempFolder folder;
    const juce::File fileC = writeMatrix (folder, c);

    ConvolverRig rig (TestSettings (2, 2, fft, half));
    rig.load (a);
    rig.settle();

    std::vector<Signal> out (2);
    std::vector<std::size_t> switches;
    std::atomic<int> loaded { 0 };
    std::thread loader;
    for (std::size_t pos = 0; pos < total; pos += half)
    {
        if (pos == 4 * half)
            rig.load (b);
        if (pos == 4 * half + (partitions - 2) * half) // two cycles before b's switch
        {
            loader = std::thread ([&] { loaded = rig.convolver.loadMatrix (fileC.getFullPathName(), 2, 2); });
            std::this_thread::sleep_for (std::chrono::milliseconds (20)); // the loader is waiting now
        }
        const int activeBefore = rig.convolver.activeEngine.load();
        playCycle (rig, in, pos, out);
        if (rig.convolver.activeEngine.load() != activeBefore)
            switches.push_back (pos + half);
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
    loader.join();
    ASSERT_GT (loaded.load(), 0);
    ASSERT_EQ (switches.size(), 2u);

    const auto onlyA = playSettled (a, in), onlyB = playSettled (b, in), onlyC = playSettled (c, in);
    for (std::size_t o = 0; o < 2; ++o)
        for (std::size_t t = 0; t < total; ++t)
        {
            const Signal* expected = t < switches[0] ? &onlyA[o]
                                   : t >= switches[0] + half && t < switches[1] ? &onlyB[o]
                                   : t >= switches[1] + half ? &onlyC[o] : nullptr; // crossfades aside
            if (expected != nullptr)
            {
                ASSERT_EQ (out[o][t], (*expected)[t]) << "output " << o << ", sample " << t << ", switches at "
                                                      << switches[0] << " and " << switches[1];
            }
        }
}

// A newer request outdates a warm-up. While the playing engine still computes every partition,
// the warm-up is dropped and the old matrix plays on, bit for bit. Once it has left partitions
// to the warming engine, the switch completes (the newer load follows it), so nothing heard
// goes missing either way.
TEST (SwitchWithinBudget, AnOutdatedWarmUpIsDroppedOnlyWhileThePlayingEngineIsWhole)
{
    const Matrix a = noiseMatrix (2, 2, length, 61), b = noiseMatrix (2, 2, length, 62);
    const std::size_t total = 30 * half, loadAt = 4 * half;
    const auto in = noiseInputs (total);
    const auto onlyA = playSettled (a, in), onlyB = playSettled (b, in);

    struct Case { const char* name; std::size_t outdatedAt; bool switches; };
    const Case cases[] = {
        { "first cycle of the warm-up", loadAt + half, false },
        { "two cycles before the switch", loadAt + (partitions - 2) * half, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ConvolverRig rig (TestSettings (2, 2, fft, half));
        rig.load (a);
        rig.settle();

        std::vector<Signal> out (2);
        std::vector<std::size_t> switches;
        for (std::size_t pos = 0; pos < total; pos += half)
        {
            if (pos == loadAt)
                rig.load (b);
            if (pos == c.outdatedAt)
                rig.convolver.announceRequest (1);
            const int activeBefore = rig.convolver.activeEngine.load();
            playCycle (rig, in, pos, out);
            if (rig.convolver.activeEngine.load() != activeBefore)
                switches.push_back (pos + half);
        }

        ASSERT_EQ (switches.size(), c.switches ? 1u : 0u);
        const std::size_t switchedAt = c.switches ? switches[0] : total;
        for (std::size_t o = 0; o < 2; ++o)
        {
            for (std::size_t t = 0; t < switchedAt; ++t)
                ASSERT_EQ (out[o][t], onlyA[o][t]) << "output " << o << ", sample " << t;
            for (std::size_t t = switchedAt + half; t < total; ++t)
                ASSERT_EQ (out[o][t], onlyB[o][t]) << "output " << o << ", sample " << t;
        }
    }
}
