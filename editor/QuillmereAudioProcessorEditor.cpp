#include "editor/QuillmereAudioProcessorEditor.h"

#include "core/QuillmereAudioProcessor.h"
#include "editor/AutoreloadPeriodDialog.h"
#include "editor/LookAndFeel.h"
#include "editor/TextConversions.h"
#include "engine/StatusCode.h"

namespace
{
    constexpr int matrixItemIdBase = 3000;
}

QuillmereAudioProcessorEditor::QuillmereAudioProcessorEditor (QuillmereAudioProcessor& processorToUse)
    : AudioProcessorEditor (processorToUse),
      processor (processorToUse)
{
    ui = std::make_unique<QMui> (&processor, this);
    addAndMakeVisible (*ui);
    ui->setLookAndFeel (QM::LookAndFeel::acquire());
    setSize (850, 330);

    selectRememberedMatrix();

    showHostRate();
    processor.hostDetailsChanged.addChangeListener (this);
    processor.addReloadListener (this);
    ui->applyFonts();
    repaint();
    startTimer (250);
}

QuillmereAudioProcessorEditor::~QuillmereAudioProcessorEditor()
{
    processor.removeReloadListener (this);
    processor.hostDetailsChanged.removeChangeListener (this);
    ui->setLookAndFeel (nullptr);
    QM::LookAndFeel::release();
    matrixFolder.matrixFiles.clear();
    ui.reset();
    stopTimer();
}

// The window shows the remembered matrix and asks for it to be loaded, as a request of its
// own made now: a newer one (a restore on a host thread) outdates it. It changes nothing else
// of the session.
void QuillmereAudioProcessorEditor::selectRememberedMatrix()
{
    const auto folder = QM::fileFromText (processor.properties.getFilterFolder());

    if (folder.getFullPathName().isEmpty() || ! folder.exists() || populateMatrixList (folder) <= 0)
        return;

    const auto stored = QM::fileFromText (processor.properties.getFilterPath());
    ui->matrixCbox->setText (stored.getFileNameWithoutExtension(), juce::dontSendNotification);
    ui->updateMatrixInfo();

    if (findMatrixFile (ui->matrixCbox->getText()) == nullptr)
        return;

    processor.loadRememberedMatrix ([panel = SafePointer<QMui> (ui.get())] (int result)
    {
        if (panel == nullptr || result <= 0)
            return;
        panel->clearError();
        panel->pushStatus ("Filter loaded.");
    });
}

void QuillmereAudioProcessorEditor::showHostRate()
{
    ui->hostfsTbox->setText (juce::String (static_cast<int> (processor.getSampleRate())), false);
}

void QuillmereAudioProcessorEditor::changeListenerCallback (juce::ChangeBroadcaster*)
{
    showHostRate();
}

void QuillmereAudioProcessorEditor::reloadStarted()
{
    ui->pushStatus ("Reloading filter...");
}

void QuillmereAudioProcessorEditor::reloadFinished (int filterLength)
{
    if (filterLength >= 0)
        ui->setFirTaps (filterLength);

    ui->popStatus();
}

//==============================================================================
int QuillmereAudioProcessorEditor::scanMatrixFolder (const juce::File& folder)
{
    return matrixFolder.scan (folder, processor.properties.outsParam->get(), static_cast<int> (processor.getSampleRate()));
}

const MatrixFileInfo* QuillmereAudioProcessorEditor::findMatrixFile (const juce::String& name) const
{
    return matrixFolder.find (name);
}

int QuillmereAudioProcessorEditor::populateMatrixList (const juce::File& folder)
{
    ui->clearError();

    if (folder.getFullPathName().isEmpty() || ! folder.exists())
    {
        showMessage (QM::notADirectory);
        return -1;
    }

    ui->pathTbox->setText (folder.getFullPathName(), false);
    const int found = scanMatrixFolder (folder);

    if (found <= 0)
    {
        showMessage (QM::noSuitableFiles);
        return 0;
    }

    ui->matrixCbox->clear();
    int itemId = matrixItemIdBase;

    for (const auto& record : matrixFiles)
        ui->matrixCbox->addItem (juce::String::fromUTF8 (record.name.c_str()), itemId++);

    return found;
}

void QuillmereAudioProcessorEditor::loadSelectedMatrix (const juce::String& path, QM::WarningBox::Mode failureNotice)
{
    // The load restarts the watcher itself when it succeeds.
    if (ui->autoreloadCheck->getToggleState())
        ui->popStatus();

    // loadFilter remembers the path itself, and only while no newer request (a restore on a
    // host thread) has come: writing it here could bring back a path the host replaced.
    if (processor.loadFilter (path, failureNotice) <= 0)
        return; // loadFilter has told the user

    ui->clearError();
    ui->pushStatus ("Filter loaded.");
}

int QuillmereAudioProcessorEditor::askAutoreloadPeriod()
{
    QM::AutoreloadPeriodDialog dialog (processor.properties.getAutoreloadPeriod());

    // The host may delete this editor, and then the processor, from inside the dialog's
    // nested loop. The processor outlives its editor, so both are alive if the editor is.
    const SafePointer<QuillmereAudioProcessorEditor> alive (this);
    const auto period = dialog.run();

    if (alive == nullptr || ! period.has_value() || ! QM::AutoreloadPeriodDialog::accepts (*period))
        return -1;

    processor.properties.setAutoreloadPeriod (*period);
    return *period;
}

std::optional<QuillmereAudioProcessorEditor::StatusText> QuillmereAudioProcessorEditor::describeStatus (int statusCode) const
{
    switch (statusCode)
    {
        case QM::xrunsDetected:
            return StatusText { "Xruns detected. A lot. Choose a larger audio buffer ",
                                "in order to give more time for computations or maybe your computer is definetely too slow." };

        case QM::bufferTooLarge:
            return StatusText { "Audio buffer is too large. ",
                                "This implementation of the partitioned convolution algorithm requires an audio buffer length "
                                "<= N/2, where N is the length of FFT.\n"
                                "Trying to set the fft size to a more convenient value..." };

        case QM::noSuitableFiles:
            return StatusText { "No suitable multichannel files found.",
                                "\nAudio files must have " + juce::String (processor.properties.outsParam->get())
                                    + " channels and fs = " + juce::String (static_cast<int> (processor.getSampleRate())) + " Hz." };

        case QM::notADirectory:
            return StatusText { "Specified path is not a directory.", {} };

        default:
            return std::nullopt;
    }
}

void QuillmereAudioProcessorEditor::showMessage (int statusCode)
{
    if (const auto text = describeStatus (statusCode))
    {
        ui->showError (text->status);
        log (text->status + text->continuation);
    }
}

// A latched code stays on the status line while it is latched; the log hears of it once,
// when it changes.
void QuillmereAudioProcessorEditor::timerCallback()
{
    const int code = processor.latchedError.load();

    if (code > 0)
    {
        if (code != shownStatus)
            showMessage (code);
        else if (const auto text = describeStatus (code); text && ui->errorText != text->status)
            ui->showError (text->status); // back on the line after a scan cleared it
    }
    else if (shownStatus != 0)
    {
        ui->clearError();
    }

    shownStatus = code;
}

void QuillmereAudioProcessorEditor::log (const juce::String& line) const
{
    if (processor.logger != nullptr)
        processor.logger->logMessage (line);
}
