#include "core/ReloadCoordinator.h"

namespace QM
{
namespace
{
    // A path as the framework's file object sees it: absolute, separators normalised.
    juce::File fileFromPath (const juce::String& path)
    {
        return juce::File::getCurrentWorkingDirectory().getChildFile (path);
    }
}

const juce::String ReloadCoordinator::fileErrorTitle { "File Open Error..." };
const juce::String ReloadCoordinator::fileErrorMessage { "Multichannel format unsupported." };
const juce::String ReloadCoordinator::loadRefusedMessage { "Cannot load new matrix. Filter change in progress." };

ReloadCoordinator::ReloadCoordinator (Collaborators c)
    : properties (c.properties),
      filterReloader (c.filterReloader),
      requests (c.requests),
      engineControl (c.engineControl),
      convolver (c.convolver),
      watcherTarget (c.watcherTarget),
      timer (c.timer),
      timerIntervalMs (c.timerIntervalMs),
      log (std::move (c.log))
{
}

//==============================================================================
void ReloadCoordinator::startFilterReloader (const juce::File& file)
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

    filterReloader.setTarget (&watcherTarget);
    filterReloader.start();
}

void ReloadCoordinator::stopFilterReloader() { filterReloader.stop(); }

// The watcher follows the parameter wherever it changes.
void ReloadCoordinator::followAutoreload()
{
    if (! properties.autoreloadParam->get())
    {
        stopFilterReloader();
        return;
    }

    // A restore's pending load starts the watcher on the file it loads.
    const auto path = properties.getFilterPath();
    if (path.isNotEmpty() && ! convolver.noMatrixLoaded && ! requests.hasDeferredLoad() && ! filterReloader.isThreadRunning())
        startFilterReloader (fileFromPath (path));
}

void ReloadCoordinator::reloadChangedFile (const juce::String& path)
{
    // A save of a file that no longer is the one asked for (a restore named another) is no
    // request of anyone's, and nothing is told of it.
    if (path != fileFromPath (properties.getFilterPath()).getFullPathName())
        return;

    const bool told = ! listeners.isEmpty();
    if (told)
    {
        listeners.call ([] (ReloadListener& l) { l.reloadStarted(); });
        log ("Reloading filter...");
    }

    // Nobody asked for this load directly: a failure notice must not stop the message thread.
    const int result = loadFilter (path, WarningBox::Mode::async);

    if (result <= 0 || ! told || listeners.isEmpty())
        return;

    const int filterLength = engineControl.filterLengthOf (result);
    listeners.call ([filterLength] (ReloadListener& l) { l.reloadFinished (filterLength); });
    log ("Filter reloaded.");
}

//==============================================================================
int ReloadCoordinator::loadFilter (const juce::String& path, WarningBox::Mode failureNotice)
{
    return loadFor (requests.make(), path, failureNotice);
}

// A load whose request has been overtaken adopts nothing and tells nothing (its matrix is
// not switched in either): the newer request decides the path, the watcher and what the
// user hears of it.
int ReloadCoordinator::loadFor (MatrixRequests::Ticket ticket, const juce::String& path, WarningBox::Mode failureNotice)
{
    // Taken before the read: a save made while the load runs differs from it.
    const auto file = fileFromPath (path);
    const auto identity = FileIdentity::of (file.getFullPathName());
    const int result = engineControl.loadMatrixFile (path, ticket);

    const auto adopt = [&]
    {
        if (result <= 0)
            return;
        properties.setFilterPath (file.getFullPathName());
        lastLoad = { file.getFullPathName(), identity };
    };
    if (! requests.adoptIfNewest (ticket, adopt))
        return result;

    if (result <= 0)
    {
        showLoadFailure (result, failureNotice);
        return result;
    }

    if (properties.autoreloadParam->get())
        startFilterReloader (file);

    return result;
}

int ReloadCoordinator::reloadCurrentMatrix()
{
    const auto ticket = requests.newest();
    const int result = engineControl.loadMatrixFile (properties.getFilterPath(), ticket);

    if (result <= 0 && requests.isNewest (ticket))
        showLoadFailure (result, noticeModeHere());

    return result;
}

// A refused load (result -1) has been logged by the engine; the user hears of it too.
void ReloadCoordinator::showLoadFailure (int result, WarningBox::Mode mode) const
{
    WarningBox::show (mode, fileErrorTitle, result < 0 ? loadRefusedMessage : fileErrorMessage);
}

WarningBox::Mode ReloadCoordinator::noticeModeHere() const
{
    // A modal box only for a load the user asked for directly on the message thread; loads
    // caused by a parameter change, the timer, a restore or another thread must not stop the
    // host's message thread.
    const bool userOnMessageThread = juce::MessageManager::existsAndIsCurrentThread() && unattendedDepth == 0;
    return userOnMessageThread ? WarningBox::Mode::modal : WarningBox::Mode::async;
}

//==============================================================================
void ReloadCoordinator::deferLoad (MatrixRequests::Ticket ticket)
{
    // The load waits a whole timer interval, which a tick already counted down would cut short.
    reloadNotBefore = juce::Time::getMillisecondCounterHiRes() + timerIntervalMs;
    requests.deferLoad (ticket);
    timer.startTimer (timerIntervalMs);
}

void ReloadCoordinator::runDeferredLoadIfDue()
{
    if (requests.hasDeferredLoad() && ! engineControl.processingSuspended() && juce::Time::getMillisecondCounterHiRes() >= reloadNotBefore)
        runDeferredLoad();
}

// A restore's load; one that a newer request has made pointless is dropped.
void ReloadCoordinator::runDeferredLoad()
{
    const auto ticket = requests.deferredLoad();
    const auto path = properties.getFilterPath();

    // A file that cannot be read now is watched all the same, so that its repair is loaded.
    if (requests.isNewest (ticket) && loadFor (ticket, path, WarningBox::Mode::async) <= 0
        && requests.isNewest (ticket) && properties.autoreloadParam->get())
        startFilterReloader (fileFromPath (path));

    requests.served (ticket);
}
}
