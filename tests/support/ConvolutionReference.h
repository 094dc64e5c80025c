/*
 * Test-side reference for matrix convolution: seeded decaying noise for signals and impulse
 * responses, and a direct double-precision convolution that processed output is compared against.
 */
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace QM::Test
{
    using Signal = std::vector<float>;
    using Matrix = std::vector<std::vector<Signal>>; // [output][input]

    inline Signal noise (std::size_t n, std::uint32_t seed, float decayPerSample = 0.0f)
    {
        // A fixed seed makes each call with the same arguments return the same signal within one
        // build.
        std::mt19937 rng (seed);
        std::uniform_real_distribution<float> dist (-1.0f, 1.0f);
        Signal s (n);
        float envelope = 1.0f;
        for (auto& v : s)
        {
            v = dist (rng) * envelope;
            // The envelope shrinks geometrically; with noiseMatrix's rate 4/L it is about (1 -
            // 4/L)^L, near e^-4 ≈ 0.018, after L samples.
            envelope *= 1.0f - decayPerSample;
        }
        return s;
    }

    inline Matrix noiseMatrix (int outs, int ins, int length, std::uint32_t seed)
    {
        Matrix m (static_cast<std::size_t> (outs), std::vector<Signal> (static_cast<std::size_t> (ins)));
        // Each cell gets its own seed, seed + o*131 + i, so cell (1, 0) uses seed + 131.
        for (int o = 0; o < outs; ++o)
            for (int i = 0; i < ins; ++i)
                m[o][i] = noise (static_cast<std::size_t> (length), seed + static_cast<std::uint32_t> (o * 131 + i), 4.0f / static_cast<float> (length));
        return m;
    }

    // Direct convolution in double: out[o] = sum over i of in[i] * h[o][i], first n samples.
    // In diagonal mode only h[k][k] takes part.
    inline std::vector<std::vector<double>> convolve (const std::vector<Signal>& in, const Matrix& h, std::size_t n, bool diagonal)
    {
        std::vector<std::vector<double>> out (h.size(), std::vector<double> (n, 0.0));
        for (std::size_t o = 0; o < h.size(); ++o)
            for (std::size_t i = 0; i < in.size(); ++i)
            {
                if (diagonal && i != o)
                    continue;
                const Signal& x = in[i];
                const Signal& f = h[o][i];
                for (std::size_t t = 0; t < n; ++t)
                {
                    double acc = 0.0;
                    // Limiting k to at most t keeps x[t - k] at or after the first sample; x needs
                    // at least n samples.
                    const std::size_t kMax = std::min (f.size(), t + 1);
                    for (std::size_t k = 0; k < kMax; ++k)
                        acc += static_cast<double> (f[k]) * static_cast<double> (x[t - k]);
                    out[o][t] += acc;
                }
            }
        return out;
    }
}
