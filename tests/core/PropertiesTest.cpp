#include "CoreTestRig.h"

namespace QM::CoreTest
{
namespace
{
    juce::String homeFolder() { return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getFullPathName(); }

    struct NotificationCounter : juce::AudioProcessorParameter::Listener
    {
        void parameterValueChanged (int, float) override { ++count; }
        void parameterGestureChanged (int, bool) override {}
        int count = 0;
    };
}

TEST (Properties, FreshProcessorReadsTheDefaults)
{
    QuillmereAudioProcessor processor;
    const auto& p = processor.properties;

    EXPECT_EQ (p.getNumInputs(), 2);
    EXPECT_EQ (p.getNumOutputs(), 2);
    EXPECT_EQ (p.getNumMatrixRows(), 2);
    EXPECT_EQ (p.getFftSize(), 1024);
    EXPECT_EQ (p.getMode(), 0);
    EXPECT_FALSE (p.getZeroLatency());
    EXPECT_EQ (p.getSamplesPerBlock(), 512);
    EXPECT_EQ (p.getSampleRate(), 0) << "the constructor stores the unprepared rate";
    EXPECT_EQ (p.getAutoreloadPeriod(), 1000);
    EXPECT_EQ (p.getFilterPath(), "");
    EXPECT_EQ (p.getFilterFolder(), homeFolder());
    EXPECT_EQ (p.fftSizeBase, 1024);
    EXPECT_NE (p.autoreloadParam, nullptr);

    juce::StringArray channels { "stale", "entries" };
    EXPECT_EQ (p.getChannelChoices (channels), 64);
    ASSERT_EQ (channels.size(), 64);
    EXPECT_EQ (channels[0], "1");
    EXPECT_EQ (channels[63], "64");
}

TEST (Properties, SetFftSizeSelectsTheChoiceForASize)
{
    const struct { int startIndex; int size; bool result; int index; int notifications; } cases[] = {
        { 0, 512, false, 0, 0 },    // below the smallest size
        { 0, 1024, true, 0, 0 },    // already selected: nobody is told
        { 0, 4096, true, 2, 1 },
        { 0, 16384, true, 3, 1 },   // past the last choice: the last
        { 0, 2048 * 2 + 1, true, 3, 1 }, // between two sizes: the larger
        { 0, 1500, true, 1, 1 },
        { 3, 1 << 30, true, 3, 0 },
        { 2, std::numeric_limits<int>::max(), true, 3, 1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.size);
        QuillmereAudioProcessor processor;
        auto& fft = *processor.properties.fftSizeParam;
        fft = c.startIndex;

        NotificationCounter counter;
        fft.addListener (&counter);
        EXPECT_EQ (processor.properties.setFftSize (c.size), c.result);
        EXPECT_EQ (fft.getIndex(), c.index);
        EXPECT_EQ (counter.count, c.notifications);
        fft.removeListener (&counter);
    }
}

TEST (Properties, FilterFolderIsEverythingBeforeTheLastSeparator)
{
    const struct { const char* path; juce::String folder; } cases[] = {
        { "/data/impulses/hall.wav", "/data/impulses" },
        { "/hall.wav", homeFolder() },   // only separator is the first character
        { "hall.wav", "hall.wav" },      // no separator: the whole path
        { "", homeFolder() },
        { "/data/impulses/", "/data/impulses" },
        { "C:\\impulses\\hall.wav", "C:\\impulses\\hall.wav" }, // a backslash is no separator here
    };

    QuillmereAudioProcessor processor;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.path);
        processor.properties.setFilterPath (c.path);
        EXPECT_EQ (processor.properties.getFilterFolder(), c.folder);
    }
}

TEST (Properties, EachModeRemembersItsOwnPath)
{
    QuillmereAudioProcessor processor;
    auto& p = processor.properties;
    p.setFilterPath ("/m/multi.wav");

    *p.insParam = 2;
    *p.outsParam = 2;
    *p.modeParam = 1;
    ASSERT_EQ (p.getMode(), 1);
    EXPECT_EQ (p.getFilterPath(), "");

    p.setFilterPath ("/d/diagonal.wav");
    EXPECT_EQ (p.getFilterPath(), "/d/diagonal.wav");
    EXPECT_EQ (p.readSetting (SettingsKeys::multiLastPath, {}).toString(), "/m/multi.wav");
    EXPECT_EQ (p.readSetting (SettingsKeys::oneToOneLastPath, {}).toString(), "/d/diagonal.wav");

    *p.modeParam = 0;
    EXPECT_EQ (p.getFilterPath(), "/m/multi.wav");
}

TEST (Properties, SettingsReadBackAsTheirTypesAlsoFromText)
{
    QuillmereAudioProcessor processor;
    auto& p = processor.properties;

    p.setSamplesPerBlock (256);
    p.setAutoreloadPeriod (250);
    p.setSampleRate (44100.5f);
    EXPECT_EQ (p.getSamplesPerBlock(), 256);
    EXPECT_EQ (p.getAutoreloadPeriod(), 250);
    EXPECT_EQ (p.getSampleRate(), 44100);
    EXPECT_DOUBLE_EQ (static_cast<double> (p.readSetting (SettingsKeys::sampleRate, 0)), 44100.5);

    // A restored state brings the values back as text.
    p.writeSetting (SettingsKeys::samplesPerBlock, "256");
    p.writeSetting (SettingsKeys::sampleRate, "44100.5");
    EXPECT_EQ (p.getSamplesPerBlock(), 256);
    EXPECT_EQ (p.getSampleRate(), 44100);

    *p.zeroLatencyParam = true;
    EXPECT_TRUE (p.getZeroLatency());
}
}
