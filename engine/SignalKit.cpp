#include "engine/SignalKit.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <immintrin.h>

namespace QM::Kit
{
namespace
{
    // Loop bodies shared by both variants. Each is inlined into a baseline and an
    // AVX2/FMA wrapper, so g++ vectorises it once for each instruction set.
    #define QM_ALWAYS_INLINE inline __attribute__((always_inline))

    QM_ALWAYS_INLINE void multiplyByConstantLoop (const float* __restrict s, float c, float* __restrict d, int n)
    {
        for (int i = 0; i < n; ++i)
            d[i] = s[i] * c;
    }

    QM_ALWAYS_INLINE void addProductWithConstantLoop (const float* __restrict s, float c, float* __restrict d, int n)
    {
        for (int i = 0; i < n; ++i)
            d[i] += s[i] * c;
    }

    QM_ALWAYS_INLINE void crossfadeLoop (const float* __restrict a, const float* __restrict ga,
                                         const float* __restrict b, const float* __restrict gb,
                                         float gain, float* __restrict d, int n)
    {
        for (int i = 0; i < n; ++i)
            d[i] = (a[i] * ga[i] + b[i] * gb[i]) * gain;
    }

    // Complex multiply-accumulate of one group of up to four spectrum pairs, on the
    // interleaved re/im pairs from float 2 on. The DC/Nyquist floats are done by the caller.
    QM_ALWAYS_INLINE void macPairsScalar (const float* const* a, const float* const* b, int count,
                                          float* __restrict acc, int from, int n)
    {
        for (int j = from; j < n; j += 2)
        {
            float re = acc[j], im = acc[j + 1];
            for (int k = 0; k < count; ++k)
            {
                const float ar = a[k][j], ai = a[k][j + 1], br = b[k][j], bi = b[k][j + 1];
                re += ar * br - ai * bi;
                im += ar * bi + ai * br;
            }
            acc[j] = re;
            acc[j + 1] = im;
        }
    }

    QM_ALWAYS_INLINE void macEnds (const float* const* a, const float* const* b, int count, float* acc)
    {
        for (int k = 0; k < count; ++k)
        {
            acc[0] += a[k][0] * b[k][0];
            acc[1] += a[k][1] * b[k][1];
        }
    }

    void multiplyByConstantGeneric (const float* s, float c, float* d, int n) { multiplyByConstantLoop (s, c, d, n); }
    void addProductWithConstantGeneric (const float* s, float c, float* d, int n) { addProductWithConstantLoop (s, c, d, n); }
    void crossfadeGeneric (const float* a, const float* ga, const float* b, const float* gb, float g, float* d, int n) { crossfadeLoop (a, ga, b, gb, g, d, n); }

    // Floats [from, to) of the spectra; from == 0 includes the packed DC and Nyquist pair.
    void macSpectraGeneric (const float* const* a, const float* const* b, int count, float* acc, int from, int to)
    {
        for (int k = 0; k < count; k += 4)
        {
            const int group = count - k < 4 ? count - k : 4;
            macPairsScalar (a + k, b + k, group, acc, from == 0 ? 2 : from, to);
            if (from == 0)
                macEnds (a + k, b + k, group, acc);
        }
    }

    __attribute__((target ("avx2,fma"))) void multiplyByConstantAvx2 (const float* s, float c, float* d, int n) { multiplyByConstantLoop (s, c, d, n); }
    __attribute__((target ("avx2,fma"))) void addProductWithConstantAvx2 (const float* s, float c, float* d, int n) { addProductWithConstantLoop (s, c, d, n); }
    __attribute__((target ("avx2,fma"))) void crossfadeAvx2 (const float* a, const float* ga, const float* b, const float* gb, float g, float* d, int n) { crossfadeLoop (a, ga, b, gb, g, d, n); }

    // (ar + i ai)(br + i bi) for four complex values per register: the real parts of b
    // duplicated times a, then addsub with the imaginary parts of b times a swapped.
    __attribute__((target ("avx2,fma"))) inline __m256 complexProduct (__m256 a, __m256 b)
    {
        const __m256 bre = _mm256_moveldup_ps (b);
        const __m256 bim = _mm256_movehdup_ps (b);
        const __m256 aSwapped = _mm256_permute_ps (a, 0xB1);
        return _mm256_fmaddsub_ps (a, bre, _mm256_mul_ps (aSwapped, bim));
    }

    // Four products at a time: the accumulator is loaded and stored once per four.
    __attribute__((target ("avx2,fma"))) void macSpectraAvx2 (const float* const* a, const float* const* b, int count,
                                                               float* acc, int from, int to)
    {
        if (((from | to) & 7) != 0 || to - from < 8)
        {
            macSpectraGeneric (a, b, count, acc, from, to);
            return;
        }

        for (int k = 0; k < count; k += 4)
        {
            const int group = count - k < 4 ? count - k : 4;
            const float* const* ga = a + k;
            const float* const* gb = b + k;
            // Read only by the span that holds them: another may be writing them.
            const float dc = from == 0 ? acc[0] : 0.0f, nyquist = from == 0 ? acc[1] : 0.0f;
            if (group == 4)
            {
                for (int j = from; j < to; j += 8)
                {
                    __m256 sum = _mm256_load_ps (acc + j);
                    sum = _mm256_add_ps (sum, complexProduct (_mm256_load_ps (ga[0] + j), _mm256_load_ps (gb[0] + j)));
                    sum = _mm256_add_ps (sum, complexProduct (_mm256_load_ps (ga[1] + j), _mm256_load_ps (gb[1] + j)));
                    sum = _mm256_add_ps (sum, complexProduct (_mm256_load_ps (ga[2] + j), _mm256_load_ps (gb[2] + j)));
                    sum = _mm256_add_ps (sum, complexProduct (_mm256_load_ps (ga[3] + j), _mm256_load_ps (gb[3] + j)));
                    _mm256_store_ps (acc + j, sum);
                }
            }
            else
            {
                for (int j = from; j < to; j += 8)
                {
                    __m256 sum = _mm256_load_ps (acc + j);
                    for (int i = 0; i < group; ++i)
                        sum = _mm256_add_ps (sum, complexProduct (_mm256_load_ps (ga[i] + j), _mm256_load_ps (gb[i] + j)));
                    _mm256_store_ps (acc + j, sum);
                }
            }
            if (from == 0)
            {
                // Floats 0 and 1 are two real values, not a complex pair: redo them.
                acc[0] = dc;
                acc[1] = nyquist;
                macEnds (ga, gb, group, acc);
            }
        }
    }

    __attribute__((target ("avx2,fma"))) void multiplySpectraAvx2 (const float* a, const float* b, float* out, int n)
    {
        const float dc = a[0] * b[0], nyquist = a[1] * b[1];
        for (int j = 0; j < n; j += 8)
            _mm256_store_ps (out + j, complexProduct (_mm256_load_ps (a + j), _mm256_load_ps (b + j)));
        out[0] = dc;
        out[1] = nyquist;
    }

    void multiplySpectraGeneric (const float* __restrict a, const float* __restrict b, float* __restrict out, int n)
    {
        for (int j = 2; j < n; j += 2)
        {
            const float ar = a[j], ai = a[j + 1], br = b[j], bi = b[j + 1];
            out[j] = ar * br - ai * bi;
            out[j + 1] = ar * bi + ai * br;
        }
        out[0] = a[0] * b[0];
        out[1] = a[1] * b[1];
    }

    bool isAligned (const void* p) { return (reinterpret_cast<std::uintptr_t> (p) & 31u) == 0; }

    struct Dispatch
    {
        bool avx2 = false;
        void (*multiplyByConstant) (const float*, float, float*, int) = multiplyByConstantGeneric;
        void (*addProductWithConstant) (const float*, float, float*, int) = addProductWithConstantGeneric;
        void (*crossfade) (const float*, const float*, const float*, const float*, float, float*, int) = crossfadeGeneric;
        void (*macSpectra) (const float* const*, const float* const*, int, float*, int, int) = macSpectraGeneric;
        void (*multiplySpectra) (const float*, const float*, float*, int) = multiplySpectraGeneric;
    };

    Dispatch chooseDispatch()
    {
        Dispatch d;
        __builtin_cpu_init();
        const char* forced = std::getenv ("QM_BASELINE_ONLY");
        if (__builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma") && (forced == nullptr || *forced == '\0'))
        {
            d.avx2 = true;
            d.multiplyByConstant = multiplyByConstantAvx2;
            d.addProductWithConstant = addProductWithConstantAvx2;
            d.crossfade = crossfadeAvx2;
            d.macSpectra = macSpectraAvx2;
            d.multiplySpectra = multiplySpectraAvx2;
        }
        return d;
    }

    const Dispatch& dispatch()
    {
        static const Dispatch table = chooseDispatch();
        return table;
    }
}

float* allocateFloats (int count)
{
    if (count <= 0)
        return nullptr;
    const std::size_t bytes = (static_cast<std::size_t> (count) * sizeof (float) + alignment - 1) / alignment * alignment;
    return static_cast<float*> (std::aligned_alloc (alignment, bytes));
}

void freeFloats (float* block) noexcept { std::free (block); }

float* allocateBulkFloats (std::size_t count)
{
    constexpr std::size_t hugePage = std::size_t (2) << 20;
    if (count == 0)
        return nullptr;
    const std::size_t bytes = (count * sizeof (float) + hugePage - 1) / hugePage * hugePage;
    void* const block = std::aligned_alloc (hugePage, bytes);
    if (block != nullptr)
        ::madvise (block, bytes, MADV_HUGEPAGE); // advice only: without it, ordinary pages
    return static_cast<float*> (block);
}

float* mapZeroedFloats (std::size_t count)
{
    if (count == 0)
        return nullptr;
    void* const block = ::mmap (nullptr, count * sizeof (float), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return block != MAP_FAILED ? static_cast<float*> (block) : nullptr;
}

void unmapFloats (float* block, std::size_t count) noexcept
{
    if (block != nullptr)
        ::munmap (block, count * sizeof (float));
}

void* allocateBytes (std::size_t bytes)
{
    if (bytes == 0)
        return nullptr;
    return std::aligned_alloc (alignment, (bytes + alignment - 1) / alignment * alignment);
}

void freeBytes (void* block) noexcept { std::free (block); }

void zero (float* dst, int n) noexcept
{
    if (dst != nullptr && n > 0)
        std::memset (dst, 0, static_cast<std::size_t> (n) * sizeof (float));
}

void copy (const float* src, float* dst, int n) noexcept
{
    if (src != nullptr && dst != nullptr && n > 0 && src != dst)
        std::memmove (dst, src, static_cast<std::size_t> (n) * sizeof (float));
}

void set (float value, float* dst, int n) noexcept
{
    for (int i = 0; i < n; ++i)
        dst[i] = value;
}

void multiplyByConstant (const float* src, float c, float* dst, int n) noexcept { dispatch().multiplyByConstant (src, c, dst, n); }

void multiply (const float* a, const float* b, float* dst, int n) noexcept
{
    for (int i = 0; i < n; ++i)
        dst[i] = a[i] * b[i];
}

void addProduct (const float* a, const float* b, float* dst, int n) noexcept
{
    for (int i = 0; i < n; ++i)
        dst[i] += a[i] * b[i];
}

void addProductWithConstant (const float* src, float c, float* dst, int n) noexcept { dispatch().addProductWithConstant (src, c, dst, n); }

void addInPlace (const float* src, float* dst, int n) noexcept
{
    for (int i = 0; i < n; ++i)
        dst[i] += src[i];
}

void ramp (float* dst, int n, float offset, float slope) noexcept
{
    for (int i = 0; i < n; ++i)
        dst[i] = offset + static_cast<float> (i) * slope;
}

void crossfade (const float* a, const float* ga, const float* b, const float* gb, float gain, float* dst, int n) noexcept
{
    dispatch().crossfade (a, ga, b, gb, gain, dst, n);
}

void multiplyAccumulateSpectra (const float* const* a, const float* const* b, int count, float* acc, int from, int to) noexcept
{
    if (to - from < 2)
        return;
    bool aligned = isAligned (acc);
    for (int k = 0; k < count && aligned; ++k)
        aligned = isAligned (a[k]) && isAligned (b[k]);

    if (aligned)
        dispatch().macSpectra (a, b, count, acc, from, to);
    else
        macSpectraGeneric (a, b, count, acc, from, to);
}

namespace
{
    constexpr unsigned int flushToZero = 0x8000u;       // MXCSR FTZ
    constexpr unsigned int denormalsAreZero = 0x0040u;  // MXCSR DAZ
}

ScopedFlushDenormals::ScopedFlushDenormals() noexcept : savedMode (_mm_getcsr())
{
    _mm_setcsr (savedMode | flushToZero | denormalsAreZero);
}

ScopedFlushDenormals::~ScopedFlushDenormals() { _mm_setcsr (savedMode); }

void initialiseDispatch() noexcept { (void) dispatch(); }

bool usesAvx2() noexcept { return dispatch().avx2; }
}

namespace QM
{
void multiplySpectra (const float* a, const float* b, float* out, int n) noexcept
{
    if (n < 2)
        return;
    const bool vectorisable = n >= 16 && (n & 7) == 0 && Kit::isAligned (a) && Kit::isAligned (b) && Kit::isAligned (out);
    if (vectorisable)
        Kit::dispatch().multiplySpectra (a, b, out, n);
    else
        Kit::multiplySpectraGeneric (a, b, out, n);
}
}
