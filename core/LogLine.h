#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace QM
{
    // Writes one line to the instance's log.
    using LogLine = std::function<void (const juce::String&)>;
}
