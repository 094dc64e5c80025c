#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace QM
{
    // A set-up choice the host stores with the state but must not automate.
    class NoAutoParameterInt : public juce::AudioParameterInt
    {
    public:
        using juce::AudioParameterInt::AudioParameterInt;

        NoAutoParameterInt& operator= (int newValue)
        {
            juce::AudioParameterInt::operator= (newValue);
            return *this;
        }

        bool isAutomatable() const override { return false; }
    };
}
