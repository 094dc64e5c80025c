#pragma once

#include "support/TempFolder.h"

#include "support/ConvolutionReference.h"

#include <gtest/gtest.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace QM::HostTest
{
    enum class Format
    {
        vst3,
        vst2
    };

    inline const char* nameOf (Format f) { return f == Format::vst3 ? "VST3" : "VST"; }

    // The built plug-in of a format: the .vst3 bundle, or the VST2 shared library.
    juce::File pluginFile (Format format);

    juce::AudioPluginFormatManager& formatManager();
    juce::AudioPluginFormat& pluginFormat (Format format);

    // The one description the plug-in file yields.
    juce::PluginDescription describe (Format format);

    std::unique_ptr<juce::AudioPluginInstance> createInstance (Format format, double sampleRate, int blockSize);

    // The plug-in's own state bytes, as its getStateInformation wrote them, out of what the
    // host keeps for the instance, and the other way round.
    juce::MemoryBlock readPluginState (Format format, juce::AudioPluginInstance& instance);
    void writePluginState (Format format, juce::AudioPluginInstance& instance, const juce::MemoryBlock& pluginState);

    // A plug-in state with the given root attributes and parameter values.
    juce::MemoryBlock makePluginState (const std::map<juce::String, juce::String>& rootAttributes,
                                       const std::map<juce::String, double>& parameterValues);

    juce::AudioProcessorParameter* parameterNamed (juce::AudioPluginInstance& instance, const juce::String& name);

    // For the host's buffer channel j, the channel index the plug-in's VST3 bus gives it
    // (the framework orders the channels of a set by type, a VST3 bus by speaker).
    std::vector<int> vst3IndexOfHostChannel (const juce::AudioChannelSet& set);

    void pump (int milliseconds);

    using TempFolder = QM::Test::TempFolder;

    // A sparse impulse-response matrix: every cell holds a few taps, so the direct
    // convolution stays cheap for 64 x 64 cells.
    struct SparseMatrix
    {
        struct Tap
        {
            int delay;
            float gain;
        };

        SparseMatrix (int outputs, int inputs, int length, std::uint32_t seed);

        void write (const juce::File& file, int sampleRate) const;

        // out[o][t] for t < n.
        std::vector<std::vector<double>> convolve (const std::vector<Test::Signal>& in, std::size_t n) const;

        int outputs, inputs, length;
        std::vector<std::vector<std::vector<Tap>>> taps; // [output][input]
    };
}
