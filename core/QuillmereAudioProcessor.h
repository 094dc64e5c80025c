#pragma once

#include "core/FileIdentity.h"
#include "core/FilterReloader.h"
#include "core/HostChannelLayout.h"
#include "core/MatrixRequests.h"
#include "core/Properties.h"
#include "core/WarningBox.h"
#include "engine/Convolver.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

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
    // Message thread. Restarts the watcher on `file` with the stored period.
    void startFilterReloader (const juce::File& file);
    void stopFilterReloader();

    // A new request for a matrix file, loaded into the standby engine: the engine's id (> 0)
    // on success (it plays unless a newer request came meanwhile), 0 when the file cannot be
    // loaded, -1 when the engine refused the load; both failures are told in a warning box
    // shown the given way, unless a newer request came. Loads nobody asked for directly show
    // their box asynchronously.
    int loadFilter (juce::String path, QM::WarningBox::Mode failureNotice = QM::WarningBox::Mode::modal);
    int reloadCurrentMatrix();

    // What became of a change handed to runWithProcessingSuspended: run, not run because the
    // host holds processing suspended, or not run because another reconfiguration (from
    // another thread) is under way.
    enum class Reconfiguration { done, heldOff, busy };

    Reconfiguration reconfigureEngine (bool keepCells);

    // Runs `change` with the audio callback held off and changeLock held.
    Reconfiguration runWithProcessingSuspended (const std::function<void()>& change);

    //==============================================================================
    QM::Properties properties;
    QM::FilterReloader filterReloader;
    QM::Convolver convolver;
    std::atomic<bool> insideProcessBlock { false };
    QM::MatrixRequests requests { [this] (QM::MatrixRequests::Ticket ticket) { convolver.announceRequest (ticket); } };
    std::atomic<bool> zeroLatencyState { false };
    std::atomic<int> latchedError { 0 };
    std::atomic<int> requestedFftSize { 0 };
    std::atomic<bool> fftSizeFixPending { false };
    std::shared_ptr<juce::FileLogger> logger;

    // Told, on the message thread, each time the host prepares the processor: an open
    // window shows the new sample rate.
    juce::ChangeBroadcaster hostDetailsChanged;

    static constexpr int timerIntervalMs = 100;
    static const juce::String fileErrorTitle;
    static const juce::String fileErrorMessage;
    static const juce::String loadRefusedMessage;

private:
    static BusesProperties busesFor (const QM::HostChannelLayout& layout);
    void log (const juce::String& line) const;

    // Parameter reactions.
    void react (int parameterIndex, float newValue);
    void reactToMode();
    void leaveDiagonalIfCountsDiffer();
    void reactToZeroLatency();
    void followAutoreload();
    bool isMessageThread() const noexcept;
    bool mayReactHere (int parameterIndex) const noexcept;
    bool isStateCallThread() const noexcept;
    void runDeferredReactions();
    bool retriedIfBusy (int parameterIndex, Reconfiguration result);

    // Engine changes from different threads (host, timer, editor, loads) are serialised by
    // changeLock; rebuilds also keep the audio callback out. changeLock is never held while
    // a parameter is set, so a listener (run under the parameter's own lock) may take it.
    bool processingSuspended() const;
    void rebuildKeepingCells (QM::PropertiesBase& settings);
    int loadMatrixFile (const juce::String& path, QM::MatrixRequests::Ticket ticket);
    int loadFor (QM::MatrixRequests::Ticket ticket, const juce::String& path, QM::WarningBox::Mode failureNotice);
    void showLoadFailure (int result, QM::WarningBox::Mode mode) const;
    QM::WarningBox::Mode noticeModeHere() const;

    // Timer jobs.
    void runDeferredLoad();
    bool finishFftSizeFix();
    void startFftSizeFix();

    // Audio thread helpers.
    float* const* hostOrderChannels (juce::AudioBuffer<float>& buffer, int& usableChannels) noexcept;
    void latchStatus (int numSamples) noexcept;

    const QM::HostChannelLayout channelLayout;
    std::array<float*, QM::HostChannelLayout::numChannels> hostChannels {};
    std::atomic<std::thread::id> stateCallThread {};
    std::atomic<int> preparedBlockSize { 0 };
    std::atomic<int> deferredReactions { 0 };
    std::atomic<bool> reconfiguring { false };
    std::atomic<int> unattendedDepth { 0 };
    std::atomic<bool> restoringState { false };
    std::atomic<bool> modeReactionPending { false };
    std::atomic<double> reloadNotBefore { 0.0 };
    juce::int64 samplesWithoutXruns = 0;

    // Message thread: the file the newest adopted load read, as it was when the load began.
    struct LoadedFile
    {
        juce::String path;
        QM::FileIdentity identity;
    };
    LoadedFile lastLoad;
    juce::CriticalSection changeLock;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QuillmereAudioProcessor)
};
