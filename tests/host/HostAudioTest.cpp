#include "HostRig.h"

#include <atomic>
#include <thread>

namespace QM::HostTest
{
namespace
{
    constexpr double sampleRate = 48000.0;
    constexpr int blockSize = 256;
    // Two partitions at N = 1024, one at N = 2048.
    constexpr int responseLength = 1024;

    // Runs a host buffer through the instance as the host's audio callback would.
    struct Player
    {
        Player (Format f, juce::AudioPluginInstance& i) : format (f), instance (i)
        {
            const auto order = format == Format::vst3 ? vst3IndexOfHostChannel (instance.getBusesLayout().getMainInputChannelSet())
                                                      : std::vector<int> {};
            for (int j = 0; j < 64; ++j)
                pluginChannelOfHostChannel.push_back (order.empty() ? j : order[(std::size_t) j]);
        }

        // in[k] feeds the plug-in's channel k; returns what its channels k put out.
        std::vector<Test::Signal> run (const std::vector<Test::Signal>& in, std::size_t total)
        {
            std::vector<Test::Signal> out (64, Test::Signal (total, 0.0f));
            juce::AudioBuffer<float> buffer (64, blockSize);
            juce::MidiBuffer midi;

            for (std::size_t pos = 0; pos < total; pos += blockSize)
            {
                const int n = (int) std::min<std::size_t> (blockSize, total - pos);
                buffer.setSize (64, n, false, false, true);
                buffer.clear();
                for (int j = 0; j < 64; ++j)
                {
                    const auto k = (std::size_t) pluginChannelOfHostChannel[(std::size_t) j];
                    if (k < in.size())
                        buffer.copyFrom (j, 0, in[k].data() + pos, n);
                }

                instance.processBlock (buffer, midi);

                for (int j = 0; j < 64; ++j)
                {
                    auto& channel = out[(std::size_t) pluginChannelOfHostChannel[(std::size_t) j]];
                    std::copy (buffer.getReadPointer (j), buffer.getReadPointer (j) + n, channel.begin() + (std::ptrdiff_t) pos);
                }
            }
            return out;
        }

        void silence (std::size_t samples) { run ({}, samples); }

        // True once an impulse on channel 0 comes out anywhere: the matrix is playing.
        bool matrixIsPlaying()
        {
            Test::Signal impulse ((std::size_t) (2048 + responseLength), 0.0f);
            impulse[0] = 1.0f;
            const auto out = run ({ impulse }, impulse.size());
            for (const auto& channel : out)
                for (float v : channel)
                    if (v != 0.0f)
                        return true;
            return false;
        }

        Format format;
        juce::AudioPluginInstance& instance;
        std::vector<int> pluginChannelOfHostChannel;
    };

    std::vector<Test::Signal> noiseInputs (std::size_t length, std::uint32_t seed)
    {
        std::vector<Test::Signal> in;
        for (std::uint32_t i = 0; i < 64; ++i)
            in.push_back (Test::noise (length, seed + i));
        return in;
    }

    // Largest |out[o][t + latency] - reference[o][t]| over all outputs, relative to the peak.
    double relativeError (const std::vector<Test::Signal>& out, const std::vector<std::vector<double>>& reference, int latency)
    {
        double peak = 0.0, error = 0.0;
        for (std::size_t o = 0; o < reference.size(); ++o)
            for (std::size_t t = 0; t + (std::size_t) latency < out[o].size(); ++t)
            {
                peak = std::max (peak, std::abs (reference[o][t]));
                error = std::max (error, std::abs ((double) out[o][t + (std::size_t) latency] - reference[o][t]));
            }
        return error / peak;
    }

    class HostAudio : public ::testing::TestWithParam<Format>
    {
    protected:
        void SetUp() override
        {
            matrix.write (file, (int) sampleRate);
            instance = createInstance (GetParam(), sampleRate, blockSize);
            ASSERT_NE (instance, nullptr);

            // The matrix path reaches the plug-in the way a saved project brings it back.
            writePluginState (GetParam(), *instance,
                              makePluginState ({ { "SamplesPerBlock", juce::String (blockSize) }, { "MultiLastPath", file.getFullPathName() } },
                                               { { "INS", 64 }, { "OUTS", 64 }, { "FFTSIZE", 0 }, { "MODE", 0 }, { "WGAIN", 0 } }));
            instance->prepareToPlay (sampleRate, blockSize);
            player = std::make_unique<Player> (GetParam(), *instance);

            // The remembered matrix is loaded on a later tick of the plug-in's timer.
            for (int attempt = 0; attempt < 100 && ! player->matrixIsPlaying(); ++attempt)
                pump (100);

            // Past the switch, its crossfade and the half second of muting.
            player->silence ((std::size_t) sampleRate + 8192);
        }

        void TearDown() override
        {
            if (instance != nullptr)
                instance->releaseResources();
        }

        double convolutionError (int latency, std::uint32_t seed)
        {
            const std::size_t total = 4096 + (std::size_t) latency;
            const auto in = noiseInputs (total, seed);
            const auto out = player->run (in, total);
            return relativeError (out, matrix.convolve (in, total - (std::size_t) latency), latency);
        }

        // Settings reach the plug-in on its own message thread and a reload takes its time
        // there: look again until the output is the convolution or the time is up.
        void expectConvolution (int latency, std::uint32_t seed, int timeoutMilliseconds = 30000)
        {
            const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMilliseconds;
            double error = convolutionError (latency, seed);

            while (error > 1.0e-6 && juce::Time::getMillisecondCounter() < end)
            {
                pump (200);
                player->silence ((std::size_t) sampleRate + 8192);
                error = convolutionError (latency, seed);
            }

            EXPECT_LE (error, 1.0e-6);
        }

        TempFolder temp;
        juce::File file = temp.folder.getChildFile ("matrix64.wav");
        SparseMatrix matrix { 64, 64, responseLength, 2024 };
        std::unique_ptr<juce::AudioPluginInstance> instance;
        std::unique_ptr<Player> player;
    };
}

TEST_P (HostAudio, SixtyFourChannelsComeOutAsTheDirectConvolution)
{
    ASSERT_TRUE (player->matrixIsPlaying());
    expectConvolution (512, 7);

    if (GetParam() == Format::vst3)
    {
        // The host's buffer order is not the bus order, so the plug-in has put them right.
        const auto& order = player->pluginChannelOfHostChannel;
        EXPECT_FALSE (std::is_sorted (order.begin(), order.end()));
    }
}

TEST_P (HostAudio, SettingsChangedDuringPlaybackLeaveTheOutputFiniteAndRecover)
{
    ASSERT_TRUE (player->matrixIsPlaying());
    auto* ins = parameterNamed (*instance, "Inputs");
    auto* fftSize = parameterNamed (*instance, "FFT:");
    auto* zeroLatency = parameterNamed (*instance, "Enables zero-latency");
    ASSERT_TRUE (ins != nullptr && fftSize != nullptr && zeroLatency != nullptr);

    // No output can be larger than all taps of a row at full input.
    double bound = 0.0;
    for (const auto& row : matrix.taps)
    {
        double sum = 0.0;
        for (const auto& cell : row)
            for (const auto& tap : cell)
                sum += std::abs (tap.gain);
        bound = std::max (bound, sum);
    }

    std::atomic<bool> playing { true };
    std::atomic<int> badSamples { 0 };
    float loudest = 0.0f;

    std::thread audio ([&]
    {
        juce::AudioBuffer<float> buffer (64, blockSize);
        juce::MidiBuffer midi;
        juce::Random random (3);
        while (playing)
        {
            for (int c = 0; c < 64; ++c)
                for (int i = 0; i < blockSize; ++i)
                    buffer.setSample (c, i, random.nextFloat() * 2.0f - 1.0f);

            instance->processBlock (buffer, midi);

            for (int c = 0; c < 64; ++c)
                for (int i = 0; i < blockSize; ++i)
                {
                    const float v = buffer.getSample (c, i);
                    if (! std::isfinite (v) || std::abs (v) > bound * 1.001)
                        ++badSamples;
                    loudest = std::max (loudest, std::abs (v));
                }
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }
    });

    std::atomic<bool> changesDone { false };
    std::thread changer ([&]
    {
        for (int step = 0; step < 24; ++step)
        {
            switch (step % 3)
            {
                case 0: ins->setValue ((float) ((step * 7) % 64) / 63.0f); break;
                case 1: fftSize->setValue ((float) (step % 4) / 3.0f); break;
                default: zeroLatency->setValue ((step / 3) % 2 == 0 ? 1.0f : 0.0f); break;
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (40));
        }
        ins->setValue (1.0f);
        zeroLatency->setValue (0.0f);
        fftSize->setValue (0.0f);
        changesDone = true;
    });

    while (! changesDone)
        pump (20);
    changer.join();
    pump (1500); // the host's and the plug-in's message threads pass the last changes on
    playing = false;
    audio.join();

    EXPECT_EQ (badSamples.load(), 0) << "loudest " << loudest << ", bound " << bound;

    // A new FFT size loads the remembered matrix again; then it is the convolution again.
    fftSize->setValue (1.0f / 3.0f);
    expectConvolution (1024, 11);
}

INSTANTIATE_TEST_SUITE_P (Formats, HostAudio, ::testing::Values (Format::vst3, Format::vst2),
                          [] (const auto& info) { return info.param == Format::vst3 ? "VST3" : "VST2"; });
}
