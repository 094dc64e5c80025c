#pragma once

#include "core/FileIdentity.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <mutex>

namespace QM
{
    // Watches one matrix file: polls its identity (times, size, inode) and, a settle delay
    // after a change, posts a FilterChangeMessage to its target. Armed, started and stopped
    // on the message thread while the thread is not running.
    class FilterReloader : public juce::Thread
    {
    public:
        FilterReloader();
        ~FilterReloader() override;

        // Watches for any difference from `loaded`, the file as a load read it: a save made
        // while the load ran is reported too.
        bool arm (const juce::String& pathToWatch, const FileIdentity& loaded, int periodMilliseconds);

        // Takes the file as it is now, except when a change of the same file was seen and not
        // yet reported (the thread was stopped during its settle delay): that change is then
        // reported by the next run.
        bool arm (const juce::String& pathToWatch, int periodMilliseconds);
        void setTarget (juce::MessageListener* listener) { target = listener; }
        void start();
        void stop();

        // Asks the thread to end, wakes it from its pauses and waits until it has ended.
        void endThread();

        // The file as the watcher last saw it.
        FileIdentity seenFile() const;

        void run() override;

        juce::String path;
        bool armed = false;
        std::atomic<bool> runFinished { false };
        int pollPeriodMs = 0;
        int settleDelayMs = 1000;
        juce::MessageListener* target = nullptr;

    private:
        void setSeen (const FileIdentity& identity);

        mutable std::mutex seenLock;
        FileIdentity seen;
        std::atomic<bool> changeUnreported { false };

        JUCE_DECLARE_NON_COPYABLE (FilterReloader)
    };
}
