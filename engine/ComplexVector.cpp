#include "engine/ComplexVector.h"

#include "engine/SignalKit.h"

#include <algorithm>

namespace QM
{
ComplexVector::~ComplexVector() { release(); }

void ComplexVector::allocate (int newBins)
{
    allocateForOverwrite (newBins);
    zero();
}

void ComplexVector::allocateForOverwrite (int newBins)
{
    release();
    if (newBins <= 0)
        return;
    data = Kit::allocateFloats (2 * newBins);
    bins = data != nullptr ? newBins : 0;
}

void ComplexVector::zero() noexcept { Kit::zero (data, 2 * bins); }

void ComplexVector::release() noexcept
{
    Kit::freeFloats (data);
    data = nullptr;
    bins = 0;
}

void ArrayOfComplexVectors::allocate (int newCount, int bins)
{
    release();
    if (newCount <= 0)
        return;
    vectors = new ComplexVector[static_cast<unsigned> (newCount)];
    count = newCount;
    for (int i = 0; i < count; ++i)
        vectors[i].allocate (bins);
}

bool ArrayOfComplexVectors::fit (int newCount, int bins)
{
    const bool sameShape = newCount == count && std::all_of (vectors, vectors + count, [bins] (const ComplexVector& v) { return v.bins == bins; });
    if (! sameShape)
    {
        release();
        if (newCount > 0)
        {
            vectors = new ComplexVector[static_cast<unsigned> (newCount)];
            count = newCount;
            for (int i = 0; i < count; ++i)
                vectors[i].allocateForOverwrite (bins);
        }
    }
    return std::all_of (vectors, vectors + count, [] (const ComplexVector& v) { return v.data != nullptr; });
}

void ArrayOfComplexVectors::zero() noexcept
{
    for (int i = 0; i < count; ++i)
        vectors[i].zero();
}

void ArrayOfComplexVectors::release() noexcept
{
    delete[] vectors;
    vectors = nullptr;
    count = 0;
}
}
