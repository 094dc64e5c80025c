#pragma once

#include "core/EngineControl.h"
#include "core/LogLine.h"
#include "core/MatrixRequests.h"
#include "core/Properties.h"
#include "core/ReloadListener.h"
#include "core/WarningBox.h"
#include "core/WatcherControl.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <optional>

namespace QM
{
    // Loads of the matrix file for numbered requests, on the request owner's thread (the
    // message thread): a load adopts its path and restarts the watcher only while its request
    // is the newest; a load the engine refuses (it waits for audio the host holds back) waits
    // and is tried again once audio has run, until it is served or a newer request outdates it.
    class MatrixLoader
    {
    public:
        using Ticket = MatrixRequests::Ticket;

        struct Collaborators
        {
            Properties& properties;
            MatrixRequests& requests;
            EngineControl& engineControl;
            WatcherControl& watcher;
            int timerIntervalMs;
            LogLine log;
        };

        explicit MatrixLoader (Collaborators);

        // The matrix in `path` for `ticket`: the engine's id (> 0), 0 when the file cannot be
        // loaded, -1 when the request is not served (yet): a newer one outdated it, or the
        // engine refused it and it waits for audio. Tells nobody of a failure.
        int load (Ticket ticket, const juce::String& path);

        // The warning box for a load that returned `result` (0 only: the others tell nothing).
        static void tellFailure (int result, WarningBox::Mode mode);

        // A restore's load of the remembered matrix, made a whole timer interval later.
        void deferLoad (Ticket ticket);

        // Timer: the load that waits, once it is due.
        void runWaitingLoad();
        bool hasWaitingLoad() const noexcept { return waitingTicket.load() != 0; }

        // The watcher saw `path` change; `ticket` was taken when its message arrived.
        void reloadChangedFile (Ticket ticket, const juce::String& path);

        void addListener (ReloadListener* listener) { listeners.add (listener); }
        void removeListener (ReloadListener* listener) { listeners.remove (listener); }

        // A path as the framework's file object sees it: absolute, separators normalised.
        static juce::File fileFromPath (const juce::String& path);

        static const juce::String fileErrorTitle;
        static const juce::String fileErrorMessage;

    private:
        struct WaitingLoad
        {
            Ticket ticket = 0;
            juce::String path;              // empty: the remembered path when it runs
            double notBefore = 0.0;         // milliseconds, the framework's counter
            std::optional<std::int64_t> afterAudioPast; // refused: waits until audio has run beyond this
        };

        void wait (const WaitingLoad& load);

        Properties& properties;
        MatrixRequests& requests;
        EngineControl& engineControl;
        WatcherControl& watcher;
        const int timerIntervalMs;
        const LogLine log;
        juce::ListenerList<ReloadListener> listeners;

        std::optional<WaitingLoad> waiting; // owner's thread only
        std::atomic<Ticket> waitingTicket { 0 };
    };
}
