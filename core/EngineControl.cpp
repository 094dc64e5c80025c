#include "core/EngineControl.h"

#include "core/SettingsSnapshot.h"
#include "core/StateGuard.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

namespace QM
{
namespace
{
    // Only regular files are handed to the sound-file reader: a device or a pipe named by
    // a restored state could block it or feed it without end.
    bool isRegularFile (const juce::String& path)
    {
        std::error_code error;
        return std::filesystem::is_regular_file (path.toStdString(), error) && ! error;
    }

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
}

EngineControl::EngineControl (juce::AudioProcessor& processorToHoldOff, Properties& settings, Convolver& engines,
                              const std::atomic<bool>& audioInsideEngine)
    : processor (processorToHoldOff), properties (settings), convolver (engines), insideProcessBlock (audioInsideEngine)
{
}

void EngineControl::prepare (int samplesPerBlock)
{
    if (samplesPerBlock < 1 || samplesPerBlock > StateGuard::maxSamplesPerBlock)
        return;

    prepared = samplesPerBlock;
    if (samplesPerBlock == properties.getSamplesPerBlock())
        return;

    const juce::ScopedLock lock (changeLock);
    properties.setSamplesPerBlock (samplesPerBlock);
    SettingsSnapshot settings (properties);
    if (convolver.enginesMatch (settings))
        return;

    // A host prepares again after a session's matrix was loaded (a new buffer size, a
    // restart): the new pair keeps what is playing or waiting to play.
    if (! convolver.rebuildKeepingMatrix (settings))
        convolver.createEngines (settings);
}

EngineControl::Reconfiguration EngineControl::reconfigure (bool keepCells)
{
    return runWithProcessingSuspended ([this, keepCells]
    {
        SettingsSnapshot settings (properties);
        if (keepCells)
            rebuildKeepingCells (settings);
        else
            convolver.updateEngines (settings);

        // Half a second of near silence hides the restart of the engines' delay lines.
        convolver.setMuteSamples (static_cast<int> (processor.getSampleRate()) / 2);
    });
}

EngineControl::Reconfiguration EngineControl::updateEngines()
{
    return runWithProcessingSuspended ([this]
    {
        SettingsSnapshot settings (properties);
        convolver.updateEngines (settings);
    });
}

bool EngineControl::processingSuspended() const
{
    const juce::ScopedLock lock (processor.getCallbackLock());
    return processor.isSuspended();
}

EngineControl::Reconfiguration EngineControl::runWithProcessingSuspended (const std::function<void()>& change)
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
    const ScopedSuspension suspension (processor);
    change();
    return Reconfiguration::done;
}

// With no matrix yet the pair is still built for the settings (zero latency: twice the
// block), so that the first matrix plays as chosen.
void EngineControl::rebuildKeepingCells (PropertiesBase& settings)
{
    if (! convolver.rebuildKeepingMatrix (settings))
        convolver.updateEngines (settings);
}

int EngineControl::loadMatrixFile (const juce::String& path, MatrixRequests::Ticket ticket)
{
    if (path.isNotEmpty() && ! isRegularFile (path))
        return 0;

    const juce::ScopedLock lock (changeLock);
    return convolver.loadMatrix (path, properties.getNumInputs(), properties.getNumOutputs(), ticket);
}

void EngineControl::setMode (int mode)
{
    const juce::ScopedLock lock (changeLock);
    convolver.setMode (mode);
}

// The audio thread may already have switched the engine in, a host thread may be rebuilding
// the pair: the engine is found by its id, under the lock.
int EngineControl::filterLengthOf (int engineId) const
{
    const juce::ScopedLock lock (changeLock);
    int filterLength = -1;
    for (std::size_t i = 0; i < 2; ++i)
        if (convolver.engines != nullptr && convolver.engines[i].id == engineId)
            filterLength = convolver.engines[i].filterLength;
    return filterLength;
}
}
