#include "core/QuillmereAudioProcessor.h"

#include "core/FilterChangeMessage.h"
#include "core/InstanceLog.h"
#include "core/ParameterLayout.h"
#include "core/SettingsSnapshot.h"
#include "editor/QuillmereAudioProcessorEditor.h" // for createEditor only
#include "engine/SignalKit.h"

#include <cmath>

namespace
{
    // The parameters whose changes the processor reacts to, in registration order.
    constexpr const char* listenedParameters[] = {
        QM::ParameterIds::ins, QM::ParameterIds::outs, QM::ParameterIds::gain,
        QM::ParameterIds::mode, QM::ParameterIds::fftSize, QM::ParameterIds::zeroLatency,
        QM::ParameterIds::filterAutoreload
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
      watcher (properties, filterReloader, *this, [this] (const juce::String& line) { log (line); }),
      loader ({ properties, requests, engineControl, watcher, timerIntervalMs, [this] (const juce::String& line) { log (line); } }),
      reactions (properties, engineControl, requests, loader, watcher, queue, [this] (const juce::String& line) { log (line); }),
      stateStore (properties, requests, engineControl, loader, reactions, queue),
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
    queue.discardWaiting();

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
    if (engineControl.noteBlockSize (samplesPerBlock))
        request ([this, samplesPerBlock] { engineControl.applyBlockSize (samplesPerBlock); });
}

void QuillmereAudioProcessor::request (QM::RequestQueue::Apply apply)
{
    if (QM::RequestQueue::isOwnerThread())
        queue.applyNow (apply);
    else
        queue.post (std::move (apply));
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
    convolver.process (channels, channels, numSamples);

    // The engine writes the outputs it was built for, which lag "OUTS" until its rebuild.
    const int lastOutput = juce::jmin (getTotalNumOutputChannels(), usableChannels);
    for (int channel = engine.numOutputs; channel < lastOutput; ++channel)
        juce::FloatVectorOperations::clear (channels[channel], numSamples);

    statusLatch.latch (convolver.errorCode.load(), numSamples, getSampleRate());
    insideProcessBlock = false;
}

//==============================================================================
void QuillmereAudioProcessor::startFilterReloader (const juce::File& file) { request ([this, file] { watcher.start (file); }); }
void QuillmereAudioProcessor::stopFilterReloader() { request ([this] { watcher.stop(); }); }
void QuillmereAudioProcessor::addReloadListener (QM::ReloadListener* listener) { loader.addListener (listener); }
void QuillmereAudioProcessor::removeReloadListener (QM::ReloadListener* listener) { loader.removeListener (listener); }

// The reload is numbered when the watcher's message arrives.
void QuillmereAudioProcessor::handleMessage (const juce::Message& message)
{
    if (const auto* change = dynamic_cast<const QM::FilterChangeMessage*> (&message))
    {
        const auto ticket = requests.make();
        request ([this, ticket, path = change->path] { loader.reloadChangedFile (ticket, path); });
    }
}

// The warning box comes once the request has been applied, outside the request owner's work.
int QuillmereAudioProcessor::loadFilter (juce::String path, QM::WarningBox::Mode failureNotice)
{
    const auto ticket = requests.make();
    if (! QM::RequestQueue::isOwnerThread())
    {
        queue.post ([this, ticket, path] { QM::MatrixLoader::tellFailure (loader.load (ticket, path), QM::WarningBox::Mode::async); });
        return -1;
    }

    int result = -1;
    queue.applyNow ([&] { result = loader.load (ticket, path); });
    QM::MatrixLoader::tellFailure (result, failureNotice);
    return result;
}

int QuillmereAudioProcessor::reloadCurrentMatrix()
{
    return loadFilter (properties.getFilterPath(), QM::WarningBox::Mode::async);
}

void QuillmereAudioProcessor::loadRememberedMatrix (std::function<void (int)> done)
{
    const auto ticket = requests.make();
    queue.post ([this, ticket, path = properties.getFilterPath(), done = std::move (done)]
    {
        const int result = loader.load (ticket, path);
        QM::MatrixLoader::tellFailure (result, QM::WarningBox::Mode::async);
        if (done != nullptr)
            done (result);
    });
}

//==============================================================================
void QuillmereAudioProcessor::parameterValueChanged (int parameterIndex, float newValue)
{
    reactions.parameterValueChanged (parameterIndex, newValue);
}

void QuillmereAudioProcessor::parameterGestureChanged (int, bool) {}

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
// The request owner's regular work: what waits for the timer, what waits for audio, the
// FFT-size fix. Holds no lock of its own: the jobs set parameters, whose listeners take
// changeLock.
void QuillmereAudioProcessor::timerCallback()
{
    queue.applyNow ([this]
    {
        reactions.runDeferred();
        engineControl.rebuildIfOwed();
        engineControl.logOversizedBlocks();
        loader.runWaitingLoad();
        statusLatch.timerTick();
    });
}

//==============================================================================
void QuillmereAudioProcessor::getStateInformation (juce::MemoryBlock& destData) { stateStore.save (destData); }
void QuillmereAudioProcessor::setStateInformation (const void* data, int sizeInBytes) { stateStore.restore (data, sizeInBytes); }

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new QuillmereAudioProcessor(); }
