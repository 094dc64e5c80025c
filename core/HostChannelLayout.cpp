#include "core/HostChannelLayout.h"

namespace QM
{
namespace
{
    using Type = juce::AudioChannelSet::ChannelType;

    // Channel type of each VST3 speaker bit, as the framework's VST3 layer maps it for a
    // mask with every bit set (bit 19, mono, counts as the first discrete channel there).
    Type typeOfSpeakerBit (int bit)
    {
        using S = juce::AudioChannelSet;
        static constexpr Type named[] = {
            S::left, S::right, S::centre, S::LFE, S::leftSurround, S::rightSurround,
            S::leftCentre, S::rightCentre, S::centreSurround, S::leftSurroundSide, S::rightSurroundSide,
            S::topMiddle, S::topFrontLeft, S::topFrontCentre, S::topFrontRight,
            S::topRearLeft, S::topRearCentre, S::topRearRight, S::LFE2, S::discreteChannel0,
            S::ambisonicACN0, S::ambisonicACN1, S::ambisonicACN2, S::ambisonicACN3,
            S::topSideLeft, S::topSideRight, S::leftSurroundRear, S::rightSurroundRear,
            S::bottomFrontLeft, S::bottomFrontCentre, S::bottomFrontRight,
            S::proximityLeft, S::proximityRight,
            S::bottomSideLeft, S::bottomSideRight, S::bottomRearLeft, S::bottomRearCentre, S::bottomRearRight,
            S::ambisonicACN4, S::ambisonicACN5, S::ambisonicACN6, S::ambisonicACN7, S::ambisonicACN8,
            S::ambisonicACN9, S::ambisonicACN10, S::ambisonicACN11, S::ambisonicACN12, S::ambisonicACN13,
            S::ambisonicACN14, S::ambisonicACN15
        };
        constexpr int numNamed = static_cast<int> (std::size (named));
        static_assert (numNamed == 50);

        if (bit < numNamed)
            return named[bit];

        // Bits without a named speaker: discrete channels counted from bit 33.
        return static_cast<Type> (static_cast<int> (S::discreteChannel0) + 6 + (bit - 33));
    }
}

juce::AudioChannelSet HostChannelLayout::fullSpeakerMaskSet()
{
    juce::Array<Type> types;
    for (int bit = 0; bit < numChannels; ++bit)
        types.add (typeOfSpeakerBit (bit));

    return juce::AudioChannelSet::channelSetWithChannels (types);
}

HostChannelLayout::HostChannelLayout (juce::AudioProcessor::WrapperType wrapper)
{
    const bool vst3 = wrapper == juce::AudioProcessor::wrapperType_VST3;
    channelSet = vst3 ? fullSpeakerMaskSet() : juce::AudioChannelSet::discreteChannels (numChannels);

    for (int k = 0; k < numChannels; ++k)
    {
        const int index = ! vst3 ? k : channelSet.getChannelIndexForType (typeOfSpeakerBit (k));
        bufferIndex[static_cast<std::size_t> (k)] = index;
        identity = identity && index == k;
    }
}

HostChannelLayout HostChannelLayout::forPluginBeingCreated()
{
    return HostChannelLayout (juce::PluginHostType::getPluginLoadedAs());
}

// Audio thread: no allocation, no lock.
float* const* HostChannelLayout::hostOrder (juce::AudioBuffer<float>& buffer, Channels& scratch, int& usable) const noexcept
{
    auto* const* bufferChannels = buffer.getArrayOfWritePointers();
    const int available = buffer.getNumChannels();

    if (identity)
    {
        usable = available;
        return bufferChannels;
    }

    if (available < numChannels)
    {
        usable = 0;
        return bufferChannels;
    }

    for (std::size_t k = 0; k < scratch.size(); ++k)
        scratch[k] = bufferChannels[bufferIndex[k]];

    usable = numChannels;
    return scratch.data();
}
}
