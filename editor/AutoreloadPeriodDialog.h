#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <optional>

namespace QM
{
    // The modal dialog that asks for the autoreload poll period in milliseconds.
    class AutoreloadPeriodDialog
    {
    public:
        explicit AutoreloadPeriodDialog (int currentPeriod);

        // Runs the dialog's modal loop: the typed text read as the C library's atoi would,
        // or nothing when the user cancelled.
        std::optional<int> run();

        // A period must exceed 100 ms; a refused one is told in a modal warning box.
        static bool accepts (int period);

    private:
        juce::AlertWindow window;
    };
}
