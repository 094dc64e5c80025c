#include "EditorTestRig.h"

#include <thread>

using namespace QM::EditorTest;

namespace
{
    int firstLineStartingWith (const juce::StringArray& lines, const juce::String& start)
    {
        for (int i = 0; i < lines.size(); ++i)
            if (lines[i].startsWith (start))
                return i;
        return -1;
    }
}

TEST (PanelBehaviour, ChoosingAWiderMatrixSetsTheOutputCountBeforeTheLoad)
{
    TempFolder folder;
    writeMatrix (folder / "eight.wav", 8, 2, 2048);
    EditorRig rig;
    ModalResponder responder;
    auto& editor = rig.openEditor();
    ASSERT_EQ (editor.populateMatrixList (folder.folder), 1);
    pump (50);
    const auto logStart = rig.logText().length();

    choose (*rig.ui().matrixCbox, "eight");

    EXPECT_EQ (rig.processor.properties.outsParam->get(), 8);
    EXPECT_EQ (rig.ui().outputsCbox->getText(), "8");

    const auto log = rig.logLinesSince (logStart);
    const int outputLine = log.indexOf ("The number of output channels has been changed: 8");
    const int loadedLine = firstLineStartingWith (log, "matrix loaded");
    EXPECT_GE (outputLine, 0) << log.joinIntoString ("\n");
    EXPECT_GT (loadedLine, outputLine) << log.joinIntoString ("\n");

    EXPECT_TRUE (responder.seen.empty()) << "no message box: " << responder.seen.front().message;
    EXPECT_EQ (rig.ui().statusTbox->getText(), "Filter loaded.");
    EXPECT_EQ (rig.processor.properties.getFilterPath(), (folder / "eight.wav").getFullPathName());
    EXPECT_EQ (rig.ui().channelsTbox->getText(), "8");
    EXPECT_EQ (rig.ui().cellsizeTbox->getText(), "2048");
}

TEST (PanelBehaviour, ChoosingAMatrixOfTheCurrentWidthLeavesTheOutputsAlone)
{
    TempFolder folder;
    writeMatrix (folder / "two.wav", 2, 2, 1024);
    EditorRig rig;
    ModalResponder responder;
    auto& editor = rig.openEditor();
    ASSERT_EQ (editor.populateMatrixList (folder.folder), 1);
    const auto logStart = rig.logText().length();

    choose (*rig.ui().matrixCbox, "two");

    EXPECT_FALSE (rig.logText().substring (logStart).contains ("The number of output channels"));
    EXPECT_EQ (rig.ui().statusTbox->getText(), "Filter loaded.");
}

TEST (PanelBehaviour, ChoosingTheInputCountAssignsItAndRescans)
{
    TempFolder folder;
    writeMatrix (folder / "first.wav", 2, 2, 1024);
    EditorRig rig;
    auto& editor = rig.openEditor();
    ASSERT_EQ (editor.populateMatrixList (folder.folder), 1);
    writeMatrix (folder / "second.wav", 2, 4, 1024);
    auto logStart = rig.logText().length();

    choose (*rig.ui().inputsCbox, "4");

    EXPECT_EQ (rig.processor.properties.insParam->get(), 4);
    auto log = rig.logText().substring (logStart);
    EXPECT_TRUE (log.contains ("The number of input channels has been changed: 4"));
    EXPECT_TRUE (log.contains ("Requested new inputs -> 4"));
    EXPECT_EQ (editor.matrixFiles.size(), 2u) << "the folder was scanned again";

    // The count already set: logged and rescanned, but nothing assigned.
    writeMatrix (folder / "third.wav", 2, 4, 1024);
    logStart = rig.logText().length();
    rig.ui().inputsCbox->setSelectedItemIndex (3, juce::dontSendNotification);
    rig.ui().comboBoxChanged (rig.ui().inputsCbox.get());

    log = rig.logText().substring (logStart);
    EXPECT_TRUE (log.contains ("The number of input channels has been changed: 4"));
    EXPECT_FALSE (log.contains ("Requested new inputs"));
    EXPECT_EQ (editor.matrixFiles.size(), 3u);
}

TEST (PanelBehaviour, ChoosingAnOutputCountAssignsItWithoutRescanning)
{
    TempFolder folder;
    writeMatrix (folder / "first.wav", 2, 2, 1024);
    EditorRig rig;
    auto& editor = rig.openEditor();
    ASSERT_EQ (editor.populateMatrixList (folder.folder), 1);
    writeMatrix (folder / "second.wav", 2, 2, 1024);
    const auto logStart = rig.logText().length();

    rig.ui().outputsCbox->setSelectedItemIndex (2, juce::sendNotificationSync);

    EXPECT_EQ (rig.processor.properties.outsParam->get(), 3);
    EXPECT_TRUE (rig.logText().substring (logStart).contains ("The number of output channels has been changed: 3"));
    EXPECT_EQ (editor.matrixFiles.size(), 1u);
}

TEST (PanelBehaviour, InformationBoxesDescribeTheChosenFile)
{
    struct Case { int channels, frames, inputs; const char* taps; };
    const Case cases[] = {
        { 2, 48000, 4, "12000" },
        { 2, 48001, 2, "24000" },
        { 1, 3000, 3, "1000" },
    };

    for (const auto& c : cases)
    {
        TempFolder folder;
        writeSoundFile (folder / "m.wav", c.channels, c.frames, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
        EditorRig rig;
        *rig.processor.properties.insParam = c.inputs;
        auto& editor = rig.openEditor();
        ASSERT_EQ (editor.populateMatrixList (folder.folder), 1);
        auto& ui = rig.ui();

        ui.matrixCbox->setText ("m", juce::dontSendNotification);
        ui.updateMatrixInfo();

        EXPECT_EQ (ui.channelsTbox->getText(), juce::String (c.channels));
        EXPECT_EQ (ui.framesTbox->getText(), juce::String (c.frames));
        EXPECT_EQ (ui.cellsizeTbox->getText(), c.taps) << c.frames << " frames, " << c.inputs << " inputs";
        EXPECT_EQ (ui.formatTbox->getText(), "Microsoft WAV  24 bit");

        ui.matrixCbox->setText ("unknown", juce::dontSendNotification);
        ui.updateMatrixInfo();
        EXPECT_EQ (ui.channelsTbox->getText(), "0");
        EXPECT_EQ (ui.framesTbox->getText(), "0");
        EXPECT_EQ (ui.cellsizeTbox->getText(), "0");
        EXPECT_EQ (ui.formatTbox->getText(), "");

        ui.setFirTaps (4711);
        EXPECT_EQ (ui.cellsizeTbox->getText(), "4711");
    }
}

TEST (PanelBehaviour, ChoosingANameWithoutARecordLoadsNothing)
{
    TempFolder folder;
    TempFolder empty;
    writeMatrix (folder / "gone.wav", 2, 2, 1024);
    EditorRig rig;
    ModalResponder responder;
    auto& editor = rig.openEditor();
    ASSERT_EQ (editor.populateMatrixList (folder.folder), 1);
    ASSERT_EQ (editor.populateMatrixList (empty.folder), 0); // the old item stays listed
    rig.ui().clearError();
    const auto logStart = rig.logText().length();

    choose (*rig.ui().matrixCbox, "gone");

    EXPECT_EQ (rig.ui().cellsizeTbox->getText(), "0");
    EXPECT_EQ (rig.ui().statusTbox->getText(), "Ready.");
    EXPECT_FALSE (rig.logText().substring (logStart).contains ("matrix loaded"));
    EXPECT_TRUE (responder.seen.empty());
}

//==============================================================================
TEST (AutoreloadPeriod, AcceptsOnlyPeriodsAboveOneHundredMilliseconds)
{
    struct Case { const char* typed; int result; int stored; bool warned; };
    const Case cases[] = {
        { "100", -1, 1000, true },
        { "101", 101, 101, false },
        { "250abc", 250, 250, false },
        { "  +300", 300, 300, false },
        { "abc", -1, 1000, true },
        { "-500", -1, 1000, true },
    };

    for (const auto& c : cases)
    {
        EditorRig rig;
        ModalResponder responder;
        auto& editor = rig.openEditor();
        responder.queue (ModalResponder::enterPeriod (c.typed));

        EXPECT_EQ (editor.askAutoreloadPeriod(), c.result) << c.typed;
        EXPECT_EQ (rig.processor.properties.getAutoreloadPeriod(), c.stored) << c.typed;

        ASSERT_EQ (responder.seen.size(), c.warned ? 2u : 1u) << c.typed;
        EXPECT_EQ (responder.seen[0].title, "Quillmere");
        EXPECT_EQ (responder.seen[0].message, "Select timeout for autoreload module");
        EXPECT_EQ (responder.seen[0].fieldText, "1000") << "the field starts with the stored period";

        if (c.warned)
        {
            EXPECT_EQ (responder.seen[1].title, "Quillmere");
            EXPECT_EQ (responder.seen[1].message, "Bad timeout value. Must be > 100 ms.");
        }
    }
}

TEST (AutoreloadPeriod, CancelStoresNothing)
{
    EditorRig rig;
    ModalResponder responder;
    auto& editor = rig.openEditor();
    rig.processor.properties.setAutoreloadPeriod (500);
    responder.queue ([] (juce::AlertWindow& window) {
        window.getTextEditor ("AutoreloadTimeout")->setText ("900");
        window.exitModalState (0);
    });

    EXPECT_EQ (editor.askAutoreloadPeriod(), -1);
    EXPECT_EQ (rig.processor.properties.getAutoreloadPeriod(), 500);
    ASSERT_EQ (responder.seen.size(), 1u);
    EXPECT_EQ (responder.seen[0].fieldText, "500");
}

TEST (AutoreloadToggle, CancelledDialogTurnsTheToggleAndTheParameterOff)
{
    EditorRig rig;
    ModalResponder responder;
    rig.openEditor();
    auto& ui = rig.ui();
    ui.clearError();
    const auto logStart = rig.logText().length();
    responder.queue (ModalResponder::cancel());

    ui.autoreloadCheck->triggerClick();
    pumpUntil ([&] { return ! responder.seen.empty(); }, 3000);
    pump (50);

    EXPECT_FALSE (ui.autoreloadCheck->getToggleState());
    EXPECT_FALSE (rig.processor.properties.autoreloadParam->get()) << "the window shows what runs";
    EXPECT_FALSE (rig.logText().substring (logStart).contains ("reloader"));
    EXPECT_EQ (ui.statusHistory.size(), 1u);
}

TEST (AutoreloadToggle, StartsAndStopsTheWatcherForTheChosenFile)
{
    TempFolder folder;
    EditorRig rig;
    ModalResponder responder;
    ASSERT_NO_FATAL_FAILURE (openOnALoadedMatrix (rig, folder));
    auto& ui = rig.ui();
    auto logStart = rig.logText().length();

    responder.queue (ModalResponder::enterPeriod ("400"));
    ui.autoreloadCheck->triggerClick(); // the user's click, as from the keyboard
    ASSERT_TRUE (pumpUntil ([&] { return ui.statusTbox->getText() == "Listening for filter change."; }, 3000));

    EXPECT_TRUE (ui.autoreloadCheck->getToggleState());
    EXPECT_EQ (rig.processor.properties.getAutoreloadPeriod(), 400);
    EXPECT_EQ (ui.statusTbox->getText(), "Listening for filter change.");
    // The watcher follows the parameter at once, and restarts with the period the user gave.
    auto log = rig.logLinesSince (logStart);
    int lastStart = -1;
    for (int i = 0; i < log.size(); ++i)
        if (log[i] == "Starting filter reloader...")
            lastStart = i;
    EXPECT_GE (log.indexOf ("Starting reloader"), 0);
    EXPECT_LT (log.indexOf ("Starting reloader"), lastStart);
    EXPECT_TRUE (rig.processor.filterReloader.isThreadRunning());
    EXPECT_EQ (rig.processor.filterReloader.pollPeriodMs, 400);

    logStart = rig.logText().length();
    ui.autoreloadCheck->triggerClick();
    ASSERT_TRUE (pumpUntil ([&] { return ! ui.autoreloadCheck->getToggleState(); }, 3000));
    EXPECT_TRUE (rig.logText().substring (logStart).contains ("Stopping reloader"));
    EXPECT_FALSE (rig.processor.filterReloader.isThreadRunning());
    EXPECT_EQ (ui.statusTbox->getText(), "Filter loaded.");
    EXPECT_EQ (responder.seen.size(), 1u) << "switching off asks nothing";
}

// "FilterAutoreload" changed by anyone but the user's click (automation on the message
// thread or on another one, a restored state) opens no dialog, which would block the
// host's message thread: it switches the watcher with the stored period.
TEST (AutoreloadToggle, ChangesThatAreNotTheUsersClickSwitchTheWatcherWithoutADialog)
{
    TempFolder folder;
    EditorRig rig;
    ModalResponder responder;
    ASSERT_NO_FATAL_FAILURE (openOnALoadedMatrix (rig, folder));
    auto& ui = rig.ui();
    rig.processor.properties.setAutoreloadPeriod (250);
    auto& parameter = *rig.processor.properties.autoreloadParam;

    juce::MemoryBlock stateOn, stateOff;
    parameter.setValueNotifyingHost (1.0f);
    rig.processor.getStateInformation (stateOn);
    parameter.setValueNotifyingHost (0.0f);
    rig.processor.getStateInformation (stateOff);
    pump (50);

    struct Source
    {
        const char* name;
        std::function<void (bool)> set;
    };
    const Source sources[] = {
        { "automation on the message thread", [&] (bool on) { parameter.setValueNotifyingHost (on ? 1.0f : 0.0f); } },
        { "automation on another thread", [&] (bool on) { std::thread ([&] { parameter.setValueNotifyingHost (on ? 1.0f : 0.0f); }).join(); } },
        { "state restore", [&] (bool on) {
              const auto& state = on ? stateOn : stateOff;
              rig.processor.setStateInformation (state.getData(), static_cast<int> (state.getSize()));
          } },
    };

    for (const auto& source : sources)
    {
        SCOPED_TRACE (source.name);
        auto logStart = rig.logText().length();
        source.set (true);
        ASSERT_TRUE (pumpUntil ([&] { return ui.statusTbox->getText() == "Listening for filter change."; }, 3000));
        pump (50);

        EXPECT_TRUE (responder.seen.empty()) << "a dialog opened: " << responder.seen.front().message;
        EXPECT_TRUE (ui.autoreloadCheck->getToggleState());
        EXPECT_TRUE (rig.logText().substring (logStart).contains ("Starting reloader"));
        EXPECT_EQ (rig.processor.properties.getAutoreloadPeriod(), 250);

        logStart = rig.logText().length();
        source.set (false);
        ASSERT_TRUE (pumpUntil ([&] { return ! ui.autoreloadCheck->getToggleState(); }, 3000));
        EXPECT_TRUE (rig.logText().substring (logStart).contains ("Stopping reloader"));
        EXPECT_EQ (ui.statusTbox->getText(), "Filter loaded.");
        responder.seen.clear();
    }
}

TEST (AutoreloadToggle, OnWhileThePanelIsBuiltOpensNoDialogAndStartsNothing)
{
    EditorRig rig;
    ModalResponder responder;
    *rig.processor.properties.autoreloadParam = true;
    const auto logStart = rig.logText().length();

    // The attachment reports the state inside the constructor, before any file is listed.
    rig.openEditor();
    pump (100);

    EXPECT_TRUE (responder.seen.empty());
    EXPECT_TRUE (rig.ui().autoreloadCheck->getToggleState());
    EXPECT_FALSE (rig.logText().substring (logStart).contains ("Starting reloader"));
}

TEST (PanelBehaviour, ResetAndZeroLatencyClicksCauseNoPanelReaction)
{
    EditorRig rig;
    rig.openEditor();
    auto& ui = rig.ui();
    ui.clearError();
    const auto history = ui.statusHistory;

    ui.resetButton->triggerClick();
    pump (50);
    ui.buttonClicked (ui.zerolatencyCheck.get());

    EXPECT_EQ (ui.statusHistory, history);
    EXPECT_EQ (ui.statusTbox->getText(), "Ready.");
}

//==============================================================================
TEST (EditorStart, LoadsTheRememberedMatrixOnceTheEditorStands)
{
    TempFolder folder;
    writeMatrix (folder / "other.wav", 2, 2, 1024);
    writeMatrix (folder / "kept.wav", 2, 2, 1536);
    EditorRig rig;
    ModalResponder responder;
    rig.processor.properties.setFilterPath ((folder / "kept.wav").getFullPathName());

    rig.openEditor();
    EXPECT_EQ (rig.ui().matrixCbox->getText(), "kept");
    EXPECT_TRUE (pumpUntil ([&] { return rig.ui().statusTbox->getText() == "Filter loaded."; }, 2000));
    EXPECT_EQ (rig.ui().cellsizeTbox->getText(), "1536");
    EXPECT_EQ (rig.ui().matrixCbox->getSelectedId(), 3000 + (rig.editor->matrixFiles[0].name == "kept" ? 0 : 1));
}

TEST (EditorStart, ShowsARememberedNameThatIsNotListedWithoutSelectingIt)
{
    TempFolder folder;
    writeMatrix (folder / "listed.wav", 2, 2, 1024);
    EditorRig rig;
    ModalResponder responder;
    rig.processor.properties.setFilterPath ((folder / "absent.wav").getFullPathName());

    rig.openEditor();
    pump (100);

    EXPECT_EQ (rig.ui().matrixCbox->getText(), "absent");
    EXPECT_EQ (rig.ui().matrixCbox->getSelectedId(), 0);
    EXPECT_EQ (rig.ui().statusTbox->getText(), "Ready.");
}

//==============================================================================
namespace
{
    // Answers the framework's own directory chooser (used when no native one is installed).
    class ChooserResponder : private juce::Timer
    {
    public:
        explicit ChooserResponder (std::function<void (juce::FileChooserDialogBox&, juce::FileBrowserComponent&)> answerToUse)
            : answer (std::move (answerToUse))
        {
            startTimer (20);
        }

        ~ChooserResponder() override { stopTimer(); }

        juce::String title;
        juce::File startFolder;
        bool answered = false;

    private:
        void timerCallback() override
        {
            auto* box = dynamic_cast<juce::FileChooserDialogBox*> (juce::Component::getCurrentlyModalComponent());

            if (box == nullptr || answered)
                return;

            auto* browser = findBrowser (*box);
            if (browser == nullptr)
                return;

            answered = true;
            title = box->getName();
            startFolder = browser->getRoot();
            answer (*box, *browser);
        }

        static juce::FileBrowserComponent* findBrowser (juce::Component& parent)
        {
            for (auto* child : parent.getChildren())
            {
                if (auto* browser = dynamic_cast<juce::FileBrowserComponent*> (child))
                    return browser;
                if (auto* inner = findBrowser (*child))
                    return inner;
            }
            return nullptr;
        }

        std::function<void (juce::FileChooserDialogBox&, juce::FileBrowserComponent&)> answer;
    };
}

TEST (PanelBehaviour, TheFolderButtonScansTheChosenDirectory)
{
    if (juce::FileChooser::isPlatformDialogAvailable())
        GTEST_SKIP() << "a native chooser (zenity or kdialog) is installed and cannot be answered from here";

    TempFolder start;
    TempFolder chosen;
    writeMatrix (chosen / "m.wav", 2, 2, 1024);
    EditorRig rig;
    auto& editor = rig.openEditor();
    editor.populateMatrixList (start.folder);

    ChooserResponder responder ([&] (juce::FileChooserDialogBox& box, juce::FileBrowserComponent& browser) {
        browser.setRoot (chosen.folder);
        box.exitModalState (1);
    });
    rig.ui().changeDirButton->triggerClick();
    ASSERT_TRUE (pumpUntil ([&] { return responder.answered; }, 5000));
    pump (100);

    EXPECT_EQ (responder.title, "Choose a directory containing audio files");
    EXPECT_EQ (responder.startFolder, start.folder);
    EXPECT_EQ (rig.ui().pathTbox->getText(), chosen.folder.getFullPathName());
    ASSERT_EQ (editor.matrixFiles.size(), 1u);
    EXPECT_EQ (editor.matrixFiles[0].name, "m");
}

TEST (PanelBehaviour, TheFolderButtonStartsInTheStoredFolderAndCancelChangesNothing)
{
    if (juce::FileChooser::isPlatformDialogAvailable())
        GTEST_SKIP() << "a native chooser (zenity or kdialog) is installed and cannot be answered from here";

    TempFolder stored;
    EditorRig rig;
    rig.processor.properties.setFilterPath ((stored / "m.wav").getFullPathName());
    auto& editor = rig.openEditor();
    rig.ui().pathTbox->setText ("/no/such/folder", false);

    ChooserResponder responder ([] (juce::FileChooserDialogBox& box, juce::FileBrowserComponent&) { box.exitModalState (0); });
    rig.ui().changeDirButton->triggerClick();
    ASSERT_TRUE (pumpUntil ([&] { return responder.answered; }, 5000));
    pump (100);

    EXPECT_EQ (responder.startFolder, stored.folder);
    EXPECT_EQ (rig.ui().pathTbox->getText(), "/no/such/folder");
    EXPECT_TRUE (editor.matrixFiles.empty());
}

TEST (AutoreloadToggle, ClosingTheWindowWhileThePeriodDialogIsOpenIsSafe)
{
    EditorRig rig;
    ModalResponder responder;
    rig.openEditor();
    const auto period = rig.processor.properties.getAutoreloadPeriod();
    responder.queue ([&rig] (juce::AlertWindow& window) {
        rig.closeEditor(); // as a host may do from the dialog's nested loop
        window.getTextEditor ("AutoreloadTimeout")->setText ("700");
        window.exitModalState (1);
    });

    rig.ui().autoreloadCheck->triggerClick();
    ASSERT_TRUE (pumpUntil ([&] { return rig.editor == nullptr && ! responder.seen.empty(); }, 3000));
    pump (100);

    // Without its editor nothing shows that the processor is still there: nothing is stored.
    EXPECT_EQ (rig.processor.properties.getAutoreloadPeriod(), period);
}

// A host may delete the editor and then the processor from inside the dialog's nested loop;
// answering the dialog afterwards must write into neither (ASan reports it when it does).
TEST (AutoreloadToggle, DeletingEditorAndProcessorWhileThePeriodDialogIsOpenIsSafe)
{
    auto processor = std::make_unique<QuillmereAudioProcessor>();
    processor->setRateAndBufferSizeDetails (48000.0, 512);
    processor->prepareToPlay (48000.0, 512);
    std::unique_ptr<juce::AudioProcessorEditor> editor (processor->createEditorIfNeeded());
    auto& ui = *dynamic_cast<QuillmereAudioProcessorEditor&> (*editor).ui;
    ModalResponder responder;
    responder.queue ([&] (juce::AlertWindow& window) {
        editor.reset();
        processor.reset();
        window.getTextEditor ("AutoreloadTimeout")->setText ("700");
        window.exitModalState (1);
    });

    ui.autoreloadCheck->triggerClick();
    ASSERT_TRUE (pumpUntil ([&] { return processor == nullptr && ! responder.seen.empty(); }, 3000));
    pump (100);
}

// The window's own reload of the remembered matrix is nobody's direct request: a failure is
// told in a box that waits for the message loop.
TEST (EditorStart, ARememberedMatrixThatFailsToLoadIsToldWithoutAModalLoop)
{
    TempFolder folder;
    writeMatrix (folder / "kept.wav", 2, 2, 1024);
    EditorRig rig;
    rig.processor.properties.setFilterPath ((folder / "kept.wav").getFullPathName());

    std::vector<QM::WarningBox::Mode> modes;
    struct PresenterScope
    {
        ~PresenterScope() { QM::WarningBox::setPresenter (previous); }
        QM::WarningBox::Presenter previous;
    } presenter { QM::WarningBox::setPresenter ([&modes] (QM::WarningBox::Mode mode, const juce::String& title, const juce::String&) {
        if (title == "File Open Error...")
            modes.push_back (mode);
    }) };

    rig.openEditor();
    (folder / "kept.wav").deleteFile(); // gone between the scan and the load
    pumpUntil ([&] { return ! modes.empty(); }, 2000);
    pump (50);

    ASSERT_EQ (modes.size(), 1u);
    EXPECT_EQ (modes[0], QM::WarningBox::Mode::async);
    EXPECT_EQ (rig.ui().statusTbox->getText(), "Ready.");
}
