#include "core/Properties.h"

#include "core/ParameterLayout.h"
#include "core/SettingsKeys.h"

namespace QM
{
namespace
{
    template <typename ParameterType>
    ParameterType* findParameter (const juce::AudioProcessorValueTreeState& state, const char* id)
    {
        return dynamic_cast<ParameterType*> (state.getParameter (id));
    }
}

Properties::Properties (juce::AudioProcessor& processor)
    : valueTreeState (processor, nullptr, "PARAMETERS", createParameterLayout (processor))
{
    const int base = 2 * processor.getBlockSize();
    fftSizeBase = base != 0 ? base : 1024;

    insParam = findParameter<juce::AudioParameterInt> (valueTreeState, ParameterIds::ins);
    outsParam = findParameter<juce::AudioParameterInt> (valueTreeState, ParameterIds::outs);
    gainParam = findParameter<juce::AudioParameterFloat> (valueTreeState, ParameterIds::gain);
    modeParam = findParameter<juce::AudioParameterChoice> (valueTreeState, ParameterIds::mode);
    fftSizeParam = findParameter<juce::AudioParameterChoice> (valueTreeState, ParameterIds::fftSize);
    zeroLatencyParam = findParameter<juce::AudioParameterBool> (valueTreeState, ParameterIds::zeroLatency);
    autoreloadParam = findParameter<juce::AudioParameterBool> (valueTreeState, ParameterIds::filterAutoreload);
}

Properties::~Properties() = default;

int Properties::getSamplesPerBlock() const { return static_cast<int> (readSetting (SettingsKeys::samplesPerBlock, 512)); }
int Properties::getSampleRate() const { return static_cast<int> (readSetting (SettingsKeys::sampleRate, 48000)); }
int Properties::getAutoreloadPeriod() const { return static_cast<int> (readSetting (SettingsKeys::filterAutoreloadPeriod, 1000)); }

int Properties::getMode() const { return modeParam != nullptr ? modeParam->getIndex() : 0; }
bool Properties::getZeroLatency() const { return zeroLatencyParam != nullptr && zeroLatencyParam->get(); }

int Properties::getChannelChoices (juce::StringArray& choices) const
{
    choices.clear();
    for (int n = 1; n <= 64; ++n)
        choices.add (juce::String::formatted ("%d", n));
    return choices.size();
}

juce::String Properties::getFilterPath() const { return readSetting (currentPathKey(), juce::String()).toString(); }

juce::String Properties::getFilterFolder() const
{
    const auto path = getFilterPath();
    const auto separator = path.lastIndexOfChar (juce::File::getSeparatorChar());
    const auto folder = separator < 0 ? path : path.substring (0, separator);

    return folder.isNotEmpty() ? folder
                               : juce::File::getSpecialLocation (juce::File::userHomeDirectory).getFullPathName();
}

void Properties::setFilterPath (const juce::String& path) { writeSetting (currentPathKey(), path); }
void Properties::setAutoreloadPeriod (int milliseconds) { writeSetting (SettingsKeys::filterAutoreloadPeriod, milliseconds); }
void Properties::setSamplesPerBlock (int samples) { writeSetting (SettingsKeys::samplesPerBlock, samples); }
void Properties::setSampleRate (float rate) { writeSetting (SettingsKeys::sampleRate, static_cast<double> (rate)); }

const juce::Identifier& Properties::currentPathKey() const
{
    return getMode() == 1 ? SettingsKeys::oneToOneLastPath : SettingsKeys::multiLastPath;
}

juce::var Properties::readSetting (const juce::Identifier& key, const juce::var& fallback) const
{
    const juce::ScopedLock lock (settingsLock);
    return settings.getWithDefault (key, fallback);
}

void Properties::writeSetting (const juce::Identifier& key, const juce::var& value)
{
    const juce::ScopedLock lock (settingsLock);
    settings.set (key, value);
}

bool Properties::hasSetting (const juce::Identifier& key) const
{
    const juce::ScopedLock lock (settingsLock);
    return settings.contains (key);
}

void Properties::adoptSettings (const juce::ValueTree& restored)
{
    juce::NamedValueSet adopted;
    for (int i = 0; i < restored.getNumProperties(); ++i)
    {
        const auto key = restored.getPropertyName (i);
        adopted.set (key, restored.getProperty (key));
    }

    const juce::ScopedLock lock (settingsLock);
    std::swap (settings, adopted);
}

void Properties::writeSettingsInto (juce::ValueTree& tree) const
{
    juce::NamedValueSet copy;
    {
        const juce::ScopedLock lock (settingsLock);
        copy = settings;
    }

    tree.removeAllProperties (nullptr);
    for (const auto& setting : copy)
        tree.setProperty (setting.name, setting.value, nullptr);
}
}
