#pragma once

#include "engine/PropertiesBase.h"

namespace QM::Test
{
    // Settings for engines under test, without a processor behind them.
    struct TestSettings : PropertiesBase
    {
        TestSettings (int ins, int outs, int fft, int block, bool zeroLatency = false, int matrixMode = 0)
            : inputs (ins), outputs (outs), fftSize (fft), blockSize (block), zeroLatencyOn (zeroLatency), mode (matrixMode) {}

        // The base holds no state of its own here; copy only the values.
        TestSettings (const TestSettings& other)
            : PropertiesBase(), inputs (other.inputs), outputs (other.outputs), fftSize (other.fftSize),
              blockSize (other.blockSize), zeroLatencyOn (other.zeroLatencyOn), mode (other.mode),
              largestFftSize (other.largestFftSize) {}

        int getNumInputs() const override { return inputs; }
        int getNumOutputs() const override { return outputs; }
        int getFftSize() const override { return fftSize; }
        int getNumMatrixRows() const override { return outputs; }
        int getSamplesPerBlock() const override { return blockSize; }
        int getSampleRate() const override { return 48000; }
        int getMode() const override { return mode; }
        bool getZeroLatency() const override { return zeroLatencyOn; }
        bool setFftSize (int size) override { fftSize = size; return true; }
        int getLargestFftSize() const override { return largestFftSize; }

        int inputs, outputs, fftSize, blockSize;
        bool zeroLatencyOn;
        int mode;
        int largestFftSize = 8192; // as the plug-in offers by default
    };
}
