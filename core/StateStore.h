#pragma once

#include "core/EngineControl.h"
#include "core/MatrixRequests.h"
#include "core/ParameterReactions.h"
#include "core/Properties.h"
#include "core/ReloadCoordinator.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace QM
{
    // The plug-in state the host keeps with its project: the parameter tree with the settings
    // as root properties, in the framework's binary XML. A restore is screened by StateGuard,
    // counts as the newest matrix request, sets the parameters (whose reactions run on the
    // host's thread), rebuilds the engines and leaves the load of the remembered matrix to
    // the timer.
    class StateStore
    {
    public:
        StateStore (Properties& properties, MatrixRequests& requests, EngineControl& engineControl,
                    ReloadCoordinator& reloads, ParameterReactions& reactions);

        void save (juce::MemoryBlock& destData) const;
        void restore (const void* data, int sizeInBytes);

    private:
        Properties& properties;
        MatrixRequests& requests;
        EngineControl& engineControl;
        ReloadCoordinator& reloads;
        ParameterReactions& reactions;
    };
}
