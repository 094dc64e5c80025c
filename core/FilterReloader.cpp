#include "core/FilterReloader.h"

#include "core/FilterChangeMessage.h"

#include <chrono>
#include <filesystem>
#include <system_error>

namespace QM
{
FilterReloader::FilterReloader() : juce::Thread ("QMFilterReloader") {}

FilterReloader::~FilterReloader()
{
    stop();
    endThread();
}

juce::int64 FilterReloader::lastWriteTimeOf (const juce::String& pathToQuery)
{
    std::error_code error;
    const auto written = std::filesystem::last_write_time (pathToQuery.toStdString(), error);
    if (error)
        return 0;

    const auto sinceEpoch = std::chrono::file_clock::to_sys (written).time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds> (sinceEpoch).count();
}

bool FilterReloader::arm (const juce::String& pathToWatch, int periodMilliseconds)
{
    armed = false;

    if (periodMilliseconds > 0)
        pollPeriodMs = periodMilliseconds;

    if (pathToWatch.isEmpty())
        return false;

    std::error_code error;
    const auto status = std::filesystem::status (pathToWatch.toStdString(), error);
    if (error || ! std::filesystem::exists (status) || std::filesystem::is_directory (status))
        return false;

    if (! (changeUnreported && pathToWatch == path))
        lastWriteTime = lastWriteTimeOf (pathToWatch);

    changeUnreported = false;
    path = pathToWatch;
    armed = true;
    return true;
}

void FilterReloader::start()
{
    armed = target != nullptr;

    if (target != nullptr && ! isThreadRunning())
        startThread();
}

void FilterReloader::stop()
{
    if (target == nullptr)
        return;

    endThread();
    target = nullptr;
    armed = false;
    runFinished = true;
}

void FilterReloader::endThread()
{
    signalThreadShouldExit();
    notify();
    waitForThreadToExit (-1);
}

void FilterReloader::run()
{
    runFinished = false;

    // Pauses are waits on the thread's event, so a stop ends them at once.
    while (! threadShouldExit())
    {
        wait (pollPeriodMs);
        if (threadShouldExit())
            break;

        const auto watched = juce::File::getCurrentWorkingDirectory().getChildFile (path).getFullPathName();
        const auto time = lastWriteTimeOf (watched);

        if (time == lastWriteTime)
            continue;

        // Let the writer finish; keep the time read before the pause, so a write still
        // going on shows up as one more change.
        wait (settleDelayMs);
        if (threadShouldExit())
        {
            changeUnreported = true; // the stored time stays the old one for the next arming
            break;
        }

        lastWriteTime = time;
        if (target != nullptr)
            target->postMessage (new FilterChangeMessage (watched));
    }

    runFinished = true;
}
}
