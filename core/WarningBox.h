#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace QM
{
    // The warning message box with its single "OK" button. Modal boxes run a nested loop
    // on the message thread; asynchronous ones return at once, from any thread. Tests put
    // their own presenter in place to see what would have been shown.
    class WarningBox
    {
    public:
        enum class Mode
        {
            modal,
            async
        };

        using Presenter = std::function<void (Mode, const juce::String& title, const juce::String& message)>;

        static void show (Mode mode, const juce::String& title, const juce::String& message);

        // Installs a presenter and returns the previous one; an empty one restores the
        // framework's box.
        static Presenter setPresenter (Presenter presenter);

    private:
        static bool canShowWindows();
        static void showFrameworkBox (Mode mode, const juce::String& title, const juce::String& message);
    };
}
