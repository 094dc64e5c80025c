// The framework's own VST3 channel mapping serves as the reference for the channel order.
#define JUCE_VST3HEADERS_INCLUDE_HEADERS_ONLY 1

#include "HostRig.h"

#include <juce_audio_processors/format_types/juce_VST3Headers.h>
#include <juce_audio_processors/utilities/juce_FlagCache.h>
#include <juce_audio_processors/format_types/juce_VST3Common.h>

namespace QM::HostTest
{
std::vector<int> vst3IndexOfHostChannel (const juce::AudioChannelSet& set)
{
    const juce::ChannelMapping mapping (set);
    std::vector<int> result ((std::size_t) set.size(), -1);

    for (int v = 0; v < (int) mapping.size(); ++v)
        result[(std::size_t) mapping.getJuceChannelForVst3Channel (v)] = v;

    return result;
}
}
