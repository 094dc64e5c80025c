#include "engine/InputDataBuffer.h"

#include "engine/RealFft.h"

namespace QM
{
void InputDataBuffer::zero()
{
    ArrayOfArrays<float>::zero();
    writePosition = 0;
    full = false;
}

void InputDataBuffer::setup (int newChannels, int n)
{
    ArrayOfArrays<float>::resize (newChannels, n); // reallocates only on a change; zeroes
    history.setup (channels, n, 1);
}

// Audio thread.
bool InputDataBuffer::write (const float* const* in, int offset, int count) noexcept
{
    full = false;
    count = std::min (count, spaceLeft());
    if (count <= 0)
        return false;

    for (int c = 0; c < channels; ++c)
        Kit::copy (in[c] + offset, row (c) + writePosition, count);

    writePosition += count;
    if (writePosition >= length)
    {
        full = true;
        writePosition = 0;
    }
    return full;
}

// Audio thread.
void InputDataBuffer::completeCycle (const RealFft& fft) noexcept
{
    const int half = length / 2;
    float* const slot = history.beginCycle();
    for (int c = 0; c < channels; ++c)
    {
        fft.forward (row (c), slot + static_cast<std::ptrdiff_t> (c) * length);
        moveToFront (c, half, length - half);
    }
    writePosition = half;
}
}
