#pragma once

#include <memory>

namespace QM
{
    // One spectrum in the packed real-FFT layout: 2 * bins floats.
    struct ComplexVector
    {
        ComplexVector() = default;
        ~ComplexVector();
        ComplexVector (const ComplexVector&) = delete;
        ComplexVector& operator= (const ComplexVector&) = delete;

        void allocate (int newBins); // zeroed
        void allocateForOverwrite (int newBins);
        // Refers to 2 * newBins floats of a block that `owner` frees once nothing refers to it.
        void referTo (float* block, int newBins, std::shared_ptr<void> owner) noexcept;
        const std::shared_ptr<void>& sharedBlock() const noexcept { return keeper; }
        void zero() noexcept;
        void release() noexcept;
        int floats() const noexcept { return 2 * bins; }

        float* data = nullptr;
        int bins = 0;

    private:
        std::shared_ptr<void> keeper; // set while data is part of a shared block
    };

    // An owned array of spectra: the partitions of one response, or one spectrum per input.
    struct ArrayOfComplexVectors
    {
        ArrayOfComplexVectors() = default;
        ~ArrayOfComplexVectors() { release(); }
        ArrayOfComplexVectors (const ArrayOfComplexVectors&) = delete;
        ArrayOfComplexVectors& operator= (const ArrayOfComplexVectors&) = delete;

        void allocate (int newCount, int bins);
        // For a caller that writes every vector next: storage of this shape is kept as it
        // is, other storage is allocated without zeroing. False when storage is missing.
        bool fit (int newCount, int bins);
        bool hasShape (int newCount, int bins) const noexcept;
        // newCount vectors of 2 * bins floats, one after another from `block`.
        void referTo (float* block, int newCount, int bins, const std::shared_ptr<void>& owner);
        // Re-cuts the vectors' stretch of a shared block into newCount vectors of 2 * bins
        // floats when it has room for them (a new FFT size of about the same total); false
        // when the storage is not one such stretch or too small.
        bool reshapeInPlace (int newCount, int bins);
        void zero() noexcept;
        void release() noexcept;

        ComplexVector& operator[] (int i) const noexcept { return vectors[i]; }

        ComplexVector* vectors = nullptr;
        int count = 0;

    private:
        void renew (int newCount); // newCount empty vectors in place of the old ones
    };
}
