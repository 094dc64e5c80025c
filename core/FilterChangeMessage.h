#pragma once

#include <juce_events/juce_events.h>

namespace QM
{
    // Carries the path of a matrix file that changed on disk from the watcher thread to
    // the message thread; the framework's queue owns and frees it.
    class FilterChangeMessage : public juce::Message
    {
    public:
        explicit FilterChangeMessage (const juce::String& changedPath) : path (changedPath) {}

        juce::String path;
    };
}
