#pragma once

#include "core/FileIdentity.h"
#include "core/FilterReloader.h"
#include "core/LogLine.h"
#include "core/Properties.h"

#include <juce_events/juce_events.h>

namespace QM
{
    // The autoreload watcher's life, and its only writer: started on the file the newest load
    // read, restarted for a new period, stopped when "FilterAutoreload" goes off. Message
    // thread only (the request owner's).
    class WatcherControl
    {
    public:
        WatcherControl (Properties& properties, FilterReloader& filterReloader, juce::MessageListener& target, LogLine log);

        // Restarts the watcher on `file` with the stored period.
        void start (const juce::File& file);
        void stop();

        // A load of `path` has been adopted; `identity` is the file as it was when the load
        // began, so that a save made while it read is seen.
        void loaded (const juce::String& path, const FileIdentity& identity);

        // "FilterAutoreload" as it now stands: off stops the watcher; on starts it on `file`
        // (none: the default file object) when it does not run yet.
        void follow (bool on, const juce::File& file);

    private:
        Properties& properties;
        FilterReloader& filterReloader;
        juce::MessageListener& target;
        const LogLine log;

        struct LoadedFile
        {
            juce::String path;
            FileIdentity identity;
        };
        LoadedFile lastLoad;
    };
}
