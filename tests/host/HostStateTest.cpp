/*
 * Checks that a plug-in state written into one hosted instance survives the host's own save and
 * restore into a second instance, for each format. The state is built with makePluginState and
 * placed with writePluginState. It is then carried as the host blob from getStateInformation to
 * setStateInformation. Both instances' inner XML is compared afterwards, along with the parameter
 * values the host sees.
 */
#include "HostRig.h"

namespace QM::HostTest
{
namespace
{
    class HostState : public ::testing::TestWithParam<Format> {};

    std::unique_ptr<juce::XmlElement> pluginXml (Format format, juce::AudioPluginInstance& instance)
    {
        const auto state = readPluginState (format, instance);
        // getXmlFromBinary yields null when the bytes are not in JUCE's binary XML form, and the
        // assertions in the test catch that.
        return juce::AudioProcessor::getXmlFromBinary (state.getData(), (int) state.getSize());
    }
}

TEST_P (HostState, StateOfOneInstanceRestoresIntoAnother)
{
    const auto format = GetParam();
    auto source = createInstance (format, 48000.0, 512);
    auto target = createInstance (format, 48000.0, 512);
    ASSERT_NE (source, nullptr);
    ASSERT_NE (target, nullptr);

    writePluginState (format, *source, makePluginState ({ { "SamplesPerBlock", "512" }, { "FilterAutoreloadPeriod", "300" } },
                                                        { { "INS", 5 }, { "OUTS", 5 }, { "WGAIN", -7.5 }, { "FFTSIZE", 2 },
                                                          { "MODE", 1 }, { "ZeroLatency", 0 }, { "FilterAutoreload", 0 } }));
    // Gives the message thread time to act on the new state before it is saved.
    pump (300);

    juce::MemoryBlock hostState;
    source->getStateInformation (hostState);
    target->setStateInformation (hostState.getData(), (int) hostState.getSize());
    pump (300);

    const auto sourceXml = pluginXml (format, *source);
    const auto targetXml = pluginXml (format, *target);
    ASSERT_NE (sourceXml, nullptr);
    ASSERT_NE (targetXml, nullptr);
    EXPECT_TRUE (targetXml->isEquivalentTo (sourceXml.get(), false)) << targetXml->toString().toStdString();
    EXPECT_DOUBLE_EQ (targetXml->getChildByAttribute ("id", "MODE")->getDoubleAttribute ("value"), 1.0);
    EXPECT_DOUBLE_EQ (targetXml->getChildByAttribute ("id", "INS")->getDoubleAttribute ("value"), 5.0);
    EXPECT_EQ (targetXml->getStringAttribute ("FilterAutoreloadPeriod"), "300");

    // What the host shows follows the restored values.
    for (int i = 0; i < 7; ++i)
        EXPECT_FLOAT_EQ (target->getParameters()[i]->getValue(), source->getParameters()[i]->getValue()) << i;
    // INS was written as 5; the expected 4/63 puts it four steps up a 63-step normalised range.
    EXPECT_FLOAT_EQ (parameterNamed (*target, "Inputs")->getValue(), 4.0f / 63.0f);
}

INSTANTIATE_TEST_SUITE_P (Formats, HostState, ::testing::Values (Format::vst3, Format::vst2),
                          [] (const auto& info) { return info.param == Format::vst3 ? "VST3" : "VST2"; });
}
