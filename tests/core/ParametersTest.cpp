/*
 * Checks the processor's seven parameters against a table of expected IDs, names, labels, ranges,
 * defaults and automation flags, and checks the concrete parameter class behind each one. The
 * FFT-size choices are checked twice for each block size: once through fftSizeChoices directly,
 * and once through a Properties built on a minimal processor that reports that block size. The
 * last test attaches listeners to an integer parameter and a choice parameter. It shows that
 * out-of-range assignments are clamped, and that a notification is sent only when the stored value
 * actually changes.
 */
#include "CoreTestRig.h"

#include "core/NoAutoParameterBool.h"
#include "core/NoAutoParameterChoice.h"
#include "core/NoAutoParameterInt.h"

namespace QM::CoreTest
{
namespace
{
    // Holds the expected values for one parameter. Row i is compared with parameter i, so the
    // table order must match the order getParameters returns. minimum and maximum are compared
    // with the raw normalisable range, and defaultValue is in plain units, not 0..1.
    struct ParameterRow
    {
        const char* id;
        const char* name;
        const char* label;
        float minimum, maximum, defaultValue;
        bool automatable;
    };

    // Adding a parameter means adding a row here and raising the count of seven used in the first
    // test.
    const ParameterRow parameterTable[] = {
        { "INS", "Inputs", "Ins:", 1.0f, 64.0f, 2.0f, false },
        { "OUTS", "Outputs", "Outs:", 1.0f, 64.0f, 2.0f, false },
        { "WGAIN", "Output Gain", "", -24.0f, 24.0f, 0.0f, true },
        { "FFTSIZE", "FFT:", "", 0.0f, 3.0f, 0.0f, false },
        { "MODE", "Mode", "", 0.0f, 1.0f, 0.0f, false },
        { "ZeroLatency", "Enables zero-latency", "", 0.0f, 1.0f, 0.0f, false },
        { "FilterAutoreload", "Autoreload current matrix", "", 0.0f, 1.0f, 0.0f, false },
    };

    // Counts how often a parameter tells its listeners about a change.
    struct NotificationCounter : juce::AudioProcessorParameter::Listener
    {
        // Only value callbacks are counted; gesture callbacks are ignored, so the count reflects
        // value notifications alone.
        void parameterValueChanged (int, float) override { ++count; }
        void parameterGestureChanged (int, bool) override {}
        int count = 0;
    };
}

TEST (Parameters, SevenInLayoutOrderWithTheirRangesDefaultsAndAutomation)
{
    QuillmereAudioProcessor processor;
    const auto& parameters = processor.getParameters();
    ASSERT_EQ (parameters.size(), 7);

    for (int index = 0; index < 7; ++index)
    {
        const auto& row = parameterTable[index];
        SCOPED_TRACE (row.id);
        // The cast to RangedAudioParameter gives access to paramID and the range. If it fails,
        // ASSERT_NE ends the whole test, not just this iteration.
        auto* parameter = dynamic_cast<juce::RangedAudioParameter*> (parameters[index]);
        ASSERT_NE (parameter, nullptr);

        EXPECT_EQ (parameter->getParameterIndex(), index);
        EXPECT_EQ (parameter->paramID, row.id);
        EXPECT_EQ (parameter->getVersionHint(), 1);
        EXPECT_EQ (parameter->getName (100), row.name);
        EXPECT_EQ (parameter->getLabel(), row.label);
        EXPECT_EQ (parameter->getNormalisableRange().start, row.minimum);
        EXPECT_EQ (parameter->getNormalisableRange().end, row.maximum);
        // getDefaultValue and getValue are normalised, so each is mapped back to plain units
        // before comparing. For example, WGAIN's 0.5 on the -24..24 range becomes 0 dB.
        EXPECT_FLOAT_EQ (parameter->convertFrom0to1 (parameter->getDefaultValue()), row.defaultValue);
        EXPECT_FLOAT_EQ (parameter->convertFrom0to1 (parameter->getValue()), row.defaultValue);
        EXPECT_EQ (parameter->isAutomatable(), row.automatable);
    }

    // INS and OUTS must be integer parameters, and WGAIN, the one automatable entry, must not be.
    // FFTSIZE and MODE must be choices, and the last two must be booleans.
    EXPECT_NE (dynamic_cast<NoAutoParameterInt*> (parameters[0]), nullptr);
    EXPECT_NE (dynamic_cast<NoAutoParameterInt*> (parameters[1]), nullptr);
    EXPECT_EQ (dynamic_cast<NoAutoParameterInt*> (parameters[2]), nullptr);
    EXPECT_NE (dynamic_cast<NoAutoParameterChoice*> (parameters[3]), nullptr);
    EXPECT_NE (dynamic_cast<NoAutoParameterChoice*> (parameters[4]), nullptr);
    EXPECT_NE (dynamic_cast<NoAutoParameterBool*> (parameters[5]), nullptr);
    EXPECT_NE (dynamic_cast<NoAutoParameterBool*> (parameters[6]), nullptr);

    const auto& gainRange = processor.properties.gainParam->range;
    // Gain moves in steps of 0.01 on a linear (skew 1) range.
    EXPECT_FLOAT_EQ (gainRange.interval, 0.01f);
    EXPECT_FLOAT_EQ (gainRange.skew, 1.0f);
    EXPECT_FALSE (gainRange.symmetricSkew);
    EXPECT_EQ (processor.properties.modeParam->choices, (juce::StringArray { "Multi", "Diagonal" }));
    // A freshly built processor reports no block size yet, so the FFT list starts at the default
    // 1024.
    EXPECT_EQ (processor.properties.fftSizeParam->choices, (juce::StringArray { "1024", "2048", "4096", "8192" }));
}

TEST (Parameters, FftSizeChoicesFollowTheBlockSize)
{
    // A block of 0 gives the default list. A block of 600 doubles from 1200 upward. Blocks of 4096
    // and 8192 leave only one entry each: 8192 and 16384.
    const struct { int blockSize; juce::StringArray expected; } cases[] = {
        { 0, { "1024", "2048", "4096", "8192" } },
        { 600, { "1200", "2400", "4800", "9600" } },
        { 4096, { "8192" } },
        { 8192, { "16384" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.blockSize);
        EXPECT_EQ (fftSizeChoices (c.blockSize), c.expected);

        // The layout reads the block size the processor reports at that moment.
        struct Probe : juce::AudioProcessor
        {
            // Probe exists only to report a block size; setRateAndBufferSizeDetails sets the value
            // that Properties reads. The remaining overrides just satisfy AudioProcessor's pure
            // virtual methods.
            explicit Probe (int block) { setRateAndBufferSizeDetails (48000.0, block); }
            const juce::String getName() const override { return {}; }
            void prepareToPlay (double, int) override {}
            void releaseResources() override {}
            void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
            double getTailLengthSeconds() const override { return 0.0; }
            bool acceptsMidi() const override { return false; }
            bool producesMidi() const override { return false; }
            juce::AudioProcessorEditor* createEditor() override { return nullptr; }
            bool hasEditor() const override { return false; }
            int getNumPrograms() override { return 1; }
            int getCurrentProgram() override { return 0; }
            void setCurrentProgram (int) override {}
            const juce::String getProgramName (int) override { return {}; }
            void changeProgramName (int, const juce::String&) override {}
            void getStateInformation (juce::MemoryBlock&) override {}
            void setStateInformation (const void*, int) override {}
        } probe (c.blockSize);

        // The choices are fixed when Properties builds its layout from the probe, so they follow
        // the case's block size.
        Properties properties (probe);
        EXPECT_EQ (properties.fftSizeParam->choices, c.expected);
        EXPECT_EQ (properties.fftSizeParam->getIndex(), 0);
        // The first choice is selected, and fftSizeBase is its integer value, for example 1200 for
        // a block of 600.
        EXPECT_EQ (properties.fftSizeBase, c.expected[0].getIntValue());
    }
}

TEST (Parameters, IntegerAndChoiceAssignmentSnapsAndNotifiesOnlyOnChange)
{
    QuillmereAudioProcessor processor;
    auto& ins = *processor.properties.insParam;
    auto& fftSize = *processor.properties.fftSizeParam;
    NotificationCounter insCounter, fftCounter;
    ins.addListener (&insCounter);
    fftSize.addListener (&fftCounter);

    // 2 is the INS default, so this assignment changes nothing and sends no notification.
    ins = 2;
    EXPECT_EQ (insCounter.count, 0) << "the value it already has";
    // 80 is clamped to the maximum of 64, and 0 is clamped to the minimum of 1. Both are real
    // changes, which gives the count of 2 checked below.
    ins = 80;
    EXPECT_EQ (ins.get(), 64);
    ins = 0;
    EXPECT_EQ (ins.get(), 1);
    EXPECT_EQ (insCounter.count, 2);

    // Index 9 is beyond the four choices, so it is clamped to the last index, 3.
    fftSize = 9;
    EXPECT_EQ (fftSize.getIndex(), 3);
    EXPECT_EQ (fftCounter.count, 1);

    // The counters were declared after the processor, so they are destroyed first; removing them
    // here keeps the parameters from holding pointers to dead listeners.
    ins.removeListener (&insCounter);
    fftSize.removeListener (&fftCounter);
}
}
