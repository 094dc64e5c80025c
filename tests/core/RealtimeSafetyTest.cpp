// processBlock and the parameter notifications a host makes on the audio thread: no
// allocation, no lock of the plug-in's own (counted by RealtimeProbe).
#include "CoreTestRig.h"
#include "support/RealtimeProbe.h"

#include "engine/SignalKit.h"

#include <fftw3.h>

#include <cstdlib>
#include <mutex>
#include <thread>

namespace QM::CoreTest
{
namespace
{
    // Keeps the compiler from eliding an allocation and its release.
    void* volatile escaped = nullptr;

    // Counts on the audio thread: region by region, so each can be judged on its own.
    struct Tally
    {
        long allocations = 0;
        long locks = 0;
    };

    template <typename Action>
    void measure (QM::Test::RealtimeProbe& probe, Tally& tally, Action&& action)
    {
        const long allocations = probe.allocations(), locks = probe.locks();
        probe.arm();
        action();
        probe.disarm();
        tally.allocations += probe.allocations() - allocations;
        tally.locks += probe.locks() - locks;
    }
}

TEST (RealtimeSafety, CountingSeesEveryAllocatorAndLocks)
{
    const struct { const char* what; bool aligned; void (*allocateAndFree)(); } paths[] = {
        { "operator new", false, [] { escaped = ::operator new (64); ::operator delete (escaped); } },
        { "aligned operator new", false, [] { escaped = ::operator new (64, std::align_val_t { 64 }); ::operator delete (escaped, std::align_val_t { 64 }); } },
        { "malloc", false, [] { escaped = std::malloc (64); std::free (escaped); } },
        { "calloc", false, [] { escaped = std::calloc (4, 16); std::free (escaped); } },
        { "realloc", false, [] { escaped = std::realloc (nullptr, 64); std::free (escaped); } },
        { "aligned_alloc", true, [] { escaped = std::aligned_alloc (64, 128); std::free (escaped); } },
        { "posix_memalign", true, [] { void* p = nullptr; if (posix_memalign (&p, 64, 128) == 0) escaped = p; std::free (p); } },
        { "the kit's allocator", true, [] { escaped = QM::Kit::allocateFloats (100); QM::Kit::freeFloats (static_cast<float*> (escaped)); } },
        { "FFTW's allocator", true, [] { escaped = fftwf_malloc (256); fftwf_free (escaped); } },
    };

    for (const auto& path : paths)
    {
        if (path.aligned && ! QM::Test::RealtimeProbe::countsAlignedAllocations())
            continue;

        QM::Test::RealtimeProbe probe;
        path.allocateAndFree();
        probe.disarm();
        EXPECT_GE (probe.allocations(), 1) << path.what;
    }

    std::mutex m;
    QM::Test::RealtimeProbe probe;
    m.lock();
    m.unlock();
    probe.disarm();
    if (QM::Test::RealtimeProbe::countsLocks())
    {
        EXPECT_EQ (probe.locks(), 1);
    }
}

// The gain is automated on the audio thread from the first block on, before the processor
// has seen that thread: the notification runs the processor's listener there. The framework's
// own listener locks are the same for a parameter the processor does not listen to
// ("FilterAutoreload"), so the difference is the processor's.
TEST (RealtimeSafety, ProcessBlockAndGainAutomationNeitherAllocateNorLock)
{
    TempFolder temp;
    const auto file = temp.folder.getChildFile ("matrix.wav");
    writeMultiMatrix (file, QM::Test::noiseMatrix (8, 8, 3000, 17));

    for (auto wrapper : { juce::AudioProcessor::wrapperType_VST, juce::AudioProcessor::wrapperType_VST3 })
    {
        SCOPED_TRACE (wrapper);
        juce::PluginHostType::jucePlugInClientCurrentWrapperType = wrapper;
        constexpr int blockSize = 128;

        QuillmereAudioProcessor processor;
        processor.setRateAndBufferSizeDetails (48000.0, blockSize);
        processor.prepareToPlay (48000.0, blockSize);
        *processor.properties.insParam = 8;
        *processor.properties.outsParam = 8;
        ASSERT_GT (processor.loadFilter (file.getFullPathName()), 0);

        Tally blocks, gainChanges, unheardChanges;
        std::thread audio ([&]
        {
            QM::Test::RealtimeProbe probe;
            probe.disarm();
            juce::AudioBuffer<float> buffer (64, blockSize);
            juce::MidiBuffer midi;
            auto& gain = *processor.properties.gainParam;
            auto& autoreload = *processor.properties.autoreloadParam;

            // Covers the engine switch, its crossfade, the mute and the steady state.
            for (int block = 0; block < 600; ++block)
            {
                for (int c = 0; c < 64; ++c)
                    for (int i = 0; i < blockSize; ++i)
                        buffer.setSample (c, i, std::sin (0.01f * (float) (block * blockSize + i + c)));

                measure (probe, gainChanges, [&] { gain.setValueNotifyingHost ((float) (block % 97) / 96.0f); });
                measure (probe, unheardChanges, [&]
                {
                    autoreload.setValueNotifyingHost (1.0f);
                    autoreload.setValueNotifyingHost (0.0f);
                });
                measure (probe, blocks, [&] { processor.processBlock (buffer, midi); });

                // One load in the middle: the switch to the new matrix happens on this thread.
                if (block == 300)
                {
                    std::thread loader ([&] { processor.loadFilter (file.getFullPathName(), WarningBox::Mode::async); });
                    loader.join();
                }
            }
        });
        audio.join();

        EXPECT_EQ (blocks.allocations, 0);
        EXPECT_EQ (gainChanges.allocations, 0);
        EXPECT_EQ (unheardChanges.allocations, 0);
        if (QM::Test::RealtimeProbe::countsLocks())
        {
            EXPECT_EQ (blocks.locks, 0);
            EXPECT_EQ (2 * gainChanges.locks, unheardChanges.locks) << "locks beyond the framework's own";
        }
        EXPECT_FALSE (processor.convolver.noMatrixLoaded);
    }

    juce::PluginHostType::jucePlugInClientCurrentWrapperType = juce::AudioProcessor::wrapperType_Undefined;
}
}
