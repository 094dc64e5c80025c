/*
 * Tests RealFft, a real-input transform whose forward output is packed: float 0 holds the DC bin,
 * float 1 the Nyquist bin, and floats 2k and 2k + 1 the real and imaginary parts of bin k. init
 * sets the size, rounded to a power of two, and the inverse is unnormalised, so forward then
 * inverse returns the input times the size. The tests compare against a naive double DFT, known
 * tones, unaligned and in-place buffers, and set-ups on several threads. PlannerFlagsScope
 * restores the global planner flags some tests change.
 */
#include "engine/Arrays.h"
#include "engine/RealFft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace QM
{
namespace
{
    // 2π, for the DFT's angles and the test tones.
    constexpr double twoPi = 6.283185307179586476925286766559;

    // Uniform samples in [-1, 1) from the caller's generator, so a test with a fixed seed always
    // sees the same signal.
    void fillRandom (float* dst, int n, std::mt19937& rng)
    {
        std::uniform_real_distribution<float> dist (-1.0f, 1.0f);
        for (int i = 0; i < n; ++i)
            dst[i] = dist (rng);
    }

    // Naive DFT in double, written in the packed layout: DC, Nyquist, then re/im of bins 1..N/2-1.
    std::vector<double> packedDft (const float* x, int n)
    {
        // n floats hold the n/2 + 1 bins because DC and Nyquist are real.
        std::vector<double> out ((size_t) n);
        for (int k = 0; k <= n / 2; ++k)
        {
            // k * t is reduced modulo n before the angle is formed, keeping it within one turn;
            // the long long product cannot overflow.
            std::complex<double> sum;
            for (int t = 0; t < n; ++t)
                sum += (double) x[t] * std::polar (1.0, -twoPi * (double) ((long long) k * t % n) / n);

            // For n = 4 the result is { X0, X2, Re X1, Im X1 }.
            if (k == 0)
                out[0] = sum.real();
            else if (k == n / 2)
                out[1] = sum.real();
            else
            {
                out[(size_t) (2 * k)] = sum.real();
                out[(size_t) (2 * k + 1)] = sum.imag();
            }
        }
        return out;
    }

    // Puts the planner flags back for the tests that follow.
    struct PlannerFlagsScope
    {
        // saved is a default member initialiser, so it reads the current flags before the
        // constructor body sets the new ones.
        explicit PlannerFlagsScope (unsigned flags) { RealFft::setPlannerFlags (flags); }
        ~PlannerFlagsScope() { RealFft::setPlannerFlags (saved); }
        const unsigned saved = RealFft::plannerFlags();
    };

    //==============================================================================
    TEST (RealFft, InitRoundsToTheNearestPowerOfTwo)
    {
        struct Case { int requested, size; };
        // Each size goes to the nearest power of two: 1400 is 376 from 1024 and 648 from 2048, so
        // 1024; 1500 is 476 and 548 away, so 2048. 1, 0 and negative sizes leave no transform
        // (size 0).
        const Case cases[] {
            { 1024, 1024 }, { 1536, 2048 }, { 8192, 8192 }, { 1400, 1024 }, { 1500, 2048 },
            { 3, 4 }, { 2, 2 }, { 1, 0 }, { 0, 0 }, { -8, 0 },
        };

        // Quick planning keeps ten set-ups, some of 8192, cheap.
        PlannerFlagsScope quickPlans (FFTW_ESTIMATE);
        RealFft fft;
        for (const auto c : cases)
        {
            fft.init (c.requested);
            EXPECT_EQ (fft.size, c.size) << "init (" << c.requested << ")";
        }

        // release after a working init must also bring size back to 0.
        fft.init (64);
        fft.release();
        EXPECT_EQ (fft.size, 0);
    }

    TEST (RealFft, WithoutSetUpTransformsLeaveTheOutputAlone)
    {
        // Never initialised, so both transforms must leave out at -3 in every float.
        RealFft fft;
        std::vector<float> in (8, 1.0f), out (8, -3.0f);
        fft.forward (in.data(), out.data());
        fft.inverse (in.data(), out.data());
        for (const float v : out)
            EXPECT_EQ (v, -3.0f);
    }

    TEST (RealFft, ForwardThenInverseGivesSizeTimesInput)
    {
        std::mt19937 rng (1);
        RealFft fft;
        // Orders 1 to 14 cover n from 2 to 16384 on one RealFft, re-initialised for each size.
        for (int order = 1; order <= 14; ++order)
        {
            const int n = 1 << order;
            fft.init (n);
            ASSERT_EQ (fft.size, n);

            ArrayOf<float> x (n), spectrum (n), y (n);
            fillRandom (x.data, n, rng);
            fft.forward (x.data, spectrum.data);
            fft.inverse (spectrum.data, y.data);

            double worst = 0.0;
            for (int i = 0; i < n; ++i)
                worst = std::max (worst, std::abs ((double) y.data[i] - (double) n * x.data[i]));
            // The bound grows with the number of stages: at order 10 (n = 1024), worst / n must
            // stay below 2.1e-6.
            EXPECT_LT (worst / n, 2.0e-7 * order + 1.0e-7) << "N=" << n;
        }
    }

    // Random signals against the naive DFT, both directions, for either planner rigour.
    TEST (RealFft, PackedLayoutMatchesNaiveDft)
    {
        // The two rigours may plan different algorithms; each must give the same layout.
        for (const unsigned flags : { (unsigned) FFTW_ESTIMATE, (unsigned) FFTW_MEASURE })
        {
            PlannerFlagsScope scope (flags);
            std::mt19937 rng (2);
            for (const int n : { 2, 4, 8, 32, 1024 })
            {
                SCOPED_TRACE ("N=" + std::to_string (n) + (flags == FFTW_ESTIMATE ? " estimate" : " measure"));
                RealFft fft;
                fft.init (n);
                ArrayOf<float> x (n), spectrum (n), reference (n), y (n);
                fillRandom (x.data, n, rng);
                const auto want = packedDft (x.data, n);
                // Each bin sums n float products, so the tolerance grows with n: about 1e-3 at n =
                // 1024.
                const double tolerance = 1.0e-6 * n;

                fft.forward (x.data, spectrum.data);
                for (int j = 0; j < n; ++j)
                    ASSERT_NEAR (spectrum.data[j], want[(size_t) j], tolerance) << "float " << j;

                // The inverse must read the same layout: feed it the reference spectrum.
                for (int j = 0; j < n; ++j)
                    reference.data[j] = (float) want[(size_t) j];
                // Fed the double reference rounded to float, so the inverse is checked on the
                // layout alone and not on this transform's own forward output.
                fft.inverse (reference.data, y.data);
                for (int i = 0; i < n; ++i)
                    ASSERT_NEAR (y.data[i], (double) n * x.data[i], tolerance) << "sample " << i;
            }
        }
    }

    // Signals whose spectrum lands in one known float of the packed layout.
    TEST (RealFft, PureTonesLandInTheirPackedFloat)
    {
        // At n = 16, a cosine at bin k gives Re Xk = n/2 = 8 in float 2k and a sine gives Im Xk =
        // -8 in float 2k + 1, so the sine at bin 7 lands in float 15; DC and the alternating
        // signal give n in floats 0 and 1.
        constexpr int n = 16;
        struct Case
        {
            const char* name;
            double (*signal) (int t);
            // The one float that may be non-zero, or -1 for the unit impulse, whose flat spectrum
            // fills every real part.
            int floatIndex;
            double value;
        };
        const Case cases[] {
            { "DC", [] (int) { return 1.0; }, 0, n },
            { "Nyquist", [] (int t) { return t % 2 == 0 ? 1.0 : -1.0; }, 1, n },
            { "cosine at bin 1", [] (int t) { return std::cos (twoPi * t / n); }, 2, n / 2 },
            { "sine at bin 1", [] (int t) { return std::sin (twoPi * t / n); }, 3, -n / 2 },
            { "cosine at bin 3", [] (int t) { return std::cos (twoPi * 3 * t / n); }, 6, n / 2 },
            { "sine at bin 7", [] (int t) { return std::sin (twoPi * 7 * t / n); }, 15, -n / 2 },
            { "unit impulse", [] (int t) { return t == 0 ? 1.0 : 0.0; }, -1, 1.0 },
        };

        RealFft fft;
        fft.init (n);
        for (const auto& c : cases)
        {
            ArrayOf<float> x (n), spectrum (n);
            for (int t = 0; t < n; ++t)
                x.data[t] = (float) c.signal (t);
            fft.forward (x.data, spectrum.data);

            for (int j = 0; j < n; ++j)
            {
                // The unit impulse: every real part (and DC, Nyquist) 1, every imaginary part 0.
                const double want = c.floatIndex < 0 ? (j < 2 || j % 2 == 0 ? c.value : 0.0)
                                                     : (j == c.floatIndex ? c.value : 0.0);
                EXPECT_NEAR (spectrum.data[j], want, 1.0e-5) << c.name << ", float " << j;
            }
        }
    }

    TEST (RealFft, UnalignedBuffersGiveTheAlignedResultAndInputsStayIntact)
    {
        constexpr int n = 512;
        std::mt19937 rng (4);
        RealFft fft;
        fft.init (n);

        ArrayOf<float> x (n), spectrum (n), y (n);
        fillRandom (x.data, n, rng);
        fft.forward (x.data, spectrum.data);
        fft.inverse (spectrum.data, y.data);

        for (const int offset : { 1, 2, 3, 4, 8 })
        {
            SCOPED_TRACE ("offset " + std::to_string (offset));
            // n + 16 floats leave room for the largest offset, 8, past n.
            ArrayOf<float> xBlock (n + 16), spectrumBlock (n + 16), yBlock (n + 16);
            // Offsets of 1 to 8 floats shift each buffer by 4 to 32 bytes from where ArrayOf
            // placed it.
            float* const xu = xBlock.data + offset;
            float* const su = spectrumBlock.data + offset;
            float* const yu = yBlock.data + offset;
            Kit::copy (x.data, xu, n);

            fft.forward (xu, su);
            for (int j = 0; j < n; ++j)
                ASSERT_EQ (su[j], spectrum.data[j]) << "spectrum float " << j;
            for (int i = 0; i < n; ++i)
                ASSERT_EQ (xu[i], x.data[i]) << "forward changed its input at " << i;

            fft.inverse (su, yu);
            for (int i = 0; i < n; ++i)
                ASSERT_EQ (yu[i], y.data[i]) << "sample " << i;
            for (int j = 0; j < n; ++j)
                ASSERT_EQ (su[j], spectrum.data[j]) << "inverse changed its input at " << j;
        }
    }

    TEST (RealFft, InPlaceTransformsGiveTheOutOfPlaceResult)
    {
        constexpr int n = 256;
        std::mt19937 rng (6);
        RealFft fft;
        fft.init (n);

        ArrayOf<float> x (n), spectrum (n), y (n), buffer (n);
        fillRandom (x.data, n, rng);
        fft.forward (x.data, spectrum.data);
        fft.inverse (spectrum.data, y.data);

        Kit::copy (x.data, buffer.data, n);
        // One buffer as both input and output; the result must equal the out-of-place one exactly.
        fft.forward (buffer.data, buffer.data);
        for (int j = 0; j < n; ++j)
            ASSERT_EQ (buffer.data[j], spectrum.data[j]) << "forward, float " << j;

        fft.inverse (buffer.data, buffer.data);
        for (int i = 0; i < n; ++i)
            ASSERT_EQ (buffer.data[i], y.data[i]) << "inverse, sample " << i;
    }

    // Every worker sets up its own transform; set-ups may overlap in time.
    TEST (RealFft, TransformsSetUpOnSeveralThreadsAtOnceAreCorrect)
    {
        std::vector<std::thread> threads;
        // Starting at 1.0 makes a thread that returns early, because init gave the wrong size,
        // fail the check below.
        std::vector<double> worst (6, 1.0);
        for (int t = 0; t < 6; ++t)
        {
            threads.emplace_back ([t, &worst]
            {
                std::mt19937 rng ((unsigned) t);
                double w = 0.0;
                for (int round = 0; round < 4; ++round)
                {
                    // n cycles through 64, 128, 256, 512 and 1024, so threads plan different sizes
                    // at the same moment.
                    const int n = 64 << ((t + round) % 5);
                    RealFft fft;
                    fft.init (n);
                    if (fft.size != n)
                        return;
                    ArrayOf<float> x (n), spectrum (n), y (n);
                    fillRandom (x.data, n, rng);
                    fft.forward (x.data, spectrum.data);
                    // Dividing y by n below undoes the unnormalised round trip before comparing
                    // with the input.
                    fft.inverse (spectrum.data, y.data);
                    for (int i = 0; i < n; ++i)
                        w = std::max (w, std::abs ((double) y.data[i] / n - x.data[i]));
                }
                // Each thread writes only its own slot; the joins below order these writes before
                // the reads.
                worst[(size_t) t] = w;
            });
        }
        for (auto& th : threads)
            th.join();

        for (size_t t = 0; t < worst.size(); ++t)
            EXPECT_LT (worst[t], 1.0e-5) << "thread " << t;
    }
}
}
