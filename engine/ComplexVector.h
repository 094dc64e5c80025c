#pragma once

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
        void zero() noexcept;
        void release() noexcept;
        int floats() const noexcept { return 2 * bins; }

        float* data = nullptr;
        int bins = 0;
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
        void zero() noexcept;
        void release() noexcept;

        ComplexVector& operator[] (int i) const noexcept { return vectors[i]; }

        ComplexVector* vectors = nullptr;
        int count = 0;
    };
}
