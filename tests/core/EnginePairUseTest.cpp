#include "CoreTestRig.h"

#include "engine/StatusCode.h"

// The engine pair as a user drives it through the processor: matrices kept over rebuilds,
// mode changes and loads during a switch, and host blocks of any length.
namespace QM::CoreTest
{
namespace
{
    using QM::Test::Matrix;
    using QM::Test::Signal;

    std::vector<Signal> noiseInputs (int count, std::size_t length, std::uint32_t seed)
    {
        std::vector<Signal> in;
        for (int i = 0; i < count; ++i)
            in.push_back (QM::Test::noise (length, seed + (std::uint32_t) i));
        return in;
    }

    // A 2 x 2 matrix whose cells off the diagonal are silent, and its file in the "Diagonal"
    // layout (channel k holds response k).
    Matrix diagonalOnly (const Matrix& h)
    {
        Matrix d = h;
        d[0][1].assign (d[0][1].size(), 0.0f);
        d[1][0].assign (d[1][0].size(), 0.0f);
        return d;
    }

    void writeMatrix (const juce::File& file, const Matrix& h, bool diagonal)
    {
        if (diagonal)
            writeMultiMatrix (file, { { h[0][0] }, { h[1][1] } });
        else
            writeMultiMatrix (file, h);
    }

    // What the processor plays now, against the direct convolution by h. Everything played
    // before must have been silence.
    double playbackError (QuillmereAudioProcessor& processor, const Matrix& h, int blockSize)
    {
        const int latency = processor.convolver.activeFilter()->partitionLength;
        const std::size_t total = 8 * 1024 + (std::size_t) latency;
        const auto in = noiseInputs (2, total, 71);
        const auto out = runThrough (processor, in, total, blockSize);
        return relativeError (out, QM::Test::convolve (in, h, total, false), latency);
    }

    struct EnginePairFixture : ::testing::Test
    {
        void SetUp() override { shownBoxes().clear(); }

        // A processor for 2 x 2 in the given mode that plays x, with y loaded after it and not
        // yet switched in (no audio between).
        void start (QuillmereAudioProcessor& processor, bool diagonal, const Matrix& x, const Matrix& y, int blockSize)
        {
            processor.setRateAndBufferSizeDetails (48000.0, blockSize);
            processor.prepareToPlay (48000.0, blockSize);
            *processor.properties.insParam = 2;
            *processor.properties.outsParam = 2;
            *processor.properties.modeParam = diagonal ? 1 : 0;
            writeMatrix (fileX, x, diagonal);
            writeMatrix (fileY, y, diagonal);
            ASSERT_GT (processor.loadFilter (fileX.getFullPathName()), 0);
            settle (processor, blockSize);
            ASSERT_GT (processor.loadFilter (fileY.getFullPathName()), 0);
        }

        static void settle (QuillmereAudioProcessor& processor, int blockSize)
        {
            runThrough (processor, {}, 48000 + 8192, blockSize);
        }

        TempFolder temp;
        juce::File fileX = temp.folder.getChildFile ("x.wav");
        juce::File fileY = temp.folder.getChildFile ("y.wav");
        juce::File fileZ = temp.folder.getChildFile ("z.wav");
    };
}

// Every rebuild that keeps the matrix keeps the newest one, in both modes.
TEST_F (EnginePairFixture, RebuildsKeepTheNewestMatrixInBothModes)
{
    const Matrix x = QM::Test::noiseMatrix (2, 2, 1500, 3);
    const Matrix y = QM::Test::noiseMatrix (2, 2, 1100, 4);
    constexpr int block = 256;

    struct Change
    {
        const char* what;
        std::function<void (QuillmereAudioProcessor&)> make;
        int expectBlock, expectFft;
    };
    const Change changes[] = {
        { "new block size", [] (QuillmereAudioProcessor& p) { p.prepareToPlay (48000.0, 128); }, 128, 1024 },
        { "zero latency on", [] (QuillmereAudioProcessor& p) { *p.properties.zeroLatencyParam = true; }, block, 512 },
        { "zero latency on and off", [] (QuillmereAudioProcessor& p)
          {
              *p.properties.zeroLatencyParam = true;
              *p.properties.zeroLatencyParam = false;
          }, block, 1024 },
    };

    for (const bool diagonal : { false, true })
        for (const auto& change : changes)
        {
            SCOPED_TRACE (testing::Message() << change.what << (diagonal ? ", Diagonal" : ", Multi"));
            QuillmereAudioProcessor processor;
            start (processor, diagonal, x, y, block);

            change.make (processor);
            const auto& active = *processor.convolver.activeFilter();
            EXPECT_EQ (active.fftSize, change.expectFft);
            EXPECT_EQ (active.mode.load(), diagonal ? 1 : 0);
            EXPECT_TRUE (processor.properties.getFilterPath().endsWith ("y.wav"));

            settle (processor, change.expectBlock);
            EXPECT_LT (playbackError (processor, diagonal ? diagonalOnly (y) : y, change.expectBlock), 1.0e-5);
        }
}

// "Diagonal" chosen while a long matrix is on its way in: the engines play the newest
// matrix's diagonal at once, as the MODE parameter says; nobody waits for its switch.
TEST_F (EnginePairFixture, DiagonalChosenDuringALongWarmUpIsPlayed)
{
    constexpr int block = 256;
    const Matrix x = QM::Test::noiseMatrix (2, 2, 600, 5);
    const Matrix y = QM::Test::noiseMatrix (2, 2, 12000, 6); // more cycles of history than x needs
    QuillmereAudioProcessor processor;
    start (processor, false, x, y, block);
    runThrough (processor, {}, block, block);
    ASSERT_NE (processor.convolver.switchState(), Convolver::Switch::idle);

    const auto started = std::chrono::steady_clock::now();
    *processor.properties.modeParam = 1;
    RecordProperty ("modeChangeMilliseconds", (int) std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - started).count());

    EXPECT_EQ (processor.convolver.engines[0].mode.load(), 1);
    EXPECT_EQ (processor.convolver.engines[1].mode.load(), 1);
    settle (processor, block);
    EXPECT_LT (playbackError (processor, diagonalOnly (y), block), 1.0e-5);
}

// A file chosen (or saved again) while a long matrix is on its way in is loaded, remembered
// and played; a load the engine refuses waits, untold, and plays once the engine takes it.
TEST_F (EnginePairFixture, LoadDuringALongWarmUpPlaysTheNewestFile)
{
    constexpr int block = 256;
    const Matrix x = QM::Test::noiseMatrix (2, 2, 600, 7);
    const Matrix y = QM::Test::noiseMatrix (2, 2, 12000, 8);
    const Matrix z = QM::Test::noiseMatrix (2, 2, 900, 9);
    QuillmereAudioProcessor processor;
    start (processor, false, x, y, block);
    runThrough (processor, {}, block, block);
    ASSERT_NE (processor.convolver.switchState(), Convolver::Switch::idle);

    writeMultiMatrix (fileZ, z);
    EXPECT_GT (processor.loadFilter (fileZ.getFullPathName()), 0);
    EXPECT_EQ (processor.properties.getFilterPath(), fileZ.getFullPathName());
    EXPECT_TRUE (shownBoxes().empty());
    settle (processor, block);
    EXPECT_LT (playbackError (processor, z, block), 1.0e-5);

    processor.convolver.matrixChangeInProgress = 1; // as while the standby is held elsewhere
    EXPECT_EQ (processor.loadFilter (fileX.getFullPathName()), -1);
    processor.convolver.matrixChangeInProgress = 0;
    EXPECT_TRUE (shownBoxes().empty());
    EXPECT_TRUE (logText (processor).contains ("Cannot load new matrix. Filter change in progress."));
    EXPECT_EQ (processor.properties.getFilterPath(), fileZ.getFullPathName());
    EXPECT_TRUE (processor.reloadRequested()) << "the refused load waits";

    EXPECT_TRUE (pumpUntil ([&]
    {
        pump (2 * QuillmereAudioProcessor::timerIntervalMs);
        settle (processor, block);
        return playbackError (processor, x, block) < 1.0e-5;
    }, 10000));
    EXPECT_EQ (processor.properties.getFilterPath(), fileX.getFullPathName());
    EXPECT_FALSE (processor.reloadRequested());
}

// An offline bounce hands over blocks longer than any offered FFT size can take: they are
// played at the engine's latency, nothing is latched, and the log says so once.
TEST_F (EnginePairFixture, HostBlocksLongerThanAnyOfferedFftSizeArePlayed)
{
    const Matrix h = QM::Test::noiseMatrix (2, 2, 1500, 10);
    writeMultiMatrix (fileX, h);
    for (const int block : { 8192, 10000 })
    {
        SCOPED_TRACE (block);
        LoadedProcessor rig (fileX, 2, 2, block);
        ASSERT_GT (rig.loadResult, 0);
        EXPECT_EQ (rig.processor.latchedError, 0);

        const int latency = rig.processor.convolver.activeFilter()->partitionLength;
        const std::size_t total = 4 * (std::size_t) block;
        const auto in = noiseInputs (2, total, 12);
        const auto out = runThrough (rig.processor, in, total, block);
        EXPECT_LT (relativeError (out, QM::Test::convolve (in, h, total, false), latency), 1.0e-5);
        EXPECT_EQ (rig.processor.latchedError, 0);

        const juce::String line ("Audio buffer of " + juce::String (block) + " samples is longer than the largest FFT size allows");
        ASSERT_TRUE (pumpUntil ([&] { return logText (rig.processor).contains (line); }, 1000));
        pump (250);
        EXPECT_EQ (countOccurrences (logText (rig.processor), line), 1);
    }
}
}
