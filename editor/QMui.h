#pragma once

#include "core/WarningBox.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <deque>
#include <memory>

class QuillmereAudioProcessor;
class QuillmereAudioProcessorEditor;

// "1.0.3 (d)", d the day of the year (0 for the first of January) of the given moment
// in local time, 0 when local time is unavailable.
juce::String versionText();
juce::String versionText (juce::int64 millisecondsSinceEpoch);

// The editor's single control panel: every control, in a fixed 850 x 330 layout, with the
// status line that keeps its history and shows errors in red.
class QMui : public juce::Component,
             public juce::ComboBox::Listener,
             public juce::Button::Listener
{
public:
    QMui (juce::AudioProcessor* processorToUse, juce::AudioProcessorEditor* editorToUse);
    ~QMui() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    void comboBoxChanged (juce::ComboBox*) override;
    void buttonClicked (juce::Button*) override;
    void buttonStateChanged (juce::Button*) override;

    void pushStatus (const juce::String& text);
    void pushStatus (const char* text);
    void popStatus();
    void showError (const juce::String& text);
    void clearError();
    void applyFonts();

    void clearMatrixInfo();
    void updateMatrixInfo();
    void setFirTaps (int taps);

    // Reacts to the file named in matrixCbox: sets the output count and loads it. A load
    // failure is told the given way.
    void matrixChosen (QM::WarningBox::Mode failureNotice);

    QuillmereAudioProcessor* processor = nullptr;
    QuillmereAudioProcessorEditor* editor = nullptr;

    std::unique_ptr<juce::AudioProcessorValueTreeState::ButtonAttachment> zeroLatencyAttachment;
    std::unique_ptr<juce::AudioProcessorValueTreeState::ButtonAttachment> autoreloadAttachment;
    std::unique_ptr<juce::AudioProcessorValueTreeState::ComboBoxAttachment> modeAttachment;
    std::unique_ptr<juce::AudioProcessorValueTreeState::ComboBoxAttachment> fftSizeAttachment;
    std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment> gainAttachment;
    std::unique_ptr<juce::ParameterAttachment> inputsAttachment;
    std::unique_ptr<juce::ParameterAttachment> outputsAttachment;

    std::deque<juce::String> statusHistory;
    juce::String errorText;

    std::unique_ptr<juce::GroupComponent> inputGroup;
    std::unique_ptr<juce::ComboBox> inputsCbox;
    std::unique_ptr<juce::Label> inputLabel;
    std::unique_ptr<juce::ComboBox> fftsizeCbox;
    std::unique_ptr<juce::Label> fftsizeLabel;
    std::unique_ptr<juce::Label> modeLabel;
    std::unique_ptr<juce::ComboBox> modeCbox;
    std::unique_ptr<juce::ToggleButton> zerolatencyCheck;
    std::unique_ptr<juce::ToggleButton> autoreloadCheck;
    std::unique_ptr<juce::Label> titleLabel;
    std::unique_ptr<juce::GroupComponent> matrixGroup;
    std::unique_ptr<juce::ComboBox> matrixCbox;
    std::unique_ptr<juce::TextButton> changeDirButton;
    std::unique_ptr<juce::Label> channelsLabel;
    std::unique_ptr<juce::Label> framesLabel;
    std::unique_ptr<juce::Label> cellsizeLabel;
    std::unique_ptr<juce::TextEditor> channelsTbox;
    std::unique_ptr<juce::TextEditor> framesTbox;
    std::unique_ptr<juce::TextEditor> cellsizeTbox;
    std::unique_ptr<juce::Label> pathLabel;
    std::unique_ptr<juce::TextEditor> pathTbox;
    std::unique_ptr<juce::GroupComponent> outputGroup;
    std::unique_ptr<juce::Label> outputsLabel;
    std::unique_ptr<juce::ComboBox> outputsCbox;
    std::unique_ptr<juce::GroupComponent> gainGroup;
    std::unique_ptr<juce::Slider> gainSlider;
    std::unique_ptr<juce::Label> versionLabel;
    std::unique_ptr<juce::TextButton> rescanButton;
    std::unique_ptr<juce::Label> formatLabel;
    std::unique_ptr<juce::TextEditor> formatTbox;
    std::unique_ptr<juce::TextButton> resetButton;
    std::unique_ptr<juce::GroupComponent> hosfsGroup;
    std::unique_ptr<juce::TextEditor> hostfsTbox;
    std::unique_ptr<juce::GroupComponent> statusGroup;
    std::unique_ptr<juce::TextEditor> statusTbox;

private:
    void createComponents (const juce::Font& titleFont);
    void fillChannelLists();
    std::unique_ptr<juce::ParameterAttachment> showCountOf (juce::RangedAudioParameter& parameter, juce::ComboBox& list);
    void createAttachments();
    void deleteComponents();

    template <typename ComponentType>
    ComponentType& addChild (std::unique_ptr<ComponentType>& member, std::unique_ptr<ComponentType> component);
    juce::Label& makeLabel (std::unique_ptr<juce::Label>& member, const juce::String& name, const juce::String& text);
    juce::GroupComponent& makeGroup (std::unique_ptr<juce::GroupComponent>& member, const juce::String& name, const juce::String& text);
    juce::ComboBox& makeComboBox (std::unique_ptr<juce::ComboBox>& member, const juce::String& name);
    juce::TextEditor& makeTextBox (std::unique_ptr<juce::TextEditor>& member, const juce::String& name);
    template <typename ButtonType>
    ButtonType& makeButton (std::unique_ptr<ButtonType>& member, const juce::String& name, const juce::String& text);

    void inputCountChosen();
    void outputCountChosen();
    void autoreloadToggled (bool byUser);
    void chooseFolder();
    void showStatusText (const juce::String& text);
    void log (const juce::String& line) const;

    // Set when the user presses the autoreload tick box, used up by the click that follows:
    // the parameter attachment's clicks (automation, state restore) come without a press.
    bool autoreloadPressed = false;
    juce::Button::ButtonState autoreloadState = juce::Button::buttonNormal;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QMui)
};
