#include "core/StateGuard.h"

#include "core/SettingsKeys.h"
#include "core/XmlScreen.h"

#include <cmath>
#include <limits>
#include <map>
#include <string_view>

namespace QM
{
namespace
{
    const juce::Identifier parameterType { "PARAM" };
    const juce::Identifier idAttribute { "id" };
    const juce::Identifier valueAttribute { "value" };
    constexpr juce::uint32 binaryXmlMagic = 0x21324356;
}

std::unique_ptr<juce::XmlElement> StateGuard::parse (const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes <= 8 || juce::ByteOrder::littleEndianInt (data) != binaryXmlMagic)
        return {};

    const auto count = static_cast<int> (juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (data, 4)));
    const auto textBytes = juce::jmin (sizeInBytes - 8, count);
    if (count <= 0 || textBytes > maxTextBytes)
        return {};

    const auto* textStart = static_cast<const char*> (data) + 8;
    if (! isSafeToParse (std::string_view (textStart, static_cast<std::size_t> (textBytes))))
        return {};

    // The framework's decoder and parser read past a UTF-8 sequence that is cut short, so
    // only valid text goes on, checked in a copy with zeros behind it.
    juce::MemoryBlock text (textStart, static_cast<std::size_t> (textBytes));
    text.append ("\0\0\0\0", 4);
    const auto* chars = static_cast<const char*> (text.getData());
    if (! juce::CharPointer_UTF8::isValidString (chars, textBytes))
        return {};

    return juce::parseXML (juce::String::fromUTF8 (chars, textBytes));
}

bool StateGuard::isSafeToParse (std::string_view xmlText)
{
    return XmlScreen (xmlText, maxNestingDepth, maxDistinctNames).isAcceptable();
}

void StateGuard::sanitise (juce::ValueTree& restored, const juce::ValueTree& current,
                           const juce::AudioProcessorValueTreeState& parameters)
{
    keepLastChildPerParameter (restored, parameters);
    clampParameterValues (restored, parameters);
    addMissingParameters (restored, parameters);
    keepSettingInRange (restored, current, SettingsKeys::samplesPerBlock, 1, maxSamplesPerBlock);
    keepSettingInRange (restored, current, SettingsKeys::filterAutoreloadPeriod, 1, std::numeric_limits<int>::max());
}

void StateGuard::keepLastChildPerParameter (juce::ValueTree& restored, const juce::AudioProcessorValueTreeState& parameters)
{
    std::map<juce::String, int> seen;

    for (int i = restored.getNumChildren(); --i >= 0;)
    {
        const auto id = restored.getChild (i).getProperty (idAttribute).toString();
        if (parameters.getParameter (id) == nullptr)
            continue;

        if (seen.count (id) != 0)
            restored.removeChild (i, nullptr);
        else
            seen[id] = i;
    }
}

void StateGuard::clampParameterValues (juce::ValueTree& restored, const juce::AudioProcessorValueTreeState& parameters)
{
    for (auto child : restored)
    {
        auto* parameter = parameters.getParameter (child.getProperty (idAttribute).toString());
        if (parameter == nullptr || ! child.hasProperty (valueAttribute))
            continue;

        const auto value = static_cast<double> (child.getProperty (valueAttribute));
        const auto legal = std::isnan (value)
                               ? parameter->convertFrom0to1 (parameter->getValue())
                               : parameter->convertFrom0to1 (parameter->convertTo0to1 (static_cast<float> (juce::jlimit (-1.0e30, 1.0e30, value))));

        if (static_cast<double> (legal) != value)
            child.setProperty (valueAttribute, legal, nullptr);
    }
}

void StateGuard::addMissingParameters (juce::ValueTree& restored, const juce::AudioProcessorValueTreeState& parameters)
{
    // The framework would give a parameter without a child its default value; one with
    // its current value keeps it. Appended in the framework's order, by id.
    std::map<juce::String, const juce::RangedAudioParameter*> missing;
    for (auto* parameter : parameters.processor.getParameters())
        if (auto* ranged = dynamic_cast<const juce::RangedAudioParameter*> (parameter))
            if (parameters.getParameter (ranged->paramID) == ranged)
                missing[ranged->paramID] = ranged;

    for (const auto& child : restored)
        missing.erase (child.getProperty (idAttribute).toString());

    for (const auto& [id, parameter] : missing)
    {
        juce::ValueTree child (parameterType);
        child.setProperty (idAttribute, id, nullptr);
        child.setProperty (valueAttribute, parameter->convertFrom0to1 (parameter->getValue()), nullptr);
        restored.appendChild (child, nullptr);
    }
}

void StateGuard::keepSettingInRange (juce::ValueTree& restored, const juce::ValueTree& current,
                                     const juce::Identifier& key, int minimum, int maximum)
{
    if (! restored.hasProperty (key))
        return;

    const auto value = static_cast<int> (restored.getProperty (key));
    if (value >= minimum && value <= maximum)
        return;

    if (current.hasProperty (key))
        restored.setProperty (key, current.getProperty (key), nullptr);
    else
        restored.removeProperty (key, nullptr);
}
}
