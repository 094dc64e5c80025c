#include "engine/SoundFileFixtures.h"
#include "support/ConvolverRig.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>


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

// No warm-up: the cycle after a load builds the new matrix's first block from the input
// history the engines share, beside the playing engine's whole cycle, and the next one
// swaps. From there its partitions join its output ring one by one; what the ring lacks
// meanwhile comes from the history. So the switch costs the priming cycle, the old matrix's
// last block and the products of each partition with the input its ring missed; no cycle
// costs more than two steady ones, and none after the swap more than a quarter more. The
// output is the old matrix's, bit for bit, until the crossfade block and the new one's after
// it (summed in another order while the ring catches up).
TEST (SwitchWithinBudget, ANewMatrixPlaysFromTheSecondCycleWithinTwoSteadyCycles)
{
    const Matrix a = noiseMatrix (2, 2, length, 41), b = noiseMatrix (2, 2, length, 42);
    const std::size_t total = 40 * half, loadAt = 10 * half;
    const auto in = noiseInputs (total);

    ConvolverRig rig (TestSettings (2, 2, fft, half));
    rig.load (a);
    rig.settle();

    std::vector<Signal> out (2);
    std::int64_t steady = 0, worst = 0, worstAfterSwap = 0, extra = 0;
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
        {
            worst = std::max (worst, products);
            if (switchedAt != 0 && pos >= switchedAt)
                worstAfterSwap = std::max (worstAfterSwap, products);
            extra += products - steady;
        }
    }

    const int cells = 2 * 2;
    EXPECT_EQ (steady, cells * partitions);
    EXPECT_LE (worst, 2 * steady);
    EXPECT_LE (worstAfterSwap, steady + steady / 4);
    EXPECT_EQ (extra, cells * (partitions - 1) + cells + cells * (partitions - 1) * (partitions - 2) / 2)
        << "the priming cycle, the old matrix's last block, the catch-up";
    ASSERT_EQ (switchedAt, loadAt + 2 * half);
    ASSERT_TRUE (rig.convolver.activeFilter()->ringCaughtUp()) << "the run ends after the catch-up";

    const auto onlyA = playSettled (a, in), onlyB = playSettled (b, in);
    for (std::size_t o = 0; o < 2; ++o)
    {
        for (std::size_t t = 0; t < switchedAt; ++t)
            ASSERT_EQ (out[o][t], onlyA[o][t]) << "output " << o << ", sample " << t;
        for (std::size_t t = switchedAt + half; t < total; ++t)
            ASSERT_NEAR (out[o][t], onlyB[o][t], 1.0e-5f) << "output " << o << ", sample " << t;
    }
}

// A load that arrives while the matrix before it is being primed takes the standby back at
// once (its block is dropped, never computed further) and its own matrix follows: the old
// matrix plays exactly until the newest one's crossfade, and the one in between is never heard.
TEST (SwitchWithinBudget, ALoadDuringPrimingTakesOverAndTheNewestPlays)
{
    const Matrix a = noiseMatrix (2, 2, length, 51), b = noiseMatrix (2, 2, length, 52), c = noiseMatrix (2, 2, length, 53);
    const std::size_t total = 20 * half, loadAt = 4 * half;
    const auto in = noiseInputs (total);

    const TempFolder folder;
    const juce::File fileC = folder / "matrix.wav";
    ASSERT_TRUE (writeMatrixFile (fileC, c));

    ConvolverRig rig (TestSettings (2, 2, fft, half));
    rig.load (a);
    rig.settle();

    std::vector<Signal> out (2);
    std::vector<std::size_t> switches;
    for (std::size_t pos = 0; pos < total; pos += half)
    {
        if (pos == loadAt)
            rig.load (b);
        if (pos == loadAt + half)
        {
            ASSERT_EQ (rig.convolver.switchState(), Convolver::Switch::priming);
            ASSERT_GT (rig.convolver.loadMatrix (fileC.getFullPathName(), 2, 2), 0);
            ASSERT_EQ (rig.convolver.switchState(), Convolver::Switch::requested);
        }
        const int activeBefore = rig.convolver.activeEngine.load();
        playCycle (rig, in, pos, out);
        if (rig.convolver.activeEngine.load() != activeBefore)
            switches.push_back (pos + half);
    }
    ASSERT_EQ (switches.size(), 1u);
    EXPECT_EQ (switches[0], loadAt + 3 * half);

    const auto onlyA = playSettled (a, in), onlyC = playSettled (c, in);
    for (std::size_t o = 0; o < 2; ++o)
    {
        for (std::size_t t = 0; t < switches[0]; ++t)
            ASSERT_EQ (out[o][t], onlyA[o][t]) << "output " << o << ", sample " << t;
        for (std::size_t t = switches[0] + half; t < total; ++t)
            ASSERT_NEAR (out[o][t], onlyC[o][t], 1.0e-5f) << "output " << o << ", sample " << t;
    }
}

// A newer request outdates a matrix on its way in: it is never switched in, whether the
// request comes before its priming or during it, and the old matrix plays on, bit for bit.
TEST (SwitchWithinBudget, AnOutdatedMatrixIsNeverSwitchedIn)
{
    const Matrix a = noiseMatrix (2, 2, length, 61), b = noiseMatrix (2, 2, length, 62);
    const std::size_t total = 12 * half, loadAt = 4 * half;
    const auto in = noiseInputs (total);
    const auto onlyA = playSettled (a, in);

    struct Case { const char* name; std::size_t outdatedAt; };
    const Case cases[] = {
        { "before its priming", loadAt },
        { "while it is primed", loadAt + half },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ConvolverRig rig (TestSettings (2, 2, fft, half));
        rig.load (a);
        rig.settle();

        std::vector<Signal> out (2);
        for (std::size_t pos = 0; pos < total; pos += half)
        {
            if (pos == loadAt)
                rig.load (b);
            if (pos == c.outdatedAt)
                rig.convolver.announceRequest (1);
            const int activeBefore = rig.convolver.activeEngine.load();
            playCycle (rig, in, pos, out);
            ASSERT_EQ (rig.convolver.activeEngine.load(), activeBefore) << "switched at " << pos;
        }

        for (std::size_t o = 0; o < 2; ++o)
            for (std::size_t t = 0; t < total; ++t)
                ASSERT_EQ (out[o][t], onlyA[o][t]) << "output " << o << ", sample " << t;
    }
}

// What the ring of a new matrix lacks while it catches up comes from the history, whatever
// the matrix: longer than the one before (history and ring grow first), shorter, or in the
// "Diagonal" layout. Against direct convolution: the old matrix until the crossfade block,
// the new one from the block after it, through the catch-up and beyond.
TEST (SwitchWithinBudget, ANewMatrixIsExactWhileItsRingCatchesUp)
{
    struct Case { const char* name; int lengthA, lengthB, mode, n, cycles; };
    const Case cases[] = {
        { "same length", length, length, 0, fft, 36 },
        { "longer", length, 3500, 0, fft, 70 },     // 8 partitions, then 14
        { "shorter", 3500, 500, 0, fft, 16 },       // 14 partitions, then 2
        { "Diagonal", length, 2600, 1, fft, 52 },
        { "spans", 4500, 6500, 0, 4096, 18 },       // each output's spectra in two claims
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const std::size_t cycle = (std::size_t) c.n / 2, total = (std::size_t) c.cycles * cycle, loadAt = 4 * cycle;
        const auto in = noiseInputs (total);
        const bool diagonal = c.mode == 1;
        const Matrix a = noiseMatrix (2, 2, c.lengthA, 71), b = noiseMatrix (2, 2, c.lengthB, 72);
        ConvolverRig rig (TestSettings (2, 2, c.n, (int) cycle, false, c.mode));
        const auto load = [&] (const Matrix& h) { return diagonal ? rig.loadDiagonal (h) : rig.load (h); };
        ASSERT_GT (load (a), 0);
        rig.settle();

        std::vector<Signal> out (2);
        std::size_t switchedAt = 0;
        for (std::size_t pos = 0; pos < total; pos += cycle)
        {
            if (pos == loadAt)
                ASSERT_GT (load (b), 0);
            std::vector<Signal> chunk;
            for (const auto& s : in)
                chunk.emplace_back (s.begin() + (std::ptrdiff_t) pos, s.begin() + (std::ptrdiff_t) (pos + cycle));
            const int activeBefore = rig.convolver.activeEngine.load();
            const auto produced = rig.run (chunk, [&] (int) { return (int) cycle; });
            for (std::size_t o = 0; o < 2; ++o)
                out[o].insert (out[o].end(), produced[o].begin(), produced[o].end());
            if (rig.convolver.activeEngine.load() != activeBefore)
                switchedAt = pos + cycle; // the switch lands at the end of the call
        }
        ASSERT_GT (switchedAt, loadAt);
        ASSERT_TRUE (rig.convolver.activeFilter()->ringCaughtUp()) << "the run ends after the catch-up";

        const auto refA = convolve (in, a, total, diagonal), refB = convolve (in, b, total, diagonal);
        double peak = 0.0, errorA = 0.0, errorB = 0.0;
        for (std::size_t o = 0; o < 2; ++o)
            for (std::size_t t = cycle; t < total; ++t)
            {
                const std::size_t s = t - cycle; // output t carries the convolution at s
                if (t < switchedAt)
                    errorA = std::max (errorA, std::abs (out[o][t] - refA[o][s]));
                else if (t >= switchedAt + cycle)
                    errorB = std::max (errorB, std::abs (out[o][t] - refB[o][s]));
                peak = std::max ({ peak, std::abs (refA[o][s]), std::abs (refB[o][s]) });
            }
        EXPECT_LE (errorA / peak, 1e-6);
        EXPECT_LE (errorB / peak, 1e-6);
    }
}
