#pragma once

#include "engine/Arrays.h"

#include <juce_core/juce_core.h>

namespace QM
{
    // Diagnostic: writes one float vector to a file, as a text listing (mode 0) or a mono
    // 32-bit float WAV (mode 1), on its own thread "QMDumper". Engines hold one, idle.
    // Set the fields, then startThread(); do not touch them while the thread runs.
    class VectorDumper : public juce::Thread
    {
    public:
        VectorDumper();
        ~VectorDumper() override;

        void run() override;
        bool dumpText();
        bool dumpSoundFile();

        ArrayOf<float> samples;
        juce::String path;
        int mode = 1;
        juce::String directory;     // a default folder for callers; the dumps do not read it
        juce::String name { "dumpedVector" };
    };
}
