// The window around a folder scan: its list, path box, status line and log. Which files
// qualify is MatrixFolderTest's.
#include "EditorTestRig.h"

#include "engine/StatusCode.h"

using namespace QM::EditorTest;

namespace
{
    bool isRed (const QMui& ui)
    {
        return ui.statusTbox->findColour (juce::TextEditor::textColourId) == juce::Colour (0xffff0000);
    }
}

TEST (FolderScan, AcceptsMatchingFilesAtTheHostRateWithEnoughFramesPerOutput)
{
    TempFolder folder;
    writeScanFixture (folder);
    EditorRig rig;
    auto& editor = rig.openEditor();

    const int found = editor.populateMatrixList (folder.folder);

    EXPECT_EQ (found, 7);

    // The list shows the records in scan order with ids from 3000.
    auto& box = *rig.ui().matrixCbox;
    ASSERT_EQ (box.getNumItems(), found);
    for (int i = 0; i < found; ++i)
    {
        EXPECT_EQ (box.getItemText (i), juce::String::fromUTF8 (editor.matrixFiles[static_cast<size_t> (i)].name.c_str()));
        EXPECT_EQ (box.getItemId (i), 3000 + i);
    }

    EXPECT_EQ (rig.ui().pathTbox->getText(), folder.folder.getFullPathName());
    EXPECT_FALSE (isRed (rig.ui()));
}

TEST (FolderScan, AcceptsNothingWhileTheSampleRateIsZero)
{
    TempFolder folder;
    writeSoundFile (folder / "a.wav", 2, 4096);
    EditorRig rig (0.0);
    auto& editor = rig.openEditor();
    const auto logStart = rig.logText().length();

    EXPECT_EQ (editor.populateMatrixList (folder.folder), 0);
    EXPECT_TRUE (rig.logText().substring (logStart).contains (
        "No suitable multichannel files found.\nAudio files must have 2 channels and fs = 0 Hz."));
}

TEST (FolderScan, ReportsAMissingFolderAndKeepsTheList)
{
    TempFolder folder;
    writeSoundFile (folder / "a.wav", 2, 4096);
    EditorRig rig;
    auto& editor = rig.openEditor();
    ASSERT_EQ (editor.populateMatrixList (folder.folder), 1);
    const auto logStart = rig.logText().length();

    for (const auto& missing : { folder / "gone", juce::File() })
    {
        EXPECT_EQ (editor.populateMatrixList (missing), -1);
        EXPECT_EQ (rig.ui().statusTbox->getText(), "Specified path is not a directory.");
        EXPECT_TRUE (isRed (rig.ui()));
        EXPECT_EQ (editor.matrixFiles.size(), 1u);
        EXPECT_EQ (rig.ui().matrixCbox->getNumItems(), 1);
        EXPECT_EQ (rig.ui().pathTbox->getText(), folder.folder.getFullPathName());
    }

    EXPECT_EQ (rig.logLinesSince (logStart).indexOf ("Specified path is not a directory."), 0);
    EXPECT_EQ (editor.scanMatrixFolder (folder / "gone"), -1);
    EXPECT_EQ (editor.matrixFiles.size(), 1u);
}

TEST (FolderScan, ReportsAFolderWithoutSuitableFilesAndKeepsTheOldItems)
{
    TempFolder folder;
    TempFolder empty;
    writeSoundFile (folder / "a.wav", 2, 4096);
    writeSoundFile (empty / "narrow.wav", 2, 100);
    EditorRig rig;
    auto& editor = rig.openEditor();
    ASSERT_EQ (editor.populateMatrixList (folder.folder), 1);
    const auto logStart = rig.logText().length();

    EXPECT_EQ (editor.populateMatrixList (empty.folder), 0);

    EXPECT_EQ (rig.ui().statusTbox->getText(), "No suitable multichannel files found.");
    EXPECT_TRUE (isRed (rig.ui()));
    EXPECT_TRUE (editor.matrixFiles.empty());
    EXPECT_EQ (rig.ui().matrixCbox->getNumItems(), 1) << "old items stay";
    EXPECT_EQ (rig.ui().pathTbox->getText(), empty.folder.getFullPathName());
    EXPECT_EQ (editor.findMatrixFile ("a"), nullptr);

    const auto logged = rig.logText().substring (logStart);
    EXPECT_TRUE (logged.contains ("No suitable multichannel files found.\r\nAudio files must have 2 channels and fs = 48000 Hz.")
                 || logged.contains ("No suitable multichannel files found.\nAudio files must have 2 channels and fs = 48000 Hz."))
        << logged;

    // A file where a folder is expected counts as a folder without suitable files.
    EXPECT_EQ (editor.populateMatrixList (folder / "a.wav"), 0);
    EXPECT_EQ (rig.ui().statusTbox->getText(), "No suitable multichannel files found.");
}

TEST (FolderScan, OpeningTheEditorScansTheHomeFolderWhenNothingIsRemembered)
{
    EditorRig rig;
    ASSERT_TRUE (rig.processor.properties.getFilterPath().isEmpty());
    rig.openEditor();

    EXPECT_EQ (rig.ui().pathTbox->getText(), juce::File::getSpecialLocation (juce::File::userHomeDirectory).getFullPathName());
    EXPECT_EQ (rig.ui().statusTbox->getText(), "No suitable multichannel files found.");
    EXPECT_TRUE (isRed (rig.ui()));
}

TEST (FolderScan, OpeningTheEditorWithAVanishedFolderScansNothing)
{
    EditorRig rig;
    {
        TempFolder folder;
        rig.processor.properties.setFilterPath ((folder / "a.wav").getFullPathName());
    }
    const auto logStart = rig.logText().length();
    rig.openEditor();
    pump (100);

    EXPECT_EQ (rig.ui().matrixCbox->getNumItems(), 0);
    EXPECT_EQ (rig.ui().matrixCbox->getText(), "");
    EXPECT_EQ (rig.ui().statusTbox->getText(), "Ready.");
    EXPECT_FALSE (rig.logText().substring (logStart).contains ("Specified path"));
}

//==============================================================================
TEST (StatusMessages, ShowEachCodeAndLogItWithItsContinuation)
{
    struct Case { int code; const char* shown; const char* logged; };
    const Case cases[] = {
        { QM::xrunsDetected, "Xruns detected. A lot. Choose a larger audio buffer ",
          "Xruns detected. A lot. Choose a larger audio buffer in order to give more time for computations or maybe your computer is definetely too slow." },
        { QM::bufferTooLarge, "Audio buffer is too large. ",
          "Audio buffer is too large. This implementation of the partitioned convolution algorithm requires an audio buffer length <= N/2, where N is the length of FFT." },
        { QM::noSuitableFiles, "No suitable multichannel files found.", "No suitable multichannel files found." },
        { QM::notADirectory, "Specified path is not a directory.", "Specified path is not a directory." },
    };

    EditorRig rig;
    auto& editor = rig.openEditor();

    for (const auto& c : cases)
    {
        rig.ui().clearError();
        const auto logStart = rig.logText().length();
        editor.showMessage (c.code);
        EXPECT_EQ (rig.ui().statusTbox->getText(), c.shown);
        EXPECT_TRUE (isRed (rig.ui()));
        EXPECT_EQ (rig.logLinesSince (logStart)[0], c.logged);
    }

    EXPECT_TRUE (rig.logText().contains ("length of FFT.\r\nTrying to set the fft size to a more convenient value...")
                 || rig.logText().contains ("length of FFT.\nTrying to set the fft size to a more convenient value..."));

    rig.ui().clearError();
    const auto logLength = rig.logText().length();
    editor.showMessage (0x1234);
    EXPECT_EQ (rig.ui().statusTbox->getText(), "Ready.");
    EXPECT_EQ (rig.logText().length(), logLength);
}

// A latched code stays on the status line for as long as it is latched, but the log gets
// each status once, when it changes.
TEST (StatusMessages, TimerShowsALatchedCodeLogsItOnceAndClearsItOnce)
{
    EditorRig rig;
    auto& editor = rig.openEditor();
    editor.stopTimer(); // the test ticks by hand
    rig.ui().clearError();
    rig.ui().pushStatus ("Filter loaded.");
    const auto logStart = rig.logText().length();
    const auto logged = [&] (const char* text) { return countOccurrences (rig.logText().substring (logStart), text); };

    rig.processor.latchedError = QM::xrunsDetected;
    for (int tick = 0; tick < 4; ++tick)
        editor.timerCallback();

    EXPECT_EQ (editor.shownStatus, QM::xrunsDetected);
    EXPECT_TRUE (isRed (rig.ui()));
    EXPECT_EQ (logged ("Xruns detected. A lot."), 1) << "logged once, not once per tick";

    // Another code is a new status; a scan that cleared the line meanwhile does not make the
    // latched one new.
    rig.processor.latchedError = QM::bufferTooLarge;
    editor.timerCallback();
    rig.ui().clearError();
    editor.timerCallback();
    editor.timerCallback();
    EXPECT_EQ (rig.ui().statusTbox->getText(), "Audio buffer is too large. ");
    EXPECT_TRUE (isRed (rig.ui()));
    EXPECT_EQ (logged ("Audio buffer is too large."), 1);
    EXPECT_EQ (logged ("Xruns detected. A lot."), 1);

    rig.processor.latchedError = 0;
    editor.timerCallback();
    EXPECT_EQ (editor.shownStatus, 0);
    EXPECT_EQ (rig.ui().statusTbox->getText(), "Filter loaded.");
    EXPECT_FALSE (isRed (rig.ui()));

    // Later ticks leave a status error of someone else alone.
    editor.showMessage (QM::notADirectory);
    editor.timerCallback();
    EXPECT_EQ (rig.ui().statusTbox->getText(), "Specified path is not a directory.");

    // Latched again after it was gone: a change, logged again.
    rig.processor.latchedError = QM::xrunsDetected;
    editor.timerCallback();
    editor.timerCallback();
    EXPECT_EQ (logged ("Xruns detected. A lot."), 2);
}

TEST (StatusMessages, TheRunningTimerPicksUpALatchedCode)
{
    EditorRig rig;
    rig.openEditor();
    rig.ui().clearError();

    rig.processor.latchedError = QM::xrunsDetected;
    EXPECT_TRUE (pumpUntil ([&] { return rig.ui().statusTbox->getText() == "Xruns detected. A lot. Choose a larger audio buffer "; }, 2000));
    rig.processor.latchedError = 0;
    EXPECT_TRUE (pumpUntil ([&] { return rig.ui().statusTbox->getText() == "Ready."; }, 2000));
}
