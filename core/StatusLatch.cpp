#include "core/StatusLatch.h"

#include "engine/StatusCode.h"

namespace QM
{
StatusLatch::StatusLatch (PropertiesBase& settingsToFix) : settings (settingsToFix) {}

// Audio thread: no allocation, no lock.
void StatusLatch::latch (int status, int numSamples, double sampleRate) noexcept
{
    int latched = latchedError.load();

    if (latched == 0)
    {
        if (status == 0)
            return;

        if (status == bufferTooLarge)
            requestedFftSize = 2 * numSamples;

        samplesWithoutXruns = 0;
        latchedError.compare_exchange_strong (latched, status);
        return;
    }

    // A latched xrun report goes once a second of audio has passed without a new one.
    if (latched != xrunsDetected)
        return;

    if (status == xrunsDetected)
    {
        samplesWithoutXruns = 0;
        return;
    }

    const auto oneSecond = sampleRate >= 1.0 ? static_cast<juce::int64> (sampleRate) : juce::int64 { 48000 };
    samplesWithoutXruns += numSamples;

    if (samplesWithoutXruns >= oneSecond)
    {
        samplesWithoutXruns = 0;
        latchedError.compare_exchange_strong (latched, 0);
    }
}

// Sets a parameter, whose listeners take locks: the caller holds none of its own.
void StatusLatch::timerTick()
{
    if (finishFftSizeFix())
        return;

    if (latchedError == bufferTooLarge)
        startFftSizeFix();
}

bool StatusLatch::finishFftSizeFix()
{
    if (! fftSizeFixPending)
        return false;

    latchedError = 0;
    requestedFftSize = 0;
    fftSizeFixPending = false;
    return true;
}

void StatusLatch::startFftSizeFix()
{
    fftSizeFixPending = true;

    // Zero latency builds for the block size, not for the FFT size: changing it would not help.
    if (! settings.getZeroLatency())
        settings.setFftSize (requestedFftSize);
}
}
