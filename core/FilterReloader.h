#pragma once

#include <juce_events/juce_events.h>

#include <atomic>

namespace QM
{
    // Watches one matrix file: polls its last-write time and, a settle delay after a
    // change, posts a FilterChangeMessage to its target. Armed, started and stopped on
    // the message thread while the thread is not running.
    class FilterReloader : public juce::Thread
    {
    public:
        FilterReloader();
        ~FilterReloader() override;

        // Takes the file's current time, except when a change of the same file was seen and
        // not yet reported (the thread was stopped during its settle delay): that change
        // is then reported by the next run.
        bool arm (const juce::String& pathToWatch, int periodMilliseconds);
        void setTarget (juce::MessageListener* listener) { target = listener; }
        void start();
        void stop();

        // Asks the thread to end, wakes it from its pauses and waits until it has ended.
        void endThread();

        // Milliseconds since 1970 of the file's last write; 0 when it cannot be read.
        static juce::int64 lastWriteTimeOf (const juce::String& path);

        void run() override;

        juce::String path;
        std::atomic<juce::int64> lastWriteTime { 0 };
        bool armed = false;
        std::atomic<bool> runFinished { false };
        int pollPeriodMs = 0;
        int settleDelayMs = 1000;
        juce::MessageListener* target = nullptr;

    private:
        std::atomic<bool> changeUnreported { false };

        JUCE_DECLARE_NON_COPYABLE (FilterReloader)
    };
}
