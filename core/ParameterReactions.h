#pragma once

#include "core/EngineControl.h"
#include "core/LogLine.h"
#include "core/MatrixLoader.h"
#include "core/MatrixRequests.h"
#include "core/Properties.h"
#include "core/RequestQueue.h"
#include "core/WatcherControl.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <thread>

namespace QM
{
    // What a change of each host parameter sets off (logs, rebuilds, reloads, the mode switch,
    // the watcher). A change is a request: made where the parameter is set, applied by the
    // request owner on the message thread. Changes inside the host's state call are answered
    // by the restore's own request; changes on threads that may not hand a request over
    // (audio threads) wait for the timer.
    class ParameterReactions
    {
    public:
        ParameterReactions (Properties& properties, EngineControl& engineControl, MatrixRequests& requests, MatrixLoader& loader,
                            WatcherControl& watcher, RequestQueue& queue, LogLine log);

        // Any thread, audio threads included.
        void parameterValueChanged (int parameterIndex, float newValue);

        // Timer: the changes that were held back.
        void runDeferred();

        // Marks the calling thread as inside the host's state call for as long as it lives;
        // the parameters the restore sets there are collected for its request.
        class StateCall
        {
        public:
            explicit StateCall (ParameterReactions& r) : reactions (r) { reactions.stateCallThread = std::this_thread::get_id(); }
            ~StateCall() { reactions.stateCallThread = std::thread::id(); }

            int changedParameters() const noexcept { return reactions.restoredChanges.exchange (0); }

        private:
            ParameterReactions& reactions;
        };

        // Owner: what the parameters a restore changed set off, as one request: their log
        // lines, one rebuild for all of them, the mode judged with the restored channel
        // counts, the watcher.
        void applyRestored (int changedParameters);

        // Owner: the watcher as "FilterAutoreload" stands; a load that waits starts it itself.
        void followAutoreload();

    private:
        void react (int parameterIndex, float newValue, MatrixRequests::Ticket reloadTicket);
        void reactToMode();
        bool leaveDiagonalIfCountsDiffer(); // true when it put the mode back to Multi
        void logRequest (int parameterIndex, float newValue);
        void reactToZeroLatency();
        void reloadCurrentMatrix (MatrixRequests::Ticket ticket);
        void logZeroLatencyRequest();
        void makeRequest (int parameterIndex, float newValue);
        bool isStateCallThread() const noexcept;

        Properties& properties;
        EngineControl& engineControl;
        MatrixRequests& requests;
        MatrixLoader& loader;
        WatcherControl& watcher;
        RequestQueue& queue;
        const LogLine log;

        std::atomic<std::thread::id> stateCallThread {};
        mutable std::atomic<int> restoredChanges { 0 };
        std::atomic<int> deferredReactions { 0 };
    };
}
