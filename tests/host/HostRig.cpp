/*
 * Host-side helpers that find the built plug-in binaries, load them through JUCE's format manager,
 * and move state in and out the way a host does. createInstance goes through describe,
 * pluginFormat and the single static formatManager. VST2 state travels as a raw chunk; VST3 state
 * is the component blob inside the host's "VST3PluginState" XML, whose "IComponent" child holds it
 * in base64. SparseMatrix draws random three-tap responses from a seed, writes them as a "Multi"
 * WAV, and computes their direct convolution in double precision as the reference.
 */
#include "HostRig.h"

#include <sndfile.h>

#include <random>

namespace QM::HostTest
{
juce::File pluginFile (Format format)
{
    // VST2 is loaded from the shared object itself, while VST3 needs the bundle folder three
    // levels above it.
    if (format == Format::vst2)
        return juce::File (QM_VST2_BINARY);

    // <bundle>.vst3/Contents/x86_64-linux/<name>.so
    return juce::File (QM_VST3_BINARY).getParentDirectory().getParentDirectory().getParentDirectory();
}

juce::AudioPluginFormatManager& formatManager()
{
    static juce::AudioPluginFormatManager manager;
    // Formats are added only on the first call, so later calls do not register them again.
    if (manager.getNumFormats() == 0)
        manager.addDefaultFormats();
    return manager;
}

juce::AudioPluginFormat& pluginFormat (Format format)
{
    auto& manager = formatManager();
    for (int i = 0; i < manager.getNumFormats(); ++i)
        if (manager.getFormat (i)->getName() == nameOf (format))
            return *manager.getFormat (i);

    // Reached when no registered format has the name, for example when the host was built without
    // that format.
    throw std::runtime_error ("format not built into the host");
}

juce::PluginDescription describe (Format format)
{
    juce::OwnedArray<juce::PluginDescription> found;
    pluginFormat (format).findAllTypesForFile (found, pluginFile (format).getFullPathName());
    // Zero types or several types both throw, so a test never picks one of many by chance.
    if (found.size() != 1)
        throw std::runtime_error ("expected one plug-in in " + pluginFile (format).getFullPathName().toStdString());
    return *found[0];
}

std::unique_ptr<juce::AudioPluginInstance> createInstance (Format format, double sampleRate, int blockSize)
{
    juce::String error;
    auto instance = formatManager().createPluginInstance (describe (format), sampleRate, blockSize, error);
    // This is a non-fatal failure and nullptr is still returned, so callers must check it with
    // ASSERT_NE.
    if (instance == nullptr)
        ADD_FAILURE() << error;
    return instance;
}

juce::MemoryBlock readPluginState (Format format, juce::AudioPluginInstance& instance)
{
    juce::MemoryBlock block;

    if (format == Format::vst2)
    {
        juce::VSTPluginFormat::getChunkData (&instance, block, false);
        return block;
    }

    instance.getStateInformation (block);
    // An empty block comes back when the XML cannot be read or has no "IComponent" child.
    const auto head = juce::AudioProcessor::getXmlFromBinary (block.getData(), (int) block.getSize());
    juce::MemoryBlock component;
    if (head != nullptr)
        if (auto* child = head->getChildByName ("IComponent"))
            component.fromBase64Encoding (child->getAllSubText());
    return component;
}

void writePluginState (Format format, juce::AudioPluginInstance& instance, const juce::MemoryBlock& pluginState)
{
    if (format == Format::vst2)
    {
        juce::VSTPluginFormat::setChunkData (&instance, pluginState.getData(), (int) pluginState.getSize(), false);
        return;
    }

    // The host's own wrapping of a VST3 component state.
    juce::XmlElement head ("VST3PluginState");
    head.createNewChildElement ("IComponent")->addTextElement (pluginState.toBase64Encoding());
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary (head, block);
    instance.setStateInformation (block.getData(), (int) block.getSize());
}

juce::MemoryBlock makePluginState (const std::map<juce::String, juce::String>& rootAttributes,
                                   const std::map<juce::String, double>& parameterValues)
{
    juce::XmlElement root ("PARAMETERS");
    for (const auto& [name, value] : rootAttributes)
        root.setAttribute (name, value);
    // std::map keeps ids sorted, so for example { "INS", 64 } always becomes <PARAM id="INS"
    // value="64"/> in the same order.
    for (const auto& [id, value] : parameterValues)
    {
        auto* child = root.createNewChildElement ("PARAM");
        child->setAttribute ("id", id);
        child->setAttribute ("value", value);
    }

    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary (root, block);
    return block;
}

juce::AudioProcessorParameter* parameterNamed (juce::AudioPluginInstance& instance, const juce::String& name)
{
    for (auto* parameter : instance.getParameters())
        if (parameter->getName (100) == name)
            return parameter;
    return nullptr;
}

void pump (int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

//==============================================================================
SparseMatrix::SparseMatrix (int outs, int ins, int responseLength, std::uint32_t seed)
    : outputs (outs), inputs (ins), length (responseLength)
{
    std::mt19937 rng (seed);
    // A fixed seed gives the same taps on every run. Two taps of one cell may share a delay, and
    // both write and convolve add them up.
    std::uniform_int_distribution<int> delay (0, length - 1);
    std::uniform_real_distribution<float> gain (-0.05f, 0.05f);

    taps.resize ((std::size_t) outputs, std::vector<std::vector<Tap>> ((std::size_t) inputs));
    for (auto& row : taps)
        for (auto& cell : row)
            for (int k = 0; k < 3; ++k)
                cell.push_back ({ delay (rng), gain (rng) });
}

void SparseMatrix::write (const juce::File& file, int sampleRate) const
{
    SF_INFO info {};
    info.channels = outputs;
    info.samplerate = sampleRate;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* handle = sf_open (file.getFullPathName().toRawUTF8(), SFM_WRITE, &info);
    // A failed ASSERT returns from this void function before anything is written.
    ASSERT_NE (handle, nullptr) << sf_strerror (nullptr);

    // "Multi" layout: channel o holds the responses of output o to every input in turn.
    const auto frames = (std::size_t) (inputs * length);
    std::vector<float> interleaved (frames * (std::size_t) outputs, 0.0f);
    for (int o = 0; o < outputs; ++o)
        for (int i = 0; i < inputs; ++i)
            for (const auto& tap : taps[(std::size_t) o][(std::size_t) i])
                interleaved[(std::size_t) (i * length + tap.delay) * (std::size_t) outputs + (std::size_t) o] += tap.gain;

    sf_writef_float (handle, interleaved.data(), (sf_count_t) frames);
    sf_close (handle);
}

std::vector<std::vector<double>> SparseMatrix::convolve (const std::vector<Test::Signal>& in, std::size_t n) const
{
    std::vector<std::vector<double>> out ((std::size_t) outputs, std::vector<double> (n, 0.0));
    for (std::size_t o = 0; o < (std::size_t) outputs; ++o)
        for (std::size_t i = 0; i < (std::size_t) inputs; ++i)
            for (const auto& tap : taps[o][i])
                for (std::size_t t = (std::size_t) tap.delay; t < n; ++t)
                    out[o][t] += (double) tap.gain * (double) in[i][t - (std::size_t) tap.delay];
    return out;
}
}
