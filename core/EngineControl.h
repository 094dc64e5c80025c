#pragma once

#include "core/MatrixRequests.h"
#include "core/Properties.h"
#include "engine/Convolver.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <optional>

namespace QM
{
    // Every change of the engine pair, and the pair's only writer: rebuilds for new settings
    // with the audio callback held off, matrix loads into the standby engine, the mode switch.
    // The request owner (the message thread) makes them; changeLock keeps anyone else who
    // reads the pair (the timer's log, a test's own rebuild) apart from them. changeLock is
    // never held while a parameter is set.
    class EngineControl
    {
    public:
        EngineControl (juce::AudioProcessor& processor, Properties& properties, Convolver& convolver,
                       const std::atomic<bool>& insideProcessBlock);

        // What became of a change handed to runWithProcessingSuspended: run, or not run
        // because the host holds processing suspended (a rebuild is then owed, see
        // rebuildIfOwed).
        enum class Reconfiguration { done, heldOff };

        // Any thread: the host's new block size. Engines are only ever built for sizes they
        // can take; the rebuild is the owner's (applyBlockSize).
        bool noteBlockSize (int samplesPerBlock);
        int preparedBlockSize() const noexcept { return prepared.load(); }
        void applyBlockSize (int samplesPerBlock);

        // A rebuild for the current settings followed by half a second of near silence;
        // `keepCells` keeps the loaded matrix, re-partitioned.
        Reconfiguration reconfigure (bool keepCells);

        // A rebuild for the current settings, only where they differ from the engines'.
        Reconfiguration updateEngines();

        // Timer: the rebuild that the host's own suspension held off, once it has let go.
        void rebuildIfOwed();

        // Runs `change` with the audio callback held off and changeLock held.
        Reconfiguration runWithProcessingSuspended (const std::function<void()>& change);

        bool processingSuspended() const;

        // The matrix file into the standby engine for `ticket`: the engine's id (> 0), 0 when
        // the file cannot be loaded, -1 when the engine refused the load.
        int loadMatrixFile (const juce::String& path, MatrixRequests::Ticket ticket);

        void setMode (int mode);

        // The filter length of the engine with `engineId`, -1 when neither engine has it.
        int filterLengthOf (int engineId) const;

        // Timer: logs, once, a host block longer than any offered FFT size takes.
        void logOversizedBlocks();

        bool hasMatrix() const noexcept { return ! convolver.noMatrixLoaded; }

        // Samples the audio thread has handed to the engines so far.
        std::int64_t samplesProcessed() const noexcept { return convolver.sampleCounter.load(); }

        // The zero-latency switch as the engines were last built.
        std::atomic<bool> zeroLatencyBuilt { false };

    private:
        void build (bool keepCells);
        Reconfiguration owe (bool keepCells, Reconfiguration result);

        juce::AudioProcessor& processor;
        Properties& properties;
        Convolver& convolver;
        const std::atomic<bool>& insideProcessBlock;
        std::atomic<int> prepared { 0 };
        std::optional<bool> owedRebuildKeepsCells; // owner's thread only
        juce::CriticalSection changeLock;
    };
}
