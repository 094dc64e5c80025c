// Process-wide set-up for the editor tests: a private home folder (the editor scans the
// home folder when no matrix is remembered, and each processor writes a log under it),
// Xlib made safe before JUCE opens the display, and one JUCE GUI initialisation.
#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xlib.h>

#include <cstdlib>
#include <memory>
#include <unistd.h>

namespace
{
    int ignoreXErrors (Display*, XErrorEvent*) { return 0; }

    juce::File makePrivateHome()
    {
        const auto home = juce::File (QM_TEST_BINARY_DIR).getChildFile ("editor-test-home-" + juce::String (getpid()));
        home.deleteRecursively();
        home.createDirectory();
        return home;
    }

    class GuiTestEnvironment : public ::testing::Environment
    {
    public:
        void SetUp() override
        {
            home = makePrivateHome();
            setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
            unsetenv ("XDG_CONFIG_HOME");
            gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        }

        void TearDown() override
        {
            gui.reset();
            home.deleteRecursively();
        }

    private:
        juce::File home;
        std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui;
    };

    // Before main: a bare Xvfb answers some of JUCE's requests with errors that Xlib's
    // default handler turns into exit(1).
    const bool xlibPrepared = []
    {
        XInitThreads();
        XSetErrorHandler (ignoreXErrors);
        return true;
    }();

    [[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment (new GuiTestEnvironment());
}
