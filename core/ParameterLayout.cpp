#include "core/ParameterLayout.h"

#include "core/NoAutoParameterBool.h"
#include "core/NoAutoParameterChoice.h"
#include "core/NoAutoParameterInt.h"

namespace QM
{
juce::StringArray fftSizeChoices (int blockSize)
{
    const juce::int64 base = blockSize != 0 ? blockSize : 512;
    juce::StringArray choices;

    for (juce::int64 size = 2 * base;; size *= 2)
    {
        choices.add (juce::String (size));
        if (size >= 8192 || size <= 0)
            break;
    }

    return choices;
}

juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout (const juce::AudioProcessor& processor)
{
    using juce::ParameterID;

    juce::AudioProcessorValueTreeState::ParameterLayout layout;

    layout.add (std::make_unique<NoAutoParameterInt> (ParameterID { ParameterIds::ins, 1 }, "Inputs", 1, 64, 2,
                                                      juce::AudioParameterIntAttributes().withLabel ("Ins:")));
    layout.add (std::make_unique<NoAutoParameterInt> (ParameterID { ParameterIds::outs, 1 }, "Outputs", 1, 64, 2,
                                                      juce::AudioParameterIntAttributes().withLabel ("Outs:")));
    layout.add (std::make_unique<juce::AudioParameterFloat> (ParameterID { ParameterIds::gain, 1 }, "Output Gain",
                                                             juce::NormalisableRange<float> (-24.0f, 24.0f, 0.01f, 1.0f, false),
                                                             0.0f));
    layout.add (std::make_unique<NoAutoParameterChoice> (ParameterID { ParameterIds::fftSize, 1 }, "FFT:",
                                                         fftSizeChoices (processor.getBlockSize()), 0));
    layout.add (std::make_unique<NoAutoParameterChoice> (ParameterID { ParameterIds::mode, 1 }, "Mode",
                                                         juce::StringArray { "Multi", "Diagonal" }, 0));
    layout.add (std::make_unique<NoAutoParameterBool> (ParameterID { ParameterIds::zeroLatency, 1 }, "Enables zero-latency", false));
    layout.add (std::make_unique<NoAutoParameterBool> (ParameterID { ParameterIds::filterAutoreload, 1 }, "Autoreload current matrix", false));

    return layout;
}
}
