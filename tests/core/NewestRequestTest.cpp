// The newest request for a matrix wins, whatever thread makes it and whatever load is under
// way: restores on a host thread, loads on the message thread, saves the watcher sees,
// autoreload switched by anyone. Meant to run under ThreadSanitizer as well.
#include "CoreTestRig.h"

#include "core/SettingsKeys.h"

#include <algorithm>
#include <array>
#include <chrono>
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
        { "the deferred load of an earlier restore", [] (auto& p, const auto& f) { restore (p, sessionState ({ f })); } },
        { "a load the user started", [] (auto& p, const auto& f) { p.loadFilter (f.getFullPathName()); } },
    };

    const auto newer = sessionState ({ small });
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

// The watcher compares the file with the one the load read, not with what is on disk once the
// load is over: a save made while the matrix is read (the whole engine preparation) is seen.
TEST_F (NewestRequest, ASaveMadeWhileTheMatrixIsReadIsReloaded)
{
    const auto replacement = temp.folder.getChildFile ("replacement.wav");
    const auto second = temp.folder.getChildFile ("second.wav");
    writeMultiMatrix (second, QM::Test::noiseMatrix (2, 2, smallLength, 6));

    const struct
    {
        const char* what;
        std::function<std::thread (const juce::File&)> duringFirstLoad; // returns the helper thread
        std::function<std::thread (const juce::File&)> afterFirstLoad;
        int loads;
    } cases[] = {
        { "renamed over during the first load",
          [&] (const juce::File& f) { return whenOpened (f, [&, f] { renameOver (replacement, f); }); }, nullptr, 2 },
        { "rewritten in place during the first load",
          [&] (const juce::File& f)
          {
              return whenOpened (f, [f]
              {
                  std::fstream stream (f.getFullPathName().toStdString(), std::ios::in | std::ios::out | std::ios::binary);
                  stream.seekp (4096);
                  const std::vector<char> zeros (4096, 0);
                  stream.write (zeros.data(), (std::streamsize) zeros.size());
              });
          }, nullptr, 2 },
        { "renamed over during the watcher's own reload", nullptr,
          [&] (const juce::File& f)
          {
              renameOver (replacement, f);
              return std::thread ([&, f]
              {
                  // The reload opens the replacement; a further save lands while it reads.
                  whenOpened (f, [&, f] { renameOver (second, f); }).join();
              });
          }, 3 },
        { "replaced by a copy with the same modification time (cp -p)", nullptr,
          [&] (const juce::File& f)
          {
              std::filesystem::last_write_time (replacement.getFullPathName().toStdString(),
                                                std::filesystem::last_write_time (f.getFullPathName().toStdString()));
              renameOver (replacement, f);
              return std::thread ([] {});
          }, 2 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto file = temp.folder.getChildFile ("watched.wav");
        large.copyFileTo (file);
        writeMultiMatrix (replacement, QM::Test::noiseMatrix (2, 2, largeLength / 2, 5));

        QuillmereAudioProcessor processor;
        processor.prepareToPlay (48000.0, blockSize);
        // A period longer than a load: the watcher does not poll while the reload reads.
        processor.properties.setAutoreloadPeriod (400);
        processor.filterReloader.settleDelayMs = 50;
        *processor.properties.autoreloadParam = true;

        std::thread helper;
        if (c.duringFirstLoad)
            helper = c.duringFirstLoad (file);
        ASSERT_GT (processor.loadFilter (file.getFullPathName()), 0);
        if (helper.joinable())
            helper.join();
        ASSERT_TRUE (processor.filterReloader.isThreadRunning());

        if (c.afterFirstLoad)
            helper = c.afterFirstLoad (file);
        EXPECT_TRUE (pumpUntil ([&] { return loadsSoFar (processor) >= c.loads; }, 5000));
        if (helper.joinable())
            helper.join();
        pump (300);
        EXPECT_EQ (loadsSoFar (processor), c.loads) << "every save reloaded once";
        processor.stopFilterReloader();
    }
}

// "FilterAutoreload" switched by the host with the editor closed: from the message thread,
// from another thread or by a restored state, the watcher follows the parameter.
TEST_F (NewestRequest, TheWatcherFollowsAutoreloadWhereverItIsSwitched)
{
    const auto file = temp.folder.getChildFile ("watched.wav");
    small.copyFileTo (file);

    const struct
    {
        const char* source;
        std::function<void (QuillmereAudioProcessor&, bool)> set;
    } sources[] = {
        { "the message thread", [] (auto& p, bool on) { *p.properties.autoreloadParam = on; } },
        { "another thread", [] (auto& p, bool on) { std::thread ([&] { *p.properties.autoreloadParam = on; }).join(); } },
        { "a restore on a host thread", [&] (auto& p, bool on)
          {
              const auto state = sessionState ({ file, 2, 2, 0, on, 20 });
              std::thread ([&] { restore (p, state); }).join();
          } },
    };

    for (const auto& source : sources)
    {
        SCOPED_TRACE (source.source);
        QuillmereAudioProcessor processor;
        processor.prepareToPlay (48000.0, blockSize);
        processor.properties.setAutoreloadPeriod (20);
        processor.filterReloader.settleDelayMs = 50;
        *processor.properties.autoreloadParam = true;
        ASSERT_GT (processor.loadFilter (file.getFullPathName()), 0);
        ASSERT_TRUE (processor.filterReloader.isThreadRunning());

        source.set (processor, false);
        ASSERT_TRUE (pumpUntil ([&] { return ! processor.filterReloader.isThreadRunning(); }, 2000)) << "switched off";
        pump (300);
        int loads = loadsSoFar (processor);
        file.setLastModificationTime (juce::Time::getCurrentTime() - juce::RelativeTime::hours (1));
        pump (400);
        EXPECT_EQ (loadsSoFar (processor), loads) << "a save while autoreload is off is not loaded";

        source.set (processor, true);
        ASSERT_TRUE (pumpUntil ([&] { return processor.filterReloader.isThreadRunning(); }, 2000)) << "switched on";
        pump (300);
        loads = loadsSoFar (processor);
        file.setLastModificationTime (juce::Time::getCurrentTime());
        EXPECT_TRUE (pumpUntil ([&] { return loadsSoFar (processor) > loads; }, 2000)) << "a save is loaded again";
        processor.stopFilterReloader();
    }
}
}

namespace QM::CoreTest
{
namespace
{
    using Clock = std::chrono::steady_clock;

    // Streams a steady 1.0 into input 0 in real time and tells from output 0 which file plays
    // (file k passes its input at gains[k]); records each start of a file other than the one
    // heard last.
    class PlayingFile
    {
    public:
        struct Start
        {
            Clock::time_point notBefore, heard; // the switch came after notBefore
            int file;
        };

        PlayingFile (QuillmereAudioProcessor& p, std::vector<float> fileGains)
            : processor (p), gains (std::move (fileGains)), audio ([this] { run(); })
        {
        }

        ~PlayingFile() { stop(); }

        void stop()
        {
            stopAudio = true;
            if (audio.joinable())
                audio.join();
        }

        int now() const { return playing; }

        std::vector<Start> starts() const
        {
            const std::lock_guard<std::mutex> guard (mutex);
            return recorded;
        }

    private:
        void run()
        {
            juce::AudioBuffer<float> buffer (64, blockSize);
            const auto period = std::chrono::microseconds (blockSize * 1000000 / 48000);
            auto next = Clock::now();
            auto lastOtherFile = Clock::now(); // start of the last block that played another file
            int last = -1;

            while (! stopAudio)
            {
                const auto blockStart = Clock::now();
                buffer.clear();
                juce::FloatVectorOperations::fill (buffer.getWritePointer (0), 1.0f, blockSize);
                processLikeHost (processor, buffer);

                const auto* out = buffer.getReadPointer (0);
                int file = -1;
                for (int k = 0; k < (int) gains.size() && file < 0; ++k)
                    if (std::all_of (out, out + blockSize, [&] (float v) { return std::abs (v - gains[(std::size_t) k]) < 1.0e-4f; }))
                        file = k;

                playing = file;
                if (file >= 0 && file != last)
                {
                    const std::lock_guard<std::mutex> guard (mutex);
                    recorded.push_back ({ lastOtherFile, Clock::now(), file });
                    last = file;
                }
                if (file >= 0)
                    lastOtherFile = blockStart; // for the next file, this one was still playing here

                next += period;
                if (Clock::now() > next + std::chrono::milliseconds (50))
                    next = Clock::now(); // fell behind (a loaded machine): no catching up in a burst
                std::this_thread::sleep_until (next);
            }
        }

        QuillmereAudioProcessor& processor;
        const std::vector<float> gains;
        mutable std::mutex mutex;
        std::vector<Start> recorded;
        std::atomic<int> playing { -1 };
        std::atomic<bool> stopAudio { false };
        std::thread audio;
    };

    // The requests for a file, in the order they were made, from whatever thread.
    class RequestLog
    {
    public:
        struct Request
        {
            Clock::time_point started, made;
            int file;
        };

        void add (Clock::time_point started, int file)
        {
            const std::lock_guard<std::mutex> guard (mutex);
            requests.push_back ({ started, Clock::now(), file });
        }

        int lastFile() const
        {
            const std::lock_guard<std::mutex> guard (mutex);
            return requests.back().file;
        }

        // A start of file k belongs to the newest request for k begun before it was heard; no
        // request for another file after that one may have been made before the switch could
        // have happened.
        void expectEachStartOfTheNewestRequest (const std::vector<PlayingFile::Start>& starts) const
        {
            const std::lock_guard<std::mutex> guard (mutex);
            for (const auto& start : starts)
            {
                std::size_t own = requests.size();
                for (std::size_t i = 0; i < requests.size(); ++i)
                    if (requests[i].file == start.file && requests[i].started < start.heard)
                        own = i;
                ASSERT_LT (own, requests.size()) << "file " << start.file << " plays without a request";

                for (std::size_t later = own + 1; later < requests.size(); ++later)
                    EXPECT_FALSE (requests[later].made < start.notBefore && requests[later].file != start.file)
                        << "file " << start.file << " started after request " << later << " for file " << requests[later].file;
            }
        }

    private:
        mutable std::mutex mutex;
        std::vector<Request> requests;
    };

    // Files that pass input 0 to output 0 at gains 0.25, 0.5 and 0.75, whatever channel counts
    // and mode read them.
    std::vector<juce::File> filesAtThreeGains (const TempFolder& temp, std::vector<float>& gains)
    {
        gains = { 0.25f, 0.5f, 0.75f };
        std::vector<juce::File> files;
        for (std::size_t k = 0; k < gains.size(); ++k)
        {
            files.push_back (temp.folder.getChildFile ("file" + juce::String ((int) k) + ".wav"));
            QM::Test::Signal h (64, 0.0f), silent (64, 0.0f);
            h[0] = gains[k];
            writeMultiMatrix (files.back(), { { h, silent }, { silent, silent } });
        }
        return files;
    }

    // Three seconds at least, and until the files have taken turns often enough: a slow
    // machine makes the run longer, within a generous bound.
    constexpr std::size_t minimumStarts = 5;
    bool runsOn (Clock::time_point start, const PlayingFile& playing, std::chrono::seconds atLeast)
    {
        const auto now = Clock::now();
        return now < start + atLeast || (playing.starts().size() < minimumStarts && now < start + std::chrono::seconds (120));
    }
}

// A host restores a new state (one of three files, now and then with a new FFT size) every
// 100 to 300 ms while audio streams in real time and the message loop runs. After the last
// restore the last file plays, and no file starts to play once a newer request was made.
TEST (NewestRequestStress, RestoresEvery100To300MsWhileAudioStreams)
{
    TempFolder temp;
    std::vector<float> gains;
    const auto files = filesAtThreeGains (temp, gains);
    std::vector<std::array<juce::MemoryBlock, 2>> states; // [file][FFT-size choice]
    for (const auto& file : files)
        states.push_back ({ sessionState ({ file, 1, 1, 0 }), sessionState ({ file, 1, 1, 1 }) });

    QuillmereAudioProcessor processor;
    processor.setRateAndBufferSizeDetails (48000.0, blockSize);
    processor.prepareToPlay (48000.0, blockSize);
    PlayingFile playing (processor, gains);
    RequestLog requests;
    std::atomic<bool> hostDone { false };

    std::thread host ([&]
    {
        std::mt19937 random (15);
        int file = 0, fftSizeChoice = 0;
        const auto start = Clock::now();
        while (runsOn (start, playing, std::chrono::seconds (3)))
        {
            file = (file + 1 + (int) (random() % 2)) % 3;
            if (random() % 4 == 0)
                fftSizeChoice ^= 1;

            const auto started = Clock::now();
            restore (processor, states[(std::size_t) file][(std::size_t) fftSizeChoice]);
            requests.add (started, file);
            std::this_thread::sleep_for (std::chrono::milliseconds (100 + random() % 201));
        }
        hostDone = true;
    });

    EXPECT_TRUE (pumpUntil ([&] { return hostDone.load(); }, 180000));
    host.join();
    const int lastFile = requests.lastFile();
    EXPECT_TRUE (pumpUntil ([&] { return playing.now() == lastFile; }, 5000)) << "the last file plays";
    pump (300);
    EXPECT_EQ (playing.now(), lastFile);
    playing.stop();

    requests.expectEachStartOfTheNewestRequest (playing.starts());
    EXPECT_GE (playing.starts().size(), minimumStarts) << "the files took turns";
}

// Every kind of request at once while audio streams in real time: restores on a host thread;
// parameter changes (channel counts, FFT size, mode, zero latency, autoreload) on an
// automation thread; the user's loads, parameter changes and the window opened and closed at
// random on the message thread. After the last request what plays, what the engines are built
// for and what a save writes are the newest value of each setting; no file starts to play
// once a newer request for another was made.
TEST (NewestRequestStress, EveryKindOfRequestFromThreeThreadsWhileTheWindowComesAndGoes)
{
    TempFolder temp;
    std::vector<float> gains;
    const auto files = filesAtThreeGains (temp, gains);
    const auto randomSession = [&] (std::mt19937& random, int& file)
    {
        file = (int) (random() % 3);
        return SessionChoice { files[(std::size_t) file], 1 + (int) (random() % 2), 1 + (int) (random() % 2), (int) (random() % 2),
                               random() % 4 == 0, 5000, random() % 3 == 0 };
    };

    QuillmereAudioProcessor processor;
    processor.setRateAndBufferSizeDetails (48000.0, blockSize);
    processor.prepareToPlay (48000.0, blockSize);
    processor.properties.setAutoreloadPeriod (5000);
    PlayingFile playing (processor, gains);
    RequestLog requests;
    std::atomic<bool> stopRequests { false };
    std::atomic<int> threadsDone { 0 };

    const auto fileOf = [&] (const juce::String& path)
    {
        for (std::size_t k = 0; k < files.size(); ++k)
            if (files[k].getFullPathName() == path)
                return (int) k;
        return -1;
    };

    std::thread host ([&]
    {
        std::mt19937 random (23);
        while (! stopRequests)
        {
            int file = 0;
            const auto state = sessionState (randomSession (random, file));
            const auto started = Clock::now();
            restore (processor, state);
            requests.add (started, file);
            std::this_thread::sleep_for (std::chrono::milliseconds (300 + random() % 900));
        }
        ++threadsDone;
    });

    std::thread automation ([&]
    {
        std::mt19937 random (29);
        auto& p = processor.properties;
        while (! stopRequests)
        {
            switch (random() % 6)
            {
                case 0: *p.insParam = 1 + (int) (random() % 2); break;
                case 1: *p.outsParam = 1 + (int) (random() % 2); break;
                case 2: *p.fftSizeParam = (int) (random() % 2); break;
                case 3: *p.modeParam = (int) (random() % 2); break;
                case 4: *p.zeroLatencyParam = random() % 3 == 0; break;
                default: *p.autoreloadParam = random() % 4 == 0; break;
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (300 + random() % 1200));
        }
        ++threadsDone;
    });

    // The message thread: the user's loads and clicks, and the window.
    std::mt19937 random (31);
    std::unique_ptr<juce::AudioProcessorEditor> window;
    const auto start = Clock::now();
    while (runsOn (start, playing, std::chrono::seconds (4)))
    {
        switch (random() % 8)
        {
            case 0:
            case 5:
            case 6:
            {
                const int file = (int) (random() % 3);
                const auto started = Clock::now();
                processor.loadFilter (files[(std::size_t) file].getFullPathName(), WarningBox::Mode::async);
                requests.add (started, file);
                break;
            }
            case 1:
                if (window == nullptr)
                {
                    const auto started = Clock::now();
                    window.reset (processor.createEditorIfNeeded());
                    requests.add (started, fileOf (processor.properties.getFilterPath())); // its start-up load
                }
                else
                {
                    window.reset();
                }
                break;
            case 2: *processor.properties.zeroLatencyParam = random() % 2 == 0; break;
            case 3: *processor.properties.fftSizeParam = (int) (random() % 2); break;
            case 4: *processor.properties.insParam = 1 + (int) (random() % 2); break;
            default: break;
        }
        pump (100 + (int) (random() % 400));
    }
    stopRequests = true;
    EXPECT_TRUE (pumpUntil ([&] { return threadsDone == 2; }, 20000));
    host.join();
    automation.join();
    pump (500);

    // The last request: a restore on a host thread, with the window open or not.
    const SessionChoice last { files[2], 2, 2, 1, false, 5000, true };
    const auto lastState = sessionState (last);
    const auto lastStarted = Clock::now();
    std::thread ([&] { restore (processor, lastState); }).join();
    requests.add (lastStarted, 2);

    // Once its load has been made and the rebuild's half second of near silence is over.
    pump (2 * QuillmereAudioProcessor::timerIntervalMs);
    EXPECT_TRUE (pumpUntil ([&] { return ! processor.reloadRequested(); }, 20000));
    pump (600);
    EXPECT_TRUE (pumpUntil ([&] { return playing.now() == 2; }, 20000)) << "the last file plays";
    pump (500);
    EXPECT_EQ (playing.now(), 2);
    window.reset();
    pump (200);
    playing.stop();

    const auto& engine = *processor.convolver.activeFilter();
    EXPECT_EQ (engine.numInputs, last.ins);
    EXPECT_EQ (engine.numOutputs, last.outs);
    EXPECT_EQ (engine.fftSize, 2 * blockSize) << "zero latency";
    EXPECT_FALSE (processor.filterReloader.isThreadRunning());

    const auto saved = stateOf (processor);
    const auto xml = juce::AudioProcessor::getXmlFromBinary (saved.getData(), (int) saved.getSize());
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getStringAttribute (SettingsKeys::multiLastPath), files[2].getFullPathName());
    const auto valueOf = [&] (const char* id) { return xml->getChildByAttribute ("id", id)->getDoubleAttribute ("value"); };
    EXPECT_EQ (valueOf (ParameterIds::ins), last.ins);
    EXPECT_EQ (valueOf (ParameterIds::outs), last.outs);
    EXPECT_EQ (valueOf (ParameterIds::fftSize), last.fftSizeChoice);
    EXPECT_EQ (valueOf (ParameterIds::zeroLatency), 1.0);
    EXPECT_EQ (valueOf (ParameterIds::filterAutoreload), 0.0);
    EXPECT_EQ (valueOf (ParameterIds::mode), 0.0);

    requests.expectEachStartOfTheNewestRequest (playing.starts());
    EXPECT_GE (playing.starts().size(), minimumStarts) << "the files took turns";
}
}
