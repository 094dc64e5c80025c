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
}

EngineControl::EngineControl (juce::AudioProcessor& processorToHoldOff, Properties& settings, Convolver& engines,
                              const std::atomic<bool>& audioInsideEngine)
    : processor (processorToHoldOff), properties (settings), convolver (engines), insideProcessBlock (audioInsideEngine)
{
}

bool EngineControl::noteBlockSize (int samplesPerBlock)
{
    if (samplesPerBlock < 1 || samplesPerBlock > StateGuard::maxSamplesPerBlock)
        return false;

    prepared = samplesPerBlock;
    return true;
}

// A host prepares again after a session's matrix was loaded (a new buffer size, a restart):
// the new pair keeps what is playing or waiting to play.
void EngineControl::applyBlockSize (int samplesPerBlock)
{
    if (samplesPerBlock == properties.getSamplesPerBlock())
        return;

    properties.setSamplesPerBlock (samplesPerBlock);
    owe (true, runWithProcessingSuspended ([this]
    {
        if (! convolver.enginesMatch (SettingsSnapshot (properties)))
            build (true);
    }));
}

EngineControl::Reconfiguration EngineControl::reconfigure (bool keepCells)
{
    const auto result = runWithProcessingSuspended ([this, keepCells]
    {
        build (keepCells);

        // Half a second of near silence hides the restart of the engines' delay lines.
        convolver.setMuteSamples (static_cast<int> (processor.getSampleRate()) / 2);
    });

    if (result == Reconfiguration::done)
        owedRebuildKeepsCells.reset();
    return owe (keepCells, result);
}

// A rebuild held off by the host's own suspension is made once it lets go; one that drops
// the matrix wins over one that keeps it.
EngineControl::Reconfiguration EngineControl::owe (bool keepCells, Reconfiguration result)
{
    if (result == Reconfiguration::heldOff)
        owedRebuildKeepsCells = keepCells && owedRebuildKeepsCells.value_or (true);
    return result;
}

// With no matrix yet the pair is still built for the settings (zero latency: twice the
// block), so that the first matrix plays as chosen.
void EngineControl::build (bool keepCells)
{
    SettingsSnapshot settings (properties);
    if (! keepCells || ! convolver.rebuildKeepingMatrix (settings))
        convolver.updateEngines (settings);
    zeroLatencyBuilt = settings.getZeroLatency();
}

EngineControl::Reconfiguration EngineControl::updateEngines()
{
    return owe (true, runWithProcessingSuspended ([this] { build (false); }));
}

void EngineControl::rebuildIfOwed()
{
    if (owedRebuildKeepsCells.has_value() && ! processingSuspended())
        reconfigure (*owedRebuildKeepsCells);
}

bool EngineControl::processingSuspended() const
{
    const juce::ScopedLock lock (processor.getCallbackLock());
    return processor.isSuspended();
}

// While the host holds processing suspended, nothing is rebuilt: resuming at the end would
// take the host's own suspension away.
EngineControl::Reconfiguration EngineControl::runWithProcessingSuspended (const std::function<void()>& change)
{
    while (insideProcessBlock)
        std::this_thread::sleep_for (std::chrono::microseconds (2));

    const juce::ScopedLock lock (changeLock);
    if (processingSuspended())
        return Reconfiguration::heldOff;

    const ScopedSuspension suspension (processor);
    change();
    return Reconfiguration::done;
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

// The audio thread may already have switched the engine in: it is found by its id.
int EngineControl::filterLengthOf (int engineId) const
{
    const juce::ScopedLock lock (changeLock);
    int filterLength = -1;
    for (std::size_t i = 0; i < 2; ++i)
        if (convolver.engines != nullptr && convolver.engines[i].id == engineId)
            filterLength = convolver.engines[i].filterLength;
    return filterLength;
}

void EngineControl::logOversizedBlocks()
{
    const juce::ScopedLock lock (changeLock);
    convolver.logOversizedBlocks();
}
}
