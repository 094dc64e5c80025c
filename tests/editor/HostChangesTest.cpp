// The open window while the host changes things: parameters set from the host's controls,
// from another thread or by a restore, a new sample rate, and a failed reload that a
// parameter change caused.
#include "EditorTestRig.h"

#include <thread>

using namespace QM::EditorTest;

namespace
{
    int indexOfChoice (const juce::AudioParameterChoice& parameter, const juce::String& text)
    {
        return parameter.choices.indexOf (text);
    }
}

// A reload that fails after an FFT-size change is reported in a box that waits for the
// message loop: no modal loop runs inside the parameter notification, whose caller (the
// panel's attachment in a gesture, the host) is still on the stack. The host closes the
// window while the box is up (ASan reports the attachment read after it was freed).
TEST (HostChanges, TheFftSizeFailureBoxWaitsForTheMessageLoopAndTheWindowMayCloseUnderIt)
{
    struct Source
    {
        const char* name;
        std::function<void (EditorRig&, int choice)> choose2048;
    };
    const Source sources[] = {
        { "the user's choice in the panel", [] (EditorRig& rig, int) { choose (*rig.ui().fftsizeCbox, "2048"); } },
        { "the host on the message thread", [] (EditorRig& rig, int choice) { *rig.processor.properties.fftSizeParam = choice; } },
    };

    for (const auto& source : sources)
    {
        SCOPED_TRACE (source.name);
        TempFolder folder;
        EditorRig rig;
        ModalResponder responder;
        ASSERT_NO_FATAL_FAILURE (openOnALoadedMatrix (rig, folder));
        (folder / "m.wav").deleteFile();
        responder.queue ([&rig] (juce::AlertWindow& window) {
            rig.closeEditor(); // as a host may do while the box is up
            window.exitModalState (1);
        });

        auto& fftSize = *rig.processor.properties.fftSizeParam;
        const int wanted = indexOfChoice (fftSize, "2048");
        ASSERT_GE (wanted, 0);

        source.choose2048 (rig, wanted);

        EXPECT_TRUE (responder.seen.empty()) << "a box ran its loop inside the parameter change";
        EXPECT_EQ (fftSize.getIndex(), wanted);

        ASSERT_TRUE (pumpUntil ([&] { return ! responder.seen.empty() && rig.editor == nullptr; }, 3000));
        pump (50);
        ASSERT_EQ (responder.seen.size(), 1u);
        EXPECT_EQ (responder.seen[0].title, "File Open Error...");
        EXPECT_EQ (responder.seen[0].message, "Multichannel format unsupported.");
        EXPECT_EQ (rig.processor.convolver.activeFilter()->fftSize, 2048);
    }
}

// The channel lists show "INS" and "OUTS" whoever set them, and the shown count can be
// chosen again.
TEST (HostChanges, ChannelListsFollowTheHostAndTheShownCountCanBeChosen)
{
    juce::MemoryBlock restoredState;
    {
        QuillmereAudioProcessor source;
        *source.properties.insParam = 5;
        *source.properties.outsParam = 4;
        source.getStateInformation (restoredState);
    }

    struct Case
    {
        const char* name;
        std::function<void (QuillmereAudioProcessor&)> setFiveAndFour;
    };
    const Case cases[] = {
        { "host on the message thread", [] (QuillmereAudioProcessor& p) {
              *p.properties.insParam = 5;
              *p.properties.outsParam = 4;
          } },
        { "host on another thread", [] (QuillmereAudioProcessor& p) {
              std::thread ([&p] {
                  *p.properties.insParam = 5;
                  *p.properties.outsParam = 4;
              }).join();
          } },
        { "state restore", [&restoredState] (QuillmereAudioProcessor& p) {
              p.setStateInformation (restoredState.getData(), static_cast<int> (restoredState.getSize()));
          } },
        { "state restore on another thread", [&restoredState] (QuillmereAudioProcessor& p) {
              std::thread ([&] {
                  p.setStateInformation (restoredState.getData(), static_cast<int> (restoredState.getSize()));
              }).join();
          } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EditorRig rig;
        rig.openEditor();
        auto& ui = rig.ui();
        ASSERT_EQ (ui.inputsCbox->getText(), "2");
        ASSERT_EQ (ui.outputsCbox->getText(), "2");
        auto logStart = rig.logText().length();

        c.setFiveAndFour (rig.processor);

        EXPECT_TRUE (pumpUntil ([&] { return ui.inputsCbox->getText() == "5" && ui.outputsCbox->getText() == "4"; }, 3000))
            << ui.inputsCbox->getText() << " / " << ui.outputsCbox->getText();
        EXPECT_EQ (ui.inputsCbox->getSelectedId(), 4004);
        EXPECT_EQ (ui.outputsCbox->getSelectedId(), 5003);
        EXPECT_FALSE (rig.logText().substring (logStart).contains ("channels has been changed"))
            << "showing the host's value is not a choice of the user";

        logStart = rig.logText().length();
        choose (*ui.inputsCbox, "2");
        EXPECT_EQ (rig.processor.properties.insParam->get(), 2);
        EXPECT_TRUE (rig.logText().substring (logStart).contains ("The number of input channels has been changed: 2"));
    }
}

TEST (HostChanges, TheHostRateBoxFollowsEveryPrepare)
{
    EditorRig rig;
    rig.openEditor();
    auto& box = *rig.ui().hostfsTbox;
    ASSERT_EQ (box.getText(), "48000");

    const auto prepare = [&rig] (double rate) {
        rig.processor.setRateAndBufferSizeDetails (rate, 512);
        rig.processor.prepareToPlay (rate, 512);
    };

    prepare (44100.0);
    EXPECT_TRUE (pumpUntil ([&] { return box.getText() == "44100"; }, 2000)) << box.getText();

    std::thread ([&] { prepare (96000.0); }).join();
    EXPECT_TRUE (pumpUntil ([&] { return box.getText() == "96000"; }, 2000)) << box.getText();
}
