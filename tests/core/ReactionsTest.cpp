#include "CoreTestRig.h"

namespace QM::CoreTest
{
namespace
{
    constexpr int blockSize = 256;

    struct ReactionFixture : ::testing::Test
    {
        void SetUp() override
        {
            shownBoxes().clear();
            writeMultiMatrix (file, QM::Test::noiseMatrix (2, 2, 1500, 9));
        }

        juce::String newLogLines (const QuillmereAudioProcessor& processor, int from) const
        {
            return logText (processor).substring (from);
        }

        TempFolder temp;
        juce::File file = temp.folder.getChildFile ("matrix.wav");
    };
}

TEST_F (ReactionFixture, ChannelCountsRebuildTheEnginesWithoutResponsesAndMute)
{
    const struct { ParameterIndex index; int value; const char* line; } cases[] = {
        { insIndex, 4, "Requested new inputs -> 4" },
        { outsIndex, 3, "Requested new outputs -> 3" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.line);
        LoadedProcessor rig (file, 2, 2, blockSize);
        auto& processor = rig.processor;
        const int logStart = logText (processor).length();
        auto engines = engineId (processor);

        auto* parameter = dynamic_cast<juce::AudioParameterInt*> (processor.getParameters()[c.index]);
        *parameter = c.value;

        const auto lines = newLogLines (processor, logStart);
        EXPECT_EQ (countOccurrences (lines, c.line), 1) << lines;
        EXPECT_EQ (countOccurrences (lines, "Created new multi threaded filtering engine"), 1);
        EXPECT_NE (engineId (processor), engines);
        EXPECT_EQ (processor.convolver.activeFilter()->numInputs, processor.properties.getNumInputs());
        EXPECT_EQ (processor.convolver.activeFilter()->numOutputs, processor.properties.getNumOutputs());
        EXPECT_FALSE (processor.convolver.activeFilter()->matrix.allCellsLoaded()) << "no responses in the new pair";
        EXPECT_EQ (processor.convolver.muteSamples, 24000) << "half a second at 48 kHz";
        EXPECT_FALSE (processor.isSuspended());
    }
}

TEST_F (ReactionFixture, FftSizeRebuildsAndLoadsTheRememberedMatrixAgain)
{
    LoadedProcessor rig (file, 2, 2, blockSize);
    auto& processor = rig.processor;
    const int logStart = logText (processor).length();

    *processor.properties.fftSizeParam = 1;
    const auto lines = newLogLines (processor, logStart);
    EXPECT_TRUE (lines.contains ("Requested new fftSize -> 2048"));
    EXPECT_TRUE (lines.contains ("Created new multi threaded filtering engine (FFT size: 2048)."));
    EXPECT_TRUE (lines.contains ("matrix loaded in "));
    EXPECT_TRUE (processor.convolver.standbyFilter()->matrix.allCellsLoaded());
    EXPECT_TRUE (shownBoxes().empty());

    // The same with the file gone: the rebuild, then the message box.
    file.deleteFile();
    *processor.properties.fftSizeParam = 2;
    EXPECT_EQ (processor.convolver.activeFilter()->fftSize, 4096);
    ASSERT_EQ (shownBoxes().size(), 1u);
    EXPECT_EQ (shownBoxes()[0].title, "File Open Error...");
    EXPECT_EQ (shownBoxes()[0].message, "Multichannel format unsupported.");
    EXPECT_EQ (shownBoxes()[0].mode, WarningBox::Mode::async)
        << "whoever set the parameter on the message thread is still on the stack: no modal loop under it";
}

TEST_F (ReactionFixture, DiagonalNeedsEqualChannelCounts)
{
    {
        QuillmereAudioProcessor processor;
        *processor.properties.outsParam = 4;
        const int logStart = logText (processor).length();

        *processor.properties.modeParam = 1;
        EXPECT_EQ (processor.properties.getMode(), 0) << "refused and put back through the host";
        const auto lines = newLogLines (processor, logStart);
        EXPECT_EQ (countOccurrences (lines, "New mode selected -> "), 1) << lines;
        EXPECT_TRUE (lines.contains ("New mode selected -> 0"));
    }
    {
        LoadedProcessor rig (file, 2, 2, blockSize);
        auto& processor = rig.processor;
        const int logStart = logText (processor).length();

        *processor.properties.modeParam = 1;
        EXPECT_EQ (processor.properties.getMode(), 1);
        EXPECT_TRUE (newLogLines (processor, logStart).contains ("New mode selected -> 1"));
        EXPECT_EQ (processor.convolver.activeFilter()->mode, 1);

        // The standby engine holds the diagonal of the matrix only.
        const auto& standby = processor.convolver.standbyFilter()->matrix;
        EXPECT_TRUE (standby.cell (0, 0)->loaded);
        EXPECT_TRUE (standby.cell (1, 1)->loaded);
        EXPECT_FALSE (standby.cell (0, 1)->loaded);
    }
}

TEST_F (ReactionFixture, ZeroLatencyRebuildsKeepingTheResponsesOnlyWhenItChanges)
{
    LoadedProcessor rig (file, 2, 2, blockSize);
    auto& processor = rig.processor;
    const int logStart = logText (processor).length();

    *processor.properties.zeroLatencyParam = true;
    const auto lines = newLogLines (processor, logStart);
    EXPECT_TRUE (lines.contains ("Requested zeroLatency on (fftSize -> 512)")) << lines;
    EXPECT_TRUE (processor.zeroLatencyState);
    const auto& active = *processor.convolver.activeFilter();
    EXPECT_EQ (active.fftSize, 512);
    EXPECT_TRUE (active.matrix.hasCells());
    EXPECT_TRUE (active.matrix.allCellsLoaded()) << "the same responses, partitioned again";
    EXPECT_EQ (active.filterLength, 1500);

    // Telling it the state it already has: no log, no rebuild.
    const int logMiddle = logText (processor).length();
    auto engines = engineId (processor);
    processor.parameterValueChanged (zeroLatencyIndex, 1.0f);
    EXPECT_EQ (logText (processor).length(), logMiddle);
    EXPECT_EQ (engineId (processor), engines);
}

TEST_F (ReactionFixture, ZeroLatencyBeforeAnyMatrixOnlyRemembersTheSwitch)
{
    QuillmereAudioProcessor processor;
    processor.prepareToPlay (48000.0, blockSize);
    *processor.properties.zeroLatencyParam = true;
    EXPECT_TRUE (processor.zeroLatencyState);
    EXPECT_TRUE (logText (processor).contains ("Requested zeroLatency on (fftSize -> 512)"));
}

TEST_F (ReactionFixture, GainIsOnlyLogged)
{
    QuillmereAudioProcessor processor;
    auto engines = engineId (processor);
    *processor.properties.gainParam = 12.0f;
    *processor.properties.gainParam = 0.0f;
    EXPECT_TRUE (logText (processor).contains ("Parameter 2 changed to 0.75\r\nParameter 2 changed to 0.5\r\n"));
    EXPECT_EQ (engineId (processor), engines);
}

TEST_F (ReactionFixture, NoReconfigurationWhileProcessingIsSuspended)
{
    LoadedProcessor rig (file, 2, 2, blockSize);
    auto& processor = rig.processor;
    processor.convolver.setMuteSamples (0);
    auto engines = engineId (processor);

    processor.suspendProcessing (true); // as while another reconfiguration runs
    *processor.properties.insParam = 3;
    EXPECT_EQ (engineId (processor), engines);
    EXPECT_EQ (processor.convolver.muteSamples, 0);
    EXPECT_TRUE (processor.isSuspended());
    processor.suspendProcessing (false);
}

TEST_F (ReactionFixture, ChangesFromTheAudioThreadWaitForTheTimer)
{
    LoadedProcessor rig (file, 2, 2, blockSize);
    auto& processor = rig.processor;
    auto engines = engineId (processor);
    const int logStart = logText (processor).length();

    std::thread audio ([&]
    {
        juce::AudioBuffer<float> buffer (64, blockSize);
        buffer.clear();
        processLikeHost (processor, buffer);
        *processor.properties.insParam = 3;        // as VST3 process data delivers it
        *processor.properties.gainParam = 6.0f;
        processLikeHost (processor, buffer);
    });
    audio.join();

    EXPECT_EQ (engineId (processor), engines);
    EXPECT_EQ (logText (processor).length(), logStart) << "nothing written on the audio thread";

    ASSERT_TRUE (pumpUntil ([&] { return engineId (processor) != engines; }, 1000));
    const auto lines = newLogLines (processor, logStart);
    EXPECT_TRUE (lines.contains ("Requested new inputs -> 3"));
    EXPECT_TRUE (lines.contains ("Parameter 2 changed to 0.625"));
    EXPECT_EQ (processor.convolver.activeFilter()->numInputs, 3);
}
}

namespace QM::CoreTest
{
// Zero latency chosen before any matrix: the pair is built at twice the block size there
// and then, so the first matrix plays one block late (the host's own block), not half an
// FFT-size setting late.
TEST_F (ReactionFixture, ZeroLatencyChosenBeforeAnyMatrixPlaysTheFirstOneAtZeroLatency)
{
    QuillmereAudioProcessor processor;
    processor.setRateAndBufferSizeDetails (48000.0, blockSize);
    processor.prepareToPlay (48000.0, blockSize);
    *processor.properties.zeroLatencyParam = true;
    EXPECT_EQ (processor.convolver.activeFilter()->fftSize, 2 * blockSize);
    EXPECT_TRUE (processor.convolver.noMatrixLoaded) << "nothing to play yet";

    ASSERT_GT (processor.loadFilter (file.getFullPathName()), 0);
    runThrough (processor, {}, 48000 + 8192, blockSize);
    EXPECT_EQ (processor.convolver.activeFilter()->fftSize, 2 * blockSize);

    const std::size_t total = 8 * blockSize;
    std::vector<QM::Test::Signal> in (2, QM::Test::Signal (total, 0.0f));
    in[0] = QM::Test::noise (total, 17);
    in[1] = QM::Test::noise (total, 18);
    const auto out = runThrough (processor, in, total, blockSize);
    const auto reference = QM::Test::convolve (in, QM::Test::noiseMatrix (2, 2, 1500, 9), total, false);
    EXPECT_LT (relativeError (out, reference, blockSize), 1.0e-5);
}
}
