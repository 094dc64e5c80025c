// Checks how each format presents the plug-in to a host: the scanned description, the instance's
// channels, latency and MIDI flags, the seven parameter names with only the gain automatable, and
// latency after a state change. Parameterised cases run once per format. Further tests go below
// the framework's wrapper: they load the VST3 module with dlopen to read its factory and class
// records, and they read the VST2 effect record and dispatcher directly. Names, vendor and version
// are checked to agree across these routes.
#define JUCE_VST3HEADERS_INCLUDE_HEADERS_ONLY 1

#include "HostRig.h"

#include <juce_audio_processors/format_types/juce_VST3Headers.h>
#include "pluginterfaces/vst2.x/aeffectx.h"

#include <dlfcn.h>

namespace QM::HostTest
{
namespace
{
    constexpr juce::uint32 makerCode = 0x4877666e;  // "Hwfn"
    constexpr juce::uint32 pluginCode = 0x516c6d72; // "Qlmr"

    // Per-format expectations: the VST3 category carries the sub-category string, and its
    // parameter count is one higher because the wrapper appends a bypass parameter at index 7.
    struct FormatCase
    {
        Format format;
        const char* category;
        int numParameters;
    };

    class Identity : public ::testing::TestWithParam<FormatCase> {};

    // Indexed like the plug-in's parameters; index 2 is the only one expected to be automatable.
    const std::vector<juce::String> parameterNames {
        "Inputs", "Outputs", "Output Gain", "FFT:", "Mode", "Enables zero-latency", "Autoreload current matrix"
    };
}

TEST_P (Identity, HostSeesNamesVersionCategoryAndChannels)
{
    const auto& c = GetParam();
    const auto description = describe (c.format);

    EXPECT_EQ (description.name, "Quillmere");
    EXPECT_EQ (description.manufacturerName, "Harrowfen");
    EXPECT_EQ (description.category, c.category);
    EXPECT_EQ (description.numInputChannels, 64);
    EXPECT_EQ (description.numOutputChannels, 64);
    EXPECT_FALSE (description.isInstrument);
    if (c.format == Format::vst3)
        EXPECT_EQ (description.version, "1.0.3");

    auto instance = createInstance (c.format, 48000.0, 512);
    ASSERT_NE (instance, nullptr);
    EXPECT_EQ (instance->getName(), "Quillmere");
    EXPECT_EQ (instance->getTotalNumInputChannels(), 64);
    EXPECT_EQ (instance->getTotalNumOutputChannels(), 64);
    EXPECT_EQ (instance->getLatencySamples(), 0);
    EXPECT_FALSE (instance->acceptsMidi());
    EXPECT_FALSE (instance->producesMidi());
}

TEST_P (Identity, SevenParametersOfWhichOnlyTheGainIsAutomatable)
{
    const auto& c = GetParam();
    auto instance = createInstance (c.format, 48000.0, 512);
    ASSERT_NE (instance, nullptr);

    const auto& parameters = instance->getParameters();
    ASSERT_EQ (parameters.size(), c.numParameters);

    for (int i = 0; i < 7; ++i)
    {
        SCOPED_TRACE (parameterNames[(std::size_t) i]);
        EXPECT_EQ (parameters[i]->getName (100), parameterNames[(std::size_t) i]);
        EXPECT_EQ (parameters[i]->isAutomatable(), i == 2);
    }

    if (c.format == Format::vst3)
    {
        auto* bypass = instance->getBypassParameter();
        ASSERT_NE (bypass, nullptr) << "the wrapper's own parameter";
        // The bypass must be the last parameter, right after the plug-in's seven, and must start
        // off at 0.
        EXPECT_EQ (bypass, parameters[7]);
        EXPECT_EQ (bypass->getName (100), "Bypass");
        EXPECT_EQ (bypass->getValue(), 0.0f);
    }
}

TEST_P (Identity, LatencyStaysZeroWhateverTheSettings)
{
    const auto& c = GetParam();
    auto instance = createInstance (c.format, 48000.0, 256);
    ASSERT_NE (instance, nullptr);

    // SamplesPerBlock is 256 to agree with the block size passed to createInstance and
    // prepareToPlay; FFTSIZE and ZeroLatency are the settings under test.
    writePluginState (c.format, *instance, makePluginState ({ { "SamplesPerBlock", "256" } }, { { "FFTSIZE", 3 }, { "ZeroLatency", 1 } }));
    instance->prepareToPlay (48000.0, 256);
    // Lets the message thread apply the state before latency is read.
    pump (200);
    EXPECT_EQ (instance->getLatencySamples(), 0);
    instance->releaseResources();
}

INSTANTIATE_TEST_SUITE_P (Formats, Identity,
                          ::testing::Values (FormatCase { Format::vst3, "Fx|Reverb", 8 },
                                             FormatCase { Format::vst2, "Effect", 7 }),
                          [] (const auto& info) { return std::string (nameOf (info.param.format)) == "VST3" ? "VST3" : "VST2"; });

//==============================================================================
TEST (Vst3Identity, StereoIsRefusedAnd64StayFor64)
{
    auto instance = createInstance (Format::vst3, 48000.0, 512);
    ASSERT_NE (instance, nullptr);

    auto layout = instance->getBusesLayout();
    ASSERT_EQ (layout.getMainInputChannels(), 64);
    EXPECT_TRUE (instance->checkBusesLayoutSupported (layout));

    auto stereo = layout;
    stereo.getChannelSet (true, 0) = juce::AudioChannelSet::stereo();
    stereo.getChannelSet (false, 0) = juce::AudioChannelSet::stereo();
    // The refused layout must leave the 64-channel buses in place.
    EXPECT_FALSE (instance->setBusesLayout (stereo));
    EXPECT_EQ (instance->getTotalNumInputChannels(), 64);
    EXPECT_EQ (instance->getTotalNumOutputChannels(), 64);
}

TEST (Vst3Identity, FactoryListsTwoClassesWithTheirIds)
{
    using namespace Steinberg;

    // RTLD_NOW resolves every symbol at load, so an unresolved one fails here rather than at first
    // call; RTLD_LOCAL keeps the module's symbols out of the test's global namespace.
    void* module = dlopen (juce::File (QM_VST3_BINARY).getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE (module, nullptr) << dlerror();
    auto getFactory = reinterpret_cast<IPluginFactory* (*)()> (dlsym (module, "GetPluginFactory"));
    ASSERT_NE (getFactory, nullptr);
    EXPECT_NE (dlsym (module, "ModuleEntry"), nullptr);
    EXPECT_NE (dlsym (module, "ModuleExit"), nullptr);

    IPluginFactory* factory = getFactory();
    ASSERT_NE (factory, nullptr);
    EXPECT_EQ (getFactory(), factory) << "one factory per module";
    // Two GetPluginFactory calls are matched by two releases: this one and the one just before
    // dlclose.
    factory->release();

    PFactoryInfo info {};
    ASSERT_EQ (factory->getFactoryInfo (&info), kResultOk);
    EXPECT_STREQ (info.vendor, "Harrowfen");
    EXPECT_STREQ (info.url, "");
    EXPECT_STREQ (info.email, "");
    EXPECT_EQ (info.flags, PFactoryInfo::kUnicode);

    IPluginFactory2* factory2 = nullptr;
    // A successful queryInterface hands out a reference of its own, given back by
    // factory2->release() at the end.
    ASSERT_EQ (factory->queryInterface (IPluginFactory2::iid, reinterpret_cast<void**> (&factory2)), kResultOk);

    ASSERT_EQ (factory->countClasses(), 2);
    const struct { const char* category; FUID id; } expected[] = {
        // The framework builds the component id from fixed words of its own and the two codes.
        { kVstAudioEffectClass, FUID (0xABCDEF01, 0x9182FAEB, makerCode, pluginCode) },
        { kVstComponentControllerClass, FUID (0xABCDEF01, 0x1234ABCD, makerCode, pluginCode) },
    };

    for (int i = 0; i < 2; ++i)
    {
        SCOPED_TRACE (i);
        PClassInfo2 classInfo {};
        ASSERT_EQ (factory2->getClassInfo2 (i, &classInfo), kResultOk);
        // Both classes must agree in every field except the id and the category.
        EXPECT_EQ (FUID::fromTUID (classInfo.cid), expected[i].id);
        EXPECT_STREQ (classInfo.category, expected[i].category);
        EXPECT_EQ (classInfo.cardinality, PClassInfo::kManyInstances);
        EXPECT_STREQ (classInfo.name, "Quillmere");
        EXPECT_EQ (classInfo.classFlags, 0u);
        EXPECT_STREQ (classInfo.subCategories, "Fx|Reverb");
        EXPECT_STREQ (classInfo.vendor, "Harrowfen");
        EXPECT_STREQ (classInfo.version, "1.0.3");
        EXPECT_STREQ (classInfo.sdkVersion, kVstVersionString);
    }

    // Released before the module is unloaded, since their code lives in it.
    factory2->release();
    factory->release();
    dlclose (module);
}

//==============================================================================
TEST (Vst2Identity, EffectRecordAndDispatcherAnswers)
{
    auto instance = createInstance (Format::vst2, 48000.0, 512);
    ASSERT_NE (instance, nullptr);
    // For a VST2 instance the framework's platform data is the plug-in's AEffect record.
    auto* effect = static_cast<AEffect*> (instance->getPlatformSpecificData());
    ASSERT_NE (effect, nullptr);

    EXPECT_EQ (effect->magic, 0x56737450);
    EXPECT_EQ (effect->numPrograms, 1);
    EXPECT_EQ (effect->numParams, 7);
    EXPECT_EQ (effect->numInputs, 64);
    EXPECT_EQ (effect->numOutputs, 64);
    EXPECT_EQ (effect->initialDelay, 0);
    // The record's unique id is the same code that the VST3 class ids embed.
    EXPECT_EQ ((juce::uint32) effect->uniqueID, pluginCode);
    EXPECT_EQ (effect->version, 0x10003);
    // Editor, replacing processing, program chunks, no sound in stop; no double precision.
    EXPECT_EQ (effect->flags & 0x1231, 0x231);

    // Calls the dispatcher with value 0 and opt 0.0f; only the opcode, index and pointer vary in
    // the calls that follow.
    auto dispatch = [effect] (int opcode, int index = 0, void* ptr = nullptr)
    {
        return effect->dispatcher (effect, opcode, index, 0, ptr, 0.0f);
    };

    // One zeroed buffer serves every text query, so each STREQ check relies on that answer writing
    // its own terminated string over the last.
    char text[256] {};
    EXPECT_EQ (dispatch (35), 1) << "effect category";
    dispatch (45, 0, text);
    EXPECT_STREQ (text, "Quillmere");
    dispatch (47, 0, text);
    EXPECT_STREQ (text, "Harrowfen");
    dispatch (48, 0, text);
    EXPECT_STREQ (text, "Quillmere");
    EXPECT_EQ (dispatch (49), 0x10003);
    EXPECT_EQ (dispatch (52), 0) << "tail";
    EXPECT_EQ (dispatch (58), 2400);

    // Expected answers follow VST2's three-way canDo reply: 1 for yes, -1 for no, 0 for unknown,
    // so an unknown query must give 0.
    const struct { const char* canDo; juce::pointer_sized_int answer; } canDos[] = {
        { "receiveVstMidiEvent", -1 }, { "sendVstMidiEvent", -1 }, { "receiveVstTimeInfo", 1 },
        { "bypass", 1 }, { "MPE", 0 }, { "somethingElse", 0 },
    };
    for (const auto& c : canDos)
        EXPECT_EQ (dispatch (51, 0, const_cast<char*> (c.canDo)), c.answer) << c.canDo;
    // This query's answer is compared as an unsigned 32-bit value.
    EXPECT_EQ ((juce::uint32) dispatch (51, 0, const_cast<char*> ("hasCockosExtensions")), 0xbeef0000u);
}
}
