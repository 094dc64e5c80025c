#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace QM
{
    namespace ParameterIds
    {
        inline constexpr const char* ins = "INS";
        inline constexpr const char* outs = "OUTS";
        inline constexpr const char* gain = "WGAIN";
        inline constexpr const char* fftSize = "FFTSIZE";
        inline constexpr const char* mode = "MODE";
        inline constexpr const char* zeroLatency = "ZeroLatency";
        inline constexpr const char* filterAutoreload = "FilterAutoreload";
    }

    // Position of each parameter in the layout: the index hosts and listeners see.
    enum ParameterIndex : int
    {
        insIndex = 0,
        outsIndex,
        gainIndex,
        fftSizeIndex,
        modeIndex,
        zeroLatencyIndex,
        filterAutoreloadIndex,
        numParameters
    };

    // FFT sizes offered for a block size: 2b, 4b, ... up to the first one >= 8192
    // (b = 512 while the host has not said).
    juce::StringArray fftSizeChoices (int blockSize);

    // The seven host parameters in index order; reads only the processor's block size.
    juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout (const juce::AudioProcessor& processor);
}
