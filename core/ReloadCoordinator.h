#pragma once

#include "core/EngineControl.h"
#include "core/FileIdentity.h"
#include "core/FilterReloader.h"
#include "core/LogLine.h"
#include "core/MatrixRequests.h"
#include "core/Properties.h"
#include "core/ReloadListener.h"
#include "core/WarningBox.h"

#include <juce_events/juce_events.h>

#include <atomic>

namespace QM
{
    // Loads of the matrix file and the watcher that follows it: loads the user asks for,
    // the deferred load of a restore, reloads after the file changed on disk, the newest
    // request's adoption of what it read, and the notices of failed loads.
    class ReloadCoordinator
    {
    public:
        struct Collaborators
        {
            Properties& properties;
            FilterReloader& filterReloader;
            MatrixRequests& requests;
            EngineControl& engineControl;
            Convolver& convolver;
            juce::MessageListener& watcherTarget; // where the watcher posts its changes
            juce::Timer& timer;                   // runs the deferred load
            int timerIntervalMs;
            LogLine log;
        };

        explicit ReloadCoordinator (Collaborators);

        // Message thread. Restarts the watcher on `file` with the stored period.
        void startFilterReloader (const juce::File& file);
        void stopFilterReloader();

        // See QuillmereAudioProcessor::loadFilter.
        int loadFilter (const juce::String& path, WarningBox::Mode failureNotice);
        int reloadCurrentMatrix();

        // Message thread: the watcher saw `path` change.
        void reloadChangedFile (const juce::String& path);

        // Message thread: starts or stops the watcher as "FilterAutoreload" now stands.
        void followAutoreload();

        // A restore's load of the remembered matrix for `ticket`, made by the timer a whole
        // interval later; the timer's tick runs it once processing is not suspended.
        void deferLoad (MatrixRequests::Ticket ticket);
        void runDeferredLoadIfDue();

        // Marks a callback someone else started (a parameter notification, a state call, a
        // timer tick): whoever started it may be gone once a modal loop returns, so a failed
        // load inside it is told without one.
        class Unattended
        {
        public:
            explicit Unattended (ReloadCoordinator& c) : depth (c.unattendedDepth) { ++depth; }
            ~Unattended() { --depth; }

        private:
            std::atomic<int>& depth;
        };

        void addListener (ReloadListener* listener) { listeners.add (listener); }
        void removeListener (ReloadListener* listener) { listeners.remove (listener); }

        static const juce::String fileErrorTitle;
        static const juce::String fileErrorMessage;
        static const juce::String loadRefusedMessage;

    private:
        int loadFor (MatrixRequests::Ticket ticket, const juce::String& path, WarningBox::Mode failureNotice);
        void runDeferredLoad();
        void showLoadFailure (int result, WarningBox::Mode mode) const;
        WarningBox::Mode noticeModeHere() const;

        Properties& properties;
        FilterReloader& filterReloader;
        MatrixRequests& requests;
        EngineControl& engineControl;
        Convolver& convolver;
        juce::MessageListener& watcherTarget;
        juce::Timer& timer;
        const int timerIntervalMs;
        const LogLine log;
        std::atomic<int> unattendedDepth { 0 };
        std::atomic<double> reloadNotBefore { 0.0 };
        juce::ListenerList<ReloadListener> listeners;

        // Message thread: the file the newest adopted load read, as it was when the load began.
        struct LoadedFile
        {
            juce::String path;
            FileIdentity identity;
        };
        LoadedFile lastLoad;
    };
}
