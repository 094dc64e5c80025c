#pragma once

#include "support/MessageLoop.h"

#include "support/TempFolder.h"

#include "core/ParameterLayout.h"
#include "core/QuillmereAudioProcessor.h"
#include "core/SettingsKeys.h"
#include "core/WarningBox.h"
#include "support/ConvolutionReference.h"

#include <gtest/gtest.h>

#include <juce_audio_processors/juce_audio_processors.h>
#include <sndfile.h>

#include <functional>
#include <memory>
#include <vector>

namespace QM::CoreTest
{
    struct ShownBox
    {
        WarningBox::Mode mode;
        juce::String title;
        juce::String message;
        juce::Thread::ThreadID thread;
    };

    // Every warning box the code under test asked for, in order (message thread only).
    std::vector<ShownBox>& shownBoxes();

    // The private home folder of this test process.
    juce::File testConfigFolder();

    using QM::Test::pump;
    using QM::Test::pumpUntil;

    // Engine ids grow with every pair built, so they tell a rebuild (addresses may repeat).
    // The host's save and restore, as a block of the framework's binary XML.
    inline juce::MemoryBlock stateOf (QuillmereAudioProcessor& processor)
    {
        juce::MemoryBlock block;
        processor.getStateInformation (block);
        return block;
    }

    inline void restore (QuillmereAudioProcessor& processor, const juce::MemoryBlock& block)
    {
        processor.setStateInformation (block.getData(), (int) block.getSize());
    }

    // A session as a host saves it: a fresh processor's settings with these.
    struct SessionChoice
    {
        juce::File file;
        int ins = 2, outs = 2, fftSizeChoice = 0;
        bool autoreload = false;
        int autoreloadPeriod = 1000;
        bool zeroLatency = false;
    };

    inline juce::MemoryBlock sessionState (const SessionChoice& choice)
    {
        QuillmereAudioProcessor source;
        *source.properties.insParam = choice.ins;
        *source.properties.outsParam = choice.outs;
        *source.properties.fftSizeParam = choice.fftSizeChoice;
        *source.properties.zeroLatencyParam = choice.zeroLatency;
        *source.properties.autoreloadParam = choice.autoreload;
        source.properties.setAutoreloadPeriod (choice.autoreloadPeriod);
        source.properties.setFilterPath (choice.file.getFullPathName());
        return stateOf (source);
    }

    inline int engineId (const QuillmereAudioProcessor& processor) { return processor.convolver.engines[0].id; }

    inline juce::String logText (const QuillmereAudioProcessor& processor)
    {
        return processor.logger->getLogFile().loadFileAsString();
    }

    inline int countOccurrences (const juce::String& text, const juce::String& needle)
    {
        int count = 0;
        for (int i = text.indexOf (needle); i >= 0; i = text.indexOf (i + needle.length(), needle))
            ++count;
        return count;
    }

    using TempFolder = QM::Test::TempFolder;

    // A matrix file in the "Multi" layout: channel o holds h[o][0], h[o][1], ... one after
    // another; every response has the same length.
    inline void writeMultiMatrix (const juce::File& file, const QM::Test::Matrix& h, int sampleRate = 48000)
    {
        const int outs = static_cast<int> (h.size());
        const int ins = static_cast<int> (h[0].size());
        const int length = static_cast<int> (h[0][0].size());

        SF_INFO info {};
        info.channels = outs;
        info.samplerate = sampleRate;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE* handle = sf_open (file.getFullPathName().toRawUTF8(), SFM_WRITE, &info);
        ASSERT_NE (handle, nullptr) << sf_strerror (nullptr);

        std::vector<float> frames (static_cast<std::size_t> (outs) * static_cast<std::size_t> (ins * length));
        for (int o = 0; o < outs; ++o)
            for (int i = 0; i < ins; ++i)
                for (int t = 0; t < length; ++t)
                    frames[static_cast<std::size_t> ((i * length + t) * outs + o)] = h[(std::size_t) o][(std::size_t) i][(std::size_t) t];

        sf_writef_float (handle, frames.data(), ins * length);
        sf_close (handle);
    }

    // Drives a processor the way the framework's wrappers do: the callback lock around each
    // call, and cleared output instead of a call while processing is suspended.
    inline void processLikeHost (QuillmereAudioProcessor& processor, juce::AudioBuffer<float>& buffer)
    {
        juce::MidiBuffer midi;
        const juce::ScopedLock lock (processor.getCallbackLock());
        if (processor.isSuspended())
            buffer.clear();
        else
            processor.processBlock (buffer, midi);
    }

    // Runs `in` (one signal per input; missing inputs are silent) through the processor in
    // blocks of `blockSize` on 64 host channels and returns all 64 output channels.
    inline std::vector<QM::Test::Signal> runThrough (QuillmereAudioProcessor& processor, const std::vector<QM::Test::Signal>& in,
                                                 std::size_t total, int blockSize)
    {
        std::vector<QM::Test::Signal> out (64, QM::Test::Signal (total, 0.0f));
        juce::AudioBuffer<float> buffer (64, blockSize);

        for (std::size_t pos = 0; pos < total; pos += (std::size_t) blockSize)
        {
            const int n = (int) std::min<std::size_t> ((std::size_t) blockSize, total - pos);
            buffer.setSize (64, n, false, false, true);
            buffer.clear();
            for (std::size_t c = 0; c < in.size(); ++c)
                buffer.copyFrom ((int) c, 0, in[c].data() + pos, n);

            processLikeHost (processor, buffer);

            for (int c = 0; c < 64; ++c)
                std::copy (buffer.getReadPointer (c), buffer.getReadPointer (c) + n, out[(std::size_t) c].begin() + (std::ptrdiff_t) pos);
        }
        return out;
    }

    // A processor prepared for `blockSize` whose engines have taken up the matrix in `file`
    // (loaded through the processor and switched in by running silence).
    struct LoadedProcessor
    {
        LoadedProcessor (const juce::File& file, int ins, int outs, int blockSize, double sampleRate = 48000.0)
        {
            processor.setRateAndBufferSizeDetails (sampleRate, blockSize);
            processor.prepareToPlay (sampleRate, blockSize);
            *processor.properties.insParam = ins;
            *processor.properties.outsParam = outs;
            loadResult = processor.loadFilter (file.getFullPathName());
            settle (blockSize);
        }

        // Silence until the switch, the crossfade and the reconfiguration mute are over.
        void settle (int blockSize)
        {
            const auto total = static_cast<std::size_t> (processor.getSampleRate()) + 8192;
            runThrough (processor, {}, total, blockSize);
        }

        QuillmereAudioProcessor processor;
        int loadResult = 0;
    };

    // Largest |out[o][t + latency] - reference[o][t]| over outputs 0..outs-1, relative to
    // the reference's peak.
    inline double relativeError (const std::vector<QM::Test::Signal>& out, const std::vector<std::vector<double>>& reference, int latency)
    {
        double peak = 0.0, error = 0.0;
        for (std::size_t o = 0; o < reference.size(); ++o)
            for (std::size_t t = 0; t + (std::size_t) latency < out[o].size() && t < reference[o].size(); ++t)
            {
                peak = std::max (peak, std::abs (reference[o][t]));
                error = std::max (error, std::abs ((double) out[o][t + (std::size_t) latency] - reference[o][t]));
            }
        return peak > 0.0 ? error / peak : error;
    }
}
