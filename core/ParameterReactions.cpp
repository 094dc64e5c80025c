#include "core/ParameterReactions.h"

#include "core/ParameterLayout.h"

namespace QM
{
ParameterReactions::ParameterReactions (juce::AudioProcessor& processorToWatch, Properties& settings, EngineControl& engines,
                                        ReloadCoordinator& coordinator, LogLine logLine)
    : processor (processorToWatch), properties (settings), engineControl (engines), reloads (coordinator), log (std::move (logLine))
{
}

bool ParameterReactions::isStateCallThread() const noexcept
{
    return stateCallThread.load() == std::this_thread::get_id();
}

// Audio threads come here too: no lock (the framework's own check takes one), no allocation.
bool ParameterReactions::isMessageThread() const noexcept
{
    const auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
    return messageManager != nullptr && messageManager->getCurrentMessageThread() == juce::Thread::getCurrentThreadId();
}

// Audio threads come here too. The watcher is started and stopped on the message thread only.
bool ParameterReactions::mayReactHere (int parameterIndex) const noexcept
{
    if (parameterIndex == filterAutoreloadIndex)
        return isMessageThread();

    return isStateCallThread() || isMessageThread();
}

void ParameterReactions::parameterValueChanged (int parameterIndex, float newValue)
{
    // Hosts deliver parameter changes on any of their threads, audio threads included (VST3
    // process data, VST2 automation), before or between blocks. A reaction logs and may
    // rebuild engines, so only the message thread and a thread inside the host's state call
    // react at once; every other change waits for the timer.
    if (! mayReactHere (parameterIndex))
    {
        deferredReactions.fetch_or (1 << parameterIndex);
        return;
    }

    // Whoever set the parameter (the host, an attachment in the middle of a gesture) is still
    // on the stack and may be gone once a modal loop returns: nothing here may run one.
    const ReloadCoordinator::Unattended insideNotification (reloads);
    react (parameterIndex, newValue);
}

void ParameterReactions::runDeferred()
{
    const int pending = deferredReactions.exchange (0);

    for (int index = 0; index < numParameters; ++index)
        if ((pending & (1 << index)) != 0)
            react (index, processor.getParameters()[index]->getValue());
}

// A rebuild that met another one under way (a restore on a host thread against the editor)
// is tried again at the next tick, so the engines always end up built for the newest settings.
bool ParameterReactions::retriedIfBusy (int parameterIndex, EngineControl::Reconfiguration result)
{
    if (result != EngineControl::Reconfiguration::busy)
        return false;

    deferredReactions.fetch_or (1 << parameterIndex);
    return true;
}

void ParameterReactions::applyRestoredParameters (const std::function<void()>& replaceState)
{
    modeReactionPending = false;
    restoringState = true;
    replaceState();
    restoringState = false;

    if (modeReactionPending.exchange (false))
        reactToMode();
}

void ParameterReactions::adoptRestoredZeroLatency()
{
    zeroLatencyState = properties.getZeroLatency();
}

// During a restore the mode is judged once the restored channel counts are in.
bool ParameterReactions::judgingModeAfterRestore() const noexcept
{
    return restoringState && isStateCallThread();
}

void ParameterReactions::react (int parameterIndex, float newValue)
{
    switch (parameterIndex)
    {
        case insIndex:
            log ("Requested new inputs -> " + juce::String (properties.getNumInputs()));
            leaveDiagonalIfCountsDiffer();
            retriedIfBusy (parameterIndex, engineControl.reconfigure (false));
            break;

        case outsIndex:
            log ("Requested new outputs -> " + juce::String (properties.getNumOutputs()));
            leaveDiagonalIfCountsDiffer();
            retriedIfBusy (parameterIndex, engineControl.reconfigure (false));
            break;

        case fftSizeIndex:
            log ("Requested new fftSize -> " + juce::String (properties.getFftSize()));
            if (! retriedIfBusy (parameterIndex, engineControl.reconfigure (false)))
                reloads.reloadCurrentMatrix();
            break;

        case modeIndex:
            if (judgingModeAfterRestore())
                modeReactionPending = true;
            else
                reactToMode();
            break;

        case zeroLatencyIndex:
            reactToZeroLatency();
            break;

        case filterAutoreloadIndex:
            followAutoreload();
            break;

        default:
            log ("Parameter " + juce::String (parameterIndex) + " changed to " + juce::String (newValue));
            break;
    }
}

void ParameterReactions::reactToMode()
{
    const int mode = properties.getMode();

    if (mode == 1 && properties.getNumInputs() != properties.getNumOutputs())
    {
        *properties.modeParam = 0; // told to the host; this listener runs again with "Multi"
        return;
    }

    engineControl.setMode (mode);

    log ("New mode selected -> " + juce::String (mode));
}

// Diagonal needs equal counts. A count change that breaks it puts the mode back to Multi
// at once, as a restore of this state would, so a saved session comes back as it was saved.
void ParameterReactions::leaveDiagonalIfCountsDiffer()
{
    if (properties.getMode() != 1)
        return;

    if (judgingModeAfterRestore())
        modeReactionPending = true;
    else if (properties.getNumInputs() != properties.getNumOutputs())
        *properties.modeParam = 0; // told to the host; the mode reaction switches the engines
}

void ParameterReactions::reactToZeroLatency()
{
    const bool on = properties.getZeroLatency();
    const int fftSize = on ? 2 * properties.getSamplesPerBlock() : properties.getFftSize();

    if (on == zeroLatencyState)
        return;

    log ("Requested zeroLatency " + juce::String (on ? "on" : "off") + " (fftSize -> " + juce::String (fftSize) + ")");
    if (! retriedIfBusy (zeroLatencyIndex, engineControl.reconfigure (true)))
        zeroLatencyState = on;
}

// The watcher follows the parameter wherever it changes. An open editor's tick box does
// that itself, as it may first ask the user for the period.
void ParameterReactions::followAutoreload()
{
    if (processor.getActiveEditor() != nullptr)
        return;

    reloads.followAutoreload();
}
}
