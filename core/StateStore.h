#pragma once

#include "core/EngineControl.h"
#include "core/MatrixLoader.h"
#include "core/MatrixRequests.h"
#include "core/ParameterReactions.h"
#include "core/Properties.h"
#include "core/RequestQueue.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace QM
{
    // The plug-in state the host keeps with its project: the parameter tree with the settings
    // as root properties, in the framework's binary XML. A restore is screened by StateGuard,
    // takes the newest matrix request's number, sets the settings and parameters at once (a
    // save right after writes them) and hands what they set off to the request owner as one
    // request: the rebuild, the mode, the watcher and, a timer interval later, the load of the
    // remembered matrix. It never waits for the message thread.
    class StateStore
    {
    public:
        StateStore (Properties& properties, MatrixRequests& requests, EngineControl& engineControl, MatrixLoader& loader,
                    ParameterReactions& reactions, RequestQueue& queue);

        void save (juce::MemoryBlock& destData) const;
        void restore (const void* data, int sizeInBytes);

    private:
        struct Adopted
        {
            MatrixRequests::Ticket ticket;
            int changedParameters;
        };
        Adopted adopt (const void* data, int sizeInBytes);

        Properties& properties;
        MatrixRequests& requests;
        EngineControl& engineControl;
        MatrixLoader& loader;
        ParameterReactions& reactions;
        RequestQueue& queue;
    };
}
