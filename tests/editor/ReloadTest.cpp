#include "EditorTestRig.h"

using namespace QM::EditorTest;

namespace
{
    // File times on Linux have whole seconds: the first version is dated back, so that a
    // rewrite within the same second still counts as a change.
    void writeDatedBack (const juce::File& file, int channels, int frames)
    {
        writeSoundFile (file, channels, frames);
        file.setLastModificationTime (juce::Time::getCurrentTime() - juce::RelativeTime::seconds (10));
    }

    // Opens an editor on the folder, loads "m" and switches autoreload on with a short period.
    void startWatching (EditorRig& rig, ModalResponder& responder, const TempFolder& folder)
    {
        auto& editor = rig.openEditor();
        ASSERT_EQ (editor.populateMatrixList (folder.folder), 1);
        rig.ui().matrixCbox->setSelectedItemIndex (0, juce::sendNotificationSync);
        ASSERT_EQ (rig.ui().statusTbox->getText(), "Filter loaded.");
        ASSERT_EQ (rig.ui().cellsizeTbox->getText(), "2048");

        responder.queue (ModalResponder::enterPeriod ("150"));
        rig.ui().autoreloadCheck->triggerClick();
        ASSERT_TRUE (pumpUntil ([&] { return rig.ui().statusTbox->getText() == "Listening for filter change."; }, 3000));
    }
}

TEST (ReloadOnFileChange, ReloadsARewrittenFileAndShowsItsLength)
{
    TempFolder folder;
    const auto file = folder / "m.wav";
    writeDatedBack (file, 2, 2 * 2048);
    EditorRig rig;
    ModalResponder responder;
    startWatching (rig, responder, folder);
    const auto logStart = rig.logText().length();
    const auto historyBefore = rig.ui().statusHistory;

    writeSoundFile (file, 2, 2 * 3072);
    const auto written = juce::Time::getMillisecondCounter();

    ASSERT_TRUE (pumpUntil ([&] { return rig.logText().substring (logStart).contains ("Filter reloaded."); }, 6000))
        << rig.logText().substring (logStart);
    EXPECT_GE (juce::Time::getMillisecondCounter() - written, 1000u) << "the watcher lets the file settle first";

    const auto log = rig.logLinesSince (logStart);
    const int reloading = log.indexOf ("Reloading filter...");
    const int reloaded = log.indexOf ("Filter reloaded.");
    EXPECT_GE (reloading, 0);
    EXPECT_GT (reloaded, reloading);

    EXPECT_EQ (rig.ui().cellsizeTbox->getText(), "3072");
    EXPECT_EQ (rig.ui().statusTbox->getText(), "Listening for filter change.");
    EXPECT_EQ (rig.ui().statusHistory, historyBefore);
    EXPECT_TRUE (responder.seen.size() == 1u) << "only the period dialog";
}

TEST (ReloadOnFileChange, AFailedReloadLeavesReloadingOnTheStatusLine)
{
    TempFolder folder;
    const auto file = folder / "m.wav";
    writeDatedBack (file, 2, 2 * 2048);
    EditorRig rig;
    ModalResponder responder;
    startWatching (rig, responder, folder);
    const auto logStart = rig.logText().length();

    file.deleteFile();

    ASSERT_TRUE (pumpUntil ([&] { return responder.seen.size() >= 2; }, 6000)) << "the load's message box";
    pump (50);

    EXPECT_EQ (responder.seen[1].title, "File Open Error...");
    EXPECT_EQ (rig.ui().statusTbox->getText(), "Reloading filter...");
    EXPECT_EQ (rig.ui().cellsizeTbox->getText(), "2048");
    const auto log = rig.logText().substring (logStart);
    EXPECT_TRUE (log.contains ("Reloading filter..."));
    EXPECT_FALSE (log.contains ("Filter reloaded."));
}

TEST (ReloadOnFileChange, ReloadsWithoutAnEditorAndWritesNothingOfItsOwn)
{
    TempFolder folder;
    const auto file = folder / "m.wav";
    writeDatedBack (file, 2, 2 * 2048);
    EditorRig rig;
    ModalResponder responder;
    startWatching (rig, responder, folder);
    rig.closeEditor();
    const auto logStart = rig.logText().length();

    writeSoundFile (file, 2, 2 * 3072);

    ASSERT_TRUE (pumpUntil ([&] { return rig.logText().substring (logStart).contains ("matrix loaded"); }, 6000));
    pump (100);
    const auto log = rig.logText().substring (logStart);
    EXPECT_FALSE (log.contains ("Reloading filter..."));
    EXPECT_FALSE (log.contains ("Filter reloaded."));
    rig.processor.stopFilterReloader();
}
