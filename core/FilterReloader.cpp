#include "core/FilterReloader.h"

#include "core/FilterChangeMessage.h"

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

bool FilterReloader::arm (const juce::String& pathToWatch, int periodMilliseconds)
{
    const bool keepSeen = changeUnreported && pathToWatch == path;
    return arm (pathToWatch, keepSeen ? seenFile() : FileIdentity::of (pathToWatch), periodMilliseconds);
}

bool FilterReloader::arm (const juce::String& pathToWatch, const FileIdentity& loaded, int periodMilliseconds)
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

    setSeen (loaded);
    changeUnreported = false;
    path = pathToWatch;
    armed = true;
    return true;
}

FileIdentity FilterReloader::seenFile() const
{
    const std::lock_guard<std::mutex> guard (seenLock);
    return seen;
}

void FilterReloader::setSeen (const FileIdentity& identity)
{
    const std::lock_guard<std::mutex> guard (seenLock);
    seen = identity;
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
        const auto identity = FileIdentity::of (watched);

        if (identity == seenFile())
            continue;

        // Let the writer finish; keep what was read before the pause, so a write still
        // going on shows up as one more change.
        wait (settleDelayMs);
        if (threadShouldExit())
        {
            changeUnreported = true; // the file seen stays the old one for the next arming
            break;
        }

        setSeen (identity);
        if (target != nullptr)
            target->postMessage (new FilterChangeMessage (watched));
    }

    runFinished = true;
}
}
