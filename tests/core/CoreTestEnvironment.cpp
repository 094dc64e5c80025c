// Process-wide set-up for the core tests: a private home folder (the processors' logs go
// to its .config folder), one JUCE GUI initialisation (timers and messages need it), and a
// warning-box presenter that records instead of opening windows.
#include "CoreTestRig.h"

#include <cstdlib>
#include <unistd.h>

namespace QM::CoreTest
{
    std::vector<ShownBox>& shownBoxes()
    {
        static std::vector<ShownBox> boxes;
        return boxes;
    }

    juce::File testConfigFolder()
    {
        static const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                       .getChildFile ("quillmere-core-home-" + juce::String (getpid()));
        return folder;
    }
}

namespace
{
    class CoreTestEnvironment : public ::testing::Environment
    {
    public:
        void SetUp() override
        {
            const auto folder = QM::CoreTest::testConfigFolder();
            folder.deleteRecursively();
            folder.createDirectory();
            setenv ("HOME", folder.getFullPathName().toRawUTF8(), 1);

            gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
            QM::WarningBox::setPresenter ([] (QM::WarningBox::Mode mode, const juce::String& title, const juce::String& message)
            {
                QM::CoreTest::shownBoxes().push_back ({ mode, title, message, juce::Thread::getCurrentThreadId() });
            });
        }

        void TearDown() override
        {
            QM::WarningBox::setPresenter ({});
            gui.reset();
            QM::CoreTest::testConfigFolder().deleteRecursively();
        }

    private:
        std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui;
    };

    [[maybe_unused]] const auto* const environment = ::testing::AddGlobalTestEnvironment (new CoreTestEnvironment());
}
