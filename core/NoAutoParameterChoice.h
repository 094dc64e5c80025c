#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace QM
{
    // A set-up choice the host stores with the state but must not automate.
    class NoAutoParameterChoice : public juce::AudioParameterChoice
    {
    public:
        using juce::AudioParameterChoice::AudioParameterChoice;

        NoAutoParameterChoice& operator= (int newValue)
        {
            juce::AudioParameterChoice::operator= (newValue);
            return *this;
        }

        bool isAutomatable() const override { return false; }
    };
}
