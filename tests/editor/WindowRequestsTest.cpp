// The window shows the session and makes requests like any other source: opening and closing
// it changes nothing, its own start-up load is a request as old as the window, and whatever
// the host sets before it opens is followed without it.
#include "EditorTestRig.h"

#include <thread>

using namespace QM::EditorTest;

namespace
{
    juce::String sessionText (QuillmereAudioProcessor& processor)
    {
        juce::MemoryBlock state;
        processor.getStateInformation (state);
        return juce::AudioProcessor::getXmlFromBinary (state.getData(), (int) state.getSize())->toString();
    }

    // Silence through the processor, with the message loop running between blocks, until
    // the newest matrix has been switched in.
    void playAWhile (QuillmereAudioProcessor& processor)
    {
        juce::AudioBuffer<float> buffer (64, 512);
        juce::MidiBuffer midi;
        for (int block = 0; block < 200; ++block)
        {
            buffer.clear();
            {
                const juce::ScopedLock lock (processor.getCallbackLock());
                if (! processor.isSuspended())
                    processor.processBlock (buffer, midi);
            }
            if (block % 10 == 0)
                pump (20);
        }
    }
}

// The host switches "FilterAutoreload" on its own thread and opens the window at once: the
// watcher follows the parameter, whether or not the window lists the watched file.
TEST (WindowRequests, AutoreloadSetByTheHostJustBeforeTheWindowOpensIsFollowed)
{
    const struct
    {
        const char* name;
        int fileRate;
        bool on;
    } cases[] = {
        { "switched off, the file listed", 48000, false },
        { "switched on, the file not listed (another rate)", 44100, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TempFolder folder;
        writeSoundFile (folder / "m.wav", 2, 2048, c.fileRate);
        EditorRig rig;
        ModalResponder responder;
        auto& processor = rig.processor;
        processor.properties.setAutoreloadPeriod (200);
        *processor.properties.autoreloadParam = ! c.on;
        ASSERT_GT (processor.loadFilter ((folder / "m.wav").getFullPathName()), 0);
        pump (100);
        ASSERT_EQ (processor.filterReloader.isThreadRunning(), ! c.on);

        std::thread ([&] { *processor.properties.autoreloadParam = c.on; }).join();
        rig.openEditor();

        EXPECT_TRUE (pumpUntil ([&] { return processor.filterReloader.isThreadRunning() == c.on; }, 3000));
        pump (500);
        EXPECT_EQ (processor.filterReloader.isThreadRunning(), c.on);
        EXPECT_TRUE (responder.seen.empty()) << "nobody clicked: no dialog";
        processor.stopFilterReloader();
    }
}

// A 4 x 4 "Diagonal" session whose file holds its four responses in one channel, or in eight:
// opening and closing the window leave it as it was.
TEST (WindowRequests, OpeningTheWindowLeavesADiagonalSessionAsItWas)
{
    const struct
    {
        const char* layout;
        int channels, frames;
    } layouts[] = {
        { "four responses one after another in one channel", 1, 4 * 1024 },
        { "one response per channel in eight channels", 8, 4096 },
    };

    for (const auto& layout : layouts)
    {
        SCOPED_TRACE (layout.layout);
        TempFolder folder;
        const auto file = folder / "diagonal.wav";
        writeSoundFile (file, layout.channels, layout.frames);
        EditorRig rig;
        ModalResponder responder;
        auto& properties = rig.processor.properties;
        *properties.insParam = 4;
        *properties.outsParam = 4;
        *properties.modeParam = 1;
        ASSERT_EQ (properties.getMode(), 1);
        ASSERT_GT (rig.processor.loadFilter (file.getFullPathName()), 0);
        pump (100);
        const auto before = sessionText (rig.processor);

        rig.openEditor();
        pump (500);
        EXPECT_EQ (rig.ui().matrixCbox->getText(), "diagonal");
        rig.closeEditor();
        pump (100);

        EXPECT_EQ (properties.getMode(), 1);
        EXPECT_EQ (properties.getNumOutputs(), 4);
        EXPECT_EQ (sessionText (rig.processor), before);
        EXPECT_EQ (rig.processor.convolver.activeFilter()->mode.load(), 1);
    }
}

// The window asks for the remembered matrix as it opens; a state the host restores on its
// thread before the message loop gets to that load is the newer request, and plays.
TEST (WindowRequests, TheWindowsStartUpLoadYieldsToALaterRestore)
{
    TempFolder folder;
    writeMatrix (folder / "a.wav", 2, 2, 1024);
    writeMatrix (folder / "b.wav", 2, 2, 1536);
    juce::MemoryBlock namingB;
    {
        QuillmereAudioProcessor source;
        source.properties.setFilterPath ((folder / "b.wav").getFullPathName());
        source.getStateInformation (namingB);
    }

    EditorRig rig;
    ModalResponder responder;
    auto& processor = rig.processor;
    ASSERT_GT (processor.loadFilter ((folder / "a.wav").getFullPathName()), 0);
    playAWhile (processor);

    rig.openEditor();
    std::thread ([&] { processor.setStateInformation (namingB.getData(), (int) namingB.getSize()); }).join();
    pump (500);
    playAWhile (processor);

    EXPECT_EQ (processor.properties.getFilterPath(), (folder / "b.wav").getFullPathName());
    EXPECT_EQ (processor.convolver.activeFilter()->filterLength, 1536);
}
