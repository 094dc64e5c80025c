#pragma once

#include <juce_core/juce_core.h>

#include <climits>
#include <cstdlib>

namespace QM
{
    // The C library's atoi rules (leading blanks, one sign, digits up to the first other
    // character, 0 without digits), clamped to the int range instead of overflowing.
    inline int leadingInteger (const juce::String& text)
    {
        const long value = std::strtol (text.toRawUTF8(), nullptr, 10);
        return static_cast<int> (juce::jlimit (static_cast<long> (INT_MIN), static_cast<long> (INT_MAX), value));
    }

    // A file for a path typed or stored as text. Relative texts are taken from the working
    // folder, as juce::File itself would do, without its debug assertion.
    inline juce::File fileFromText (const juce::String& text)
    {
        if (text.isEmpty())
            return {};

        return juce::File::isAbsolutePath (text) ? juce::File (text)
                                                 : juce::File::getCurrentWorkingDirectory().getChildFile (text);
    }
}
