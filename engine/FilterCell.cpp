#include "engine/FilterCell.h"

namespace QM
{
int partitionCountFor (int length, int fftSize) noexcept
{
    const int half = fftSize / 2;
    if (length <= half || half <= 0)
        return 1;
    return length / half + (length % half != 0 ? 1 : 0);
}

void FilterCell::setSamples (const float* src, int n)
{
    if (n != samples.length)
        samples.resize (n);
    Kit::copy (src, samples.data, std::min (samples.length, n));
    loaded = true;
}

void FilterCell::takeSamples (ArrayOf<float>& incoming, const juce::String& path) noexcept
{
    samples.swap (incoming);
    name = path;
    loaded = true;
}

void FilterCell::copyFrom (const FilterCell& other)
{
    if (other.samples.length != samples.length)
        samples.resize (other.samples.length);
    Kit::copy (other.samples.data, samples.data, samples.length);
    name = other.name;
    loaded = true;
}

void FilterCell::reset()
{
    name = {};
    Kit::zero (samples.data, samples.length);
    partitions.zero();
    partitionCount = 0;
    partitionLength = 0;
    loaded = false;
}
}
