// processBlock on the audio thread: no allocation, no lock (counted by RealtimeProbe).
#include "CoreTestRig.h"
#include "support/RealtimeProbe.h"

#include <mutex>
#include <thread>

namespace QM::CoreTest
{
TEST (RealtimeSafety, CountingSeesWhatItShould)
{
    std::mutex m;
    long allocations = 0, locks = 0;
    {
        QM::Test::RealtimeProbe probe;
        void* p = ::operator new (64); // a call, not a new-expression: never elided
        m.lock();
        m.unlock();
        probe.disarm();
        ::operator delete (p);
        allocations = probe.allocations();
        locks = probe.locks();
    }
    EXPECT_EQ (allocations, 1);
    EXPECT_EQ (locks, 1);
}

TEST (RealtimeSafety, ProcessBlockNeitherAllocatesNorLocksWithTheGainAutomated)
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

        long allocations = 0, locks = 0;
        std::thread audio ([&]
        {
            QM::Test::RealtimeProbe probe;
            probe.disarm();
            juce::AudioBuffer<float> buffer (64, blockSize);
            juce::MidiBuffer midi;
            auto& gain = *processor.properties.gainParam;

            // Covers the engine switch, its crossfade, the mute and the steady state.
            for (int block = 0; block < 600; ++block)
            {
                for (int c = 0; c < 64; ++c)
                    for (int i = 0; i < blockSize; ++i)
                        buffer.setSample (c, i, std::sin (0.01f * (float) (block * blockSize + i + c)));

                gain.setValueNotifyingHost ((float) (block % 97) / 96.0f);

                probe.arm();
                processor.processBlock (buffer, midi);
                probe.disarm();

                // One load in the middle: the switch to the new matrix happens on this thread.
                if (block == 300)
                {
                    std::thread loader ([&] { processor.loadFilter (file.getFullPathName(), WarningBox::Mode::async); });
                    loader.join();
                }
            }
            allocations = probe.allocations();
            locks = probe.locks();
        });
        audio.join();

        EXPECT_EQ (allocations, 0);
        EXPECT_EQ (locks, 0);
        EXPECT_FALSE (processor.convolver.noMatrixLoaded);
    }

    juce::PluginHostType::jucePlugInClientCurrentWrapperType = juce::AudioProcessor::wrapperType_Undefined;
}
}
