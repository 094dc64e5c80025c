#include "editor/QMui.h"

#include "core/QuillmereAudioProcessor.h"
#include "editor/LookAndFeel.h"
#include "editor/QuillmereAudioProcessorEditor.h"
#include "editor/TextConversions.h"
#include "engine/SoundFile.h"

#include "EditorBinaryData.h"

#include <ctime>
#include <utility>

namespace
{
    const juce::Colour errorColour { 0xffff0000 };
    constexpr int inputItemIdBase = 4000;
    constexpr int outputItemIdBase = 5000;
    constexpr int fftSizeItemIdBase = 1000;
    constexpr int modeItemIdBase = 2000;
}

juce::String versionText()
{
    return versionText (juce::Time::currentTimeMillis());
}

juce::String versionText (juce::int64 millisecondsSinceEpoch)
{
    const auto seconds = static_cast<std::time_t> (millisecondsSinceEpoch / 1000);
    std::tm local {};
    const int dayOfYear = localtime_r (&seconds, &local) != nullptr ? local.tm_yday : 0;
    return juce::String (JucePlugin_VersionString) + " (" + juce::String (dayOfYear) + ")";
}

//==============================================================================
QMui::QMui (juce::AudioProcessor* processorToUse, juce::AudioProcessorEditor* editorToUse)
    : processor (dynamic_cast<QuillmereAudioProcessor*> (processorToUse)),
      editor (dynamic_cast<QuillmereAudioProcessorEditor*> (editorToUse))
{
    jassert (processor != nullptr && editor != nullptr);

    const juce::Font titleFont (juce::Typeface::createSystemTypefaceFor (BinaryData::titleTypeface,
                                                                         static_cast<size_t> (BinaryData::titleTypefaceSize)));
    createComponents (titleFont);

    // Sizing runs resized(), which places every child: it must come after they all exist.
    setSize (850, 330);
    versionLabel->setText (versionText(), juce::dontSendNotification);

    fillChannelLists();
    createAttachments();

    pathTbox->setText (processor->properties.getFilterFolder(), false);
    outputsCbox->setEnabled (false); // the output count follows the chosen matrix file
    hostfsTbox->setJustification (juce::Justification::right);
    pushStatus ("Ready.");
}

QMui::~QMui()
{
    // Each attachment listens to its control, so the attachments go first.
    zeroLatencyAttachment.reset();
    autoreloadAttachment.reset();
    modeAttachment.reset();
    fftSizeAttachment.reset();
    gainAttachment.reset();
    inputsAttachment.reset();
    outputsAttachment.reset();
    deleteComponents();
}

//==============================================================================
template <typename ComponentType>
ComponentType& QMui::addChild (std::unique_ptr<ComponentType>& member, std::unique_ptr<ComponentType> component)
{
    member = std::move (component);
    addAndMakeVisible (*member);
    return *member;
}

juce::Label& QMui::makeLabel (std::unique_ptr<juce::Label>& member, const juce::String& name, const juce::String& text)
{
    auto& label = addChild (member, std::make_unique<juce::Label> (name, juce::translate (text)));
    label.setFont (juce::Font (15.0f, juce::Font::plain).withTypefaceStyle ("Regular"));
    label.setJustificationType (juce::Justification::centredLeft);
    label.setEditable (false, false, false);
    label.setColour (juce::TextEditor::textColourId, juce::Colour (0xff000000));
    label.setColour (juce::TextEditor::backgroundColourId, juce::Colour (0x00000000));
    return label;
}

juce::GroupComponent& QMui::makeGroup (std::unique_ptr<juce::GroupComponent>& member, const juce::String& name, const juce::String& text)
{
    return addChild (member, std::make_unique<juce::GroupComponent> (name, juce::translate (text)));
}

juce::ComboBox& QMui::makeComboBox (std::unique_ptr<juce::ComboBox>& member, const juce::String& name)
{
    auto& box = addChild (member, std::make_unique<juce::ComboBox> (name));
    box.setEditableText (false);
    box.setJustificationType (juce::Justification::centredLeft);
    box.setTextWhenNothingSelected ({});
    box.setTextWhenNoChoicesAvailable (juce::translate ("(no choices)"));
    box.addListener (this);
    return box;
}

juce::TextEditor& QMui::makeTextBox (std::unique_ptr<juce::TextEditor>& member, const juce::String& name)
{
    auto& box = addChild (member, std::make_unique<juce::TextEditor> (name));
    box.setMultiLine (false, false);
    box.setReturnKeyStartsNewLine (false);
    box.setReadOnly (true);
    box.setScrollbarsShown (true);
    box.setCaretVisible (false);
    box.setPopupMenuEnabled (true);
    box.setText ({}, false);
    box.setJustification (juce::Justification::left);
    return box;
}

template <typename ButtonType>
ButtonType& QMui::makeButton (std::unique_ptr<ButtonType>& member, const juce::String& name, const juce::String& text)
{
    auto& button = addChild (member, std::make_unique<ButtonType> (name));
    button.setName (name);
    button.setButtonText (juce::translate (text));
    button.addListener (this);
    return button;
}

void QMui::createComponents (const juce::Font& titleFont)
{
    makeGroup (inputGroup, "inputGroup", "input").setBounds (24, 2, 140, 240);
    makeComboBox (inputsCbox, "inputsCbox");
    makeLabel (inputLabel, "inputLabel", "channels:");
    makeComboBox (fftsizeCbox, "fftsizeCbox");
    makeLabel (fftsizeLabel, "fftsizeLabel", "FFT size:");
    makeLabel (modeLabel, "modeLabel", "mode:");
    makeComboBox (modeCbox, "modeCbox");
    makeButton (zerolatencyCheck, "zerolatencyCheck", "zero latency");
    makeButton (autoreloadCheck, "autoreloadCheck", "autoreload");
    makeLabel (titleLabel, "titleLabel", "Quillmere");
    makeGroup (matrixGroup, "matrixGroup", "matrix");
    makeComboBox (matrixCbox, "matrixCbox");
    makeButton (changeDirButton, "changeDirButton", "...").setConnectedEdges (juce::Button::ConnectedOnLeft);
    makeLabel (channelsLabel, "channelsLabel", "channels:");
    makeLabel (framesLabel, "framesLabel", "samples:");
    makeLabel (cellsizeLabel, "cellsizeLabel", "FIR taps:");
    makeTextBox (channelsTbox, "channelsTbox");
    makeTextBox (framesTbox, "framesTbox");
    makeTextBox (cellsizeTbox, "cellsizeTbox");
    makeLabel (pathLabel, "pathLabel", "current path:");
    makeTextBox (pathTbox, "pathTbox");
    makeGroup (outputGroup, "outputGroup", "output");
    makeLabel (outputsLabel, "outputsLabel", "channels:");
    makeComboBox (outputsCbox, "outputsCbox");
    makeGroup (gainGroup, "gainGroup", "gain");

    auto& knob = addChild (gainSlider, std::make_unique<juce::Slider> ("gainSlider"));
    knob.setSliderStyle (juce::Slider::RotaryVerticalDrag);
    knob.setTextBoxStyle (juce::Slider::TextBoxBelow, false, 80, 20);

    makeLabel (versionLabel, "versionLabel", {}).setFont (juce::Font (10.0f, juce::Font::plain).withTypefaceStyle ("Regular"));
    makeButton (rescanButton, "rescanButton", "rescan");
    makeLabel (formatLabel, "formatLabel", "data format:");
    makeTextBox (formatTbox, "formatTbox");
    makeButton (resetButton, "resetButton", "reset");
    makeGroup (hosfsGroup, "hosfsGroup", "host fs");
    makeTextBox (hostfsTbox, "hostfsTbox").setText (juce::translate ("0"), false);
    makeGroup (statusGroup, "statusGroup", "status");
    makeTextBox (statusTbox, "statusTbox");

    titleLabel->setFont (titleFont.withHeight (32.0f));
    titleLabel->setJustificationType (juce::Justification::right);
    channelsTbox->setJustification (juce::Justification::right);
    framesTbox->setJustification (juce::Justification::right);
    cellsizeTbox->setJustification (juce::Justification::right);
    versionLabel->setJustificationType (juce::Justification::right);
}

void QMui::fillChannelLists()
{
    juce::StringArray channels;
    processor->properties.getChannelChoices (channels);
    inputsCbox->addItemList (channels, inputItemIdBase);
    outputsCbox->addItemList (channels, outputItemIdBase);

    inputsAttachment = showCountOf (*processor->properties.insParam, *inputsCbox);
    outputsAttachment = showCountOf (*processor->properties.outsParam, *outputsCbox);
}

// The list shows the count whoever sets it (the host from any thread, a restore, the panel
// itself): changes reach it on the message thread. No notification: showing a count is not
// a user's choice, which is what the panel's listener reacts to.
std::unique_ptr<juce::ParameterAttachment> QMui::showCountOf (juce::RangedAudioParameter& parameter, juce::ComboBox& list)
{
    auto attachment = std::make_unique<juce::ParameterAttachment> (parameter, [&list] (float count)
    {
        list.setSelectedItemIndex (juce::roundToInt (count) - 1, juce::dontSendNotification);
    });
    attachment->sendInitialUpdate();
    return attachment;
}

void QMui::createAttachments()
{
    auto& state = processor->properties.getValueTreeState();

    // Items first: an attachment selects an item as soon as it exists.
    fftsizeCbox->addItemList (processor->properties.fftSizeParam->choices, fftSizeItemIdBase);
    fftSizeAttachment = std::make_unique<juce::AudioProcessorValueTreeState::ComboBoxAttachment> (state, "FFTSIZE", *fftsizeCbox);

    modeCbox->addItemList (processor->properties.modeParam->choices, modeItemIdBase);
    modeAttachment = std::make_unique<juce::AudioProcessorValueTreeState::ComboBoxAttachment> (state, "MODE", *modeCbox);

    zeroLatencyAttachment = std::make_unique<juce::AudioProcessorValueTreeState::ButtonAttachment> (state, "ZeroLatency", *zerolatencyCheck);
    autoreloadAttachment = std::make_unique<juce::AudioProcessorValueTreeState::ButtonAttachment> (state, "FilterAutoreload", *autoreloadCheck);

    gainSlider->setDoubleClickReturnValue (true, 0.0, juce::ModifierKeys::altModifier);
    gainSlider->setTextValueSuffix (" dB");
    gainAttachment = std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment> (state, "WGAIN", *gainSlider);
}

void QMui::deleteComponents()
{
    inputGroup.reset();
    inputsCbox.reset();
    inputLabel.reset();
    fftsizeCbox.reset();
    fftsizeLabel.reset();
    modeLabel.reset();
    modeCbox.reset();
    zerolatencyCheck.reset();
    autoreloadCheck.reset();
    titleLabel.reset();
    matrixGroup.reset();
    matrixCbox.reset();
    changeDirButton.reset();
    channelsLabel.reset();
    framesLabel.reset();
    cellsizeLabel.reset();
    channelsTbox.reset();
    framesTbox.reset();
    cellsizeTbox.reset();
    pathLabel.reset();
    pathTbox.reset();
    outputGroup.reset();
    outputsLabel.reset();
    outputsCbox.reset();
    gainGroup.reset();
    gainSlider.reset();
    versionLabel.reset();
    rescanButton.reset();
    formatLabel.reset();
    formatTbox.reset();
    resetButton.reset();
    hosfsGroup.reset();
    hostfsTbox.reset();
    statusGroup.reset();
    statusTbox.reset();
}

//==============================================================================
void QMui::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff494747));

    if (const auto* ours = dynamic_cast<QM::LookAndFeel*> (&getLookAndFeel()))
    {
        g.setGradientFill (juce::ColourGradient (ours->palette[1], 0.0f, 0.0f,
                                                 ours->palette[0], 0.0f, static_cast<float> (getHeight()), false));
        g.fillRect (getLocalBounds());
    }
}

void QMui::resized()
{
    const int w = getWidth();
    const int h = getHeight();

    inputsCbox->setBounds (40, 46, 100, 20);
    inputLabel->setBounds (40, 26, 100, 20);
    fftsizeCbox->setBounds (40, 94, 100, 20);
    fftsizeLabel->setBounds (40, 74, 100, 20);
    modeLabel->setBounds (40, 122, 100, 20);
    modeCbox->setBounds (40, 146, 100, 20);
    zerolatencyCheck->setBounds (40, 182, 120, 20);
    autoreloadCheck->setBounds (40, 206, 120, 20);
    titleLabel->setBounds (w - 300, h - 56, 300, 56);
    matrixGroup->setBounds (184, 2, 480, 240);
    matrixCbox->setBounds (200, 32, 290, 24);
    changeDirButton->setBounds (624, 210, 26, 22);
    channelsLabel->setBounds (200, 64, 100, 20);
    framesLabel->setBounds (202, 94, 100, 20);
    cellsizeLabel->setBounds (202, 124, 100, 20);
    channelsTbox->setBounds (300, 64, 80, 20);
    framesTbox->setBounds (302, 94, 80, 20);
    cellsizeTbox->setBounds (302, 124, 80, 20);
    pathLabel->setBounds (200, 184, 100, 20);
    pathTbox->setBounds (200, 210, 422, 22);
    outputGroup->setBounds (684, 86, 140, 80);
    outputsLabel->setBounds (700, 106, 100, 20);
    outputsCbox->setBounds (700, 126, 100, 20);
    gainGroup->setBounds (510, 22, 136, 160);
    gainSlider->setBounds (530, 46, 100, 120);
    versionLabel->setBounds (w - 158, 8, 150, 24);
    rescanButton->setBounds (404, 64, 86, 40);
    formatLabel->setBounds (200, 154, 100, 20);
    formatTbox->setBounds (300, 154, 191, 20);
    resetButton->setBounds (405, 112, 86, 32);
    hosfsGroup->setBounds (24, 258, 140, 56);
    hostfsTbox->setBounds (40, 286, 100, 20);
    statusGroup->setBounds (184, 258, 352, 56);
    statusTbox->setBounds (200, 286, 317, 20);
}

//==============================================================================
void QMui::pushStatus (const juce::String& text)
{
    if (! statusHistory.empty() && statusHistory.back() == text)
        return;

    statusHistory.push_back (text);

    if (errorText.isEmpty())
        showStatusText (text);
}

void QMui::pushStatus (const char* text)
{
    pushStatus (juce::String (text));
}

void QMui::popStatus()
{
    if (statusHistory.size() <= 1)
        return;

    statusHistory.pop_back();

    if (errorText.isEmpty())
        showStatusText (statusHistory.back());
}

void QMui::showError (const juce::String& text)
{
    errorText = text;
    statusTbox->setColour (juce::TextEditor::textColourId, errorColour);
    statusTbox->setText (text, true);
}

void QMui::clearError()
{
    errorText.clear();
    statusTbox->removeColour (juce::TextEditor::textColourId);
    showStatusText (statusHistory.empty() ? juce::String() : statusHistory.back());
}

void QMui::showStatusText (const juce::String& text)
{
    statusTbox->setText (text, false);
}

void QMui::applyFonts()
{
    auto* ours = dynamic_cast<QM::LookAndFeel*> (&getLookAndFeel());
    jassert (ours != nullptr);

    if (ours == nullptr)
        return;

    // A text box keeps the font and colour each run of text was written with, and some boxes
    // were written before the look and feel was set: restyle what they already hold.
    for (auto* box : { channelsTbox.get(), framesTbox.get(), cellsizeTbox.get(), pathTbox.get(),
                       formatTbox.get(), hostfsTbox.get(), statusTbox.get() })
    {
        box->applyFontToAllText (ours->defaultFont);
        box->applyColourToAllText (box->findColour (juce::TextEditor::textColourId), false);
    }

    gainSlider->setNumDecimalPlacesToDisplay (1);
    gainSlider->setTextValueSuffix (" dB");
}

//==============================================================================
void QMui::comboBoxChanged (juce::ComboBox* box)
{
    if (box == inputsCbox.get())
        inputCountChosen();
    else if (box == matrixCbox.get())
        matrixChosen (QM::WarningBox::Mode::modal); // the user asked for this load
    else if (box == outputsCbox.get())
        outputCountChosen();
    // fftsizeCbox and modeCbox reach their parameters through the attachments.
}

void QMui::buttonClicked (juce::Button* button)
{
    if (button == autoreloadCheck.get())
        autoreloadToggled (std::exchange (autoreloadPressed, false));
    else if (button == changeDirButton.get())
        chooseFolder();
    else if (button == rescanButton.get())
        editor->populateMatrixList (QM::fileFromText (pathTbox->getText()));
    // zerolatencyCheck works through its attachment; "reset" has no action.
}

void QMui::buttonStateChanged (juce::Button* button)
{
    if (button != autoreloadCheck.get())
        return;

    const auto state = button->getState();

    if (state == juce::Button::buttonDown && autoreloadState != juce::Button::buttonDown)
        autoreloadPressed = true;
    else if (state == juce::Button::buttonNormal)
        autoreloadPressed = false; // released outside the box: no click follows

    autoreloadState = state;
}

void QMui::inputCountChosen()
{
    const int count = QM::leadingInteger (inputsCbox->getText());
    log ("The number of input channels has been changed: " + juce::String (count));

    auto& ins = *processor->properties.insParam;

    if (ins.get() != count)
        ins = count;

    editor->populateMatrixList (QM::fileFromText (pathTbox->getText()));
}

void QMui::outputCountChosen()
{
    const int count = QM::leadingInteger (outputsCbox->getText());
    log ("The number of output channels has been changed: " + juce::String (count));

    auto& outs = *processor->properties.outsParam;

    if (outs.get() != count)
        outs = count;
}

void QMui::matrixChosen (QM::WarningBox::Mode failureNotice)
{
    updateMatrixInfo();

    const auto* record = editor->findMatrixFile (matrixCbox->getText());

    if (record == nullptr)
        return;

    const auto channels = record->info.channels;
    const auto path = juce::String::fromUTF8 (record->path.c_str());

    // Synchronous, so that OUTS is set before the load asks for the matrix.
    if (channels != processor->properties.outsParam->get())
        outputsCbox->setSelectedItemIndex (channels - 1, juce::sendNotificationSync);

    editor->loadSelectedMatrix (path, failureNotice);
}

// The processor's watcher follows "FilterAutoreload" whoever sets it; the tick box shows it,
// and the user's own click also asks for the period, with which the watcher then restarts.
void QMui::autoreloadToggled (bool byUser)
{
    if (! autoreloadCheck->getToggleState())
    {
        log ("Stopping reloader");
        popStatus();
        return;
    }

    // Only the user's own click asks for the period: a modal dialog opened for automation or
    // a state restore would block the host's message thread with nobody there to close it.
    if (byUser)
    {
        const SafePointer<QMui> alive (this);
        const int period = editor->askAutoreloadPeriod();

        if (alive == nullptr)
            return; // the window was closed while the dialog was open

        if (period <= 0)
        {
            // Off again, and the parameter with it: the window shows what runs.
            autoreloadCheck->setToggleState (false, juce::dontSendNotification);
            *processor->properties.autoreloadParam = false;
            return;
        }
    }

    const auto* record = editor->findMatrixFile (matrixCbox->getText());

    if (record == nullptr || record->path.empty())
        return;

    log ("Starting reloader");
    if (byUser)
        processor->startFilterReloader (juce::File (juce::String::fromUTF8 (record->path.c_str())));
    pushStatus ("Listening for filter change.");
}

void QMui::chooseFolder()
{
    auto start = QM::fileFromText (pathTbox->getText());

    if (! start.isDirectory())
        start = QM::fileFromText (processor->properties.getFilterFolder());

    juce::FileChooser chooser ("Choose a directory containing audio files", start, "*.wav;*.w64;*.caf", true);
    const SafePointer<QMui> alive (this);

    if (chooser.browseForDirectory() && alive != nullptr)
        editor->populateMatrixList (chooser.getResult());
}

//==============================================================================
void QMui::clearMatrixInfo()
{
    channelsTbox->setText ("0", false);
    framesTbox->setText ("0", false);
    cellsizeTbox->setText ("0", false);
    formatTbox->setText ({}, false);
}

void QMui::updateMatrixInfo()
{
    const auto* record = editor->findMatrixFile (matrixCbox->getText());

    if (record == nullptr)
    {
        clearMatrixInfo();
        return;
    }

    // One impulse response per input, one after another in each channel.
    const auto frames = static_cast<int> (record->info.frames);
    channelsTbox->setText (juce::String (record->info.channels), false);
    framesTbox->setText (juce::String (static_cast<juce::int64> (record->info.frames)), false);
    cellsizeTbox->setText (juce::String (frames / processor->properties.insParam->get()), false);
    formatTbox->setText (juce::String (QM::formatDescription (record->info.format)), false);
}

void QMui::setFirTaps (int taps)
{
    cellsizeTbox->setText (juce::String (taps), false);
}

void QMui::log (const juce::String& line) const
{
    if (processor->logger != nullptr)
        processor->logger->logMessage (line);
}
