#include "engine/SoundFileFixtures.h"
#include "engine/StatusCode.h"
#include "support/ConvolverRig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace QM;
using namespace QM::Test;

namespace
{
    // 2 x 2 cells of 8 partitions, one cycle per call.
    constexpr int fft = 512, half = 256, length = 1800;

    std::vector<Signal> silence (std::size_t n) { return std::vector<Signal> (2, Signal (n, 0.0f)); }

    // A rig playing matrix a, in the middle of the switch to b when the test begins: the
    // load of a third matrix meets a switch under way.
    struct MidSwitch
    {
        MidSwitch()
        {
            rig.load (noiseMatrix (2, 2, length, 81));
            rig.settle();
            rig.load (noiseMatrix (2, 2, length, 82));
            rig.run (silence (3 * half), [] (int) { return half; });
            EXPECT_TRUE (writeMatrixFile (fileC, c));
        }

        // Loads c on a thread of its own; true when it returned within the bound.
        bool loadC (std::future<int>& result, const std::function<void()>& meanwhile = {})
        {
            result = std::async (std::launch::async, [this] { return rig.convolver.loadMatrix (fileC.getFullPathName(), 2, 2); });
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (20);
            while (result.wait_for (std::chrono::milliseconds (0)) != std::future_status::ready
                   && std::chrono::steady_clock::now() < deadline)
            {
                if (meanwhile)
                    meanwhile();
                else
                    std::this_thread::sleep_for (std::chrono::milliseconds (1));
            }
            return result.wait_for (std::chrono::milliseconds (0)) == std::future_status::ready;
        }

        // After a settle on silence, c plays: noise in, c's convolution out.
        void expectCPlays()
        {
            rig.settle();
            const std::size_t total = 16 * half;
            const std::vector<Signal> in { noise (total, 811u), noise (total, 812u) };
            const auto out = rig.run (in, [] (int) { return half; });
            EXPECT_LT (relativeError (out, convolve (in, c, total, false), rig.latency()), 1.0e-4);
        }

        ConvolverRig rig { TestSettings (2, 2, fft, half) };
        const Matrix c = noiseMatrix (2, 2, length, 83);
        const TempFolder folder;
        const juce::File fileC = folder / "c.wav";
    };
}

// The host sends only blocks the engine turns away (longer than L, but short enough for a
// larger FFT size to take): no cycle runs, yet the load returns at once, and the matrix it
// loaded plays as soon as blocks the engine takes come again, without a second request.
TEST (LoadNeverWaits, ALoadWhileOnlyOversizedBlocksComeReturnsAndPlaysLater)
{
    MidSwitch s;
    std::vector<Signal> io (2, Signal (half + 1, 0.0f));
    float* pointers[] = { io[0].data(), io[1].data() };

    std::future<int> result;
    const bool returned = s.loadC (result, [&]
    {
        s.rig.convolver.process (pointers, pointers, half + 1);
        ASSERT_EQ (s.rig.convolver.errorCode.load(), bufferTooLarge);
    });
    ASSERT_TRUE (returned) << "the load did not return while oversized blocks came";
    const int id = result.get();
    ASSERT_GT (id, 0);

    s.expectCPlays();
    EXPECT_EQ (s.rig.convolver.activeFilter()->id, id);
}

// The host stops calling in the middle of a switch (bypass, a stopped transport): the load
// returns at once, and its matrix plays once audio resumes, without a second request.
TEST (LoadNeverWaits, ALoadWhileNoAudioComesReturnsAndPlaysWhenAudioResumes)
{
    MidSwitch s;
    std::future<int> result;
    ASSERT_TRUE (s.loadC (result)) << "the load did not return while no audio came";
    const int id = result.get();
    ASSERT_GT (id, 0);

    s.expectCPlays();
    EXPECT_EQ (s.rig.convolver.activeFilter()->id, id);
}
