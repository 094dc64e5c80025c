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

void ComplexVector::referTo (float* block, int newBins, std::shared_ptr<void> owner) noexcept
{
    release();
    data = block;
    bins = block != nullptr ? newBins : 0;
    keeper = std::move (owner);
}

void ComplexVector::release() noexcept
{
    if (keeper != nullptr)
        keeper.reset();
    else
        Kit::freeFloats (data);
    data = nullptr;
    bins = 0;
}

void ArrayOfComplexVectors::renew (int newCount)
{
    release();
    if (newCount <= 0)
        return;
    vectors = new ComplexVector[static_cast<unsigned> (newCount)];
    count = newCount;
}

void ArrayOfComplexVectors::allocate (int newCount, int bins)
{
    renew (newCount);
    for (int i = 0; i < count; ++i)
        vectors[i].allocate (bins);
}

bool ArrayOfComplexVectors::hasShape (int newCount, int bins) const noexcept
{
    return newCount == count && std::all_of (vectors, vectors + count, [bins] (const ComplexVector& v) { return v.bins == bins; });
}

void ArrayOfComplexVectors::referTo (float* block, int newCount, int bins, const std::shared_ptr<void>& owner)
{
    renew (newCount);
    for (int i = 0; i < count; ++i)
        vectors[i].referTo (block + static_cast<std::ptrdiff_t> (i) * 2 * bins, bins, owner);
}

bool ArrayOfComplexVectors::reshapeInPlace (int newCount, int bins)
{
    if (count <= 0 || newCount <= 0 || vectors[0].sharedBlock() == nullptr)
        return false;

    float* const start = vectors[0].data;
    std::ptrdiff_t held = 0;
    for (int i = 0; i < count; ++i)
    {
        if (vectors[i].data != start + held || vectors[i].sharedBlock() != vectors[0].sharedBlock())
            return false;
        held += vectors[i].floats();
    }
    if (held < static_cast<std::ptrdiff_t> (newCount) * 2 * bins)
        return false;

    const std::shared_ptr<void> owner = vectors[0].sharedBlock();
    referTo (start, newCount, bins, owner);
    return true;
}

bool ArrayOfComplexVectors::fit (int newCount, int bins)
{
    if (! hasShape (newCount, bins))
    {
        renew (newCount);
        for (int i = 0; i < count; ++i)
            vectors[i].allocateForOverwrite (bins);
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
