#pragma once

#include <juce_core/juce_core.h>

// Names of the remembered settings, stored as root properties of the parameter state tree.
namespace QM::SettingsKeys
{
    inline const juce::Identifier samplesPerBlock { "SamplesPerBlock" };
    inline const juce::Identifier sampleRate { "SampleRate" };
    inline const juce::Identifier filterAutoreloadPeriod { "FilterAutoreloadPeriod" };
    inline const juce::Identifier multiLastPath { "MultiLastPath" };
    inline const juce::Identifier oneToOneLastPath { "OneToOneLastPath" };
}
