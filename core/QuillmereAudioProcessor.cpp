#include "core/QuillmereAudioProcessor.h"

#include "core/FilterChangeMessage.h"
#include "core/InstanceLog.h"
#include "core/ParameterLayout.h"
#include "core/SettingsKeys.h"
#include "core/SettingsSnapshot.h"
#include "core/StateGuard.h"
#include "editor/QuillmereAudioProcessorEditor.h"
#include "engine/SignalKit.h"
#include "engine/StatusCode.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <system_error>

namespace
{
    // The parameters whose changes the processor reacts to, in registration order.
    constexpr const char* listenedParameters[] = {
        QM::ParameterIds::ins, QM::ParameterIds::outs, QM::ParameterIds::gain,
        QM::ParameterIds::mode, QM::ParameterIds::fftSize, QM::ParameterIds::zeroLatency
    };

    // A path as the framework's file object sees it: absolute, separators normalised.
    juce::File fileFromPath (const juce::String& path)
    {
        return juce::File::getCurrentWorkingDirectory().getChildFile (path);
    }

    // Only regular files are handed to the sound-file reader: a device or a pipe named by
    // a restored state could block it or feed it without end.
    bool isRegularFile (const juce::String& path)
    {
        std::error_code error;
        return std::filesystem::is_regular_file (path.toStdString(), error) && ! error;
    }

    struct ScopedCount
    {
        explicit ScopedCount (std::atomic<int>& c) : count (c) { ++count; }
        ~ScopedCount() { --count; }
        std::atomic<int>& count;
    };

    // Holds the audio callback off for as long as it lives, also when the change throws.
    struct ScopedSuspension
    {
        explicit ScopedSuspension (juce::AudioProcessor& p) : processor (p) { processor.suspendProcessing (true); }
        ~ScopedSuspension() { processor.suspendProcessing (false); }
        juce::AudioProcessor& processor;
    };

    struct ScopedClear
    {
        explicit ScopedClear (std::atomic<bool>& f) : flag (f) {}
        ~ScopedClear() { flag = false; }
        std::atomic<bool>& flag;
    };

    template <typename Value>
    struct ScopedValue
    {
        ScopedValue (std::atomic<Value>& v, Value during) : value (v) { value = during; }
        ~ScopedValue() { value = Value(); }
        std::atomic<Value>& value;
    };
}

const juce::String QuillmereAudioProcessor::fileErrorTitle { "File Open Error..." };
const juce::String QuillmereAudioProcessor::fileErrorMessage { "Multichannel format unsupported." };
const juce::String QuillmereAudioProcessor::loadRefusedMessage { "Cannot load new matrix. Filter change in progress." };

//==============================================================================
juce::AudioProcessor::BusesProperties QuillmereAudioProcessor::busesFor (const QM::HostChannelLayout& layout)
{
    return BusesProperties()
        .withInput ("Input", layout.channelSet, true)
        .withOutput ("Output", layout.channelSet, true);
}

QuillmereAudioProcessor::QuillmereAudioProcessor()
    : AudioProcessor (busesFor (QM::HostChannelLayout::forPluginBeingCreated())),
      properties (*this),
      channelLayout (QM::HostChannelLayout::forPluginBeingCreated())
{
    logger = QM::InstanceLog::create();
    juce::Logger::writeToLog ("Created Orvane engine");
    convolver.logger = logger;
    QM::Kit::initialiseDispatch();

    for (auto* id : listenedParameters)
        properties.getValueTreeState().getParameter (id)->addListener (this);

    properties.setSampleRate (static_cast<float> (getSampleRate()));
    QM::SettingsSnapshot settings (properties);
    convolver.createEngines (settings);

    // Timer jobs are flagged by threads that may not start a timer themselves (the audio
    // thread), so the timer runs for the life of the processor.
    startTimer (timerIntervalMs);
}

QuillmereAudioProcessor::~QuillmereAudioProcessor()
{
    stopTimer();
    filterReloader.stop();

    for (auto* id : listenedParameters)
        properties.getValueTreeState().getParameter (id)->removeListener (this);

    logger.reset();
}

//==============================================================================
const juce::String QuillmereAudioProcessor::getName() const { return JucePlugin_Name; }
void QuillmereAudioProcessor::releaseResources() {}
double QuillmereAudioProcessor::getTailLengthSeconds() const { return 0.0; }
bool QuillmereAudioProcessor::acceptsMidi() const { return false; }
bool QuillmereAudioProcessor::producesMidi() const { return false; }
bool QuillmereAudioProcessor::isMidiEffect() const { return false; }
juce::AudioProcessorEditor* QuillmereAudioProcessor::createEditor() { return new QuillmereAudioProcessorEditor (*this); }
bool QuillmereAudioProcessor::hasEditor() const { return true; }
int QuillmereAudioProcessor::getNumPrograms() { return 1; }
int QuillmereAudioProcessor::getCurrentProgram() { return 0; }
void QuillmereAudioProcessor::setCurrentProgram (int) {}
const juce::String QuillmereAudioProcessor::getProgramName (int) { return {}; }
void QuillmereAudioProcessor::changeProgramName (int, const juce::String&) {}

bool QuillmereAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    return layouts.inputBuses.size() == 1 && layouts.outputBuses.size() == 1
        && layouts.getMainInputChannels() == QM::HostChannelLayout::numChannels
        && layouts.getMainOutputChannels() == QM::HostChannelLayout::numChannels;
}

void QuillmereAudioProcessor::log (const juce::String& line) const
{
    if (logger != nullptr)
        logger->logMessage (line);
}

//==============================================================================
void QuillmereAudioProcessor::prepareToPlay (double, int samplesPerBlock)
{
    // Engines are only ever built for block sizes they can take; keep the last one.
    if (samplesPerBlock < 1 || samplesPerBlock > QM::StateGuard::maxSamplesPerBlock)
        return;

    preparedBlockSize = samplesPerBlock;
    if (samplesPerBlock == properties.getSamplesPerBlock())
        return;

    const juce::ScopedLock lock (changeLock);
    properties.setSamplesPerBlock (samplesPerBlock);
    QM::SettingsSnapshot settings (properties);
    if (convolver.enginesMatch (settings))
        return;

    // A host prepares again after a session's matrix was loaded (a new buffer size, a
    // restart): the new pair keeps what is playing or waiting to play.
    if (! convolver.rebuildKeepingMatrix (settings))
        convolver.createEngines (settings);
}

// Audio thread: no allocation, no lock, no I/O.
void QuillmereAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const juce::ScopedNoDenormals noDenormals;

    if (convolver.engines == nullptr || convolver.noMatrixLoaded)
    {
        buffer.clear();
        return;
    }

    insideProcessBlock = true;

    const int ins = properties.insParam->get();
    const int outs = properties.outsParam->get();
    const int numSamples = buffer.getNumSamples();
    const auto& engine = convolver.engines[0];
    const int engineChannels = juce::jmax (ins, outs, engine.numInputs, engine.numOutputs);

    int usableChannels = 0;
    auto* const* channels = hostOrderChannels (buffer, usableChannels);

    if (engineChannels > usableChannels)
    {
        buffer.clear();
        insideProcessBlock = false;
        return;
    }

    const float gainDb = properties.gainParam->get();
    convolver.setGain (gainDb > -100.0f ? std::pow (10.0f, gainDb * 0.05f) : 0.0f);
    convolver.process (channels, channels, numSamples);

    // The engine writes the outputs it was built for, which lag "OUTS" until its rebuild.
    const int lastOutput = juce::jmin (getTotalNumOutputChannels(), usableChannels);
    for (int channel = engine.numOutputs; channel < lastOutput; ++channel)
        juce::FloatVectorOperations::clear (channels[channel], numSamples);

    latchStatus (numSamples);
    insideProcessBlock = false;
}

float* const* QuillmereAudioProcessor::hostOrderChannels (juce::AudioBuffer<float>& buffer, int& usableChannels) noexcept
{
    auto* const* bufferChannels = buffer.getArrayOfWritePointers();
    const int available = buffer.getNumChannels();

    if (channelLayout.identity)
    {
        usableChannels = available;
        return bufferChannels;
    }

    if (available < QM::HostChannelLayout::numChannels)
    {
        usableChannels = 0;
        return bufferChannels;
    }

    for (std::size_t k = 0; k < hostChannels.size(); ++k)
        hostChannels[k] = bufferChannels[channelLayout.bufferIndex[k]];

    usableChannels = QM::HostChannelLayout::numChannels;
    return hostChannels.data();
}

void QuillmereAudioProcessor::latchStatus (int numSamples) noexcept
{
    const int status = convolver.errorCode.load();
    int latched = latchedError.load();

    if (latched == 0)
    {
        if (status == 0)
            return;

        if (status == QM::bufferTooLarge)
            requestedFftSize = 2 * numSamples;

        samplesWithoutXruns = 0;
        latchedError.compare_exchange_strong (latched, status);
        return;
    }

    // A latched xrun report goes once a second of audio has passed without a new one.
    if (latched != QM::xrunsDetected)
        return;

    if (status == QM::xrunsDetected)
    {
        samplesWithoutXruns = 0;
        return;
    }

    const auto rate = getSampleRate();
    const auto oneSecond = rate >= 1.0 ? static_cast<juce::int64> (rate) : juce::int64 { 48000 };
    samplesWithoutXruns += numSamples;

    if (samplesWithoutXruns >= oneSecond)
    {
        samplesWithoutXruns = 0;
        latchedError.compare_exchange_strong (latched, 0);
    }
}

//==============================================================================
void QuillmereAudioProcessor::startFilterReloader (const juce::File& file)
{
    log ("Starting filter reloader...");

    if (filterReloader.isThreadRunning())
        filterReloader.endThread();

    // A path the watcher cannot watch starts nothing.
    if (! filterReloader.arm (file.getFullPathName(), properties.getAutoreloadPeriod()))
        return;

    filterReloader.setTarget (this);
    filterReloader.start();
}

void QuillmereAudioProcessor::stopFilterReloader() { filterReloader.stop(); }

void QuillmereAudioProcessor::handleMessage (const juce::Message& message)
{
    const auto* change = dynamic_cast<const QM::FilterChangeMessage*> (&message);

    if (change == nullptr)
        return;

    const auto path = change->path;
    const juce::Component::SafePointer<QuillmereAudioProcessorEditor> editor (
        dynamic_cast<QuillmereAudioProcessorEditor*> (getActiveEditor()));

    if (editor != nullptr)
    {
        editor->ui->pushStatus ("Reloading filter...");
        log ("Reloading filter...");
    }

    // Nobody asked for this load directly: a failure notice must not stop the message thread.
    const int result = loadFilter (path, QM::WarningBox::Mode::async);

    if (result <= 0 || editor == nullptr)
        return;

    // The engine that received the matrix, found by the id the load returned: the audio
    // thread may already have switched it in, a host thread may be rebuilding the pair.
    int filterLength = -1;
    {
        const juce::ScopedLock lock (changeLock);
        for (std::size_t i = 0; i < 2; ++i)
            if (convolver.engines != nullptr && convolver.engines[i].id == result)
                filterLength = convolver.engines[i].filterLength;
    }
    if (filterLength >= 0)
        editor->ui->setFirTaps (filterLength);

    editor->ui->popStatus();
    log ("Filter reloaded.");
}

//==============================================================================
bool QuillmereAudioProcessor::isStateCallThread() const noexcept
{
    return stateCallThread.load() == std::this_thread::get_id();
}

// Audio threads come here too: no lock (the framework's own check takes one), no allocation.
bool QuillmereAudioProcessor::mayReactHere() const noexcept
{
    if (isStateCallThread())
        return true;

    const auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
    return messageManager != nullptr && messageManager->getCurrentMessageThread() == juce::Thread::getCurrentThreadId();
}

void QuillmereAudioProcessor::parameterValueChanged (int parameterIndex, float newValue)
{
    // Hosts deliver parameter changes on any of their threads, audio threads included (VST3
    // process data, VST2 automation), before or between blocks. A reaction logs and may
    // rebuild engines, so only the message thread and a thread inside the host's state call
    // react at once; every other change waits for the timer.
    if (! mayReactHere())
    {
        deferredReactions.fetch_or (1 << parameterIndex);
        return;
    }

    react (parameterIndex, newValue);
}

void QuillmereAudioProcessor::parameterGestureChanged (int, bool) {}

void QuillmereAudioProcessor::runDeferredReactions()
{
    const int pending = deferredReactions.exchange (0);

    for (int index = 0; index < QM::numParameters; ++index)
        if ((pending & (1 << index)) != 0)
            react (index, getParameters()[index]->getValue());
}

// A rebuild that met another one under way (a restore on a host thread against the editor)
// is tried again at the next tick, so the engines always end up built for the newest settings.
bool QuillmereAudioProcessor::retriedIfBusy (int parameterIndex, Reconfiguration result)
{
    if (result != Reconfiguration::busy)
        return false;

    deferredReactions.fetch_or (1 << parameterIndex);
    return true;
}

void QuillmereAudioProcessor::react (int parameterIndex, float newValue)
{
    switch (parameterIndex)
    {
        case QM::insIndex:
            log ("Requested new inputs -> " + juce::String (properties.getNumInputs()));
            retriedIfBusy (parameterIndex, reconfigureEngine (false));
            break;

        case QM::outsIndex:
            log ("Requested new outputs -> " + juce::String (properties.getNumOutputs()));
            retriedIfBusy (parameterIndex, reconfigureEngine (false));
            break;

        case QM::fftSizeIndex:
            log ("Requested new fftSize -> " + juce::String (properties.getFftSize()));
            if (! retriedIfBusy (parameterIndex, reconfigureEngine (false)))
                reloadCurrentMatrix();
            break;

        case QM::modeIndex:
            if (restoringState && isStateCallThread())
                modeReactionPending = true; // judged once the restored channel counts are in
            else
                reactToMode();
            break;

        case QM::zeroLatencyIndex:
            reactToZeroLatency();
            break;

        default:
            log ("Parameter " + juce::String (parameterIndex) + " changed to " + juce::String (newValue));
            break;
    }
}

void QuillmereAudioProcessor::reactToMode()
{
    const int mode = properties.getMode();

    if (mode == 1 && properties.getNumInputs() != properties.getNumOutputs())
    {
        *properties.modeParam = 0; // told to the host; this listener runs again with "Multi"
        return;
    }

    {
        const juce::ScopedLock lock (changeLock);
        convolver.setMode (mode);
    }

    log ("New mode selected -> " + juce::String (mode));
}

void QuillmereAudioProcessor::reactToZeroLatency()
{
    const bool on = properties.getZeroLatency();
    const int fftSize = on ? 2 * properties.getSamplesPerBlock() : properties.getFftSize();

    if (on == zeroLatencyState)
        return;

    log ("Requested zeroLatency " + juce::String (on ? "on" : "off") + " (fftSize -> " + juce::String (fftSize) + ")");
    if (! retriedIfBusy (QM::zeroLatencyIndex, reconfigureEngine (true)))
        zeroLatencyState = on;
}

//==============================================================================
QuillmereAudioProcessor::Reconfiguration QuillmereAudioProcessor::reconfigureEngine (bool keepCells)
{
    return runWithProcessingSuspended ([this, keepCells]
    {
        QM::SettingsSnapshot settings (properties);
        if (keepCells)
            rebuildKeepingCells (settings);
        else
            convolver.updateEngines (settings);

        // Half a second of near silence hides the restart of the engines' delay lines.
        convolver.setMuteSamples (static_cast<int> (getSampleRate()) / 2);
    });
}

bool QuillmereAudioProcessor::processingSuspended() const
{
    const juce::ScopedLock lock (getCallbackLock());
    return isSuspended();
}

QuillmereAudioProcessor::Reconfiguration QuillmereAudioProcessor::runWithProcessingSuspended (const std::function<void()>& change)
{
    while (insideProcessBlock)
        std::this_thread::sleep_for (std::chrono::microseconds (2));

    // One reconfiguration at a time; the caller decides what becomes of one that meets
    // another. While the host holds processing suspended, nothing is rebuilt.
    bool expected = false;
    if (! reconfiguring.compare_exchange_strong (expected, true))
        return Reconfiguration::busy;

    const ScopedClear endOfReconfiguration (reconfiguring);
    if (processingSuspended())
        return Reconfiguration::heldOff;

    const juce::ScopedLock lock (changeLock);
    const ScopedSuspension suspension (*this);
    change();
    return Reconfiguration::done;
}

void QuillmereAudioProcessor::rebuildKeepingCells (QM::PropertiesBase& settings)
{
    if (! convolver.rebuildKeepingMatrix (settings))
        convolver.loadMatrix ({}, -1, -1);
}

//==============================================================================
int QuillmereAudioProcessor::loadMatrixFile (const juce::String& path)
{
    if (path.isNotEmpty() && ! isRegularFile (path))
        return 0;

    const juce::ScopedLock lock (changeLock);
    return convolver.loadMatrix (path, properties.getNumInputs(), properties.getNumOutputs());
}

int QuillmereAudioProcessor::loadFilter (juce::String path, QM::WarningBox::Mode failureNotice)
{
    const int result = loadMatrixFile (path);

    if (result <= 0)
    {
        showLoadFailure (result, failureNotice);
        return result;
    }

    const auto file = fileFromPath (path);
    properties.setFilterPath (file.getFullPathName());

    if (properties.autoreloadParam->get())
        startFilterReloader (file);

    return result;
}

int QuillmereAudioProcessor::reloadCurrentMatrix()
{
    const int result = loadMatrixFile (properties.getFilterPath());

    if (result <= 0)
        showLoadFailure (result, noticeModeHere());

    return result;
}

// A refused load (result -1) has been logged by the engine; the user hears of it too.
void QuillmereAudioProcessor::showLoadFailure (int result, QM::WarningBox::Mode mode) const
{
    QM::WarningBox::show (mode, fileErrorTitle, result < 0 ? loadRefusedMessage : fileErrorMessage);
}

QM::WarningBox::Mode QuillmereAudioProcessor::noticeModeHere() const
{
    // A modal box only for what the user does on the message thread; loads caused by the
    // timer, a restore or another thread must not stop the host's message thread.
    const bool userOnMessageThread = juce::MessageManager::existsAndIsCurrentThread() && unattendedDepth == 0;
    return userOnMessageThread ? QM::WarningBox::Mode::modal : QM::WarningBox::Mode::async;
}

//==============================================================================
// Holds no lock of its own: the jobs set parameters, whose listeners take changeLock.
void QuillmereAudioProcessor::timerCallback()
{
    const ScopedCount unattended (unattendedDepth);

    runDeferredReactions();
    convolver.logOversizedBlocks();

    if (reloadRequested && ! processingSuspended() && juce::Time::getMillisecondCounterHiRes() >= reloadNotBefore)
        runDeferredLoad();

    if (finishFftSizeFix())
        return;

    if (latchedError == QM::bufferTooLarge)
        startFftSizeFix();
}

void QuillmereAudioProcessor::runDeferredLoad()
{
    const auto path = properties.getFilterPath();
    loadFilter (path, QM::WarningBox::Mode::async);
    reloadRequested = false;

    if (properties.autoreloadParam->get())
        startFilterReloader (fileFromPath (path));
}

bool QuillmereAudioProcessor::finishFftSizeFix()
{
    if (! fftSizeFixPending)
        return false;

    latchedError = 0;
    requestedFftSize = 0;
    fftSizeFixPending = false;
    return true;
}

void QuillmereAudioProcessor::startFftSizeFix()
{
    fftSizeFixPending = true;
    properties.setFftSize (requestedFftSize);
}

//==============================================================================
void QuillmereAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    auto state = properties.getValueTreeState().copyState();
    properties.writeSettingsInto (state);

    if (const auto xml = state.createXml())
        copyXmlToBinary (*xml, destData);
}

// Holds no lock while the restored parameters are set: their reactions run on this thread
// and take changeLock, as the message thread's do.
void QuillmereAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    const ScopedValue<std::thread::id> stateCall (stateCallThread, std::this_thread::get_id());
    const ScopedCount unattended (unattendedDepth);
    auto& parameters = properties.getValueTreeState();

    if (const auto xml = QM::StateGuard::parse (data, sizeInBytes);
        xml != nullptr && xml->getTagName() == parameters.state.getType().toString())
    {
        auto restored = juce::ValueTree::fromXml (*xml);
        juce::ValueTree current (parameters.state.getType());
        properties.writeSettingsInto (current);
        QM::StateGuard::sanitise (restored, current, parameters);

        // The engines are built for the block size the host has prepared, not for the one
        // the state was saved with.
        if (const int prepared = preparedBlockSize; prepared > 0)
            restored.setProperty (QM::SettingsKeys::samplesPerBlock, prepared, nullptr);

        properties.adoptSettings (restored);
        restored.removeAllProperties (nullptr);

        modeReactionPending = false;
        restoringState = true;
        parameters.replaceState (restored);
        restoringState = false;

        if (modeReactionPending.exchange (false))
            reactToMode();

        const auto rebuilt = runWithProcessingSuspended ([this]
        {
            QM::SettingsSnapshot settings (properties);
            convolver.updateEngines (settings);
        });
        retriedIfBusy (QM::insIndex, rebuilt); // the reaction to "INS" rebuilds for all restored counts
    }

    if (properties.getFilterPath().isNotEmpty())
    {
        // The load waits a whole timer interval, which a tick already counted down would cut short.
        reloadNotBefore = juce::Time::getMillisecondCounterHiRes() + timerIntervalMs;
        reloadRequested = true;
        startTimer (timerIntervalMs);
    }

    zeroLatencyState = properties.getZeroLatency();
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new QuillmereAudioProcessor(); }
