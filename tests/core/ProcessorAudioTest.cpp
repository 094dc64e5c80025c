/*
 * Drives the processor with deterministic noise through the rig helpers and compares the output
 * with QM::Test::convolve, delayed by the engine latency, using a relative error bound. The tests
 * cover silence before any matrix is loaded, gain changes between blocks, host buffers with too
 * few channels, and the too-large-block latch that the timer fixes by raising the FFT size. They
 * also cover clearing an xrun latch, re-preparing with a new block size, raising OUTS on another
 * thread, and zero latency with host blocks longer than the prepared one. Tests that need the
 * timer pump the message loop between audio runs.
 */
#include "CoreTestRig.h"

#include "engine/StatusCode.h"

#include <thread>

namespace QM::CoreTest
{
namespace
{
    constexpr int blockSize = 256;
    // Output sample t is compared with reference sample t - latency.
    constexpr int latency = 512; // half the default FFT size 1024

    // Each channel gets its own seed, seed + i, so the same call always produces the same inputs.
    std::vector<QM::Test::Signal> noiseInputs (int count, std::size_t length, std::uint32_t seed)
    {
        std::vector<QM::Test::Signal> in;
        for (int i = 0; i < count; ++i)
            in.push_back (QM::Test::noise (length, seed + (std::uint32_t) i));
        return in;
    }

    bool allZero (const QM::Test::Signal& s)
    {
        // The comparison is exact: silence means every sample is 0.0f, not merely small.
        return std::all_of (s.begin(), s.end(), [] (float v) { return v == 0.0f; });
    }
}

TEST (ProcessorAudio, SilentOnEveryChannelUntilAMatrixIsLoaded)
{
    QuillmereAudioProcessor processor;
    processor.prepareToPlay (48000.0, blockSize);
    // All 64 channels are fed noise for four blocks; with no matrix loaded, every output must stay
    // exactly zero.
    const auto out = runThrough (processor, noiseInputs (64, 4 * blockSize, 7), 4 * blockSize, blockSize);

    for (const auto& channel : out)
        EXPECT_TRUE (allZero (channel));
}

TEST (ProcessorAudio, ConvolvesWithTheLoadedMatrixAtTheGainOfEachBlock)
{
    TempFolder temp;
    const auto file = temp.folder.getChildFile ("matrix.wav");
    const auto h = QM::Test::noiseMatrix (3, 2, 1500, 11);
    writeMultiMatrix (file, h);

    LoadedProcessor rig (file, 2, 3, blockSize);
    ASSERT_GT (rig.loadResult, 0);

    // Three segments of four blocks: 0 dB, -24 dB, +24 dB.
    const std::size_t segment = 4 * blockSize, total = 3 * segment + latency;
    const auto in = noiseInputs (2, total, 21);
    const float gainsDb[] = { 0.0f, -24.0f, 24.0f };

    std::vector<QM::Test::Signal> out (64, QM::Test::Signal (total, 0.0f));
    for (int s = 0; s < 3; ++s)
    {
        *rig.processor.properties.gainParam = gainsDb[s];
        const std::size_t start = (std::size_t) s * segment;
        // The first two segments are 1024 samples each; the last one takes the remainder, 1536
        // samples.
        const std::size_t length = s < 2 ? segment : total - start;
        std::vector<QM::Test::Signal> part;
        for (const auto& channel : in)
            part.emplace_back (channel.begin() + (std::ptrdiff_t) start, channel.begin() + (std::ptrdiff_t) (start + length));
        const auto partOut = runThrough (rig.processor, part, length, blockSize);
        for (std::size_t c = 0; c < 64; ++c)
            std::copy (partOut[c].begin(), partOut[c].end(), out[c].begin() + (std::ptrdiff_t) start);
    }

    const auto reference = QM::Test::convolve (in, h, total, false);
    // These are 10^(dB/20): 0 dB gives 1, -24 dB gives 0.0630957 and +24 dB gives 15.8489.
    const double expectedGain[] = { 1.0, 0.0630957, 15.8489 };
    double peak = 0.0, error = 0.0;
    for (std::size_t o = 0; o < 3; ++o)
        for (std::size_t t = latency; t < total; ++t)
        {
            // The gain is chosen by the segment in which the output sample appears, not the input
            // sample, so a gain change takes effect at the block it was set in. The latency tail
            // past the third segment is capped to index 2; for example, t = 3100 gives 3, which is
            // capped to 2.
            const double g = expectedGain[std::min<std::size_t> (t / segment, 2)];
            const double expected = g * reference[o][t - latency];
            peak = std::max (peak, std::abs (expected));
            error = std::max (error, std::abs ((double) out[o][t] - expected));
        }

    // The error is measured relative to the largest expected magnitude, so the bound scales with
    // the +24 dB segment.
    EXPECT_LT (error / peak, 1.0e-5);

    // The matrix has three outputs, so channels 3 to 63 must be bit-for-bit silent.
    for (std::size_t c = 3; c < 64; ++c)
        EXPECT_TRUE (allZero (out[c])) << "channel " << c << " is beyond OUTS";
}

TEST (ProcessorAudio, ABufferWithFewerChannelsThanTheEngineUsesComesOutSilent)
{
    TempFolder temp;
    const auto file = temp.folder.getChildFile ("matrix.wav");
    writeMultiMatrix (file, QM::Test::noiseMatrix (4, 4, 600, 3));
    LoadedProcessor rig (file, 4, 4, blockSize);
    ASSERT_GT (rig.loadResult, 0);

    // Every one of these counts is short of the four channels the engine uses. Each channel is
    // filled with 0.5 beforehand, so a zero result shows the processor cleared it rather than
    // passing the input through.
    for (int channels : { 0, 1, 3 })
    {
        juce::AudioBuffer<float> buffer (channels, blockSize);
        for (int c = 0; c < channels; ++c)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (c), 0.5f, blockSize);

        processLikeHost (rig.processor, buffer);
        for (int c = 0; c < channels; ++c)
            EXPECT_EQ (buffer.getMagnitude (c, 0, blockSize), 0.0f) << channels;
    }

    // Four channels are enough for four inputs and outputs.
    juce::AudioBuffer<float> buffer (4, blockSize);
    // Eight blocks are 2048 samples, well past the 512-sample latency, so the output should carry
    // signal by the last block.
    for (int k = 0; k < 8; ++k)
    {
        for (int c = 0; c < 4; ++c)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (c), 0.5f, blockSize);
        processLikeHost (rig.processor, buffer);
    }
    EXPECT_GT (buffer.getMagnitude (0, 0, blockSize), 0.0f);
}

TEST (ProcessorAudio, TooLongHostBlockLatchesOnceAndTheTimerFixesTheFftSize)
{
    TempFolder temp;
    const auto file = temp.folder.getChildFile ("matrix.wav");
    writeMultiMatrix (file, QM::Test::noiseMatrix (2, 2, 1100, 5));

    // The prepared block of 1024 equals the FFT size of 1024; the processor latches bufferTooLarge
    // and asks for the next size, 2048.
    LoadedProcessor rig (file, 2, 2, 1024);
    auto& processor = rig.processor;
    ASSERT_GT (rig.loadResult, 0);
    ASSERT_EQ (processor.properties.getFftSize(), 1024);
    EXPECT_EQ (processor.latchedError, QM::bufferTooLarge) << "1024-sample blocks at N 1024";
    EXPECT_EQ (processor.requestedFftSize, 2048);

    // Later blocks leave the latch as it is.
    juce::AudioBuffer<float> buffer (64, 600);
    buffer.clear();
    // A block of 600 must not change the pending request.
    processLikeHost (processor, buffer);
    EXPECT_EQ (processor.requestedFftSize, 2048);

    // The timer applies the request and then loads the remembered matrix again, which is why
    // "matrix loaded in " appears twice in the log.
    ASSERT_TRUE (pumpUntil ([&] { return processor.properties.getFftSize() == 2048; }, 1000));
    EXPECT_EQ (processor.convolver.activeFilter()->fftSize, 2048);
    EXPECT_TRUE (logText (processor).contains ("Requested new fftSize -> 2048"));
    EXPECT_EQ (countOccurrences (logText (processor), "matrix loaded in "), 2) << "the remembered matrix is loaded again";

    // The latch clears on a later pass, and at that point the request and the pending flag are
    // reset.
    ASSERT_TRUE (pumpUntil ([&] { return processor.latchedError == 0; }, 1000));
    EXPECT_EQ (processor.requestedFftSize, 0);
    EXPECT_FALSE (processor.fftSizeFixPending);

    // 1024-sample blocks fit N = 2048: nothing is latched any more.
    juce::AudioBuffer<float> block (64, 1024);
    block.clear();
    processLikeHost (processor, block);
    EXPECT_EQ (processor.latchedError, 0);
}

TEST (ProcessorAudio, LatchedXrunsClearAfterOneSecondOfCleanBlocks)
{
    TempFolder temp;
    const auto file = temp.folder.getChildFile ("matrix.wav");
    writeMultiMatrix (file, QM::Test::noiseMatrix (2, 2, 600, 5));
    LoadedProcessor rig (file, 2, 2, blockSize);
    ASSERT_GT (rig.loadResult, 0);
    ASSERT_EQ (rig.processor.latchedError, 0);

    // The latch is forced here so that only its clearing is tested.
    rig.processor.latchedError = QM::xrunsDetected;
    // At a 48 kHz rate, 47000 clean samples fall just short of one second, so the latch stays;
    // 2000 more bring the total to 49000, past 48000, and it clears.
    runThrough (rig.processor, {}, 47000, blockSize);
    EXPECT_EQ (rig.processor.latchedError, QM::xrunsDetected);
    runThrough (rig.processor, {}, 2000, blockSize);
    EXPECT_EQ (rig.processor.latchedError, 0);
}

// A host that prepares again with another block size after the session's matrix was
// loaded: the rebuilt engines still play that matrix.
TEST (ProcessorAudio, NewBlockSizeKeepsTheLoadedMatrix)
{
    TempFolder temp;
    const auto file = temp.folder.getChildFile ("matrix.wav");
    const auto h = QM::Test::noiseMatrix (2, 2, 1500, 5);
    writeMultiMatrix (file, h);

    LoadedProcessor rig (file, 2, 2, blockSize);
    ASSERT_GT (rig.loadResult, 0);

    constexpr int newBlock = 128;
    // Re-preparing with 128 rebuilds the engines at that block size; the loaded matrix must carry
    // over.
    rig.processor.prepareToPlay (48000.0, newBlock);
    EXPECT_EQ (rig.processor.convolver.activeFilter()->blockSize, newBlock);

    // total = 16 × 128 + 512 = 2560. The delay stays at 512 after the block change.
    const std::size_t total = 16 * newBlock + latency;
    const auto in = noiseInputs (2, total, 33);
    const auto out = runThrough (rig.processor, in, total, newBlock);
    const auto reference = QM::Test::convolve (in, h, total, false);

    double peak = 0.0, error = 0.0;
    for (std::size_t o = 0; o < 2; ++o)
        for (std::size_t t = latency; t < total; ++t)
        {
            peak = std::max (peak, std::abs (reference[o][t - latency]));
            error = std::max (error, std::abs ((double) out[o][t] - reference[o][t - latency]));
        }
    EXPECT_LT (error / peak, 1.0e-5);
}
}

namespace QM::CoreTest
{
// "OUTS" raised on the audio thread: the engines keep their output count until the timer
// rebuilds them, and the outputs they do not write must stay silent meanwhile, not carry
// the input that the host buffer holds there.
TEST (ProcessorAudio, OutputsTheEngineDoesNotWriteStaySilentWhileOutsChanges)
{
    TempFolder temp;
    const auto file = temp.folder.getChildFile ("matrix.wav");
    writeMultiMatrix (file, QM::Test::noiseMatrix (2, 2, 700, 5));
    LoadedProcessor rig (file, 2, 2, blockSize);
    ASSERT_GT (rig.loadResult, 0);

    juce::AudioBuffer<float> buffer (64, blockSize);
    // The OUTS change is made on a thread other than the message thread, so the timer cannot
    // rebuild the engines before the second block. That block fills all 64 channels with 0.5, and
    // channels 2 to 63 must still come out silent.
    std::thread audio ([&]
    {
        buffer.clear();
        processLikeHost (rig.processor, buffer);
        *rig.processor.properties.outsParam = 4;
        for (int c = 0; c < 64; ++c)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (c), 0.5f, blockSize);
        processLikeHost (rig.processor, buffer);
    });
    // join waits for both blocks to finish before the checks; the engines still have two outputs
    // because no timer has run yet.
    audio.join();

    ASSERT_EQ (rig.processor.convolver.activeFilter()->numOutputs, 2) << "rebuilt by the timer, later";
    for (int c = 2; c < 64; ++c)
        EXPECT_EQ (buffer.getMagnitude (c, 0, blockSize), 0.0f) << "channel " << c;
}
}

namespace QM::CoreTest
{
// Zero latency builds for the prepared block; a host may still send longer blocks. They are
// played (in pieces of the prepared block, at the same latency of one prepared block) and the
// user's FFT size, which zero latency does not use, is left alone.
TEST (ProcessorAudio, ZeroLatencyPlaysHostBlocksLongerThanThePreparedOne)
{
    TempFolder temp;
    const auto file = temp.folder.getChildFile ("matrix.wav");
    const auto h = QM::Test::noiseMatrix (2, 2, 700, 5);
    writeMultiMatrix (file, h);

    LoadedProcessor rig (file, 2, 2, blockSize);
    auto& processor = rig.processor;
    *processor.properties.zeroLatencyParam = true;
    // settle is called with the prepared 256-sample block before any audio is sent.
    rig.settle (blockSize);
    const int fftSizeChoice = processor.properties.fftSizeParam->getIndex();

    // total = 16 × 2 × 256 = 8192 samples, sent in host blocks of 512, twice the prepared block.
    const std::size_t total = 16 * 2 * blockSize;
    const auto in = noiseInputs (2, total, 23);
    const auto firstBlock = [&] (const QM::Test::Signal& s) { return QM::Test::Signal (s.begin(), s.begin() + 2 * blockSize); };
    const auto rest = [&] (const QM::Test::Signal& s) { return QM::Test::Signal (s.begin() + 2 * blockSize, s.end()); };

    auto out = runThrough (processor, { firstBlock (in[0]), firstBlock (in[1]) }, 2 * blockSize, 2 * blockSize);
    pump (250); // two timer ticks
    const auto later = runThrough (processor, { rest (in[0]), rest (in[1]) }, total - 2 * blockSize, 2 * blockSize);
    for (std::size_t c = 0; c < 2; ++c)
        out[c].insert (out[c].end(), later[c].begin(), later[c].end());

    // After the first long block, the output is the convolution at the zero-latency delay.
    const std::size_t from = 4 * blockSize;
    const auto reference = QM::Test::convolve (in, h, total, false);
    double peak = 0.0, error = 0.0;
    for (std::size_t o = 0; o < 2; ++o)
        for (std::size_t t = from; t < total; ++t)
        {
            const double expected = reference[o][t - blockSize];
            peak = std::max (peak, std::abs (expected));
            error = std::max (error, std::abs ((double) out[o][t] - expected));
        }
    EXPECT_LT (error / peak, 1.0e-5);
    // Zero latency does not use the FFT-size choice, so handling the long blocks must neither
    // change it nor latch an error.
    EXPECT_EQ (processor.properties.fftSizeParam->getIndex(), fftSizeChoice) << "FFTSIZE untouched";
    EXPECT_EQ (processor.latchedError, 0);
}
}
