#include "engine/StatusCode.h"
#include "support/ConvolverRig.h"

#include <gtest/gtest.h>

using namespace QM;
using namespace QM::Test;

namespace
{
    std::vector<Signal> constantInputs (int ins, std::size_t n, float value)
    {
        return std::vector<Signal> ((std::size_t) ins, Signal (n, value));
    }

    Matrix unitMatrix (int outs, int ins, float value, int length = 1)
    {
        Matrix h ((std::size_t) outs, std::vector<Signal> ((std::size_t) ins, Signal ((std::size_t) length, 0.0f)));
        for (auto& row : h)
            for (auto& cell : row)
                cell[0] = value;
        return h;
    }
}

TEST (ConvolverStatus, TooLongBlockSilencesAndNextValidCallClears)
{
    ConvolverRig rig (TestSettings (2, 2, 256, 128));
    rig.load (unitMatrix (2, 2, 1.0f));
    rig.settle();

    std::vector<Signal> io (2, Signal (129, 0.5f));
    float* ptrs[] = { io[0].data(), io[1].data() };
    rig.convolver.process (ptrs, 2, ptrs, 2, 129);
    EXPECT_EQ (rig.convolver.errorCode.load(), bufferTooLarge);
    for (const auto& channel : io)
        for (float v : channel)
            ASSERT_EQ (v, 0.0f);
    EXPECT_FALSE (rig.convolver.engineBusy.load());

    rig.convolver.process (ptrs, 2, ptrs, 2, 128);
    EXPECT_EQ (rig.convolver.errorCode.load(), statusOk);
}

TEST (ConvolverStatus, ReentrantCallIsSilencedAndReported)
{
    ConvolverRig rig (TestSettings (1, 1, 256, 128));
    rig.load (unitMatrix (1, 1, 1.0f));
    rig.settle();

    // Another call is inside process: the newcomer gets silence and 0x5001, nothing else moves.
    rig.convolver.engineBusy = true;
    const int writePosition = rig.convolver.inputBuffer.writePosition;
    Signal io (64, 1.0f);
    float* ptrs[] = { io.data() };
    rig.convolver.process (ptrs, 1, ptrs, 1, 64);
    EXPECT_EQ (rig.convolver.errorCode.load(), xrunsDetected);
    EXPECT_EQ (rig.convolver.inputBuffer.writePosition, writePosition);
    for (float v : io)
        ASSERT_EQ (v, 0.0f);

    rig.convolver.engineBusy = false;
    rig.convolver.process (ptrs, 1, ptrs, 1, 64);
    EXPECT_EQ (rig.convolver.errorCode.load(), statusOk);
}

// While the countdown runs the output is at 1e-6; it counts down by call length.
TEST (ConvolverMute, CountdownTable)
{
    struct Case { int mute, block; std::vector<bool> mutedCalls; int endsAt; };
    const Case cases[] = {
        { 1000, 512, { true, true, false, false }, -24 },
        { 512,  512, { true, false, false },        0 },
        { 0,    256, { false, false },              0 },
    };

    for (const auto& c : cases)
    {
        ConvolverRig rig (TestSettings (1, 1, 1024, c.block));
        rig.load (unitMatrix (1, 1, 1.0f));
        rig.settle();
        // Steady state: a constant input gives a constant output of 1.
        rig.run (constantInputs (1, 4096, 1.0f), [&] (int) { return c.block; });

        rig.convolver.setMuteSamples (c.mute);
        for (std::size_t call = 0; call < c.mutedCalls.size(); ++call)
        {
            const auto out = rig.run (constantInputs (1, (std::size_t) c.block, 1.0f), [&] (int) { return c.block; });
            const float expected = c.mutedCalls[call] ? 1e-6f : 1.0f;
            EXPECT_NEAR (out[0].back(), expected, expected * 1e-4f) << "mute " << c.mute << " call " << call;
        }
        EXPECT_EQ (rig.convolver.muteSamples.load(), c.endsAt) << "mute " << c.mute;
    }
}

TEST (ConvolverMute, NegativeCountMeansHalfTheFft)
{
    ConvolverRig rig (TestSettings (1, 1, 2048, 512));
    rig.convolver.setMuteSamples (-1);
    EXPECT_EQ (rig.convolver.muteSamples.load(), 1024);
}

TEST (ConvolverGain, AppliesToBothEngines)
{
    ConvolverRig rig (TestSettings (1, 1, 256, 128));
    rig.convolver.setGain (0.25f);
    rig.load (unitMatrix (1, 1, 1.0f));
    rig.settle();
    const auto out = rig.run (constantInputs (1, 1024, 1.0f), [] (int) { return 128; });
    EXPECT_NEAR (out[0].back(), 0.25f, 1e-6f);
}

//==============================================================================
// Switching from matrix A to matrix B while audio runs: A's convolution up to the switch,
// one crossfade block, then B's convolution including the tail of everything played before.
TEST (ConvolverSwitch, EndToEndCrossfadeKeepsTheNewTail)
{
    // Blocks of L start 64 samples off the cycle grid, so the switch falls inside a call.
    for (const int block : { 256, 64 })
    {
        const int fft = 512, half = 256, length = 1800; // B has 8 partitions
        ConvolverRig rig (TestSettings (2, 2, fft, block));
        const Matrix a = noiseMatrix (2, 2, length, 21);
        const Matrix b = noiseMatrix (2, 2, length, 77);
        rig.load (a);
        rig.settle();
        rig.run (constantInputs (2, 64, 0.0f), [] (int) { return 64; });

        std::vector<Signal> in;
        for (int i = 0; i < 2; ++i)
            in.push_back (noise (32768, 300u + (std::uint32_t) i));

        // Play A for a while, load B, keep playing; the switch lands on the cycle boundary
        // inside the call during which the active engine changed.
        const std::size_t loadAt = (8000 + (std::size_t) block - 1) / (std::size_t) block * (std::size_t) block;
        const auto streamStart = (std::size_t) rig.convolver.sampleCounter.load();
        std::vector<Signal> out ((std::size_t) 2);
        std::size_t switchedAt = 0;
        for (std::size_t pos = 0; pos < in[0].size(); pos += (std::size_t) block)
        {
            if (pos == loadAt)
            {
                FilterMT& standby = *rig.convolver.standbyFilter();
                for (int o = 0; o < 2; ++o)
                    for (int i = 0; i < 2; ++i)
                        standby.matrix.cell (o, i)->setSamples (b[(std::size_t) o][(std::size_t) i].data(), length);
                ASSERT_GT (rig.convolver.loadMatrix ({}, -1, -1), 0);
            }
            std::vector<Signal> chunk;
            for (auto& s : in)
                chunk.emplace_back (s.begin() + (std::ptrdiff_t) pos, s.begin() + (std::ptrdiff_t) (pos + (std::size_t) block));
            const int activeBefore = rig.convolver.activeEngine.load();
            const auto produced = rig.run (chunk, [&] (int) { return block; });
            if (rig.convolver.activeEngine.load() != activeBefore)
            {
                const std::size_t callEnd = streamStart + pos + (std::size_t) block;
                switchedAt = callEnd / (std::size_t) half * (std::size_t) half - streamStart;
            }
            for (std::size_t o = 0; o < 2; ++o)
                out[o].insert (out[o].end(), produced[o].begin(), produced[o].end());
        }

        ASSERT_GT (switchedAt, loadAt);
        // The switch waits until the new delay line holds all 8 partitions: 8 cycles,
        // the first at the first boundary after the load.
        const std::size_t firstBoundary = (streamStart + loadAt + (std::size_t) half) / (std::size_t) half * (std::size_t) half - streamStart;
        EXPECT_EQ (switchedAt, firstBoundary + 7 * (std::size_t) half);

        const std::size_t total = in[0].size();
        const auto refA = convolve (in, a, total, false);
        const auto refB = convolve (in, b, total, false);
        const float* fadeIn = rig.convolver.activeFilter()->outputBuffer.fadeIn.data;
        const float* fadeOut = rig.convolver.activeFilter()->outputBuffer.fadeOut.data;
        const std::size_t fadeLength = (std::size_t) std::min (block, half);

        double peak = 0.0, error = 0.0;
        for (std::size_t o = 0; o < 2; ++o)
            for (std::size_t t = (std::size_t) half; t < total; ++t)
            {
                const std::size_t s = t - (std::size_t) half; // output t carries the convolution at s
                double expected;
                if (t < switchedAt)
                    expected = refA[o][s];
                else if (t < switchedAt + fadeLength)
                    expected = refA[o][s] * fadeOut[t - switchedAt] + refB[o][s] * fadeIn[t - switchedAt];
                else
                    expected = refB[o][s];
                peak = std::max (peak, std::abs (expected));
                error = std::max (error, std::abs ((double) out[o][t] - expected));
            }
        EXPECT_LE (error / peak, 1e-6) << "block " << block;
    }
}

TEST (ConvolverSwitch, LoadWithEmptyPathPreparesTheStandbyAndReturnsItsId)
{
    ConvolverRig rig (TestSettings (1, 1, 256, 128));
    const int standbyId = rig.convolver.standbyFilter()->id;
    EXPECT_EQ (rig.convolver.activeFilter()->id + 1, standbyId);
    EXPECT_EQ (rig.load (unitMatrix (1, 1, 1.0f)), standbyId);
    EXPECT_EQ (rig.convolver.switchState(), Convolver::Switch::requested);
    EXPECT_FALSE (rig.convolver.noMatrixLoaded.load());
    rig.settle();
    EXPECT_EQ (rig.convolver.activeFilter()->id, standbyId);
}

TEST (ConvolverSwitch, SecondLoadWhileOneRunsIsRefused)
{
    ConvolverRig rig (TestSettings (1, 1, 256, 128));
    rig.convolver.matrixChangeInProgress = 1;
    EXPECT_EQ (rig.convolver.loadMatrix ({}, -1, -1), -1);
    rig.convolver.matrixChangeInProgress = 0;
}

// No audio runs: a requested switch is never armed, and a later load must still work and
// leave its own matrix waiting.
TEST (ConvolverSwitch, LaterLoadReplacesARequestNobodyArmed)
{
    ConvolverRig rig (TestSettings (1, 1, 256, 128));
    ASSERT_GT (rig.load (unitMatrix (1, 1, 1.0f)), 0);
    ASSERT_GT (rig.load (unitMatrix (1, 1, 0.5f)), 0);
    EXPECT_EQ (rig.convolver.switchState(), Convolver::Switch::requested);
    rig.settle();
    const auto out = rig.run (constantInputs (1, 1024, 1.0f), [] (int) { return 128; });
    EXPECT_NEAR (out[0].back(), 0.5f, 1e-6f);
}

// While a switch is warming up the loader waits for it; with no audio to finish it, it
// gives up with -1 and nothing changes.
TEST (ConvolverSwitch, LoaderNeverTouchesAnArmedStandby)
{
    ConvolverRig rig (TestSettings (1, 1, 256, 128));
    rig.load (noiseMatrix (1, 1, 1000, 5)); // several partitions: warming lasts cycles
    rig.run (constantInputs (1, 128, 0.0f), [] (int) { return 128; });
    ASSERT_EQ (rig.convolver.switchState(), Convolver::Switch::warming);

    rig.convolver.switchWaitMilliseconds = 50;
    EXPECT_EQ (rig.convolver.loadMatrix ({}, -1, -1), -1);
    EXPECT_EQ (rig.convolver.matrixChangeInProgress.load(), 0);
    EXPECT_EQ (rig.convolver.switchState(), Convolver::Switch::warming);
}

TEST (ConvolverMode, DiagonalNeedsEqualChannelCounts)
{
    ConvolverRig unequal (TestSettings (2, 3, 256, 128));
    unequal.convolver.setMode (1);
    EXPECT_EQ (unequal.convolver.activeFilter()->mode.load(), 0);
    EXPECT_EQ (unequal.convolver.switchState(), Convolver::Switch::idle);

    ConvolverRig equal (TestSettings (3, 3, 256, 128));
    Matrix h = unitMatrix (3, 3, 0.0f);
    for (int o = 0; o < 3; ++o)
        for (int i = 0; i < 3; ++i)
            h[(std::size_t) o][(std::size_t) i][0] = (float) (1 + o * 3 + i);
    equal.load (h);
    equal.settle();
    equal.convolver.setMode (1);
    EXPECT_EQ (equal.convolver.switchState(), Convolver::Switch::requested);
    equal.settle();

    // Input k alone reaches output k, through cell (k, k).
    std::vector<Signal> in (3, Signal (2048, 0.0f));
    for (int k = 0; k < 3; ++k)
        in[(std::size_t) k][(std::size_t) (100 + k)] = 1.0f;
    const auto out = equal.run (in, [] (int) { return 128; });
    for (int o = 0; o < 3; ++o)
        for (std::size_t t = 0; t < out[(std::size_t) o].size(); ++t)
        {
            const float expected = t == (std::size_t) (100 + o + 128) ? (float) (1 + o * 4) : 0.0f;
            ASSERT_NEAR (out[(std::size_t) o][t], expected, 1e-5f) << "output " << o << " at " << t;
        }
}

TEST (ConvolverEngines, UpdateRebuildsOnlyWhenSettingsChange)
{
    ConvolverRig rig (TestSettings (2, 2, 1024, 512));
    const FilterMT* before = rig.convolver.activeFilter();
    const int idBefore = before->id;
    rig.convolver.updateEngines (rig.settings);
    EXPECT_EQ (rig.convolver.activeFilter()->id, idBefore);

    rig.settings.inputs = 3;
    rig.convolver.updateEngines (rig.settings);
    EXPECT_NE (rig.convolver.activeFilter()->id, idBefore);
    EXPECT_EQ (rig.convolver.activeFilter()->numInputs, 3);
}

TEST (ConvolverEngines, SetupTable)
{
    struct Case { int ins, outs, fft, block; bool zeroLatency; int mode; int expectFft, expectMode; };
    const Case cases[] = {
        { 1, 1, 2048, 512,  false, 0, 2048, 0 },
        { 4, 2, 2048, 512,  false, 1, 2048, 0 }, // Diagonal needs a square matrix
        { 3, 3, 2048, 512,  false, 1, 2048, 1 },
        { 2, 2, 2048, 256,  true,  0, 512,  0 },
        { 2, 2, 2048, 600,  true,  0, 2048, 0 }, // not a power of two: next one up
        { 2, 2, 2048, 0,    false, 0, 2048, 0 }, // no block size yet: 512
        { 2, 2, 1200, 512,  false, 0, 2048, 0 },
    };
    for (const auto& c : cases)
    {
        ConvolverRig rig (TestSettings (c.ins, c.outs, c.fft, c.block, c.zeroLatency, c.mode));
        const FilterMT& e = *rig.convolver.activeFilter();
        EXPECT_EQ (e.fftSize, c.expectFft) << c.fft << "/" << c.block;
        EXPECT_EQ (e.fft.size, c.expectFft);
        EXPECT_EQ (e.partitionLength, c.expectFft / 2);
        EXPECT_EQ (e.mode.load(), c.expectMode);
        EXPECT_EQ (rig.convolver.inputBuffer.length, c.expectFft);
        EXPECT_EQ (e.pool.workerCount, (std::size_t) c.outs);
    }
}

TEST (ConvolverEngines, PrepareSizesTheDelayLineForTheLongestCell)
{
    ConvolverRig rig (TestSettings (1, 1, 2048, 512));
    FilterMT& standby = *rig.convolver.standbyFilter();
    Signal h (3000, 0.1f);
    standby.matrix.cell (0, 0)->setSamples (h.data(), 3000);
    EXPECT_TRUE (standby.prepare (1.0f));
    EXPECT_EQ (standby.filterLength, 3000);
    EXPECT_EQ (standby.partitionCount, 3);
    EXPECT_EQ (standby.outputBuffer.slotCount(), 3);
}
