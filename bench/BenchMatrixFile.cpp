/*
 * Writes a seeded test matrix as a 64-channel float WAV at the benchmark sample rate. Each channel
 * holds responseLength × 64 frames of decaying noise, so it carries 64 responses back to back. The
 * noise comes from a linear congruential generator seeded by the caller. Samples are built and
 * written in 4096-frame chunks. Returns false if the open, any write or the close fails.
 */
#include "BenchMatrixFile.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace QM::Bench
{
bool writeMatrixFile (const juce::File& file, std::uint32_t seed, int responseLength)
{
    const int frames = matrixChannels * responseLength;
    SF_INFO info {};
    info.samplerate = matrixSampleRate;
    info.channels = matrixChannels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* const out = sf_open (file.getFullPathName().toRawUTF8(), SFM_WRITE, &info);
    if (out == nullptr)
        return false;

    constexpr int chunk = 4096;
    std::vector<float> interleaved (static_cast<std::size_t> (chunk * matrixChannels));
    std::uint32_t state = seed;
    bool ok = true;
    for (int f0 = 0; f0 < frames && ok; f0 += chunk)
    {
        const int n = std::min (chunk, frames - f0);
        for (int f = 0; f < n; ++f)
        {
            // The frame index modulo responseLength restarts the envelope for every response. Each
            // response decays from 0.1 to 0.1·e^-6.9, about 1e-4 (60 dB down), by its last sample.
            const float envelope = 0.1f * std::exp (-6.9f * static_cast<float> ((f0 + f) % responseLength) / static_cast<float> (responseLength));
            for (int c = 0; c < matrixChannels; ++c)
            {
                // The state runs on across channels and chunks, so one seed always gives the same
                // file.
                state = state * 1664525u + 1013904223u;
                // state >> 8 keeps the top 24 bits, 0 to 16777215. Dividing by 2^23 gives 0 to 2,
                // and subtracting 1 maps that to -1 to 1.
                interleaved[static_cast<std::size_t> (f * matrixChannels + c)] = envelope * (static_cast<float> (state >> 8) / 8388608.0f - 1.0f);
            }
        }
        ok = sf_writef_float (out, interleaved.data(), n) == n;
    }
    return sf_close (out) == 0 && ok;
}
}
