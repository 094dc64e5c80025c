#pragma once

#include "core/EngineControl.h"
#include "core/FilterReloader.h"
#include "core/HostChannelLayout.h"
#include "core/MatrixLoader.h"
#include "core/MatrixRequests.h"
#include "core/ParameterReactions.h"
#include "core/Properties.h"
#include "core/ReloadListener.h"
#include "core/RequestQueue.h"
#include "core/StateStore.h"
#include "core/StatusLatch.h"
#include "core/WarningBox.h"
#include "core/WatcherControl.h"
#include "engine/Convolver.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <memory>

// The plug-in instance the framework's VST3 and VST2 wrappers create and drive: the host
// parameters and settings, the autoreload watcher, the convolution engine pair and the
// instance's log.
class QuillmereAudioProcessor : public juce::AudioProcessor,
                                public juce::AudioProcessorParameter::Listener,
                                public juce::MessageListener,
                                public juce::Timer
{
public:
    QuillmereAudioProcessor();
    ~QuillmereAudioProcessor() override;

    //==============================================================================
    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int samplesPerBlock) override;
    void releaseResources() override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    //==============================================================================
    void parameterValueChanged (int parameterIndex, float newValue) override;
    void parameterGestureChanged (int parameterIndex, bool gestureIsStarting) override;
    void handleMessage (const juce::Message& message) override;
    void timerCallback() override;

    //==============================================================================
    // Requests: each takes its number here, on whatever thread it is made, and takes effect
    // on the message thread, in order, through the request owner.

    // Restarts the watcher on `file` with the stored period.
    void startFilterReloader (const juce::File& file);
    void stopFilterReloader();

    // Message thread. Whoever listens is told of the reloads the watcher sets off.
    void addReloadListener (QM::ReloadListener* listener);
    void removeReloadListener (QM::ReloadListener* listener);

    // Message thread. A new request for a matrix file, loaded into the standby engine: the
    // engine's id (> 0) on success (it plays unless a newer request comes before the switch),
    // 0 when the file cannot be loaded (told in a warning box shown the given way), -1 when
    // the request is not served: a newer one outdated it, or the engine refused the load, which
    // then waits for audio and is tried again by the timer.
    int loadFilter (juce::String path, QM::WarningBox::Mode failureNotice = QM::WarningBox::Mode::modal);
    int reloadCurrentMatrix();

    // Message thread. A request, numbered now, for the remembered matrix of the current mode;
    // it is loaded once the message loop gets to it, and `done` hears the result unless a
    // newer request outdated it first (then -1).
    void loadRememberedMatrix (std::function<void (int result)> done);

    using Reconfiguration = QM::EngineControl::Reconfiguration;

    Reconfiguration reconfigureEngine (bool keepCells);

    // Runs `change` with the audio callback held off and changeLock held.
    Reconfiguration runWithProcessingSuspended (const std::function<void()>& change);

    //==============================================================================
    QM::Properties properties;
    QM::FilterReloader filterReloader;
    QM::Convolver convolver;
    std::atomic<bool> insideProcessBlock { false };
    QM::MatrixRequests requests { [this] (QM::MatrixRequests::Ticket ticket) { convolver.announceRequest (ticket); } };
    std::shared_ptr<juce::FileLogger> logger;

    // Told, on the message thread, each time the host prepares the processor: an open
    // window shows the new sample rate.
    juce::ChangeBroadcaster hostDetailsChanged;

    static constexpr int timerIntervalMs = 100;

private:
    // The processor's jobs, one class each; each depends only on those above it. The request
    // queue goes first when the processor goes, so that nothing waiting runs on the rest.
    QM::StatusLatch statusLatch;
    QM::EngineControl engineControl;
    QM::WatcherControl watcher;
    QM::MatrixLoader loader;
    QM::ParameterReactions reactions;
    QM::StateStore stateStore;
    QM::RequestQueue queue;
    const QM::HostChannelLayout channelLayout;
    QM::HostChannelLayout::Channels hostChannels {};

public:
    // State that the jobs above own, under the names the rest of the plug-in knows.
    bool reloadRequested() const noexcept { return loader.hasWaitingLoad(); } // a load waits for the timer
    const std::atomic<bool>& zeroLatencyState { engineControl.zeroLatencyBuilt };
    std::atomic<int>& latchedError { statusLatch.latchedError };
    std::atomic<int>& requestedFftSize { statusLatch.requestedFftSize };
    std::atomic<bool>& fftSizeFixPending { statusLatch.fftSizeFixPending };

private:
    static BusesProperties busesFor (const QM::HostChannelLayout& layout);
    void log (const juce::String& line) const;

    // Applied now on the message thread, handed to the queue from any other.
    void request (QM::RequestQueue::Apply apply);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QuillmereAudioProcessor)
};
