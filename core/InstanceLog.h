#pragma once

#include <juce_core/juce_core.h>

#include <memory>

namespace QM
{
    // One date-stamped log file per processor in the user's application-data folder,
    // numbered by instance within the process, announced by one line on standard output.
    class InstanceLog
    {
    public:
        static std::shared_ptr<juce::FileLogger> create();

        static juce::String welcomeLine();
        static juce::String nameRoot (int instanceNumber);
        static juce::File folder();

        // How many logs this process has opened so far.
        static int instancesCreated();
    };
}
