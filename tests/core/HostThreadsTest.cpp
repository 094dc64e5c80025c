// The processor driven as hosts drive it: state calls on a host thread while the message
// thread works the editor's controls and runs the timer, parameter changes on audio threads.
// Meant to run under ThreadSanitizer as well, which reports the races and lock-order
// inversions these interleavings provoke.
#include "CoreTestRig.h"

#include "engine/StatusCode.h"

#include <condition_variable>
#include <functional>
#include <future>
#include <cstdio>
#include <mutex>
#include <thread>

namespace QM::CoreTest
{
namespace
{
    constexpr int blockSize = 256;

    // A deadlock cannot fail a test: it hangs it. This ends the process with a message.
    class Watchdog
    {
    public:
        explicit Watchdog (int seconds)
            : thread ([this, seconds]
              {
                  std::unique_lock<std::mutex> lock (mutex);
                  if (! woken.wait_for (lock, std::chrono::seconds (seconds), [this] { return done; }))
                  {
                      std::fprintf (stderr, "No progress for %d s: the threads are deadlocked.\n", seconds);
                      std::abort();
                  }
              })
        {
        }

        ~Watchdog()
        {
            {
                const std::lock_guard<std::mutex> lock (mutex);
                done = true;
            }
            woken.notify_all();
            thread.join();
        }

    private:
        std::mutex mutex;
        std::condition_variable woken;
        bool done = false;
        std::thread thread;
    };



    struct HostThreads : ::testing::Test
    {
        void SetUp() override
        {
            shownBoxes().clear();
            writeMultiMatrix (file, QM::Test::noiseMatrix (2, 2, 700, 5));
        }

        TempFolder temp;
        juce::File file = temp.folder.getChildFile ("matrix.wav");
    };
}

// The parameter's own lock is held while its listener runs: a restore that set parameters
// under the processor's lock, against the editor setting "INS" and the timer fixing the
// FFT size, took the two locks in opposite orders.
TEST_F (HostThreads, ARestoreOnAHostThreadWhileTheMessageThreadSetsParametersNeverDeadlocks)
{
    juce::MemoryBlock saved;
    {
        QuillmereAudioProcessor source;
        *source.properties.fftSizeParam = 2;
        *source.properties.insParam = 4;
        *source.properties.outsParam = 3;
        saved = stateOf (source);
    }

    const Watchdog watchdog (60);
    for (int round = 0; round < 6; ++round)
    {
        SCOPED_TRACE (round);
        QuillmereAudioProcessor processor;
        processor.latchedError = QM::bufferTooLarge; // the timer's FFT-size fix sets "FFTSIZE"
        processor.requestedFftSize = 8192;

        std::atomic<bool> restored { false };
        std::thread host ([&] { restore (processor, saved); restored = true; });

        for (int k = 0; ! restored; ++k)
        {
            if (processor.latchedError == 0)
                processor.latchedError = QM::bufferTooLarge;
            *processor.properties.insParam = 5 + k % 2; // as the editor's input selector does
            pump (1);
        }
        host.join();
        pump (250);

        EXPECT_EQ (processor.properties.getNumOutputs(), 3);
        EXPECT_FALSE (processor.isSuspended());
    }
}

// Settings are read and written on the message thread (loads, the watcher's start, the
// editor's period dialog) while the host saves and restores the whole state on its thread.
TEST_F (HostThreads, SettingsChangedOnTheMessageThreadWhileTheHostSavesAndRestores)
{
    QuillmereAudioProcessor processor;
    processor.prepareToPlay (48000.0, blockSize);
    *processor.properties.autoreloadParam = true;
    const auto path = file.getFullPathName();

    std::atomic<bool> messageThreadBusy { false }, hostDone { false };
    std::thread host ([&]
    {
        while (! messageThreadBusy)
            std::this_thread::yield();
        for (int i = 0; i < 25; ++i)
            restore (processor, stateOf (processor));
        hostDone = true;
    });

    for (int k = 0; k == 0 || ! hostDone; ++k)
    {
        processor.properties.setAutoreloadPeriod (300 + k % 50);
        const int loaded = processor.loadFilter (path);
        messageThreadBusy = true;
        EXPECT_NE (loaded, 0) << "served, or outdated by a restore made meanwhile";
        pump (1);
    }
    host.join();
    processor.stopFilterReloader();

    const auto state = stateOf (processor);
    const auto xml = juce::AudioProcessor::getXmlFromBinary (state.getData(), (int) state.getSize());
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getStringAttribute (SettingsKeys::multiLastPath), path);
    EXPECT_EQ (xml->getIntAttribute (SettingsKeys::samplesPerBlock), blockSize);
    EXPECT_GE (xml->getIntAttribute (SettingsKeys::filterAutoreloadPeriod), 300);
}

// Hosts run audio on a pool of threads and deliver parameter changes there, also before the
// first block. No reaction (log, rebuild) may run on such a thread; the timer carries it out.
TEST_F (HostThreads, ChangesOnAnyAudioThreadWaitForTheTimer)
{
    LoadedProcessor rig (file, 2, 2, blockSize);
    auto& processor = rig.processor;
    const auto engines = engineId (processor);
    const int logStart = logText (processor).length();
    juce::AudioBuffer<float> buffer (64, blockSize);
    buffer.clear();

    std::thread beforeFirstBlock ([&]
    {
        *processor.properties.insParam = 3;
        *processor.properties.gainParam = 6.0f;
    });
    beforeFirstBlock.join();

    std::thread first ([&] { processLikeHost (processor, buffer); });
    first.join();
    std::thread second ([&]
    {
        *processor.properties.outsParam = 3;
        processLikeHost (processor, buffer);
    });
    second.join();

    EXPECT_EQ (engineId (processor), engines) << "no rebuild on an audio thread";
    EXPECT_EQ (logText (processor).length(), logStart) << "nothing written on an audio thread";

    ASSERT_TRUE (pumpUntil ([&] { return processor.convolver.activeFilter()->numOutputs == 3
                                         && processor.convolver.activeFilter()->numInputs == 3; }, 2000));
    const auto lines = logText (processor).substring (logStart);
    EXPECT_TRUE (lines.contains ("Requested new inputs -> 3"));
    EXPECT_TRUE (lines.contains ("Requested new outputs -> 3"));
    EXPECT_TRUE (lines.contains ("Parameter 2 changed to 0.625"));
}

// A rebuild that throws (out of memory) must not leave processing suspended, or every later
// reconfiguration would be dropped.
TEST_F (HostThreads, AFailedRebuildLeavesTheProcessorWorking)
{
    LoadedProcessor rig (file, 2, 2, blockSize);
    auto& processor = rig.processor;
    const auto engines = engineId (processor);

    EXPECT_THROW (processor.runWithProcessingSuspended ([] { throw std::bad_alloc(); }), std::bad_alloc);
    EXPECT_FALSE (processor.isSuspended());

    *processor.properties.insParam = 3;
    EXPECT_NE (engineId (processor), engines);
    EXPECT_EQ (processor.convolver.activeFilter()->numInputs, 3);
}

// A rebuild on one thread (a restore on the host's thread) while the editor changes a setting
// that needs a rebuild of its own: the second cannot run at once, but it must not be lost.
TEST_F (HostThreads, ARebuildThatMeetsAnotherIsMadeAtTheNextTick)
{
    struct Case
    {
        const char* name;
        std::function<void (QuillmereAudioProcessor&)> change;
        std::function<bool (const QM::FilterMT&)> built;
    };
    const Case cases[] = {
        { "inputs", [] (auto& p) { *p.properties.insParam = 3; }, [] (const auto& e) { return e.numInputs == 3; } },
        { "FFT size", [] (auto& p) { *p.properties.fftSizeParam = 1; },
          [] (const auto& e) { return e.fftSize == 2048 && e.holdsCompleteMatrix(); } },
        { "zero latency", [] (auto& p) { *p.properties.zeroLatencyParam = true; },
          [] (const auto& e) { return e.fftSize == 2 * blockSize && e.holdsCompleteMatrix(); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        LoadedProcessor rig (file, 2, 2, blockSize);
        auto& processor = rig.processor;

        std::promise<void> entered, release;
        auto released = release.get_future();
        std::thread host ([&]
        {
            // Bounded: a message thread that waited for this rebuild would otherwise never release it.
            processor.runWithProcessingSuspended ([&]
            {
                entered.set_value();
                released.wait_for (std::chrono::milliseconds (500));
            });
        });
        entered.get_future().wait();

        c.change (processor); // the message thread, as the editor does
        release.set_value();
        host.join();

        // The FFT-size reaction loads the matrix into the standby: the switch needs audio.
        // A tick runs before each second of audio, which under a sanitizer and beside other
        // test processes can take seconds itself.
        EXPECT_TRUE (pumpUntil ([&]
        {
            pump (2 * QuillmereAudioProcessor::timerIntervalMs);
            rig.settle (blockSize);
            return c.built (*processor.convolver.activeFilter());
        }, 10000));
        EXPECT_FALSE (processor.isSuspended());
    }
}
}
