/*
 * Tests the editor's control panel as a host would open it through EditorRig: its 35 children in
 * creation order with names, bounds and captions, which of them move on resize, the combo boxes'
 * contents and item ids, the parameter attachments, text justification and fonts. It then drives
 * the status line's history and error display, and checks that versionText carries the day of the
 * year counted from zero. Expected layout comes from componentTable; the tests read the panel's
 * public members directly.
 */
#include "EditorTestRig.h"

#include "editor/LookAndFeel.h"

using namespace QM::EditorTest;

namespace
{
    // One expected child of the panel, matched by index against getChildComponent.
    struct Row
    {
        const char* name;
        const char* text; // nullptr: a control without a caption of its own
        juce::Rectangle<int> bounds;
    };

    // Creation order, which is also the stacking order.
    const Row componentTable[] = {
        { "inputGroup", "input", { 24, 2, 140, 240 } },
        { "inputsCbox", nullptr, { 40, 46, 100, 20 } },
        { "inputLabel", "channels:", { 40, 26, 100, 20 } },
        { "fftsizeCbox", nullptr, { 40, 94, 100, 20 } },
        { "fftsizeLabel", "FFT size:", { 40, 74, 100, 20 } },
        { "modeLabel", "mode:", { 40, 122, 100, 20 } },
        { "modeCbox", nullptr, { 40, 146, 100, 20 } },
        { "zerolatencyCheck", "zero latency", { 40, 182, 120, 20 } },
        { "autoreloadCheck", "autoreload", { 40, 206, 120, 20 } },
        { "titleLabel", "Quillmere", { 550, 274, 300, 56 } },
        { "matrixGroup", "matrix", { 184, 2, 480, 240 } },
        { "matrixCbox", nullptr, { 200, 32, 290, 24 } },
        { "changeDirButton", "...", { 624, 210, 26, 22 } },
        { "channelsLabel", "channels:", { 200, 64, 100, 20 } },
        { "framesLabel", "samples:", { 202, 94, 100, 20 } },
        { "cellsizeLabel", "FIR taps:", { 202, 124, 100, 20 } },
        { "channelsTbox", nullptr, { 300, 64, 80, 20 } },
        { "framesTbox", nullptr, { 302, 94, 80, 20 } },
        { "cellsizeTbox", nullptr, { 302, 124, 80, 20 } },
        { "pathLabel", "current path:", { 200, 184, 100, 20 } },
        { "pathTbox", nullptr, { 200, 210, 422, 22 } },
        { "outputGroup", "output", { 684, 86, 140, 80 } },
        { "outputsLabel", "channels:", { 700, 106, 100, 20 } },
        { "outputsCbox", nullptr, { 700, 126, 100, 20 } },
        { "gainGroup", "gain", { 510, 22, 136, 160 } },
        { "gainSlider", nullptr, { 530, 46, 100, 120 } },
        { "versionLabel", nullptr, { 692, 8, 150, 24 } },
        { "rescanButton", "rescan", { 404, 64, 86, 40 } },
        { "formatLabel", "data format:", { 200, 154, 100, 20 } },
        { "formatTbox", nullptr, { 300, 154, 191, 20 } },
        { "resetButton", "reset", { 405, 112, 86, 32 } },
        { "hosfsGroup", "host fs", { 24, 258, 140, 56 } },
        { "hostfsTbox", nullptr, { 40, 286, 100, 20 } },
        { "statusGroup", "status", { 184, 258, 352, 56 } },
        { "statusTbox", nullptr, { 200, 286, 317, 20 } },
    };

    // Tries Label, GroupComponent and Button in turn, so a toggle button's caption is its button
    // text; any other type yields an empty string.
    juce::String captionOf (juce::Component& component)
    {
        if (auto* label = dynamic_cast<juce::Label*> (&component))
            return label->getText();
        if (auto* group = dynamic_cast<juce::GroupComponent*> (&component))
            return group->getText();
        if (auto* button = dynamic_cast<juce::Button*> (&component))
            return button->getButtonText();
        return {};
    }

    // Item texts in display order, for comparison with a whole StringArray.
    juce::StringArray itemTexts (const juce::ComboBox& box)
    {
        juce::StringArray texts;
        for (int i = 0; i < box.getNumItems(); ++i)
            texts.add (box.getItemText (i));
        return texts;
    }

    // Item ids in display order, since a combo box's ids are separate from its indices.
    juce::Array<int> itemIds (const juce::ComboBox& box)
    {
        juce::Array<int> ids;
        for (int i = 0; i < box.getNumItems(); ++i)
            ids.add (box.getItemId (i));
        return ids;
    }

    // Consecutive ids from first: idRange (4000, 3) gives 4000, 4001, 4002.
    juce::Array<int> idRange (int first, int count)
    {
        juce::Array<int> ids;
        for (int i = 0; i < count; ++i)
            ids.add (first + i);
        return ids;
    }

    // Noon local time on the given day; the month counts from 0 as juce::Time does, so (2021, 1,
    // 1) is 1 February.
    juce::int64 localMillis (int year, int month, int day)
    {
        return juce::Time (year, month, day, 12, 0).toMilliseconds();
    }
}

// Each child is compared with the table row at the same index, so a change in creation order fails
// even when every bound is right.
TEST (ControlPanel, HoldsTheThirtyFiveComponentsInOrderWithTheirCaptionsAndBounds)
{
    EditorRig rig;
    auto& editor = rig.openEditor();
    auto& ui = rig.ui();

    EXPECT_EQ (editor.getWidth(), 850);
    EXPECT_EQ (editor.getHeight(), 330);
    // The panel is the editor's only child of its own (the framework may add its splash).
    for (auto* child : editor.getChildren())
        EXPECT_TRUE (child == &ui || dynamic_cast<juce::JUCESplashScreen*> (child) != nullptr) << child->getName();
    EXPECT_GE (editor.getIndexOfChildComponent (&ui), 0);
    EXPECT_EQ (ui.getBounds(), juce::Rectangle<int> (0, 0, 850, 330));
    // ASSERT rather than EXPECT: the loop below indexes 35 rows and 35 children.
    ASSERT_EQ (ui.getNumChildComponents(), 35);

    for (int i = 0; i < 35; ++i)
    {
        const auto& row = componentTable[i];
        auto& child = *ui.getChildComponent (i);
        SCOPED_TRACE (row.name);
        EXPECT_EQ (child.getName(), row.name);
        EXPECT_EQ (child.getBounds(), row.bounds);
        EXPECT_TRUE (child.isVisible());

        // Rows with nullptr text name controls whose caption is not compared.
        if (row.text != nullptr)
        {
            EXPECT_EQ (captionOf (child), row.text);
        }
    }

    // pathTbox ends at x 200 + 422 = 622, just left of the button at 624, the neighbour on the
    // side this flag marks as connected.
    EXPECT_EQ (ui.changeDirButton->getConnectedEdgeFlags(), juce::Button::ConnectedOnLeft);
}

// Grows the panel from 850 by 330 to 900 by 400: the title keeps its distance to the right and
// bottom edges, moving from (550, 274) to (600, 344); the version label follows only the right
// edge, x 692 to 742 at y 8; the other controls stay put.
TEST (ControlPanel, OnlyTitleAndVersionFollowTheEdgesWhenResized)
{
    EditorRig rig;
    rig.openEditor();
    auto& ui = rig.ui();

    ui.setSize (900, 400);

    EXPECT_EQ (ui.titleLabel->getBounds(), juce::Rectangle<int> (600, 344, 300, 56));
    EXPECT_EQ (ui.versionLabel->getBounds(), juce::Rectangle<int> (742, 8, 150, 24));
    EXPECT_EQ (ui.inputGroup->getBounds(), juce::Rectangle<int> (24, 2, 140, 240));
    EXPECT_EQ (ui.statusTbox->getBounds(), juce::Rectangle<int> (200, 286, 317, 20));
}

// Channel counts are set before the editor opens, so the boxes must show the values present at
// creation.
TEST (ControlPanel, ListsShowTheParametersWithTheirItemIds)
{
    EditorRig rig;
    auto& properties = rig.processor.properties;
    *properties.insParam = 3;
    *properties.outsParam = 5;
    rig.openEditor();
    auto& ui = rig.ui();

    juce::StringArray channels;
    for (int i = 1; i <= 64; ++i)
        channels.add (juce::String (i));

    EXPECT_EQ (itemTexts (*ui.inputsCbox), channels);
    // Each list has its own id base: 4000 for inputs, 5000 for outputs, 1000 for FFT sizes, 2000
    // for modes.
    EXPECT_EQ (itemIds (*ui.inputsCbox), idRange (4000, 64));
    EXPECT_EQ (itemTexts (*ui.outputsCbox), channels);
    EXPECT_EQ (itemIds (*ui.outputsCbox), idRange (5000, 64));
    EXPECT_EQ (ui.inputsCbox->getText(), "3");
    EXPECT_EQ (ui.outputsCbox->getText(), "5");

    // The output count follows the matrix file: the user never picks it.
    EXPECT_FALSE (ui.outputsCbox->isEnabled());
    EXPECT_TRUE (ui.inputsCbox->isEnabled());

    const auto& fftChoices = properties.fftSizeParam->choices;
    EXPECT_EQ (itemTexts (*ui.fftsizeCbox), fftChoices);
    EXPECT_EQ (itemIds (*ui.fftsizeCbox), idRange (1000, fftChoices.size()));
    // The FFT list mirrors the parameter's choices and shows its current index.
    EXPECT_EQ (ui.fftsizeCbox->getText(), fftChoices[properties.fftSizeParam->getIndex()]);

    EXPECT_EQ (itemTexts (*ui.modeCbox), juce::StringArray ("Multi", "Diagonal"));
    EXPECT_EQ (itemIds (*ui.modeCbox), idRange (2000, 2));
    EXPECT_EQ (ui.modeCbox->getText(), "Multi");

    EXPECT_EQ (ui.matrixCbox->getNumItems(), 0);
    EXPECT_EQ (ui.matrixCbox->getTextWhenNoChoicesAvailable(), "(no choices)");
    // 48000 is the rate EditorRig prepares by default.
    EXPECT_EQ (ui.hostfsTbox->getText(), "48000");
    EXPECT_EQ (ui.pathTbox->getText(), properties.getFilterFolder());
    EXPECT_EQ (ui.versionLabel->getText(), versionText());
}

// Opening the editor and letting 100 ms of messages run must leave no channel-change lines in the
// log: filling the lists from the parameters is not a change.
TEST (ControlPanel, ShowingTheParametersCallsNoChannelReaction)
{
    EditorRig rig;
    rig.openEditor();
    pump (100);

    const auto log = rig.logText();
    EXPECT_FALSE (log.contains ("The number of input channels has been changed"));
    EXPECT_FALSE (log.contains ("The number of output channels has been changed"));
}

TEST (ControlPanel, AttachedControlsFollowAndDriveTheirParameters)
{
    EditorRig rig;
    ModalResponder responder; // a rebuilt engine reloads the remembered matrix, which may fail
    rig.openEditor();
    auto& ui = rig.ui();
    auto& properties = rig.processor.properties;

    // sendNotificationSync makes each pick reach its parameter before the check; the gain check
    // below runs the other way, from parameter to slider.
    ui.modeCbox->setSelectedItemIndex (1, juce::sendNotificationSync);
    EXPECT_EQ (properties.modeParam->getIndex(), 1);

    ui.fftsizeCbox->setSelectedItemIndex (1, juce::sendNotificationSync);
    EXPECT_EQ (properties.fftSizeParam->getIndex(), 1);

    *properties.gainParam = 6.0f;
    EXPECT_DOUBLE_EQ (ui.gainSlider->getValue(), 6.0);
    EXPECT_TRUE (ui.gainSlider->getTextFromValue (ui.gainSlider->getValue()).endsWith (" dB"));
    // A range of plus and minus 24 dB; a double click returns the slider to 0.
    EXPECT_DOUBLE_EQ (ui.gainSlider->getMinimum(), -24.0);
    EXPECT_DOUBLE_EQ (ui.gainSlider->getMaximum(), 24.0);
    EXPECT_TRUE (ui.gainSlider->isDoubleClickReturnEnabled());
    EXPECT_DOUBLE_EQ (ui.gainSlider->getDoubleClickReturnValue(), 0.0);
    EXPECT_EQ (ui.gainSlider->getSliderStyle(), juce::Slider::RotaryVerticalDrag);
    EXPECT_EQ (ui.gainSlider->getTextBoxPosition(), juce::Slider::TextBoxBelow);
}

// The title, version and numeric boxes are right-aligned, the path, format and status boxes
// left-aligned, and the channel and matrix lists centred-left.
TEST (ControlPanel, JustifiesTextsAsLaidOut)
{
    EditorRig rig;
    rig.openEditor();
    auto& ui = rig.ui();
    const auto right = juce::Justification (juce::Justification::right);
    const auto left = juce::Justification (juce::Justification::left);
    const auto centredLeft = juce::Justification (juce::Justification::centredLeft);

    EXPECT_EQ (ui.titleLabel->getJustificationType(), right);
    EXPECT_EQ (ui.versionLabel->getJustificationType(), right);
    EXPECT_EQ (ui.pathLabel->getJustificationType(), centredLeft);

    for (auto* box : { ui.channelsTbox.get(), ui.framesTbox.get(), ui.cellsizeTbox.get(), ui.hostfsTbox.get() })
        EXPECT_EQ (box->getJustificationType(), right) << box->getName();

    for (auto* box : { ui.pathTbox.get(), ui.formatTbox.get(), ui.statusTbox.get() })
        EXPECT_EQ (box->getJustificationType(), left) << box->getName();

    for (auto* box : { ui.inputsCbox.get(), ui.outputsCbox.get(), ui.matrixCbox.get() })
        EXPECT_EQ (box->getJustificationType(), centredLeft) << box->getName();

    // The status and path boxes only display text: read-only, single line, without a caret.
    for (auto* box : { ui.statusTbox.get(), ui.pathTbox.get() })
    {
        EXPECT_TRUE (box->isReadOnly());
        EXPECT_FALSE (box->isMultiLine());
        EXPECT_FALSE (box->isCaretVisible());
    }
}

TEST (ControlPanel, TextBoxesUseTheBodyTypefaceAfterTheFontsAreApplied)
{
    EditorRig rig;
    rig.openEditor();
    auto& ui = rig.ui();
    // Stops at once if the panel's LookAndFeel is not QM::LookAndFeel, whose defaultFont the loop
    // compares against.
    auto* lookAndFeel = dynamic_cast<QM::LookAndFeel*> (&ui.getLookAndFeel());
    ASSERT_NE (lookAndFeel, nullptr);

    for (auto* box : { ui.statusTbox.get(), ui.pathTbox.get(), ui.hostfsTbox.get() })
        EXPECT_EQ (box->getFont().getTypefaceName(), lookAndFeel->defaultFont.getTypefaceName()) << box->getName();

    EXPECT_EQ (ui.gainSlider->getNumDecimalPlacesToDisplay(), 1);
}

//==============================================================================
TEST (StatusLine, KeepsItsHistoryAndShowsErrorsOverIt)
{
    EditorRig rig;
    rig.openEditor();
    auto& ui = rig.ui();
    auto status = [&ui] { return ui.statusTbox->getText(); };
    // isColourSpecified looks only at the box itself, so an inherited colour does not count as
    // red.
    auto isRed = [&ui] { return ui.statusTbox->isColourSpecified (juce::TextEditor::textColourId)
                             && ui.statusTbox->findColour (juce::TextEditor::textColourId) == juce::Colour (0xffff0000); };

    ui.clearError(); // the empty home folder held no matrix file
    ASSERT_EQ (ui.statusHistory, std::deque<juce::String> { "Ready." });
    EXPECT_EQ (status(), "Ready.");
    EXPECT_FALSE (isRed());

    // popStatus never removes the last remaining entry.
    ui.popStatus(); // the first entry stays
    EXPECT_EQ (ui.statusHistory.size(), 1u);
    EXPECT_EQ (status(), "Ready.");

    ui.pushStatus ("Filter loaded.");
    // A push equal to the top entry is ignored, so the history holds "Ready." and one "Filter
    // loaded.".
    ui.pushStatus ("Filter loaded."); // the same text again adds nothing
    EXPECT_EQ (ui.statusHistory.size(), 2u);
    EXPECT_EQ (status(), "Filter loaded.");

    ui.popStatus();
    EXPECT_EQ (status(), "Ready.");

    ui.showError ("Specified path is not a directory.");
    EXPECT_EQ (status(), "Specified path is not a directory.");
    EXPECT_TRUE (isRed());

    ui.pushStatus ("Listening for filter change.");
    ui.pushStatus ("Filter loaded.");
    // The pop removes "Filter loaded." beneath the error, leaving "Listening for filter change."
    // on top.
    ui.popStatus();
    EXPECT_EQ (status(), "Specified path is not a directory.");
    EXPECT_TRUE (isRed());

    // Clearing the error reveals that top entry and sets the text colour explicitly, so it stays
    // specified but is no longer red.
    ui.clearError();
    EXPECT_EQ (status(), "Listening for filter change.");
    EXPECT_FALSE (isRed());
    EXPECT_TRUE (ui.errorText.isEmpty());
    EXPECT_EQ (ui.statusTbox->findColour (juce::TextEditor::textColourId), juce::Colour (0xff13b1e2));
}

// Both overloads must reach the same duplicate check: after "Ready." the second push adds nothing,
// leaving two entries.
TEST (StatusLine, PushWithACharacterStringIsTheSameAsWithAString)
{
    EditorRig rig;
    rig.openEditor();
    auto& ui = rig.ui();
    ui.clearError();

    ui.pushStatus (juce::String ("Reloading filter..."));
    ui.pushStatus ("Reloading filter...");
    EXPECT_EQ (ui.statusHistory.size(), 2u);
}

//==============================================================================
TEST (VersionText, CarriesTheDayOfTheYearCountedFromZero)
{
    // Days count from 0: 1 February is 31, 1 March of leap year 2020 is 31 + 29 = 60, and 31
    // December is 364, or 365 in a leap year.
    struct Case { int year, month, day, expected; };
    const Case cases[] = {
        { 2021, 0, 1, 0 },    // 1 January
        { 2021, 1, 1, 31 },   // 1 February
        { 2021, 11, 31, 364 },
        { 2020, 11, 31, 365 }, // 31 December of a leap year
        { 2020, 2, 1, 60 },   // 1 March of a leap year
    };

    // The expected string is "1.0.3 (" then the day number then ")"; the trace prints the month
    // counted from 1.
    for (const auto& c : cases)
        EXPECT_EQ (versionText (localMillis (c.year, c.month, c.day)), "1.0.3 (" + juce::String (c.expected) + ")")
            << c.year << "-" << c.month + 1 << "-" << c.day;
}
