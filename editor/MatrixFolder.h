#pragma once

#include "editor/MatrixFileInfo.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace QM
{
    // The suitable impulse-response files of one folder, read with libsndfile: a file
    // qualifies when it opens, has at most 64 channels, the host's sample rate and at least
    // 1024 frames per output. Knows nothing of the window that lists them.
    class MatrixFolder
    {
    public:
        // -1 when folder is not an existing directory (the records stay as they were); else
        // the records are replaced by the suitable files directly inside it, in the order
        // the directory yields them, and their number is returned.
        int scan (const juce::File& folder, int outputs, int sampleRate);

        // The first record with exactly that name, null when none.
        const MatrixFileInfo* find (const juce::String& name) const;

        std::vector<MatrixFileInfo> matrixFiles;
    };
}
