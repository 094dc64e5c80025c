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

        juce::AudioProcessorValueTreeState valueTreeState;
        juce::AudioParameterBool* autoreloadParam = nullptr;

    private:
        const juce::Identifier& currentPathKey() const;
        juce::var readSetting (const juce::Identifier& key, const juce::var& fallback) const;
        void writeSetting (const juce::Identifier& key, const juce::var& value);

        JUCE_DECLARE_NON_COPYABLE (Properties)
    };
}
