#include "engine/OutputDataBuffer.h"

namespace QM
{
void OutputDataBuffer::zero()
{
    ArrayOfArrays<float>::zero();
    current.zero();
}

void OutputDataBuffer::release()
{
    ArrayOfArrays<float>::release();
    current.release();
    slotLength = 0;
    spectrumLength = 0;
    blockLength = 0;
    readPosition = 0;
}

void OutputDataBuffer::setup (int newChannels, int slots, int newSlotLength, int newBlockLength)
{
    ArrayOfArrays<float>::resize (newChannels, slots * 2 * newSlotLength);
    current.resize (newChannels, newSlotLength);
    readPosition = 0;
    ring.resize (slots);
    fadeIn.resize (newBlockLength);
    fadeOut.resize (newBlockLength);
    crossfadeBlock.resize (newBlockLength);

    const float step = newBlockLength > 0 ? 1.0f / static_cast<float> (newBlockLength) : 0.0f;
    for (int i = 0; i < fadeIn.length; ++i)
    {
        fadeIn.data[i] = static_cast<float> (i) * step;
        fadeOut.data[i] = 1.0f - static_cast<float> (i) * step;
    }
    blockLength = newBlockLength;
    slotLength = newSlotLength;
    spectrumLength = 2 * newSlotLength;
}

// Audio thread.
void OutputDataBuffer::advance() noexcept
{
    if (ring.length > 1)
        ring.rotate();
    readPosition = 0;
    const int last = ring.length - 1;
    for (int o = 0; o < channels; ++o)
        Kit::zero (slot (o, last), spectrumLength);
}

// Audio thread.
void OutputDataBuffer::writeOutput (float* const* outputs, int offset, int count, float gain) noexcept
{
    count = std::max (std::min (count, slotLength - readPosition), 0); // a negative count would move readPosition back
    for (int o = 0; o < channels; ++o)
        Kit::multiplyByConstant (currentBlock (o) + readPosition, gain, outputs[o] + offset, count);
    moveReadPosition (count);
}

// Audio thread.
int OutputDataBuffer::writeCrossfaded (float* const* outputs, int offset, int count, const OutputDataBuffer& other,
                                       float gain, int fadePosition) noexcept
{
    count = std::min ({ count, slotLength - readPosition, crossfadeLength() - fadePosition, crossfadeBlock.length });
    count = std::max (count, 0);
    for (int o = 0; o < channels; ++o)
    {
        const float* fadingIn = currentBlock (o) + readPosition;
        const float* fadingOut = other.currentBlock (o) + readPosition;
        Kit::crossfade (fadingIn, fadeIn.data + fadePosition, fadingOut, fadeOut.data + fadePosition, 1.0f,
                        crossfadeBlock.data, count);
        Kit::multiplyByConstant (crossfadeBlock.data, gain, outputs[o] + offset, count);
    }
    moveReadPosition (count);
    return count;
}

void OutputDataBuffer::moveReadPosition (int count) noexcept
{
    readPosition += count;
    if (readPosition >= slotLength)
        readPosition = 0;
}
}
