// Requests that meet: a restore on a host thread against the user's load and the window's
// controls, a host that stops calling during a switch, the timer beside a rebuild. Each is
// numbered where it is made and applied in order by one owner; the newest one plays.
// Meant to run under ThreadSanitizer as well.
#include "CoreTestRig.h"

#include "support/TestSettings.h"

#include <chrono>
#include <functional>
#include <thread>

namespace QM::CoreTest
{
namespace
{
    constexpr int blockSize = 256;

    int filterLengthPlaying (const QuillmereAudioProcessor& processor)
    {
        return processor.convolver.activeFilter()->filterLength;
    }

    // Audio and message loop in turns, until `done` or the bound: the timer's ticks retry
    // what waits for audio, and audio switches in what was loaded.
    bool playUntil (LoadedProcessor& rig, const std::function<bool()>& done, int milliseconds = 60000)
    {
        return pumpUntil ([&]
        {
            pump (2 * QuillmereAudioProcessor::timerIntervalMs);
            rig.settle (blockSize);
            return done();
        }, milliseconds);
    }

    // Runs `change` on the message thread once a restore on a host thread holds audio off
    // for the `nth` time (a rebuild there), or once it has returned when it holds it off
    // fewer times.
    void restoreMeeting (QuillmereAudioProcessor& processor, const juce::MemoryBlock& state, int nth,
                         const std::function<void()>& change)
    {
        std::atomic<bool> restored { false };
        std::thread host ([&] { restore (processor, state); restored = true; });
        for (int seen = 0; ! restored;)
        {
            if (! processor.isSuspended())
                continue;
            if (++seen == nth)
                break;
            while (processor.isSuspended())
                std::this_thread::yield();
        }
        change();
        host.join();
    }

    struct RequestPath : ::testing::Test
    {
        void SetUp() override
        {
            shownBoxes().clear();
            writeMultiMatrix (large, QM::Test::noiseMatrix (2, 2, largeLength, 3));
            writeMultiMatrix (medium, QM::Test::noiseMatrix (2, 2, mediumLength, 7));
            writeMultiMatrix (small, QM::Test::noiseMatrix (2, 2, smallLength, 4));
        }

        static constexpr int largeLength = 100000; // its switch takes many blocks of audio
        static constexpr int mediumLength = 24000;
        static constexpr int smallLength = 700;
        TempFolder temp;
        juce::File large = temp.folder.getChildFile ("large.wav");
        juce::File medium = temp.folder.getChildFile ("medium.wav");
        juce::File small = temp.folder.getChildFile ("small.wav");
    };
}

// A long matrix is switching in when the host stops calling (bypass). A request made then
// cannot take the standby until audio comes back: it waits for it, and plays once it does.
TEST_F (RequestPath, ARequestMadeWhileTheHostHoldsAudioBackPlaysWhenAudioResumes)
{
    const auto watched = temp.folder.getChildFile ("watched.wav");
    const struct
    {
        const char* request;
        juce::File first;
        bool autoreload;
        std::function<void (QuillmereAudioProcessor&)> make;
    } cases[] = {
        { "a state restored on a host thread", large, false,
          [&] (auto& p) { const auto state = sessionState ({ small }); std::thread ([&] { restore (p, state); }).join(); } },
        { "a save the watcher sees", watched, true,
          [&] (auto&)
          {
              const auto copy = temp.folder.getChildFile ("copy.wav");
              small.copyFileTo (copy);
              copy.moveFileTo (watched);
          } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.request);
        large.copyFileTo (watched);
        LoadedProcessor rig (medium, 2, 2, blockSize);
        auto& processor = rig.processor;
        processor.properties.setAutoreloadPeriod (50);
        processor.filterReloader.settleDelayMs = 50;
        *processor.properties.autoreloadParam = c.autoreload;

        // The long matrix is on its way in when the host holds audio back.
        ASSERT_GT (processor.loadFilter (c.first.getFullPathName()), 0);
        runThrough (processor, {}, blockSize, blockSize);
        ASSERT_NE (processor.convolver.switchState(), Convolver::Switch::idle) << "the long matrix is on its way in";

        // The host holds audio back from here on.
        c.make (processor);
        pump (2500);

        EXPECT_TRUE (playUntil (rig, [&] { return filterLengthPlaying (processor) == smallLength; }))
            << "still playing " << filterLengthPlaying (processor);
        if (! c.autoreload)
        {
            EXPECT_EQ (processor.properties.getFilterPath(), small.getFullPathName());
        }
        processor.stopFilterReloader();
    }
}

// A restore that changes the FFT size rebuilds and reloads the matrix it names; a file the
// user loads meanwhile is the newer request and plays.
TEST_F (RequestPath, TheRestoresReloadNeverOutrunsALoadMadeDuringItsRebuild)
{
    const auto state = sessionState ({ large, 2, 2, 1 });
    for (int attempt = 0; attempt < 8; ++attempt)
    {
        SCOPED_TRACE (attempt);
        LoadedProcessor rig (medium, 2, 2, blockSize);
        auto& processor = rig.processor;

        int result = 0;
        restoreMeeting (processor, state, 1, [&] { result = processor.loadFilter (small.getFullPathName()); });
        EXPECT_GT (result, 0);

        EXPECT_TRUE (playUntil (rig, [&] { return filterLengthPlaying (processor) == smallLength; }, 5000))
            << "playing " << filterLengthPlaying (processor);
        pump (300);
        rig.settle (blockSize);
        EXPECT_EQ (filterLengthPlaying (processor), smallLength);
        EXPECT_EQ (processor.properties.getFilterPath(), small.getFullPathName());
    }
}

// Zero latency switched on from the message thread while a restore rebuilds the engines: they
// end up built for twice the block, and stay so.
TEST_F (RequestPath, ZeroLatencyChosenDuringARestoresRebuildIsBuilt)
{
    constexpr int smallBlock = 128;
    const auto state = sessionState ({ small });
    for (int attempt = 0; attempt < 8; ++attempt)
    {
        SCOPED_TRACE (attempt);
        LoadedProcessor rig (small, 2, 2, smallBlock);
        auto& processor = rig.processor;

        // A pair out of step with the settings, which the restore rebuilds.
        QM::Test::TestSettings other (3, 2, 1024, smallBlock);
        processor.convolver.createEngines (other);

        restoreMeeting (processor, state, 1, [&] { *processor.properties.zeroLatencyParam = true; });

        EXPECT_TRUE (pumpUntil ([&]
        {
            pump (2 * QuillmereAudioProcessor::timerIntervalMs);
            rig.settle (smallBlock);
            return processor.convolver.activeFilter()->fftSize == 2 * smallBlock;
        }, 5000)) << "fft size " << processor.convolver.activeFilter()->fftSize;

        processor.prepareToPlay (48000.0, smallBlock);
        pump (2 * QuillmereAudioProcessor::timerIntervalMs);
        EXPECT_EQ (processor.convolver.activeFilter()->fftSize, 2 * smallBlock);
        EXPECT_EQ (processor.convolver.activeFilter()->numInputs, 2);
    }
}

// After a block longer than any FFT size takes, the timer logs it from the engine pair while
// restores on a host thread change the input count and an audio thread streams
// (ThreadSanitizer sees any read of the pair that nothing orders after its rebuild).
TEST_F (RequestPath, TheTimerReadsTheEnginePairOnlyWhileNobodyRebuildsIt)
{
    const juce::MemoryBlock states[] = { sessionState ({ small, 3, 2 }), sessionState ({ small, 4, 2 }) };
    for (int round = 0; round < 6; ++round) // the timer reads the pair once per processor
    {
        SCOPED_TRACE (round);
        LoadedProcessor rig (small, 2, 2, blockSize);
        auto& processor = rig.processor;

        std::atomic<bool> hostDone { false }, stopAudio { false };
        std::thread host ([&]
        {
            for (int i = 0; i < 40; ++i)
                restore (processor, states[i % 2]);
            hostDone = true;
        });
        std::thread audio ([&]
        {
            juce::AudioBuffer<float> block (64, blockSize), oversized (64, 5000);
            block.clear();
            oversized.clear();
            for (int i = 0; ! stopAudio; ++i)
            {
                processLikeHost (processor, i % 10 == 5 ? oversized : block); // one of them meets no rebuild
                std::this_thread::sleep_for (std::chrono::milliseconds (5));
            }
        });

        EXPECT_TRUE (pumpUntil ([&] { return hostDone && logText (processor).contains ("Audio buffer of 5000 samples"); }, 20000));
        host.join();
        pump (300);
        stopAudio = true;
        audio.join();
        EXPECT_EQ (processor.convolver.activeFilter()->numInputs, 3 + 39 % 2);
    }
}
}
