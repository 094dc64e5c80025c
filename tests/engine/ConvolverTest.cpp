#include "engine/StatusCode.h"
#include "support/ConvolverRig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

    // Runs noise through the convolver as it stands and compares what comes out with the
    // direct convolution by h (Diagonal: the cells (k, k) only). Everything played before
    // must have been silence.
    double playbackError (ConvolverRig& rig, const Matrix& h, bool diagonal, int block = 128)
    {
        const std::size_t total = 4096;
        std::vector<Signal> in;
        for (int i = 0; i < rig.settings.inputs; ++i)
            in.push_back (noise (total, 500u + (std::uint32_t) i));
        const auto out = rig.run (in, [block] (int) { return block; });
        return relativeError (out, convolve (in, h, total, diagonal), rig.latency());
    }

    std::vector<Signal> silence (int channels, int length)
    {
        return std::vector<Signal> ((std::size_t) channels, Signal ((std::size_t) length, 0.0f));
    }

    // A log file the convolver writes to, read back whole.
    struct TestLog
    {
        TestLog() : logger (std::make_shared<juce::FileLogger> (file.getFile(), juce::String())) {}
        juce::String text() const { return file.getFile().loadFileAsString(); }

        juce::TemporaryFile file;
        std::shared_ptr<juce::FileLogger> logger;
    };
}

TEST (ConvolverStatus, TooLongBlockSilencesAndNextValidCallClears)
{
    ConvolverRig rig (TestSettings (2, 2, 256, 128));
    rig.load (unitMatrix (2, 2, 1.0f));
    rig.settle();

    std::vector<Signal> io (2, Signal (129, 0.5f));
    float* ptrs[] = { io[0].data(), io[1].data() };
    rig.convolver.process (ptrs, ptrs, 129);
    EXPECT_EQ (rig.convolver.errorCode.load(), bufferTooLarge);
    for (const auto& channel : io)
        for (float v : channel)
            ASSERT_EQ (v, 0.0f);
    EXPECT_FALSE (rig.convolver.engineBusy.load());

    rig.convolver.process (ptrs, ptrs, 128);
    EXPECT_EQ (rig.convolver.errorCode.load(), statusOk);
}

// Blocks longer than any offered FFT size allows (offline renders hand over 8192 samples and
// more): played in pieces of L at the usual latency, nothing reported, logged once.
TEST (ConvolverStatus, BlocksNoOfferedSizeTakesArePlayedInPieces)
{
    for (const int mode : { 0, 1 })
        for (const int block : { 8192, 10000 })
        {
            ConvolverRig rig (TestSettings (2, 2, 1024, 512, false, mode));
            TestLog log;
            rig.convolver.logger = log.logger;
            const Matrix h = noiseMatrix (2, 2, 3000, 31);
            rig.load (h);
            rig.settle();

            const std::size_t total = 4 * (std::size_t) block;
            std::vector<Signal> in { noise (total, 1), noise (total, 2) };
            std::vector<Signal> io (2, Signal ((std::size_t) block));
            std::vector<Signal> out (2);
            float* ptrs[] = { io[0].data(), io[1].data() };
            for (std::size_t pos = 0; pos < total; pos += (std::size_t) block)
            {
                for (std::size_t c = 0; c < 2; ++c)
                    std::copy (in[c].begin() + (std::ptrdiff_t) pos, in[c].begin() + (std::ptrdiff_t) pos + block, io[c].begin());
                rig.convolver.process (ptrs, ptrs, block);
                EXPECT_EQ (rig.convolver.errorCode.load(), statusOk);
                for (std::size_t c = 0; c < 2; ++c)
                    out[c].insert (out[c].end(), io[c].begin(), io[c].end());
            }
            EXPECT_LT (relativeError (out, convolve (in, h, total, mode == 1), rig.latency()), 1e-5) << "block " << block << ", mode " << mode;

            rig.convolver.logOversizedBlocks();
            rig.convolver.logOversizedBlocks();
            const auto text = log.text();
            const juce::String line ("Audio buffer of " + juce::String (block) + " samples is longer than the largest FFT size allows");
            EXPECT_TRUE (text.contains (line)) << text;
            EXPECT_EQ (text.indexOf (line), text.lastIndexOf (line)) << "logged once";
            rig.convolver.logger.reset();
        }
}

// Where an offered FFT size could take the block, the host is told to fix it (0x5002).
TEST (ConvolverStatus, BlocksAnOfferedSizeTakesAreStillRefused)
{
    ConvolverRig rig (TestSettings (1, 1, 1024, 512));
    rig.load (unitMatrix (1, 1, 1.0f));
    rig.settle();
    std::vector<Signal> io (1, Signal (4096, 0.5f));
    float* ptrs[] = { io[0].data() };
    rig.convolver.process (ptrs, ptrs, 4096); // N 8192 is offered
    EXPECT_EQ (rig.convolver.errorCode.load(), bufferTooLarge);
    EXPECT_TRUE (std::all_of (io[0].begin(), io[0].end(), [] (float v) { return v == 0.0f; }));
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
    rig.convolver.process (ptrs, ptrs, 64);
    EXPECT_EQ (rig.convolver.errorCode.load(), xrunsDetected);
    EXPECT_EQ (rig.convolver.inputBuffer.writePosition, writePosition);
    for (float v : io)
        ASSERT_EQ (v, 0.0f);

    rig.convolver.engineBusy = false;
    rig.convolver.process (ptrs, ptrs, 64);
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

// The gain is set once and must hold for whichever engine plays: before and after a switch.
TEST (ConvolverGain, AppliesToBothEngines)
{
    ConvolverRig rig (TestSettings (1, 1, 256, 128));
    rig.convolver.setGain (0.25f);
    for (const float value : { 1.0f, 0.5f })
    {
        rig.load (unitMatrix (1, 1, value));
        rig.settle();
        const auto out = rig.run (constantInputs (1, 1024, 1.0f), [] (int) { return 128; });
        EXPECT_NEAR (out[0].back(), 0.25f * value, 1e-6f) << "engine " << rig.convolver.activeFilter()->id;
    }
}

// Two threads call at once with blocks long enough to be played in pieces: whichever comes
// second gets silence and 0x5001 and touches nothing of the call inside, so every output
// sample is either silence or the input convolved (never the input left in place).
TEST (ConvolverStatus, OverlappingCallsInPiecesKeepToTheirOwnChannels)
{
    TestSettings settings (2, 2, 256, 128);
    settings.largestFftSize = 256; // blocks of 1024 are played in pieces of 128
    ConvolverRig rig (settings);
    rig.load (unitMatrix (2, 2, 0.25f));
    rig.settle();

    constexpr int block = 1024;
    constexpr float in = 1000.0f, convolved = 2 * 0.25f * in; // both inputs into every output
    std::atomic<int> wrong { 0 }, turnedAway { 0 };
    auto caller = [&]
    {
        std::vector<Signal> io (2, Signal (block));
        float* ptrs[] = { io[0].data(), io[1].data() };
        for (int call = 0; call < 400; ++call)
        {
            for (auto& channel : io)
                std::fill (channel.begin(), channel.end(), in);
            rig.convolver.process (ptrs, ptrs, block);
            bool silent = true;
            for (const auto& channel : io)
                for (const float v : channel)
                {
                    silent = silent && v == 0.0f;
                    if (v != 0.0f && std::abs (v - convolved) > 1e-3f * convolved)
                        wrong.fetch_add (1);
                }
            if (silent)
                turnedAway.fetch_add (1);
        }
    };
    std::thread other (caller);
    caller();
    other.join();

    EXPECT_EQ (wrong.load(), 0);
    RecordProperty ("turnedAway", turnedAway.load());
    EXPECT_FALSE (rig.convolver.engineBusy.load());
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
        // No warm-up: the first boundary after the load builds B's first block from the
        // input history, the next one switches.
        const std::size_t firstBoundary = (streamStart + loadAt + (std::size_t) half) / (std::size_t) half * (std::size_t) half - streamStart;
        EXPECT_EQ (switchedAt, firstBoundary + (std::size_t) half);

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

// Only a load that finds another load running is refused, and it says so in the log.
TEST (ConvolverSwitch, SecondLoadWhileOneRunsIsRefusedWithItsLogLine)
{
    ConvolverRig rig (TestSettings (1, 1, 256, 128));
    TestLog log;
    rig.convolver.logger = log.logger;
    rig.convolver.matrixChangeInProgress = 1; // as while another thread's load runs
    EXPECT_EQ (rig.convolver.loadMatrix ({}, -1, -1), -1);
    EXPECT_TRUE (log.text().contains ("Cannot load new matrix. Filter change in progress.")) << log.text();
    EXPECT_EQ (rig.convolver.switchState(), Convolver::Switch::idle);
    rig.convolver.matrixChangeInProgress = 0;
    rig.convolver.logger.reset();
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

// The host stops calling in the middle of a switch (while the new matrix's first block is
// built, or in the crossfade after it): a load then goes ahead at once, and the newest
// matrix is what plays when audio comes back.
TEST (ConvolverSwitch, LoadWhileAudioStoppedMidSwitchGoesAheadAtOnce)
{
    for (const int callsAfterLoad : { 2, 5 })
    {
        ConvolverRig rig (TestSettings (2, 2, 256, 128));
        const Matrix a = noiseMatrix (2, 2, 1000, 5), b = noiseMatrix (2, 2, 1000, 6), c = noiseMatrix (2, 2, 700, 7);
        rig.load (a);
        rig.settle();
        rig.load (b);
        rig.run (silence (2, 64 * callsAfterLoad), [] (int) { return 64; });
        ASSERT_EQ (rig.convolver.switchState(), callsAfterLoad == 2 ? Convolver::Switch::priming : Convolver::Switch::idle);

        EXPECT_GT (rig.load (c), 0);
        EXPECT_EQ (rig.convolver.switchState(), Convolver::Switch::requested);

        rig.settle();
        EXPECT_LT (playbackError (rig, c, false), 1e-5);
    }
}

// With audio running, a matrix longer than the input history held waits for as many cycles
// as the history lacks; a load meanwhile takes it back at once, without waiting for those
// cycles, and the newest matrix plays.
TEST (ConvolverSwitch, LoadWhileALongMatrixWaitsForHistoryTakesItBackAtOnce)
{
    ConvolverRig rig (TestSettings (1, 1, 256, 128));
    const Matrix a = unitMatrix (1, 1, 1.0f), longOne = noiseMatrix (1, 1, 128 * 400, 8), newest = unitMatrix (1, 1, 0.5f);
    rig.load (a);
    rig.settle();
    rig.run (silence (1, 128 * 4), [] (int) { return 128; });
    rig.load (longOne); // 400 partitions: 399 cycles of history, of which 1 is held

    std::atomic<bool> running { true };
    std::atomic<int> calls { 0 };
    std::thread audio ([&]
    {
        std::vector<Signal> io (1, Signal (128, 0.0f));
        float* ptrs[] = { io[0].data() };
        while (running)
        {
            std::fill (io[0].begin(), io[0].end(), 0.0f);
            rig.convolver.process (ptrs, ptrs, 128);
            calls.fetch_add (1);
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
    });

    while (calls.load() < 5)
        std::this_thread::yield();

    const int callsBefore = calls.load();
    const int result = rig.convolver.loadMatrix ({}, -1, -1); // the long matrix again
    const int callsDuring = calls.load() - callsBefore;
    const auto state = rig.convolver.switchState();
    running = false;
    audio.join();

    EXPECT_GT (result, 0);
    // About 395 cycles of history were still missing; the loader waits for none of them.
    EXPECT_LT (callsDuring, 50) << "the loader waited for the history";
    EXPECT_EQ (state, Convolver::Switch::requested);
    RecordProperty ("callsDuringLoad", callsDuring);

    // And a load that replaces the long matrix while it warms up ends up playing.
    ASSERT_GT (rig.load (newest), 0);
    rig.settle();
    const auto out = rig.run (constantInputs (1, 1024, 1.0f), [] (int) { return 128; });
    EXPECT_NEAR (out[0].back(), 0.5f, 1e-6f);
}

// a plays; b is loaded after it and left with its switch requested or, after one block,
// with its first block being built.
static void loadWhileAnotherPlays (ConvolverRig& rig, const Matrix& a, const Matrix& b, bool priming)
{
    rig.load (a);
    rig.settle();
    rig.load (b);
    if (priming)
        rig.run (silence (2, 128), [] (int) { return 128; });
    ASSERT_EQ (rig.convolver.switchState(), priming ? Convolver::Switch::priming : Convolver::Switch::requested);
}

// A load that fails takes nothing away: the matrix on its way in still arrives, whether its
// switch was only requested or its first block already being built.
TEST (ConvolverSwitch, FailedLoadPutsBackTheRequestItTook)
{
    for (const bool priming : { false, true })
    {
        ConvolverRig rig (TestSettings (2, 2, 256, 128));
        const Matrix a = noiseMatrix (2, 2, 900, 1), b = noiseMatrix (2, 2, 600, 2);
        ASSERT_NO_FATAL_FAILURE (loadWhileAnotherPlays (rig, a, b, priming));

        EXPECT_EQ (rig.convolver.loadMatrix ("/nonexistent/matrix.wav", 2, 2), 0);
        EXPECT_EQ (rig.convolver.switchState(), Convolver::Switch::requested) << "priming " << priming;
        rig.settle();
        EXPECT_LT (playbackError (rig, b, false), 1e-5) << "priming " << priming;
    }
}

// "Diagonal" chosen while a new matrix is on its way in: the engines play the new matrix's
// diagonal, whether its switch was only requested or its first block already being built,
// and never drop the mode.
TEST (ConvolverMode, DiagonalKeepsTheNewestMatrixsDiagonal)
{
    for (const bool priming : { false, true })
    {
        ConvolverRig rig (TestSettings (2, 2, 256, 128));
        const Matrix a = noiseMatrix (2, 2, 128 * 40, 3), b = noiseMatrix (2, 2, 128 * 30, 4);
        ASSERT_NO_FATAL_FAILURE (loadWhileAnotherPlays (rig, a, b, priming));

        rig.convolver.setMode (1);
        EXPECT_EQ (rig.convolver.engines[0].mode.load(), 1) << "priming " << priming;
        EXPECT_EQ (rig.convolver.engines[1].mode.load(), 1) << "priming " << priming;
        EXPECT_EQ (rig.convolver.switchState(), Convolver::Switch::requested);
        rig.settle();
        EXPECT_LT (playbackError (rig, b, true), 1e-5) << "priming " << priming;
    }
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

// Rebuilds that keep the matrix (new block size, zero latency on or off) keep the newest one,
// wherever the switch to it stands, as the engines' mode plays it.
TEST (ConvolverEngines, RebuildKeepsTheNewestCompleteMatrixTable)
{
    enum class Newest { playing, requested, priming, crossfading };
    struct Change { const char* what; int block; bool zeroLatency; int expectFft; };
    const Change changes[] = {
        { "new block size", 64, false, 512 },
        { "zero latency on, then off", 128, true, 256 },
    };

    for (const int mode : { 0, 1 })
        for (const auto newest : { Newest::playing, Newest::requested, Newest::priming, Newest::crossfading })
            for (const auto& change : changes)
            {
                SCOPED_TRACE (testing::Message() << change.what << ", mode " << mode << ", newest " << (int) newest);
                ConvolverRig rig (TestSettings (2, 2, 512, 128, false, mode));
                const Matrix x = noiseMatrix (2, 2, 1500, 11), y = noiseMatrix (2, 2, 1100, 12);
                const auto load = [&] (const Matrix& h) { return mode == 1 ? rig.loadDiagonal (h) : rig.load (h); };
                load (x);
                rig.settle();
                load (y);
                if (mode == 1)
                    ASSERT_FALSE (rig.convolver.standbyFilter()->matrix.allCellsLoaded()) << "a Diagonal load fills the diagonal only";
                if (newest == Newest::playing)
                    rig.settle();
                // Blocks of 32: the call after the swap is in the middle of the crossfade.
                const int calls = newest == Newest::priming ? 8 : newest == Newest::crossfading ? 17 : 0;
                rig.run (silence (2, 32 * calls), [] (int) { return 32; });
                const auto target = newest == Newest::priming ? Convolver::Switch::priming
                                  : newest == Newest::requested ? Convolver::Switch::requested : Convolver::Switch::idle;
                ASSERT_EQ (rig.convolver.switchState(), target);

                rig.settings.blockSize = change.block;
                rig.settings.zeroLatencyOn = change.zeroLatency;
                ASSERT_TRUE (rig.convolver.rebuildKeepingMatrix (rig.settings));
                EXPECT_EQ (rig.convolver.activeFilter()->fftSize, change.expectFft);
                EXPECT_EQ (rig.convolver.activeFilter()->mode.load(), mode);
                EXPECT_LT (playbackError (rig, y, mode == 1, change.block), 1e-5);

                if (change.zeroLatency)
                {
                    rig.settings.zeroLatencyOn = false;
                    ASSERT_TRUE (rig.convolver.rebuildKeepingMatrix (rig.settings));
                    EXPECT_EQ (rig.convolver.activeFilter()->fftSize, 512);
                    EXPECT_LT (playbackError (rig, y, mode == 1), 1e-5);
                }
            }
}

TEST (ConvolverEngines, RebuildWithoutAnyMatrixKeepsThePair)
{
    ConvolverRig rig (TestSettings (2, 2, 512, 128));
    const int id = rig.convolver.activeFilter()->id;
    rig.settings.blockSize = 64;
    EXPECT_FALSE (rig.convolver.rebuildKeepingMatrix (rig.settings));
    EXPECT_EQ (rig.convolver.activeFilter()->id, id);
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
    EXPECT_EQ (standby.historyNeeded(), 2) << "its first block: partitions 1 and 2 meet the input of 0 and 1 cycles before";
}
