#include "core/QuillmereAudioProcessor.h"
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new QuillmereAudioProcessor(); }
