#include "core/MatrixLoader.h"

namespace QM
{
const juce::String MatrixLoader::fileErrorTitle { "File Open Error..." };
const juce::String MatrixLoader::fileErrorMessage { "Multichannel format unsupported." };

MatrixLoader::MatrixLoader (Collaborators c)
    : properties (c.properties),
      requests (c.requests),
      engineControl (c.engineControl),
      watcher (c.watcher),
      timerIntervalMs (c.timerIntervalMs),
      log (std::move (c.log))
{
}

juce::File MatrixLoader::fileFromPath (const juce::String& path)
{
    return path.isEmpty() ? juce::File() : juce::File::getCurrentWorkingDirectory().getChildFile (path);
}

void MatrixLoader::tellFailure (int result, WarningBox::Mode mode)
{
    if (result == 0)
        WarningBox::show (mode, fileErrorTitle, fileErrorMessage);
}

// A load whose request has been overtaken adopts nothing (its matrix is not switched in
// either): the newer request decides the path, the watcher and what the user hears of it.
int MatrixLoader::load (Ticket ticket, const juce::String& path)
{
    if (! requests.isNewest (ticket))
        return -1;

    // Taken before the read: a save made while the load runs differs from it.
    const auto file = fileFromPath (path);
    const auto identity = FileIdentity::of (file.getFullPathName());
    const auto audioBefore = engineControl.samplesProcessed();
    const int result = engineControl.loadMatrixFile (path, ticket);

    const bool newest = requests.adoptIfNewest (ticket, [&]
    {
        if (result > 0)
            properties.setFilterPath (file.getFullPathName());
    });
    if (! newest)
        return -1;

    if (result < 0)
    {
        wait ({ ticket, path, 0.0, audioBefore });
        return -1;
    }

    if (waiting.has_value() && waiting->ticket <= ticket)
        wait ({});

    if (result > 0)
    {
        watcher.loaded (file.getFullPathName(), identity);
        if (properties.autoreloadParam->get())
            watcher.start (file);
    }
    return result;
}

void MatrixLoader::wait (const WaitingLoad& load)
{
    waiting = load.ticket != 0 ? std::optional<WaitingLoad> (load) : std::nullopt;
    waitingTicket = load.ticket;
}

void MatrixLoader::deferLoad (Ticket ticket)
{
    // The load waits a whole timer interval, which a tick already counted down would cut short.
    wait ({ ticket, {}, juce::Time::getMillisecondCounterHiRes() + timerIntervalMs, std::nullopt });
}

void MatrixLoader::runWaitingLoad()
{
    if (! waiting.has_value())
        return;

    const auto due = *waiting;
    if (! requests.isNewest (due.ticket))
    {
        wait ({});
        return;
    }

    if (engineControl.processingSuspended() || juce::Time::getMillisecondCounterHiRes() < due.notBefore
        || (due.afterAudioPast.has_value() && engineControl.samplesProcessed() <= *due.afterAudioPast))
        return;

    wait ({});
    const auto path = due.path.isNotEmpty() ? due.path : properties.getFilterPath();
    const int result = load (due.ticket, path);
    tellFailure (result, WarningBox::Mode::async);

    // A file that cannot be read now is watched all the same, so that its repair is loaded.
    if (result == 0 && properties.autoreloadParam->get())
        watcher.start (fileFromPath (path));
}

void MatrixLoader::reloadChangedFile (Ticket ticket, const juce::String& path)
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
    const int result = load (ticket, path);
    tellFailure (result, WarningBox::Mode::async);

    if (result <= 0 || ! told || listeners.isEmpty())
        return;

    const int filterLength = engineControl.filterLengthOf (result);
    listeners.call ([filterLength] (ReloadListener& l) { l.reloadFinished (filterLength); });
    log ("Filter reloaded.");
}
}
