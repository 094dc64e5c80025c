// The newest request for a matrix wins, whatever thread makes it and whatever load is under
// way: restores on a host thread, loads on the message thread, saves the watcher sees,
// autoreload switched by anyone. Meant to run under ThreadSanitizer as well.
#include "CoreTestRig.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

namespace QM::CoreTest
{
namespace
{
    constexpr int blockSize = 256;

    juce::MemoryBlock stateOf (QuillmereAudioProcessor& processor)
    {
        juce::MemoryBlock block;
        processor.getStateInformation (block);
        return block;
    }

    void restore (QuillmereAudioProcessor& processor, const juce::MemoryBlock& state)
    {
        processor.setStateInformation (state.getData(), (int) state.getSize());
    }

    struct StateChoice
    {
        juce::File file;
        int ins = 2, outs = 2, fftSizeChoice = 0;
        bool autoreload = false;
        int autoreloadPeriod = 1000;
    };

    juce::MemoryBlock stateFor (const StateChoice& choice)
    {
        QuillmereAudioProcessor source;
        *source.properties.insParam = choice.ins;
        *source.properties.outsParam = choice.outs;
        *source.properties.fftSizeParam = choice.fftSizeChoice;
        *source.properties.autoreloadParam = choice.autoreload;
        source.properties.setAutoreloadPeriod (choice.autoreloadPeriod);
        source.properties.setFilterPath (choice.file.getFullPathName());
        return stateOf (source);
    }

    int loadsSoFar (const QuillmereAudioProcessor& processor)
    {
        return countOccurrences (logText (processor), "matrix loaded in ");
    }

    // True once this process holds `file` open (the matrix reader has it).
    bool isOpenHere (const juce::File& file)
    {
        std::error_code error;
        const std::filesystem::path wanted (file.getFullPathName().toStdString());
        for (const auto& entry : std::filesystem::directory_iterator ("/proc/self/fd", error))
        {
            std::error_code linkError;
            if (std::filesystem::read_symlink (entry.path(), linkError) == wanted && ! linkError)
                return true;
        }
        return false;
    }

    // Runs `action` on a thread of its own as soon as the file is open in this process.
    std::thread whenOpened (const juce::File& file, std::function<void()> action)
    {
        return std::thread ([file, action]
        {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds (10);
            while (! isOpenHere (file) && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for (std::chrono::microseconds (50));
            action();
        });
    }

    void renameOver (const juce::File& replacement, const juce::File& file)
    {
        std::filesystem::rename (replacement.getFullPathName().toStdString(), file.getFullPathName().toStdString());
    }

    // Silence through the processor until switches, crossfades and mutes are over.
    void settle (QuillmereAudioProcessor& processor)
    {
        runThrough (processor, {}, 48000 + 8192, blockSize);
    }

    struct NewestRequest : ::testing::Test
    {
        void SetUp() override
        {
            shownBoxes().clear();
            writeMultiMatrix (large, QM::Test::noiseMatrix (2, 2, largeLength, 3));
            writeMultiMatrix (small, QM::Test::noiseMatrix (2, 2, smallLength, 4));
        }

        static constexpr int largeLength = 400000; // long enough to read that a thread can act meanwhile
        static constexpr int smallLength = 700;
        TempFolder temp;
        juce::File large = temp.folder.getChildFile ("large.wav");
        juce::File small = temp.folder.getChildFile ("small.wav");
    };
}

// A restore on a host thread while the message thread still loads the matrix of an earlier
// request: that load must neither write its path back nor clear the newer request, and its
// matrix must never be switched in.
TEST_F (NewestRequest, ARestoreMadeDuringAnEarlierLoadEndsUpPlaying)
{
    const struct
    {
        const char* earlier;
        std::function<void (QuillmereAudioProcessor&, const juce::File&)> start;
    } cases[] = {
        { "the deferred load of an earlier restore", [] (auto& p, const auto& f) { restore (p, stateFor ({ f })); } },
        { "a load the user started", [] (auto& p, const auto& f) { p.loadFilter (f.getFullPathName()); } },
    };

    const auto newer = stateFor ({ small });
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.earlier);
        QuillmereAudioProcessor processor;
        processor.setRateAndBufferSizeDetails (48000.0, blockSize);
        processor.prepareToPlay (48000.0, blockSize);

        std::atomic<bool> restored { false };
        std::thread host ([&]
        {
            while (processor.convolver.matrixChangeInProgress == 0)
                std::this_thread::yield();
            restore (processor, newer);
            restored = true;
        });

        c.start (processor, large);
        ASSERT_TRUE (pumpUntil ([&] { return restored.load(); }, 10000));
        host.join();
        pump (500);
        settle (processor);

        EXPECT_EQ (processor.properties.getFilterPath(), small.getFullPathName());
        EXPECT_EQ (processor.convolver.activeFilter()->filterLength, smallLength) << "the newest request plays";
        EXPECT_TRUE (shownBoxes().empty());
    }
}
}
