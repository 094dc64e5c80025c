#pragma once

#include "support/MessageLoop.h"
#include "support/TempFolder.h"

#include "core/QuillmereAudioProcessor.h"
#include "editor/QuillmereAudioProcessorEditor.h"

#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>
#include <sndfile.h>

#include <functional>
#include <memory>
#include <vector>

namespace QM::EditorTest
{
    using QM::Test::pump;
    using QM::Test::pumpUntil;

    inline int countOccurrences (const juce::String& text, const juce::String& needle)
    {
        int count = 0;
        for (int i = text.indexOf (needle); i >= 0; i = text.indexOf (i + needle.length(), needle))
            ++count;
        return count;
    }

    // Writes a float sound file whose channel c holds the value (c + 1) / 100 at every frame.
    inline void writeSoundFile (const juce::File& file, int channels, int frames, int sampleRate = 48000,
                                int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT)
    {
        SF_INFO info {};
        info.channels = channels;
        info.samplerate = sampleRate;
        info.format = format;
        SNDFILE* handle = sf_open (file.getFullPathName().toRawUTF8(), SFM_WRITE, &info);
        ASSERT_NE (handle, nullptr) << sf_strerror (nullptr);

        std::vector<float> frame (static_cast<size_t> (channels));
        for (int c = 0; c < channels; ++c)
            frame[static_cast<size_t> (c)] = static_cast<float> (c + 1) / 100.0f;

        for (int f = 0; f < frames; ++f)
            sf_writef_float (handle, frame.data(), 1);

        sf_close (handle);
    }

    // A matrix file in the Multi layout: one channel per output, each holding `inputs`
    // responses of `taps` samples one after another.
    inline void writeMatrix (const juce::File& file, int outputs, int inputs, int taps)
    {
        writeSoundFile (file, outputs, inputs * taps);
    }

    // Picks the item with the given text, as the user's choice does.
    inline void choose (juce::ComboBox& box, const juce::String& text)
    {
        for (int i = 0; i < box.getNumItems(); ++i)
            if (box.getItemText (i) == text)
            {
                box.setSelectedItemIndex (i, juce::sendNotificationSync);
                return;
            }

        FAIL() << "no item " << text;
    }

    using TempFolder = QM::Test::TempFolder;

    inline juce::StringArray sortedNames (const std::vector<MatrixFileInfo>& records)
    {
        juce::StringArray names;
        for (const auto& record : records)
            names.add (juce::String::fromUTF8 (record.name.c_str()));
        names.sort (false);
        return names;
    }

    // Writes the fixture: with OUTS 2 at 48 kHz a file needs at least 2048 frames.
    inline void writeScanFixture (const TempFolder& folder)
    {
        writeSoundFile (folder / "exact.wav", 2, 2048);
        writeSoundFile (folder / "short.wav", 2, 2047);
        writeSoundFile (folder / "wide.wav", 65, 4096);
        writeSoundFile (folder / "full.wav", 64, 4096);
        writeSoundFile (folder / "rate.wav", 2, 4096, 44100);
        writeSoundFile (folder / "MONO.WAV", 1, 2048);
        writeSoundFile (folder / "twin.wav", 2, 2048);
        writeSoundFile (folder / "twin.caf", 2, 2048, 48000, SF_FORMAT_CAF | SF_FORMAT_FLOAT);
        writeSoundFile (folder / "long.W64", 2, 4096, 48000, SF_FORMAT_W64 | SF_FORMAT_PCM_16);
        writeSoundFile (folder / ".hidden.wav", 2, 2048);
        writeSoundFile (folder / "other.aiff", 2, 4096, 48000, SF_FORMAT_AIFF | SF_FORMAT_PCM_16);
        writeSoundFile (folder / "wavfile.flac", 2, 4096); // a WAV under another extension
        (folder / "text.wav").replaceWithText ("not a sound file");
        (folder / "folder.wav").createDirectory();
        writeSoundFile ((folder / "folder.wav").getChildFile ("inner.wav"), 2, 4096);
    }

    // Answers modal windows (the period dialog, message boxes) from a timer, as a user
    // would, and records what they said. Windows without a queued answer are dismissed
    // with their first button so that no test can hang on one.
    class ModalResponder : private juce::Timer
    {
    public:
        using Answer = std::function<void (juce::AlertWindow&)>;

        ModalResponder() { startTimer (20); }
        ~ModalResponder() override { stopTimer(); }

        void queue (Answer answer) { answers.push_back (std::move (answer)); }

        static Answer enterPeriod (const juce::String& text)
        {
            return [text] (juce::AlertWindow& window)
            {
                if (auto* field = window.getTextEditor ("AutoreloadTimeout"))
                    field->setText (text);
                window.exitModalState (1);
            };
        }

        static Answer cancel()
        {
            return [] (juce::AlertWindow& window) { window.exitModalState (0); };
        }

        struct Seen
        {
            juce::String title, message, fieldText;
        };

        std::vector<Seen> seen;

    private:
        void timerCallback() override
        {
            auto* window = dynamic_cast<juce::AlertWindow*> (juce::Component::getCurrentlyModalComponent());

            if (window == nullptr || window == lastAnswered)
                return;

            lastAnswered = window;
            // The window's description is its title, ". " and its message.
            Seen record { window->getName(), window->getDescription().fromFirstOccurrenceOf (". ", false, false), {} };

            if (auto* field = window->getTextEditor ("AutoreloadTimeout"))
                record.fieldText = field->getText();

            seen.push_back (record);

            if (answers.empty())
            {
                window->exitModalState (1);
                return;
            }

            auto answer = std::move (answers.front());
            answers.erase (answers.begin());
            answer (*window);
        }

        std::vector<Answer> answers;
        juce::Component::SafePointer<juce::Component> lastAnswered;
    };

    // A processor prepared at 48 kHz, 512 samples, with its editor opened through the
    // framework, as a host would.
    struct EditorRig
    {
        explicit EditorRig (double sampleRate = 48000.0)
        {
            processor.setRateAndBufferSizeDetails (sampleRate, 512);
            processor.prepareToPlay (sampleRate, 512);
        }

        ~EditorRig() { closeEditor(); }

        QuillmereAudioProcessorEditor& openEditor()
        {
            editorHolder.reset (processor.createEditorIfNeeded());
            editor = dynamic_cast<QuillmereAudioProcessorEditor*> (editorHolder.get());
            EXPECT_NE (editor, nullptr);
            return *editor;
        }

        void closeEditor()
        {
            editorHolder.reset();
            editor = nullptr;
        }

        QMui& ui() const { return *editor->ui; }

        juce::String logText() const
        {
            return processor.logger != nullptr ? processor.logger->getLogFile().loadFileAsString() : juce::String();
        }

        // Log lines written after the given length of log text.
        juce::StringArray logLinesSince (int startLength) const
        {
            return juce::StringArray::fromLines (logText().substring (startLength));
        }

        QuillmereAudioProcessor processor;
        std::unique_ptr<juce::AudioProcessorEditor> editorHolder;
        QuillmereAudioProcessorEditor* editor = nullptr;
    };

    // Opens the editor on a folder with one matrix "m" and loads it by choosing it.
    inline void openOnALoadedMatrix (EditorRig& rig, const TempFolder& folder)
    {
        writeMatrix (folder / "m.wav", 2, 2, 1024);
        ASSERT_EQ (rig.openEditor().populateMatrixList (folder.folder), 1);
        choose (*rig.ui().matrixCbox, "m");
        ASSERT_EQ (rig.ui().statusTbox->getText(), "Filter loaded.");
    }
}
