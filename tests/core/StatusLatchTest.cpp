#include "core/StatusLatch.h"
#include "engine/StatusCode.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
    // Settings that record the FFT sizes the latch asks for.
    struct FixRecorder : QM::PropertiesBase
    {
        int getSamplesPerBlock() const override { return 1024; }
        int getSampleRate() const override { return 48000; }
        int getMode() const override { return 0; }
        bool getZeroLatency() const override { return zeroLatency; }
        bool setFftSize (int size) override { asked.push_back (size); return true; }

        bool zeroLatency = false;
        std::vector<int> asked;
    };
}

// A block too long for the FFT size asks for twice the block at the next tick and clears the
// latch one tick later; under zero latency the FFT size is left alone, the latch clears all the same.
TEST (StatusLatch, ABlockTooLargeIsFixedOnceAndThenCleared)
{
    for (const bool zeroLatency : { false, true })
    {
        SCOPED_TRACE (zeroLatency ? "zero latency" : "partitioned");
        FixRecorder settings;
        settings.zeroLatency = zeroLatency;
        QM::StatusLatch latch (settings);

        latch.latch (QM::bufferTooLarge, 1024, 48000.0);
        latch.latch (QM::xrunsDetected, 1024, 48000.0); // the first code stays latched
        EXPECT_EQ (latch.latchedError, QM::bufferTooLarge);
        EXPECT_EQ (latch.requestedFftSize, 2048);

        latch.timerTick();
        EXPECT_TRUE (latch.fftSizeFixPending);
        EXPECT_EQ (settings.asked, zeroLatency ? std::vector<int> {} : std::vector<int> { 2048 });

        latch.timerTick();
        EXPECT_EQ (latch.latchedError, 0);
        EXPECT_EQ (latch.requestedFftSize, 0);
        EXPECT_FALSE (latch.fftSizeFixPending);

        latch.timerTick();
        EXPECT_EQ (settings.asked.size(), zeroLatency ? 0u : 1u) << "nothing latched, nothing fixed";
    }
}

// An xrun report goes after one second of audio without a new xrun (48000 samples when the
// host has not told a rate); each new xrun starts the second again.
TEST (StatusLatch, AnXrunReportGoesAfterASecondWithoutXruns)
{
    struct Case { double rate; int oneSecond; };
    for (const auto c : { Case { 44100.0, 44100 }, Case { 0.0, 48000 } })
    {
        SCOPED_TRACE (c.rate);
        FixRecorder settings;
        QM::StatusLatch latch (settings);
        const int block = 100;

        latch.latch (QM::xrunsDetected, block, c.rate);
        for (int played = 0; played < c.oneSecond / 2; played += block)
            latch.latch (0, block, c.rate);
        latch.latch (QM::xrunsDetected, block, c.rate);

        int played = 0;
        while (latch.latchedError != 0 && played < 4 * c.oneSecond)
        {
            latch.latch (0, block, c.rate);
            played += block;
        }
        EXPECT_EQ (played, (c.oneSecond + block - 1) / block * block);
        latch.timerTick();
        EXPECT_TRUE (settings.asked.empty());
    }
}
