#include "core/QuillmereAudioProcessor.h"

#include "core/FilterChangeMessage.h"
#include "core/InstanceLog.h"
#include "core/ParameterLayout.h"
#include "core/SettingsKeys.h"
#include "core/SettingsSnapshot.h"
#include "core/StateGuard.h"
#include "editor/QuillmereAudioProcessorEditor.h" // for createEditor only
#include "engine/SignalKit.h"
#include "engine/StatusCode.h"

#include <cmath>

namespace
{
    // The parameters whose changes the processor reacts to, in registration order.
    constexpr const char* listenedParameters[] = {
        QM::ParameterIds::ins, QM::ParameterIds::outs, QM::ParameterIds::gain,
        QM::ParameterIds::mode, QM::ParameterIds::fftSize, QM::ParameterIds::zeroLatency,
        QM::ParameterIds::filterAutoreload
    };

    template <typename Value>
    struct ScopedValue
    {
        ScopedValue (std::atomic<Value>& v, Value during) : value (v) { value = during; }
        ~ScopedValue() { value = Value(); }
        std::atomic<Value>& value;
    };
}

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
      statusLatch (properties),
      engineControl (*this, properties, convolver, insideProcessBlock),
      reloads ({ properties, filterReloader, requests, engineControl, convolver, *this, *this, timerIntervalMs,
                 [this] (const juce::String& line) { log (line); } }),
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
    hostDetailsChanged.sendChangeMessage();
    engineControl.prepare (samplesPerBlock);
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
    auto* const* channels = channelLayout.hostOrder (buffer, hostChannels, usableChannels);

    if (engineChannels > usableChannels)
    {
        buffer.clear();
        insideProcessBlock = false;
        return;
    }

    const float gainDb = properties.gainParam->get();
    convolver.setGain (gainDb > -100.0f ? std::pow (10.0f, gainDb * 0.05f) : 0.0f);
    convolver.process (channels, ins, channels, outs, numSamples);

    // The engine writes the outputs it was built for, which lag "OUTS" until its rebuild.
    const int lastOutput = juce::jmin (getTotalNumOutputChannels(), usableChannels);
    for (int channel = engine.numOutputs; channel < lastOutput; ++channel)
        juce::FloatVectorOperations::clear (channels[channel], numSamples);

    statusLatch.latch (convolver.errorCode.load(), numSamples, getSampleRate());
    insideProcessBlock = false;
}

//==============================================================================
void QuillmereAudioProcessor::startFilterReloader (const juce::File& file) { reloads.startFilterReloader (file); }
void QuillmereAudioProcessor::stopFilterReloader() { reloads.stopFilterReloader(); }
void QuillmereAudioProcessor::addReloadListener (QM::ReloadListener* listener) { reloads.addListener (listener); }
void QuillmereAudioProcessor::removeReloadListener (QM::ReloadListener* listener) { reloads.removeListener (listener); }

void QuillmereAudioProcessor::handleMessage (const juce::Message& message)
{
    if (const auto* change = dynamic_cast<const QM::FilterChangeMessage*> (&message))
        reloads.reloadChangedFile (change->path);
}

int QuillmereAudioProcessor::loadFilter (juce::String path, QM::WarningBox::Mode failureNotice)
{
    return reloads.loadFilter (path, failureNotice);
}

int QuillmereAudioProcessor::reloadCurrentMatrix() { return reloads.reloadCurrentMatrix(); }

//==============================================================================
bool QuillmereAudioProcessor::isStateCallThread() const noexcept
{
    return stateCallThread.load() == std::this_thread::get_id();
}

// Audio threads come here too: no lock (the framework's own check takes one), no allocation.
bool QuillmereAudioProcessor::isMessageThread() const noexcept
{
    const auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
    return messageManager != nullptr && messageManager->getCurrentMessageThread() == juce::Thread::getCurrentThreadId();
}

// Audio threads come here too. The watcher is started and stopped on the message thread only.
bool QuillmereAudioProcessor::mayReactHere (int parameterIndex) const noexcept
{
    if (parameterIndex == QM::filterAutoreloadIndex)
        return isMessageThread();

    return isStateCallThread() || isMessageThread();
}

void QuillmereAudioProcessor::parameterValueChanged (int parameterIndex, float newValue)
{
    // Hosts deliver parameter changes on any of their threads, audio threads included (VST3
    // process data, VST2 automation), before or between blocks. A reaction logs and may
    // rebuild engines, so only the message thread and a thread inside the host's state call
    // react at once; every other change waits for the timer.
    if (! mayReactHere (parameterIndex))
    {
        deferredReactions.fetch_or (1 << parameterIndex);
        return;
    }

    // Whoever set the parameter (the host, an attachment in the middle of a gesture) is still
    // on the stack and may be gone once a modal loop returns: nothing here may run one.
    const QM::ReloadCoordinator::Unattended insideNotification (reloads);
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
            leaveDiagonalIfCountsDiffer();
            retriedIfBusy (parameterIndex, reconfigureEngine (false));
            break;

        case QM::outsIndex:
            log ("Requested new outputs -> " + juce::String (properties.getNumOutputs()));
            leaveDiagonalIfCountsDiffer();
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

        case QM::filterAutoreloadIndex:
            followAutoreload();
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

    engineControl.setMode (mode);

    log ("New mode selected -> " + juce::String (mode));
}

// Diagonal needs equal counts. A count change that breaks it puts the mode back to Multi
// at once, as a restore of this state would, so a saved session comes back as it was saved.
void QuillmereAudioProcessor::leaveDiagonalIfCountsDiffer()
{
    if (properties.getMode() != 1)
        return;

    if (restoringState && isStateCallThread())
        modeReactionPending = true; // judged once the restored channel counts are in
    else if (properties.getNumInputs() != properties.getNumOutputs())
        *properties.modeParam = 0; // told to the host; the mode reaction switches the engines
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

// The watcher follows the parameter wherever it changes. An open editor's tick box does
// that itself, as it may first ask the user for the period.
void QuillmereAudioProcessor::followAutoreload()
{
    if (getActiveEditor() != nullptr)
        return;

    reloads.followAutoreload();
}

//==============================================================================
QuillmereAudioProcessor::Reconfiguration QuillmereAudioProcessor::reconfigureEngine (bool keepCells)
{
    return engineControl.reconfigure (keepCells);
}

QuillmereAudioProcessor::Reconfiguration QuillmereAudioProcessor::runWithProcessingSuspended (const std::function<void()>& change)
{
    return engineControl.runWithProcessingSuspended (change);
}

//==============================================================================
//==============================================================================
// Holds no lock of its own: the jobs set parameters, whose listeners take changeLock.
void QuillmereAudioProcessor::timerCallback()
{
    const QM::ReloadCoordinator::Unattended unattended (reloads);

    runDeferredReactions();
    convolver.logOversizedBlocks();

    reloads.runDeferredLoadIfDue();

    statusLatch.timerTick();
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
    const QM::ReloadCoordinator::Unattended unattended (reloads);
    auto& parameters = properties.getValueTreeState();
    QM::MatrixRequests::Ticket ticket = 0;

    if (const auto xml = QM::StateGuard::parse (data, sizeInBytes);
        xml != nullptr && xml->getTagName() == parameters.state.getType().toString())
    {
        auto restored = juce::ValueTree::fromXml (*xml);
        juce::ValueTree current (parameters.state.getType());
        properties.writeSettingsInto (current);
        QM::StateGuard::sanitise (restored, current, parameters);

        // The engines are built for the block size the host has prepared, not for the one
        // the state was saved with.
        if (const int prepared = engineControl.preparedBlockSize(); prepared > 0)
            restored.setProperty (QM::SettingsKeys::samplesPerBlock, prepared, nullptr);

        // A new request from here on: a load under way for an older one adopts nothing.
        ticket = requests.make ([&] { properties.adoptSettings (restored); });
        restored.removeAllProperties (nullptr);

        modeReactionPending = false;
        restoringState = true;
        parameters.replaceState (restored);
        restoringState = false;

        if (modeReactionPending.exchange (false))
            reactToMode();

        retriedIfBusy (QM::insIndex, engineControl.updateEngines()); // the reaction to "INS" rebuilds for all restored counts
    }

    if (ticket == 0)
        ticket = requests.make();

    if (properties.getFilterPath().isNotEmpty())
        reloads.deferLoad (ticket);

    zeroLatencyState = properties.getZeroLatency();
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new QuillmereAudioProcessor(); }
