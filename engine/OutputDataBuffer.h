#pragma once

#include "engine/Arrays.h"
#include "engine/IndexCircularBuffer.h"

namespace QM
{
    // Per output a delay line of P slots of L samples; slot ring[k] is heard k cycles
    // from now. The workers add partition k's contribution into slot(o, k).
    class OutputDataBuffer : public ArrayOfArrays<float>
    {
    public:
        void release() override;
        void setup (int newChannels, int slots, int newSlotLength, int newBlockLength);

        float* slot (int o, int k) const noexcept { return row (o) + ring[k] * slotLength; }
        int slotCount() const noexcept { return ring.length; }

        // End of a cycle: the next slot becomes current, the freed one is cleared. Audio thread.
        void advance() noexcept;

        // count samples from the current slot at readPosition into outputs[o] + offset,
        // times gain. count never reaches past the slot. Audio thread.
        void writeOutput (float* const* outputs, int offset, int count, float gain) noexcept;

        // Part of the crossfade from `other` (fading out) to this buffer (fading in), both
        // read at this buffer's readPosition; fadePosition is the crossfade's sample index.
        // Writes at most what is left of the fade; returns the samples written. Audio thread.
        int writeCrossfaded (float* const* outputs, int offset, int count, const OutputDataBuffer& other,
                             float gain, int fadePosition) noexcept;

        // Samples of one crossfade: a block, but never more than one slot.
        int crossfadeLength() const noexcept { return std::min (blockLength, slotLength); }

        int slotLength = 0;
        int blockLength = 0;
        int readPosition = 0;
        IndexCircularBuffer ring;
        ArrayOf<float> fadeIn;
        ArrayOf<float> fadeOut;
        ArrayOf<float> crossfadeBlock;

    private:
        void moveReadPosition (int count) noexcept;
    };
}
