#pragma once

#include "core/EngineControl.h"
#include "core/LogLine.h"
#include "core/Properties.h"
#include "core/ReloadCoordinator.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <thread>

namespace QM
{
    // What a change of each host parameter sets off (logs, rebuilds, reloads, the mode switch,
    // the watcher), and on which thread: only the message thread and a thread inside the
    // host's state call react at once; changes on any other thread wait for the timer.
    class ParameterReactions
    {
    public:
        ParameterReactions (juce::AudioProcessor& processor, Properties& properties, EngineControl& engineControl,
                            ReloadCoordinator& reloads, LogLine log);

        // Any thread, audio threads included.
        void parameterValueChanged (int parameterIndex, float newValue);

        // Timer: the reactions that were held back.
        void runDeferred();

        // A rebuild that met another one under way is made at the next tick; true when so.
        bool retriedIfBusy (int parameterIndex, EngineControl::Reconfiguration result);

        // Marks the calling thread as inside the host's state call for as long as it lives.
        class StateCall
        {
        public:
            explicit StateCall (ParameterReactions& r) : thread (r.stateCallThread) { thread = std::this_thread::get_id(); }
            ~StateCall() { thread = std::thread::id(); }

        private:
            std::atomic<std::thread::id>& thread;
        };

        // Inside a state call: `replaceState` sets the restored parameters, whose reactions
        // run here; the mode is judged once all restored channel counts are in.
        void applyRestoredParameters (const std::function<void()>& replaceState);

        // After a restore the remembered zero-latency state is the restored parameter's.
        void adoptRestoredZeroLatency();

        // The zero-latency switch state the engines were last built for.
        std::atomic<bool> zeroLatencyState { false };

    private:
        void react (int parameterIndex, float newValue);
        void reactToMode();
        void leaveDiagonalIfCountsDiffer();
        void reactToZeroLatency();
        void followAutoreload();
        bool isMessageThread() const noexcept;
        bool mayReactHere (int parameterIndex) const noexcept;
        bool isStateCallThread() const noexcept;
        bool judgingModeAfterRestore() const noexcept;

        juce::AudioProcessor& processor;
        Properties& properties;
        EngineControl& engineControl;
        ReloadCoordinator& reloads;
        const LogLine log;

        std::atomic<std::thread::id> stateCallThread {};
        std::atomic<int> deferredReactions { 0 };
        std::atomic<bool> restoringState { false };
        std::atomic<bool> modeReactionPending { false };
    };
}
