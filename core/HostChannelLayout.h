#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>

namespace QM
{
    // The plug-in's 64-channel buses. VST3 cannot carry 64 discrete channels through the
    // framework, so there the set holds the channel types the framework assigns to the 64
    // bits of a full speaker mask. The framework orders a set's channels by type, not by
    // speaker bit, so the host's channel k sits at bufferIndex[k] of the audio buffer.
    class HostChannelLayout
    {
    public:
        static constexpr int numChannels = 64;

        explicit HostChannelLayout (juce::AudioProcessor::WrapperType wrapper);

        // The layout for the wrapper that is creating a processor right now.
        static HostChannelLayout forPluginBeingCreated();

        static juce::AudioChannelSet fullSpeakerMaskSet();

        using Channels = std::array<float*, numChannels>;

        // Audio thread: no allocation, no lock. The buffer's channels in the host's order,
        // gathered in `scratch` when the framework orders them otherwise; `usable` tells how
        // many there are (none when the buffer lacks some of them).
        float* const* hostOrder (juce::AudioBuffer<float>& buffer, Channels& scratch, int& usable) const noexcept;

        juce::AudioChannelSet channelSet;
        std::array<int, numChannels> bufferIndex {};
        bool identity = true;
    };
}
