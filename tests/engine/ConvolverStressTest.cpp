#include "support/ConvolverRig.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <atomic>
#include <cmath>
#include <random>
#include <thread>

using namespace QM;
using namespace QM::Test;

namespace
{
    juce::File writeMatrixFile (const juce::File& folder, const juce::String& name, int channels, int frames, std::uint32_t seed)
    {
        const juce::File file = folder.getChildFile (name);
        SF_INFO info {};
        info.samplerate = 48000;
        info.channels = channels;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE* handle = sf_open (file.getFullPathName().toRawUTF8(), SFM_WRITE, &info);
        EXPECT_NE (handle, nullptr);
        const Signal samples = noise ((std::size_t) (channels * frames), seed, 0.0f);
        sf_writef_float (handle, samples.data(), frames);
        sf_close (handle);
        return file;
    }
}

// The audio thread runs random block lengths while another thread loads matrices and
// flips the mode as fast as it can. Nothing may crash, race (ThreadSanitizer), produce a
// non-finite sample, or leave a load half-applied.
TEST (ConvolverStress, LoadsAndModeFlipsWhileAudioRuns)
{
    const juce::TemporaryFile tempFolder;
    const juce::File folder = tempFolder.getFile();
    ASSERT_TRUE (folder.createDirectory());
    const juce::File files[] = {
        writeMatrixFile (folder, "short.wav", 2, 2 * 300, 1),
        writeMatrixFile (folder, "long.wav", 2, 2 * 3000, 2),
    };

    ConvolverRig rig (TestSettings (2, 2, 256, 128));
    ASSERT_GT (rig.convolver.loadMatrix (files[0].getFullPathName(), -1, -1), 0);

    std::atomic<bool> running { true };
    std::atomic<bool> nonFinite { false };
    std::atomic<int> calls { 0 };

    std::thread audio ([&]
    {
        std::mt19937 rng (9);
        std::vector<Signal> io (2, Signal (128, 0.0f));
        float* ptrs[] = { io[0].data(), io[1].data() };
        std::uniform_real_distribution<float> sample (-1.0f, 1.0f);
        while (running.load())
        {
            const int n = std::uniform_int_distribution<int> (1, 128) (rng);
            for (auto& channel : io)
                for (int j = 0; j < n; ++j)
                    channel[(std::size_t) j] = sample (rng);
            rig.convolver.process (ptrs, ptrs, n);
            for (auto& channel : io)
                for (int j = 0; j < n; ++j)
                    if (! std::isfinite (channel[(std::size_t) j]))
                        nonFinite = true;
            calls.fetch_add (1);
        }
    });

    int loaded = 0, refused = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds (3);
    for (int i = 0; std::chrono::steady_clock::now() < until; ++i)
    {
        const int result = rig.convolver.loadMatrix (files[i % 2].getFullPathName(), -1, -1);
        (result > 0 ? loaded : refused) += 1;
        EXPECT_NE (result, 0);
        rig.convolver.setMode (i % 3 == 0 ? 1 : 0);
    }

    // Every load ends with the newest matrix playing once the last switch is through.
    rig.convolver.setMode (0);
    const int last = rig.convolver.loadMatrix (files[1].getFullPathName(), -1, -1);
    for (int spin = 0; spin < 5000 && rig.convolver.switchState() != Convolver::Switch::idle; ++spin)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    running = false;
    audio.join();

    EXPECT_FALSE (nonFinite.load());
    EXPECT_GT (loaded, 10);
    EXPECT_EQ (refused, 0) << "a load never waits for, nor gives up on, the audio thread";
    EXPECT_GT (calls.load(), 1000);
    EXPECT_GT (last, 0);
    EXPECT_EQ (rig.convolver.switchState(), Convolver::Switch::idle);
    EXPECT_EQ (rig.convolver.activeFilter()->id, last);
    EXPECT_EQ (rig.convolver.activeFilter()->filterLength, 3000);
}
