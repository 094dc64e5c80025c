#include "support/ConvolverRig.h"

#include <gtest/gtest.h>

#include <random>

using namespace QM;
using namespace QM::Test;

namespace
{
    enum class Blocks { full, half, quarter, odd, random };

    struct ExactnessCase
    {
        const char* name;
        int ins, outs, length, fft, block;
        bool diagonal, zeroLatency;
        Blocks blocks;
        bool paced;
    };

    std::function<int (int)> blockPattern (Blocks kind, int block, int half, std::uint32_t seed)
    {
        switch (kind)
        {
            case Blocks::full:    return [half] (int) { return half; };
            case Blocks::half:    return [half] (int) { return half / 2; };
            case Blocks::quarter: return [half] (int) { return half / 4; };
            case Blocks::odd:     return [block] (int) { return block; };
            case Blocks::random:
            {
                auto rng = std::make_shared<std::mt19937> (seed);
                return [rng, half] (int) { return std::uniform_int_distribution<int> (1, half) (*rng); };
            }
        }
        return [half] (int) { return half; };
    }

    class ConvolutionExactness : public ::testing::TestWithParam<ExactnessCase> {};
}

// Output must equal the direct convolution, delayed by L, for every way a host may cut
// the stream into calls, offline (back to back) or paced.
TEST_P (ConvolutionExactness, MatchesDirectConvolutionDelayedByHalfTheFft)
{
    const auto& c = GetParam();
    ConvolverRig rig (TestSettings (c.ins, c.outs, c.fft, c.block, c.zeroLatency, c.diagonal ? 1 : 0));
    const int latency = rig.latency();
    if (c.zeroLatency)
        EXPECT_GE (latency, c.block);

    const Matrix h = noiseMatrix (c.outs, c.ins, c.length, 7);
    ASSERT_GT (rig.load (h), 0);
    rig.settle();
    ASSERT_EQ (rig.convolver.switchState(), Convolver::Switch::idle);

    const std::size_t total = static_cast<std::size_t> (c.length + 6 * latency + 37);
    std::vector<Signal> in;
    for (int i = 0; i < c.ins; ++i)
        in.push_back (noise (total, 100u + (std::uint32_t) i));

    std::function<void()> pause;
    if (c.paced)
        pause = [] { std::this_thread::sleep_for (std::chrono::microseconds (200)); };

    const auto out = rig.run (in, blockPattern (c.blocks, c.block, latency, 3), pause);
    const auto reference = convolve (in, h, total, c.diagonal);

    EXPECT_LE (relativeError (out, reference, latency), 1e-6);
    for (const auto& channel : out)
        for (int t = 0; t < latency; ++t)
            ASSERT_EQ (channel[(std::size_t) t], 0.0f) << "output before the latency at " << t;
}

INSTANTIATE_TEST_SUITE_P (Engine, ConvolutionExactness, ::testing::Values (
    ExactnessCase { "OnePartition",          1, 1,  100,  256,  128, false, false, Blocks::full,    false },
    ExactnessCase { "LongerThanHalfShorterThanFft", 2, 2, 700, 1024, 512, false, false, Blocks::full, false },
    ExactnessCase { "MultiManyPartitions",   2, 3, 2000,  256,  128, false, false, Blocks::full,    false },
    ExactnessCase { "MultiHalfBlocks",       3, 2, 1500,  512,  128, false, false, Blocks::half,    false },
    ExactnessCase { "MultiQuarterBlocks",    2, 2, 1000,  256,   32, false, false, Blocks::quarter, false },
    ExactnessCase { "MultiRandomBlocks",     4, 3, 3000,  512,  256, false, false, Blocks::random,  false },
    ExactnessCase { "MultiRandomPaced",      2, 2, 1200,  256,  128, false, false, Blocks::random,  true  },
    ExactnessCase { "BlockNotDividingHalf",  2, 2, 2500, 1024,  480, false, false, Blocks::odd,     false },
    ExactnessCase { "DiagonalOnePartition",  3, 3,  100,  512,  256, true,  false, Blocks::full,    false },
    ExactnessCase { "DiagonalPartitions",    3, 3, 2000,  256,  128, true,  false, Blocks::random,  false },
    ExactnessCase { "ZeroLatencyPowerOfTwo", 2, 2,  900,  4096, 128, false, true,  Blocks::odd,     false },
    ExactnessCase { "ZeroLatencyOddBlock",   2, 1,  900,  4096,  96, false, true,  Blocks::odd,     false },
    ExactnessCase { "EightByEight",          8, 8, 4000,  512,  256, false, false, Blocks::full,    true  },
    // Few outputs: the later partitions are computed over spans of their spectra.
    ExactnessCase { "Spans",                 2, 5, 4500, 8192,  512, false, false, Blocks::half,    false }),
    [] (const auto& info) { return std::string (info.param.name); });

// Offline rendering calls back to back; the result must not depend on how fast the
// workers happen to be.
TEST (ConvolutionTiming, OfflineAndPacedRunsAreIdentical)
{
    const Matrix h = noiseMatrix (4, 4, 3000, 11);
    std::vector<Signal> in;
    for (int i = 0; i < 4; ++i)
        in.push_back (noise (20000, 50u + (std::uint32_t) i));

    auto render = [&] (bool paced)
    {
        ConvolverRig rig (TestSettings (4, 4, 512, 256));
        rig.load (h);
        rig.settle();
        std::function<void()> pause;
        if (paced)
            pause = [] { std::this_thread::sleep_for (std::chrono::microseconds (300)); };
        return rig.run (in, [] (int call) { return 37 + (call * 53) % 220; }, pause);
    };

    const auto offline = render (false);
    const auto paced = render (true);
    for (std::size_t o = 0; o < offline.size(); ++o)
        ASSERT_EQ (offline[o], paced[o]) << "output " << o;
}

// A unit impulse on input i comes out of output o as cell (o, i), L samples later;
// partition p of the response arrives p * L after partition 0.
TEST (ConvolutionImpulse, ReproducesTheCellAfterTheLatency)
{
    ConvolverRig rig (TestSettings (2, 3, 256, 128));
    Matrix h (3, std::vector<Signal> (2, Signal (600, 0.0f)));
    for (int p = 0; p < 5; ++p)
        h[2][1][(std::size_t) (p * 128 + 3)] = (float) (p + 1);
    rig.load (h);
    rig.settle();

    std::vector<Signal> in (2, Signal (2000, 0.0f));
    in[1][10] = 1.0f;
    const auto out = rig.run (in, [] (int) { return 128; });

    for (int p = 0; p < 5; ++p)
        EXPECT_NEAR (out[2][(std::size_t) (10 + 128 + p * 128 + 3)], (float) (p + 1), 1e-5f) << "partition " << p;
    float elsewhere = 0.0f;
    for (std::size_t o = 0; o < 2; ++o)
        for (float v : out[o])
            elsewhere = std::max (elsewhere, std::abs (v));
    EXPECT_LT (elsewhere, 1e-6f);
}
