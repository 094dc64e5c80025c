#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace QM
{
    // A set-up switch the host stores with the state but must not automate.
    class NoAutoParameterBool : public juce::AudioParameterBool
    {
    public:
        using juce::AudioParameterBool::AudioParameterBool;

        NoAutoParameterBool& operator= (bool newValue)
        {
            juce::AudioParameterBool::operator= (newValue);
            return *this;
        }

        bool isAutomatable() const override { return false; }
    };
}
