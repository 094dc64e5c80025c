#pragma once

#include "engine/Arrays.h"
#include "engine/IndexCircularBuffer.h"

namespace QM
{
    // Per output a ring of slots; slot ring[k] is the spectrum (N = 2L floats, packed) of
    // the L samples heard k cycles from now, summed over partitions before any inverse
    // transform, so each output needs one per cycle, which lands in its current block of L
    // samples. An engine keeps one per partition: the block heard next, and those the
    // newest input's later partitions build up ahead.
    class OutputDataBuffer : public ArrayOfArrays<float>
    {
    public:
        void zero() override;
        void release() override;
        void setup (int newChannels, int slots, int newSlotLength, int newBlockLength);

        float* slot (int o, int k) const noexcept { return row (o) + ring[k] * spectrumLength; }
        int slotCount() const noexcept { return ring.length; }

        // The L samples of output o heard in this cycle, written by the worker that
        // transforms slot 0 back and read by the output calls.
        float* currentBlock (int o) const noexcept { return current.row (o); }

        // End of a cycle: the next slot becomes current, the freed one is cleared. Audio thread.
        void advance() noexcept;

        // count samples from the current block at readPosition into outputs[o] + offset,
        // times gain. count never reaches past the block. Audio thread.
        void writeOutput (float* const* outputs, int offset, int count, float gain) noexcept;

        // Part of the crossfade from `other` (fading out) to this buffer (fading in), both
        // read at this buffer's readPosition; fadePosition is the crossfade's sample index.
        // Writes at most what is left of the fade; returns the samples written. Audio thread.
        int writeCrossfaded (float* const* outputs, int offset, int count, const OutputDataBuffer& other,
                             float gain, int fadePosition) noexcept;

        // Samples of one crossfade: a block, but never more than one slot.
        int crossfadeLength() const noexcept { return std::min (blockLength, slotLength); }

        int slotLength = 0;     // L: samples per cycle
        int spectrumLength = 0; // N = 2L: floats per slot
        int blockLength = 0;
        int readPosition = 0;
        IndexCircularBuffer ring;
        ArrayOf<float> fadeIn;
        ArrayOf<float> fadeOut;
        ArrayOf<float> crossfadeBlock;

    private:
        ArrayOfArrays<float> current; // channels x L
        void moveReadPosition (int count) noexcept;
    };
}
