#pragma once

#include "engine/PropertiesBase.h"

#include <juce_core/juce_core.h>

#include <atomic>

namespace QM
{
    // Holds the engine's last status for whoever shows it (the editor polls it): the audio
    // thread latches a code, an xrun report goes again after a second of audio without one,
    // and a block too large for the FFT size is answered by the timer with a doubled size.
    class StatusLatch
    {
    public:
        explicit StatusLatch (PropertiesBase& settingsToFix);

        // Audio thread: no allocation, no lock.
        void latch (int status, int numSamples, double sampleRate) noexcept;

        // Timer: makes the FFT-size fix after a latched "block too large" and clears the latch
        // one tick later.
        void timerTick();

        std::atomic<int> latchedError { 0 };
        std::atomic<int> requestedFftSize { 0 };
        std::atomic<bool> fftSizeFixPending { false };

    private:
        bool finishFftSizeFix();
        void startFftSizeFix();

        PropertiesBase& settings;
        juce::int64 samplesWithoutXruns = 0;
    };
}
