#pragma once

namespace juce
{
    class AudioParameterInt;
    class AudioParameterChoice;
    class AudioParameterBool;
    class AudioParameterFloat;
}

namespace QM
{
    // The settings as the engine sees them: channel counts, FFT size, block size, sample
    // rate, mode and zero latency. QM::Properties implements it over the parameter state.
    class PropertiesBase
    {
    public:
        PropertiesBase() = default;
        virtual ~PropertiesBase() = default;
        PropertiesBase (const PropertiesBase&) = delete;
        PropertiesBase& operator= (const PropertiesBase&) = delete;

        virtual int getNumInputs() const;
        virtual int getNumOutputs() const;
        virtual int getFftSize() const;
        virtual int getNumMatrixRows() const;
        virtual int getSamplesPerBlock() const = 0;
        virtual int getSampleRate() const = 0;
        virtual int getMode() const = 0;
        virtual bool getZeroLatency() const = 0;

        // The largest FFT size the settings offer (0: none known).
        virtual int getLargestFftSize() const;

        // Selects the offered FFT size for `size`: false below the smallest size; a size
        // between two offered ones takes the larger, one past the last takes the last.
        virtual bool setFftSize (int size);

        int fftSizeBase = 1024;
        juce::AudioParameterInt* insParam = nullptr;
        juce::AudioParameterInt* outsParam = nullptr;
        juce::AudioParameterChoice* modeParam = nullptr;
        juce::AudioParameterChoice* fftSizeParam = nullptr;
        juce::AudioParameterBool* zeroLatencyParam = nullptr;
        juce::AudioParameterFloat* gainParam = nullptr;
    };
}
