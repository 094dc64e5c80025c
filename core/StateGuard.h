#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <string_view>

namespace QM
{
    // Screens plug-in state that a host hands back before anything acts on it. The data
    // is read as the framework's binary XML; documents the framework's parser cannot take
    // safely (invalid UTF-8, anything but plain well-formed XML, deep nesting, more than
    // maxTextBytes of text) are turned away like unreadable data. Values that reach parameters or the engine
    // are brought into their ranges.
    class StateGuard
    {
    public:
        static constexpr int maxTextBytes = 1 << 20;
        static constexpr int maxNestingDepth = 32;
        static constexpr int maxSamplesPerBlock = 16384;
        static constexpr std::size_t maxDistinctNames = 256;

        // The framework's binary XML reading (magic, count, min (count, size - 8) bytes of
        // UTF-8) for data that passes the checks above; null otherwise.
        static std::unique_ptr<juce::XmlElement> parse (const void* data, int sizeInBytes);

        // True when the text is plain well-formed XML (see XmlScreen) nested at most
        // maxNestingDepth deep, with at most maxDistinctNames tag and attribute names: the
        // root's attributes become settings, which every later restore and save handles at a
        // cost that grows with the square of their count.
        static bool isSafeToParse (std::string_view xmlText);

        // Makes a restored tree fit to replace `current`: one child per parameter id (the
        // last), parameter values clamped to their ranges (a value that is not a number
        // keeps the parameter's current value), a child with the current value for every
        // parameter the data leaves out, and "SamplesPerBlock" and "FilterAutoreloadPeriod"
        // outside their ranges replaced by the current ones.
        static void sanitise (juce::ValueTree& restored, const juce::ValueTree& current,
                              const juce::AudioProcessorValueTreeState& parameters);

    private:
        static void keepLastChildPerParameter (juce::ValueTree& restored, const juce::AudioProcessorValueTreeState& parameters);
        static void addMissingParameters (juce::ValueTree& restored, const juce::AudioProcessorValueTreeState& parameters);
        static void clampParameterValues (juce::ValueTree& restored, const juce::AudioProcessorValueTreeState& parameters);
        static void keepSettingInRange (juce::ValueTree& restored, const juce::ValueTree& current,
                                        const juce::Identifier& key, int minimum, int maximum);
    };
}
