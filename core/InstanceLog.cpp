#include "core/InstanceLog.h"

#include <atomic>
#include <cstdio>

namespace QM
{
namespace
{
    std::atomic<int> instanceCounter { 0 };
}

juce::String InstanceLog::welcomeLine()
{
    return juce::String ("This is ") + JucePlugin_Name + " version " + JucePlugin_VersionString
           + " - Build of " + __DATE__ + " @ " + __TIME__;
}

juce::String InstanceLog::nameRoot (int instanceNumber)
{
    return juce::String (JucePlugin_Name) + "_" + juce::String (instanceNumber) + "_";
}

juce::File InstanceLog::folder()
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory);
}

int InstanceLog::instancesCreated() { return instanceCounter.load(); }

std::shared_ptr<juce::FileLogger> InstanceLog::create()
{
    const auto root = nameRoot (instanceCounter++);
    const auto folderPath = folder().getFullPathName();

    // An absolute sub-folder name makes the framework use that folder itself.
    std::shared_ptr<juce::FileLogger> logger (juce::FileLogger::createDateStampedLogger (folderPath, root, ".log", welcomeLine()));

    const auto announcement = "Log file in '" + folderPath + "/" + root + ".log\n";
    std::fputs (announcement.toRawUTF8(), stdout);
    std::fflush (stdout);

    return logger;
}
}
