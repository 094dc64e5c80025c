#pragma once

#include "engine/PropertiesBase.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace QM
{
    // All settings of one processor: the seven host parameters in the framework's
    // parameter state, and the remembered values stored as root properties of its tree.
    class Properties : public PropertiesBase
    {
    public:
        explicit Properties (juce::AudioProcessor& processor);
        ~Properties() override;

        int getSamplesPerBlock() const override;
        int getSampleRate() const override;
        int getMode() const override;
        bool getZeroLatency() const override;

        juce::AudioProcessorValueTreeState& getValueTreeState() { return valueTreeState; }
        const juce::AudioProcessorValueTreeState& getValueTreeState() const { return valueTreeState; }

        // Fills `choices` with "1" to "64"; returns the count.
        int getChannelChoices (juce::StringArray& choices) const;

        // The remembered matrix path of the current mode, and its folder (home when none).
        juce::String getFilterPath() const;
        juce::String getFilterFolder() const;
        int getAutoreloadPeriod() const;

        void setFilterPath (const juce::String& path);
        void setAutoreloadPeriod (int milliseconds);
        void setSamplesPerBlock (int samples);
        void setSampleRate (float rate);

        // The settings (root properties of the saved state) are kept apart from the live
        // parameter tree, under a lock of their own that is never held while anything else
        // runs: the host's state calls replace and copy that tree on its own thread while
        // the message thread reads and writes settings.
        juce::var readSetting (const juce::Identifier& key, const juce::var& fallback) const;
        void writeSetting (const juce::Identifier& key, const juce::var& value);
        bool hasSetting (const juce::Identifier& key) const;

        // The root properties of `restored` become the settings, in their order there.
        void adoptSettings (const juce::ValueTree& restored);
        // The settings become the root properties of `tree` (replacing its own), in the
        // order they were first set.
        void writeSettingsInto (juce::ValueTree& tree) const;

        juce::AudioProcessorValueTreeState valueTreeState;
        juce::AudioParameterBool* autoreloadParam = nullptr;

    private:
        const juce::Identifier& currentPathKey() const;

        juce::CriticalSection settingsLock;
        juce::NamedValueSet settings;

        JUCE_DECLARE_NON_COPYABLE (Properties)
    };
}
