#include "engine/Arrays.h"
#include "engine/SignalKit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace QM
{
namespace
{
    constexpr float sentinel = 12345.0f;

    bool isAlignedTo (const void* p, std::uintptr_t bytes) { return (reinterpret_cast<std::uintptr_t> (p) % bytes) == 0; }

    void fillRandom (float* dst, int n, std::mt19937& rng, float lo = -1.0f, float hi = 1.0f)
    {
        std::uniform_real_distribution<float> dist (lo, hi);
        for (int i = 0; i < n; ++i)
            dst[i] = dist (rng);
    }

    // A float block with room for a leading pad, a misaligning offset, n values and a
    // guard zone; everything outside the n values holds the sentinel.
    struct GuardedBlock
    {
        static constexpr int pad = 16;

        GuardedBlock (int n, int offset) : storage (n + offset + 2 * pad), size (n), start (pad + offset)
        {
            Kit::set (sentinel, storage.data, storage.length);
        }

        float* get() const noexcept { return storage.data + start; }

        // True when no float outside [start, start + size) was written.
        bool guardsIntact() const
        {
            for (int i = 0; i < storage.length; ++i)
                if ((i < start || i >= start + size) && storage.data[i] != sentinel)
                    return false;
            return true;
        }

        ArrayOf<float> storage;
        int size, start;
    };

    //==============================================================================
    TEST (KitStorage, FloatBlocksAre64ByteAlignedAndEmptyCountsGiveNoBlock)
    {
        for (const int n : { 1, 3, 15, 16, 17, 1000, 4097 })
        {
            float* block = Kit::allocateFloats (n);
            ASSERT_NE (block, nullptr) << n;
            EXPECT_TRUE (isAlignedTo (block, 64)) << n;
            block[n - 1] = 1.0f; // the whole count is usable
            Kit::freeFloats (block);
        }

        EXPECT_EQ (Kit::allocateFloats (0), nullptr);
        EXPECT_EQ (Kit::allocateFloats (-4), nullptr);
        EXPECT_EQ (Kit::allocateBytes (0), nullptr);

        void* bytes = Kit::allocateBytes (5);
        EXPECT_TRUE (isAlignedTo (bytes, 64));
        Kit::freeBytes (bytes);
        Kit::freeFloats (nullptr);
        Kit::freeBytes (nullptr);
    }

    TEST (KitStorage, ZeroAndCopyOfEmptyStorageDoNothing)
    {
        float value = 3.0f;
        Kit::zero (nullptr, 16);
        Kit::copy (nullptr, &value, 1);
        Kit::copy (&value, nullptr, 1);
        Kit::zero (&value, 0);
        Kit::copy (&value, &value, -1);
        EXPECT_EQ (value, 3.0f);
    }

    //==============================================================================
    // The vector operations, each against a double reference element by element, over
    // lengths around the vector widths and with misaligned operands.
    struct Operands
    {
        const float* a;
        const float* b;
        const float* ga;
        const float* gb;
    };

    struct ElementwiseCase
    {
        const char* name;
        std::function<void (const Operands&, float* dst, int n)> run;
        std::function<double (int i, double a, double b, double ga, double gb, double dst)> expected;
    };

    constexpr float constant = 0.7f;
    constexpr float gain = 1.3f;

    const std::vector<ElementwiseCase>& elementwiseCases()
    {
        static const std::vector<ElementwiseCase> cases {
            { "zero", [] (const Operands&, float* d, int n) { Kit::zero (d, n); },
              [] (int, double, double, double, double, double) { return 0.0; } },
            { "copy", [] (const Operands& o, float* d, int n) { Kit::copy (o.a, d, n); },
              [] (int, double a, double, double, double, double) { return a; } },
            { "set", [] (const Operands&, float* d, int n) { Kit::set (constant, d, n); },
              [] (int, double, double, double, double, double) { return (double) constant; } },
            { "multiplyByConstant", [] (const Operands& o, float* d, int n) { Kit::multiplyByConstant (o.a, constant, d, n); },
              [] (int, double a, double, double, double, double) { return a * constant; } },
            { "multiply", [] (const Operands& o, float* d, int n) { Kit::multiply (o.a, o.b, d, n); },
              [] (int, double a, double b, double, double, double) { return a * b; } },
            { "addProduct", [] (const Operands& o, float* d, int n) { Kit::addProduct (o.a, o.b, d, n); },
              [] (int, double a, double b, double, double, double dst) { return dst + a * b; } },
            { "addProductWithConstant", [] (const Operands& o, float* d, int n) { Kit::addProductWithConstant (o.a, constant, d, n); },
              [] (int, double a, double, double, double, double dst) { return dst + a * constant; } },
            { "addInPlace", [] (const Operands& o, float* d, int n) { Kit::addInPlace (o.a, d, n); },
              [] (int, double a, double, double, double, double dst) { return dst + a; } },
            { "ramp", [] (const Operands&, float* d, int n) { Kit::ramp (d, n, 0.25f, 0.5f); },
              [] (int i, double, double, double, double, double) { return 0.25 + i * 0.5; } },
            { "crossfade", [] (const Operands& o, float* d, int n) { Kit::crossfade (o.a, o.ga, o.b, o.gb, gain, d, n); },
              [] (int, double a, double b, double ga, double gb, double) { return (a * ga + b * gb) * gain; } },
        };
        return cases;
    }

    TEST (KitVariant, ElementwiseOperationsMatchReferenceAtEveryLengthAndAlignment)
    {
        struct Placement { int source, destination; };
        const Placement placements[] { { 0, 0 }, { 1, 1 }, { 0, 3 }, { 5, 2 }, { 8, 8 } };
        const int lengths[] { 0, 1, 3, 7, 8, 9, 15, 16, 17, 31, 33, 64, 1000, 1027 };

        std::mt19937 rng (7);
        for (const auto& op : elementwiseCases())
        {
            for (const auto place : placements)
            {
                for (const int n : lengths)
                {
                    GuardedBlock a (n, place.source), b (n, place.source), ga (n, place.source), gb (n, place.source);
                    GuardedBlock dst (n, place.destination);
                    fillRandom (a.get(), n, rng);
                    fillRandom (b.get(), n, rng);
                    fillRandom (ga.get(), n, rng, 0.0f, 1.0f);
                    fillRandom (gb.get(), n, rng, 0.0f, 1.0f);
                    fillRandom (dst.get(), n, rng);
                    const std::vector<float> before (dst.get(), dst.get() + n);

                    op.run ({ a.get(), b.get(), ga.get(), gb.get() }, dst.get(), n);

                    SCOPED_TRACE (std::string (op.name) + " n=" + std::to_string (n) + " source offset "
                                  + std::to_string (place.source) + " destination offset " + std::to_string (place.destination));
                    for (int i = 0; i < n; ++i)
                    {
                        const double want = op.expected (i, a.get()[i], b.get()[i], ga.get()[i], gb.get()[i], before[(size_t) i]);
                        ASSERT_NEAR (dst.get()[i], want, 1.0e-6 * std::max (1.0, std::abs (want))) << "at " << i;
                    }
                    ASSERT_TRUE (dst.guardsIntact());
                }
            }
        }
    }

    //==============================================================================
    using Complex = std::complex<double>;

    // Reference product of two packed spectra in double.
    std::vector<double> packedProduct (const float* a, const float* b, int n)
    {
        std::vector<double> out ((size_t) n);
        out[0] = (double) a[0] * b[0];
        out[1] = (double) a[1] * b[1];
        for (int j = 2; j < n; j += 2)
        {
            const Complex p = Complex (a[j], a[j + 1]) * Complex (b[j], b[j + 1]);
            out[(size_t) j] = p.real();
            out[(size_t) j + 1] = p.imag();
        }
        return out;
    }

    TEST (SpectrumProduct, MatchesComplexMultiplicationWithRealDcAndNyquist)
    {
        std::mt19937 rng (11);
        for (const int n : { 2, 4, 6, 16, 18, 1024 })
        {
            SCOPED_TRACE ("n=" + std::to_string (n));
            ArrayOf<float> a (n), b (n), out (n + 1);
            fillRandom (a.data, n, rng);
            fillRandom (b.data, n, rng);
            out.data[n] = sentinel;
            const auto want = packedProduct (a.data, b.data, n);

            multiplySpectra (a.data, b.data, out.data, n);
            for (int j = 0; j < n; ++j)
                ASSERT_NEAR (out.data[j], want[(size_t) j], 1.0e-6) << "float " << j;
            EXPECT_EQ (out.data[n], sentinel);

            // In place over either operand, as a worker may do with its scratch spectrum.
            ArrayOf<float> inPlace (n);
            Kit::copy (a.data, inPlace.data, n);
            multiplySpectra (inPlace.data, b.data, inPlace.data, n);
            for (int j = 0; j < n; ++j)
                ASSERT_EQ (inPlace.data[j], out.data[j]) << "in place over a, float " << j;

            Kit::copy (b.data, inPlace.data, n);
            multiplySpectra (a.data, inPlace.data, inPlace.data, n);
            for (int j = 0; j < n; ++j)
                ASSERT_EQ (inPlace.data[j], out.data[j]) << "in place over b, float " << j;
        }
    }

    TEST (SpectrumProduct, UnitImpulseSpectrumIsTheIdentity)
    {
        constexpr int n = 256;
        ArrayOf<float> impulse (n), x (n), out (n);
        impulse.data[0] = impulse.data[1] = 1.0f;
        for (int j = 2; j < n; j += 2)
            impulse.data[j] = 1.0f;

        std::mt19937 rng (3);
        fillRandom (x.data, n, rng);
        multiplySpectra (x.data, impulse.data, out.data, n);
        for (int j = 0; j < n; ++j)
            ASSERT_EQ (out.data[j], x.data[j]) << "float " << j;

        multiplySpectra (impulse.data, x.data, out.data, n);
        for (int j = 0; j < n; ++j)
            ASSERT_EQ (out.data[j], x.data[j]) << "float " << j;
    }

    //==============================================================================
    // Spectrum sets laid out so that the pointers have a chosen misalignment.
    struct SpectrumSet
    {
        SpectrumSet (int count, int n, int offset, std::mt19937& rng)
        {
            for (int k = 0; k < count; ++k)
            {
                blocks.push_back (std::make_unique<ArrayOf<float>> (n + 16));
                pointers.push_back (blocks.back()->data + offset);
                fillRandom (pointers.back(), n, rng);
            }
        }

        std::vector<std::unique_ptr<ArrayOf<float>>> blocks;
        std::vector<float*> pointers;
    };

    TEST (KitVariant, MultiplyAccumulateSpectraMatchesDoubleReference)
    {
        // Offsets in floats: 0 is 64-byte aligned, 8 only 32-byte aligned (still the vector
        // path), 1 and 3 force the unaligned path; mixed puts one odd pointer in a group.
        struct Layout { const char* name; int acc, a, b; bool oneOddB; };
        const Layout layouts[] {
            { "aligned", 0, 0, 0, false },
            { "32-byte aligned", 8, 8, 8, false },
            { "unaligned", 1, 3, 1, false },
            { "one unaligned operand", 0, 0, 0, true },
        };

        std::mt19937 rng (5);
        for (const auto& layout : layouts)
        {
            for (const int n : { 2, 8, 16, 20, 24, 1024 })
            {
                for (int count = 0; count <= 9; ++count)
                {
                    SCOPED_TRACE (std::string (layout.name) + " n=" + std::to_string (n) + " count=" + std::to_string (count));
                    SpectrumSet a (count, n, layout.a, rng), b (count, n, layout.b, rng);
                    std::unique_ptr<ArrayOf<float>> odd;
                    if (layout.oneOddB && count > 0)
                    {
                        odd = std::make_unique<ArrayOf<float>> (n + 16);
                        Kit::copy (b.pointers.back(), odd->data + 1, n);
                        b.pointers.back() = odd->data + 1;
                    }

                    GuardedBlock acc (n, layout.acc);
                    fillRandom (acc.get(), n, rng);

                    std::vector<double> want (acc.get(), acc.get() + n);
                    std::vector<double> bound ((size_t) n, 1.0);
                    for (int k = 0; k < count; ++k)
                    {
                        const auto p = packedProduct (a.pointers[(size_t) k], b.pointers[(size_t) k], n);
                        for (int j = 0; j < n; ++j)
                        {
                            want[(size_t) j] += p[(size_t) j];
                            bound[(size_t) j] += 2.0;
                        }
                    }

                    Kit::multiplyAccumulateSpectra (a.pointers.data(), b.pointers.data(), count, acc.get(), 0, n);

                    for (int j = 0; j < n; ++j)
                        ASSERT_NEAR (acc.get()[j], want[(size_t) j], 2.0e-7 * (count + 2) * bound[(size_t) j]) << "float " << j;
                    ASSERT_TRUE (acc.guardsIntact());
                }
            }
        }
    }

    // Applied span by span, as the later round's claims do: together the spans give the
    // whole sum, the packed DC/Nyquist pair only with the first span, and nothing outside
    // a span is touched.
    TEST (KitVariant, SpansOfAProductSumGiveTheWholeSum)
    {
        struct Case { int n, cut, count, offset; };
        const Case cases[] {
            { 1024, 512, 9, 0 },  // vector path, two spans, a short last group of inputs
            { 1024, 512, 4, 8 },  // 32-byte aligned
            { 64, 16, 5, 0 },
            { 24, 10, 3, 0 },     // a cut inside a vector: the scalar path
            { 1024, 256, 4, 1 },  // unaligned
            { 16, 8, 0, 0 },      // no input: nothing changes
            { 2, 2, 3, 0 },       // DC and Nyquist only
        };

        std::mt19937 rng (17);
        for (const auto& c : cases)
        {
            SCOPED_TRACE ("n=" + std::to_string (c.n) + " cut=" + std::to_string (c.cut)
                          + " count=" + std::to_string (c.count) + " offset=" + std::to_string (c.offset));
            SpectrumSet x (c.count, c.n, c.offset, rng), h (c.count, c.n, c.offset, rng);
            GuardedBlock acc (c.n, c.offset);
            fillRandom (acc.get(), c.n, rng);
            std::vector<double> want (acc.get(), acc.get() + c.n);
            for (int k = 0; k < c.count; ++k)
            {
                const auto p = packedProduct (x.pointers[(size_t) k], h.pointers[(size_t) k], c.n);
                for (int j = 0; j < c.n; ++j)
                    want[(size_t) j] += p[(size_t) j];
            }
            const std::vector<float> before (acc.get(), acc.get() + c.n);

            Kit::multiplyAccumulateSpectra (x.pointers.data(), h.pointers.data(), c.count, acc.get(), c.cut, c.n);
            for (int j = 0; j < c.cut; ++j)
                ASSERT_EQ (acc.get()[j], before[(size_t) j]) << "float " << j;

            Kit::multiplyAccumulateSpectra (x.pointers.data(), h.pointers.data(), c.count, acc.get(), 0, c.cut);
            for (int j = 0; j < c.n; ++j)
                ASSERT_NEAR (acc.get()[j], want[(size_t) j], 2.0e-7 * (c.count + 2) * (1.0 + 2.0 * c.count)) << "float " << j;
            ASSERT_TRUE (acc.guardsIntact());
        }
    }

    TEST (KitVariant, DispatchFollowsCpuAndBaselineOverride)
    {
        const char* forced = std::getenv ("QM_BASELINE_ONLY");
        const bool baselineForced = forced != nullptr && *forced != '\0';
        __builtin_cpu_init();
        const bool cpuHasAvx2 = __builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma");

        Kit::initialiseDispatch();
        Kit::initialiseDispatch();
        EXPECT_EQ (Kit::usesAvx2(), cpuHasAvx2 && ! baselineForced);
    }

    // The variant is chosen once per process, so the baseline variant is checked by
    // running the variant tests again in a child with QM_BASELINE_ONLY=1.
    TEST (KitDispatch, BaselineVariantPassesTheVariantTests)
    {
        if (const char* forced = std::getenv ("QM_BASELINE_ONLY"); forced != nullptr && *forced != '\0')
            GTEST_SKIP() << "this process already runs the baseline variant";

        std::vector<std::string> environment { "QM_BASELINE_ONLY=1" };
        for (char** e = environ; *e != nullptr; ++e)
            if (std::string (*e).rfind ("QM_BASELINE_ONLY=", 0) != 0 && std::string (*e).rfind ("GTEST_", 0) != 0)
                environment.emplace_back (*e);

        std::vector<char*> envp;
        for (auto& e : environment)
            envp.push_back (e.data());
        envp.push_back (nullptr);

        std::string program = "/proc/self/exe";
        std::string filter = "--gtest_filter=KitVariant.*";
        std::string brief = "--gtest_brief=1";
        char* argv[] = { program.data(), filter.data(), brief.data(), nullptr };

        pid_t child = 0;
        ASSERT_EQ (posix_spawn (&child, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
        int status = 0;
        ASSERT_EQ (waitpid (child, &status, 0), child);
        ASSERT_TRUE (WIFEXITED (status));
        EXPECT_EQ (WEXITSTATUS (status), 0) << "the variant tests failed with QM_BASELINE_ONLY=1 (output above)";
    }
}
}
