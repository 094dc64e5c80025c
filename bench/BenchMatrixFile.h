#pragma once

#include "engine/PropertiesBase.h"

#include <juce_core/juce_core.h>

#include <cstdint>

// The matrix the load and switch benchmarks play: 64 x 64 responses of 24000 samples in one
// float WAV ("Multi" layout), and the settings of the engine that plays it.
namespace QM::Bench
{
    constexpr int matrixChannels = 64;
    constexpr int matrixResponseLength = 24000;
    constexpr int matrixFrames = matrixChannels * matrixResponseLength; // the 64 responses of every output, one after another
    constexpr int matrixBlock = 512;
    constexpr int matrixSampleRate = 48000;

    class MatrixSettings : public PropertiesBase
    {
    public:
        explicit MatrixSettings (int fft) : fftSize (fft) {}

        int getNumInputs() const override { return matrixChannels; }
        int getNumOutputs() const override { return matrixChannels; }
        int getFftSize() const override { return fftSize; }
        int getNumMatrixRows() const override { return matrixChannels; }
        int getSamplesPerBlock() const override { return matrixBlock; }
        int getSampleRate() const override { return matrixSampleRate; }
        int getMode() const override { return 0; }
        bool getZeroLatency() const override { return false; }
        bool setFftSize (int size) override { return size == fftSize; }

    private:
        const int fftSize;
    };

    // Decaying noise; the seed tells files apart.
    bool writeMatrixFile (const juce::File& file, std::uint32_t seed, int responseLength = matrixResponseLength);
}
