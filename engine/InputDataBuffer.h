#pragma once

#include "engine/Arrays.h"
#include "engine/CycleHistory.h"

namespace QM
{
    class RealFft;

    // Per input channel the last N samples (older half first, then the half being
    // gathered), and the spectra of the last complete windows. Shared by both engines.
    class InputDataBuffer : public ArrayOfArrays<float>
    {
    public:
        void zero() override;
        void resize (int newChannels, int n) override { setup (newChannels, n); }
        void setup (int newChannels, int n);

        // Appends count samples of every channel, taken from in[c] + offset. Appends never
        // run past the window: count is cut to what is left of it. Returns `full`.
        bool write (const float* const* in, int offset, int count) noexcept;
        bool write (const float* const* in, int count) noexcept { return write (in, 0, count); }

        // Samples that still fit before the window is complete.
        int spaceLeft() const noexcept { return length - writePosition; }

        // End of a cycle: transform every row into the history's new slot, keep the newer
        // half as the older half of the next window, and gather the next half from the middle.
        void completeCycle (const RealFft& fft) noexcept;

        int writePosition = 0;
        bool full = false;
        CycleHistory history;
    };
}
