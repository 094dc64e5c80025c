#include "core/WatcherControl.h"

namespace QM
{
WatcherControl::WatcherControl (Properties& settings, FilterReloader& reloader, juce::MessageListener& watcherTarget, LogLine logLine)
    : properties (settings), filterReloader (reloader), target (watcherTarget), log (std::move (logLine))
{
}

void WatcherControl::start (const juce::File& file)
{
    log ("Starting filter reloader...");

    if (filterReloader.isThreadRunning())
        filterReloader.endThread();

    // The file the playing matrix was read from is compared with what is on disk, so a save
    // made since that load (even during it) is loaded. A path the watcher cannot watch starts
    // nothing.
    const auto path = file.getFullPathName();
    const int period = properties.getAutoreloadPeriod();
    if (! (path == lastLoad.path ? filterReloader.arm (path, lastLoad.identity, period) : filterReloader.arm (path, period)))
        return;

    filterReloader.setTarget (&target);
    filterReloader.start();
}

void WatcherControl::stop() { filterReloader.stop(); }

void WatcherControl::loaded (const juce::String& path, const FileIdentity& identity)
{
    lastLoad = { path, identity };
}

void WatcherControl::follow (bool on, const juce::File& file)
{
    if (! on)
        stop();
    else if (file != juce::File() && ! filterReloader.isThreadRunning())
        start (file);
}
}
