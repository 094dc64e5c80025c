#include "core/ParameterReactions.h"

#include "core/ParameterLayout.h"

namespace QM
{
ParameterReactions::ParameterReactions (Properties& settings, EngineControl& engines, MatrixRequests& matrixRequests,
                                        MatrixLoader& matrixLoader, WatcherControl& watcherControl, RequestQueue& requestQueue,
                                        LogLine logLine)
    : properties (settings), engineControl (engines), requests (matrixRequests), loader (matrixLoader),
      watcher (watcherControl), queue (requestQueue), log (std::move (logLine))
{
}

bool ParameterReactions::isStateCallThread() const noexcept
{
    return stateCallThread.load() == std::this_thread::get_id();
}

// Audio threads come here too: no lock, no allocation on their way.
void ParameterReactions::parameterValueChanged (int parameterIndex, float newValue)
{
    if (isStateCallThread())
    {
        restoredChanges.fetch_or (1 << parameterIndex);
        return;
    }

    // Hosts deliver parameter changes on any of their threads, audio threads included (VST3
    // process data, VST2 automation), before or between blocks; those wait for the timer.
    if (! RequestQueue::isOwnerThread())
    {
        deferredReactions.fetch_or (1 << parameterIndex);
        return;
    }

    makeRequest (parameterIndex, newValue);
}

// The FFT-size change reloads the matrix: that load is a request of its own, numbered here.
void ParameterReactions::makeRequest (int parameterIndex, float newValue)
{
    const auto reloadTicket = parameterIndex == fftSizeIndex ? requests.make() : MatrixRequests::Ticket { 0 };
    queue.applyNow ([this, parameterIndex, newValue, reloadTicket] { react (parameterIndex, newValue, reloadTicket); });
}

void ParameterReactions::runDeferred()
{
    const int pending = deferredReactions.exchange (0);

    for (int index = 0; index < numParameters; ++index)
        if ((pending & (1 << index)) != 0)
            makeRequest (index, properties.getValueTreeState().processor.getParameters()[index]->getValue());
}

void ParameterReactions::react (int parameterIndex, float newValue, MatrixRequests::Ticket reloadTicket)
{
    switch (parameterIndex)
    {
        case insIndex:
        case outsIndex:
            logRequest (parameterIndex, newValue);
            leaveDiagonalIfCountsDiffer();
            engineControl.reconfigure (false);
            break;

        case fftSizeIndex:
            logRequest (parameterIndex, newValue);
            engineControl.reconfigure (false);
            reloadCurrentMatrix (reloadTicket);
            break;

        case modeIndex:
            reactToMode();
            break;

        case zeroLatencyIndex:
            reactToZeroLatency();
            break;

        case filterAutoreloadIndex:
            followAutoreload();
            break;

        default:
            logRequest (parameterIndex, newValue);
            break;
    }
}

void ParameterReactions::logRequest (int parameterIndex, float newValue)
{
    switch (parameterIndex)
    {
        case insIndex:     log ("Requested new inputs -> " + juce::String (properties.getNumInputs())); break;
        case outsIndex:    log ("Requested new outputs -> " + juce::String (properties.getNumOutputs())); break;
        case fftSizeIndex: log ("Requested new fftSize -> " + juce::String (properties.getFftSize())); break;
        default:           log ("Parameter " + juce::String (parameterIndex) + " changed to " + juce::String (newValue)); break;
    }
}

// Whoever set the parameter (the host, an attachment in the middle of a gesture) is still on
// the stack: a failure is told without a modal loop.
void ParameterReactions::reloadCurrentMatrix (MatrixRequests::Ticket ticket)
{
    MatrixLoader::tellFailure (loader.load (ticket, properties.getFilterPath()), WarningBox::Mode::async);
}

void ParameterReactions::applyRestored (int changed)
{
    const auto has = [changed] (int index) { return (changed & (1 << index)) != 0; };

    for (const int index : { (int) insIndex, (int) outsIndex, (int) fftSizeIndex, (int) gainIndex })
        if (has (index))
            logRequest (index, properties.getValueTreeState().processor.getParameters()[index]->getValue());

    // One rebuild for everything restored; the restore's own load brings the matrix back.
    const bool zeroLatencyChanges = properties.getZeroLatency() != engineControl.zeroLatencyBuilt;
    if (zeroLatencyChanges)
        logZeroLatencyRequest();

    if (has (insIndex) || has (outsIndex) || has (fftSizeIndex))
        engineControl.reconfigure (false);
    else if (zeroLatencyChanges)
        engineControl.reconfigure (true);
    else
        engineControl.updateEngines();

    if (has (modeIndex) || ((has (insIndex) || has (outsIndex)) && properties.getMode() == 1))
        reactToMode();

    if (has (filterAutoreloadIndex))
        followAutoreload();
}

void ParameterReactions::reactToMode()
{
    if (leaveDiagonalIfCountsDiffer())
        return; // this listener runs again with "Multi"

    const int mode = properties.getMode();
    engineControl.setMode (mode);

    log ("New mode selected -> " + juce::String (mode));
}

// Diagonal needs equal counts. A count change that breaks it puts the mode back to Multi
// at once, as a restore of this state would, so a saved session comes back as it was saved.
bool ParameterReactions::leaveDiagonalIfCountsDiffer()
{
    if (properties.getMode() != 1 || properties.getNumInputs() == properties.getNumOutputs())
        return false;
    *properties.modeParam = 0; // told to the host; the mode reaction switches the engines
    return true;
}

void ParameterReactions::logZeroLatencyRequest()
{
    const bool on = properties.getZeroLatency();
    const int fftSize = on ? 2 * properties.getSamplesPerBlock() : properties.getFftSize();
    log ("Requested zeroLatency " + juce::String (on ? "on" : "off") + " (fftSize -> " + juce::String (fftSize) + ")");
}

// The engines, not this reaction, record what they were built for: a rebuild made for any
// other request counts too.
void ParameterReactions::reactToZeroLatency()
{
    if (properties.getZeroLatency() == engineControl.zeroLatencyBuilt)
        return;

    logZeroLatencyRequest();
    engineControl.reconfigure (true);
}

void ParameterReactions::followAutoreload()
{
    const bool startsNow = engineControl.hasMatrix() && ! loader.hasWaitingLoad();
    watcher.follow (properties.autoreloadParam->get(),
                    startsNow ? MatrixLoader::fileFromPath (properties.getFilterPath()) : juce::File());
}
}
