#pragma once

#include <cstddef>
#include <cstdint>

// The engine's signal-processing kit: 64-byte-aligned storage and the float-vector
// operations the engine is built from. Hot loops exist twice, for baseline x86-64
// and for AVX2/FMA; the variant is chosen once per process from the CPU.
namespace QM::Kit
{
    constexpr std::size_t alignment = 64;

    float* allocateFloats (int count);          // not zeroed; count <= 0 gives nullptr
    void freeFloats (float* block) noexcept;    // accepts nullptr
    // A large block that is filled once, in parallel: aligned to 2 MB and offered huge
    // pages, so that first touching it costs a fraction of the page faults. Not zeroed;
    // freed with freeFloats.
    float* allocateBulkFloats (std::size_t count);
    // From this many floats on, storage that is filled at once comes in one bulk block.
    constexpr std::int64_t floatsWorthOneBlock = 1 << 20;
    // Zeroed pages straight from the system, which maps them only once they are written:
    // free for storage that may never be. Freed with unmapFloats and the same count.
    float* mapZeroedFloats (std::size_t count);
    void unmapFloats (float* block, std::size_t count) noexcept;
    void* allocateBytes (std::size_t bytes);
    void freeBytes (void* block) noexcept;

    void zero (float* dst, int n) noexcept;
    void copy (const float* src, float* dst, int n) noexcept;
    void set (float value, float* dst, int n) noexcept;
    void multiplyByConstant (const float* src, float c, float* dst, int n) noexcept;     // dst = src * c
    void multiply (const float* a, const float* b, float* dst, int n) noexcept;          // dst = a * b
    void addProduct (const float* a, const float* b, float* dst, int n) noexcept;        // dst += a * b
    void addProductWithConstant (const float* src, float c, float* dst, int n) noexcept; // dst += src * c
    void addInPlace (const float* src, float* dst, int n) noexcept;                      // dst += src
    void ramp (float* dst, int n, float offset, float slope) noexcept;                   // dst[i] = offset + i * slope

    // Mix of two blocks with complementary gains: dst = (a * ga + b * gb) * gain.
    void crossfade (const float* a, const float* ga, const float* b, const float* gb,
                    float gain, float* dst, int n) noexcept;

    // acc += sum over k of a[k] (x) b[k], packed spectra (see multiplySpectra), over floats
    // [from, to) only (from and to even; from == 0 takes in the packed DC and Nyquist pair),
    // so that spans of a spectrum can be computed apart.
    void multiplyAccumulateSpectra (const float* const* a, const float* const* b, int count,
                                    float* acc, int from, int to) noexcept;

    // Flush-to-zero and denormals-are-zero on the calling thread while it lives, as real-time
    // audio code runs; the thread's earlier mode comes back afterwards.
    class ScopedFlushDenormals
    {
    public:
        ScopedFlushDenormals() noexcept;
        ~ScopedFlushDenormals();
        ScopedFlushDenormals (const ScopedFlushDenormals&) = delete;
        ScopedFlushDenormals& operator= (const ScopedFlushDenormals&) = delete;

    private:
        unsigned int savedMode;
    };

    // Chooses the vector code for this CPU; safe to call more than once.
    void initialiseDispatch() noexcept;
    bool usesAvx2() noexcept;
}

namespace QM
{
    // Product of two packed real-FFT spectra of n floats (n even): floats 0 and 1 are the
    // real values at DC and Nyquist, then re/im pairs. No operand is conjugated.
    void multiplySpectra (const float* a, const float* b, float* out, int n) noexcept;
}
