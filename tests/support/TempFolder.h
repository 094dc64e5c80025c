#pragma once

#include <juce_core/juce_core.h>

#include <unistd.h>

namespace QM::Test
{
    // A fresh folder in the system temp folder, removed with everything in it afterwards.
    // The name carries the process id and a random part: ctest runs test processes in
    // parallel, and a name that is merely unused now could be taken by another one.
    class TempFolder
    {
    public:
        TempFolder() { folder.createDirectory(); }
        ~TempFolder() { folder.deleteRecursively(); }
        TempFolder (const TempFolder&) = delete;
        TempFolder& operator= (const TempFolder&) = delete;

        juce::File file (const juce::String& name) const { return folder.getChildFile (name); }
        juce::File operator/ (const juce::String& name) const { return file (name); }

        const juce::File folder { juce::File::getSpecialLocation (juce::File::tempDirectory)
                                      .getChildFile ("quillmere-test-" + juce::String (static_cast<int> (getpid())) + "-"
                                                     + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64())) };
    };
}
