#pragma once

#include "engine/PropertiesBase.h"

namespace QM
{
    // The engine settings as they stand at one moment. An engine pair is built from one
    // snapshot, so that a parameter changed meanwhile on another thread cannot give the
    // shared input buffer and the engines different sizes.
    class SettingsSnapshot : public PropertiesBase
    {
    public:
        explicit SettingsSnapshot (const PropertiesBase& source);

        int getNumInputs() const override { return numInputs; }
        int getNumOutputs() const override { return numOutputs; }
        int getFftSize() const override { return fftSize; }
        int getNumMatrixRows() const override { return numMatrixRows; }
        int getSamplesPerBlock() const override { return samplesPerBlock; }
        int getSampleRate() const override { return sampleRate; }
        int getMode() const override { return mode; }
        bool getZeroLatency() const override { return zeroLatency; }
        int getLargestFftSize() const override { return largestFftSize; }
        bool setFftSize (int) override { return false; }

    private:
        int numInputs, numOutputs, fftSize, numMatrixRows, samplesPerBlock, sampleRate, mode, largestFftSize;
        bool zeroLatency;
    };
}
