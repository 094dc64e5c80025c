// Feeds arbitrary bytes to the matrix loader as a sound file, in both layouts and with
// several channel counts. A load must either fill the named cells whole or change nothing.
#include "engine/ArrayOfFilters.h"

#include <juce_core/juce_core.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace
{
    // One file per process, so that parallel fuzzing jobs do not share it; removed at exit.
    const juce::String& scratchPath()
    {
        static const juce::String path = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                             .getChildFile ("QMLoadFromFileFuzz_" + juce::String (::getpid()) + ".wav")
                                             .getFullPathName();
        // Registered after path exists, so it runs before path is destroyed.
        [[maybe_unused]] static const bool removedAtExit = std::atexit ([] { std::remove (path.toRawUTF8()); }) == 0;
        return path;
    }

    bool writeScratch (const std::uint8_t* data, std::size_t size)
    {
        std::FILE* const f = std::fopen (scratchPath().toRawUTF8(), "wb");
        if (f == nullptr)
            return false;
        const bool written = size == 0 || std::fwrite (data, 1, size, f) == size;
        return std::fclose (f) == 0 && written;
    }

    constexpr float sentinel = -7.0f;

    void check (bool condition)
    {
        if (! condition)
            __builtin_trap();
    }
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    if (! writeScratch (data, size))
        return 0;

    struct Counts
    {
        int inputs, outputs;
    };
    constexpr Counts counts[] = { { 1, 1 }, { 2, 2 }, { 3, 2 }, { 4, 4 }, { -1, -1 } };

    for (const bool multi : { true, false })
    {
        for (const auto c : counts)
        {
            QM::ArrayOfFilters matrix;
            matrix.allocate (4, 4, 0, 64);
            for (auto& cell : matrix.cells)
                cell->setSamples (&sentinel, 1);

            const int length = matrix.loadFromFile (scratchPath(), multi, c.inputs, c.outputs);
            check (length >= 0);
            check (length == 0 || matrix.cell (0, 0)->name == scratchPath());

            for (const auto& cell : matrix.cells)
            {
                const bool untouched = cell->samples.length == 1 && cell->samples.data[0] == sentinel && cell->name.isEmpty();
                if (length == 0)
                    check (untouched);
                else
                    check (untouched || (cell->samples.length == length && cell->name == scratchPath()));
            }
        }
    }
    return 0;
}
