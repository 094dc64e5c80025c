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
