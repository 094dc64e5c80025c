#pragma once

#include "engine/Arrays.h"
#include "engine/ComplexVector.h"

#include <juce_core/juce_core.h>

namespace QM
{
    // One impulse response (input col -> output row): its samples and, once the engine
    // is prepared, its partitions of L samples zero-padded to N and transformed.
    struct FilterCell
    {
        FilterCell (int rowIndex, int colIndex) : row (rowIndex), col (colIndex) {}

        void setSamples (const float* src, int n);
        // The samples of `incoming` become the cell's, loaded from `path`; incoming gets
        // the cell's old samples.
        void takeSamples (ArrayOf<float>& incoming, const juce::String& path) noexcept;
        void copyFrom (const FilterCell& other);
        void reset();

        int row = 0;
        int col = 0;
        juce::String name;
        ArrayOf<float> samples;
        ArrayOfComplexVectors partitions;
        int partitionCount = 1;
        int partitionLength = 0;
        bool loaded = false;
    };

    // Partitions needed for a response of `length` samples at FFT size N: length / (N/2)
    // rounded up, at least one. (One partition holds only N/2 samples of response; any
    // more would wrap around in the circular convolution or be cut off.)
    int partitionCountFor (int length, int fftSize) noexcept;
}
