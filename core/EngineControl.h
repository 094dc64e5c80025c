#pragma once

#include "core/MatrixRequests.h"
#include "core/Properties.h"
#include "engine/Convolver.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>

namespace QM
{
    // Every change of the engine pair: rebuilds for new settings with the audio callback held
    // off, matrix loads into the standby engine, the mode switch. Changes from different
    // threads (host, timer, editor, loads) are serialised by changeLock; rebuilds also keep
    // the audio callback out. changeLock is never held while a parameter is set, so a
    // parameter listener (run under the parameter's own lock) may take it.
    class EngineControl
    {
    public:
        EngineControl (juce::AudioProcessor& processor, Properties& properties, Convolver& convolver,
                       const std::atomic<bool>& insideProcessBlock);

        // What became of a change handed to runWithProcessingSuspended: run, not run because
        // the host holds processing suspended, or not run because another reconfiguration
        // (from another thread) is under way.
        enum class Reconfiguration { done, heldOff, busy };

        // The host's new block size; engines are only ever built for sizes they can take.
        void prepare (int samplesPerBlock);
        int preparedBlockSize() const noexcept { return prepared.load(); }

        // A rebuild for the current settings followed by half a second of near silence;
        // `keepCells` keeps the loaded matrix, re-partitioned.
        Reconfiguration reconfigure (bool keepCells);

        // A rebuild for the current settings, only where they differ from the engines'.
        Reconfiguration updateEngines();

        // Runs `change` with the audio callback held off and changeLock held.
        Reconfiguration runWithProcessingSuspended (const std::function<void()>& change);

        bool processingSuspended() const;

        // The matrix file into the standby engine for `ticket`: the engine's id (> 0), 0 when
        // the file cannot be loaded, -1 when the engine refused the load.
        int loadMatrixFile (const juce::String& path, MatrixRequests::Ticket ticket);

        void setMode (int mode);

        // The filter length of the engine with `engineId`, -1 when neither engine has it.
        int filterLengthOf (int engineId) const;

    private:
        void rebuildKeepingCells (PropertiesBase& settings);

        juce::AudioProcessor& processor;
        Properties& properties;
        Convolver& convolver;
        const std::atomic<bool>& insideProcessBlock;
        std::atomic<int> prepared { 0 };
        std::atomic<bool> reconfiguring { false };
        juce::CriticalSection changeLock;
    };
}
