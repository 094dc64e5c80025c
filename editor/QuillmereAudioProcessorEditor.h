#pragma once

#include "core/ReloadListener.h"
#include "editor/MatrixFileInfo.h"
#include "editor/MatrixFolder.h"
#include "editor/QMui.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <optional>
#include <vector>

class QuillmereAudioProcessor;

// The plug-in window: holds the control panel, lists the suitable matrix files of a folder,
// loads the chosen one, asks for the autoreload period and shows status codes.
class QuillmereAudioProcessorEditor : public juce::AudioProcessorEditor,
                                      public juce::Timer,
                                      private juce::ChangeListener,
                                      private QM::ReloadListener
{
public:
    explicit QuillmereAudioProcessorEditor (QuillmereAudioProcessor&);
    ~QuillmereAudioProcessorEditor() override;

    void paint (juce::Graphics&) override {}
    void resized() override {}

    int scanMatrixFolder (const juce::File& folder);
    const MatrixFileInfo* findMatrixFile (const juce::String& name) const;
    int populateMatrixList (const juce::File& folder);
    void loadSelectedMatrix (const juce::String& path, QM::WarningBox::Mode failureNotice = QM::WarningBox::Mode::modal);
    int askAutoreloadPeriod();
    void showMessage (int statusCode);
    void timerCallback() override;

    QuillmereAudioProcessor& processor;
    std::unique_ptr<QMui> ui;
    QM::MatrixFolder matrixFolder;
    const std::vector<MatrixFileInfo>& matrixFiles { matrixFolder.matrixFiles };
    int shownStatus = 0; // the latched code the timer put on the status line, 0 for none

private:
    void selectRememberedMatrix();
    void showHostRate();
    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    void reloadStarted() override;
    void reloadFinished (int filterLength) override;

    // What the status line shows for a code, and what the log adds to it.
    struct StatusText
    {
        juce::String status, continuation;
    };
    std::optional<StatusText> describeStatus (int statusCode) const;
    void log (const juce::String& line) const;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QuillmereAudioProcessorEditor)
};
