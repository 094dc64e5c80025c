// Process-wide set-up for the host tests: a private home folder (the plug-ins write their
// logs under it), Xlib made safe as a host makes it, and one JUCE GUI initialisation for
// the host's message thread.
#include "HostRig.h"

#include <X11/Xlib.h>

#include <cstdlib>
#include <unistd.h>

namespace
{
    int ignoreXErrors (Display*, XErrorEvent*) { return 0; }

    // Before main, as a real host does: under Xvfb a plug-in's message box can draw a
    // harmless X error, which Xlib's default handler turns into exit(1).
    const bool xlibPrepared = []
    {
        XInitThreads();
        XSetErrorHandler (ignoreXErrors);
        return true;
    }();

    class HostTestEnvironment : public ::testing::Environment
    {
    public:
        void SetUp() override
        {
            home.deleteRecursively();
            home.createDirectory();
            setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
            gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        }

        void TearDown() override
        {
            gui.reset();
            home.deleteRecursively();
        }

    private:
        juce::File home { juce::File (QM_TEST_BINARY_DIR).getChildFile ("host-test-home-" + juce::String (getpid())) };
        std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui;
    };

    [[maybe_unused]] const auto* const environment = ::testing::AddGlobalTestEnvironment (new HostTestEnvironment());
}
