// Opens and closes the editors of the built plug-ins the way a host does: two instances
// at once, twice, for the VST3 and the VST2 deliverable; and changes the channel counts from
// the host while a window is open. Needs an X server (xvfb-run); the X-level screenshots are
// kept in the build folder.
#include "HostRig.h"

#include "support/DrawnText.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <csignal>
#include <memory>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace QM::HostTest;

namespace
{
    // The whole X screen as a PNG, through imagemagick: a hosted editor is a window of its
    // own, which the host cannot snapshot as a component. Started with posix_spawn, not
    // fork: a child forked from this many-threaded process can hang for good in the
    // sanitizer's allocator lock before it reaches exec.
    juce::Image grabScreen (const juce::File& png)
    {
        const auto path = png.getFullPathName().toStdString();
        char program[] = "import", window[] = "-window", root[] = "root";
        char* const argv[] = { program, window, root, const_cast<char*> (path.c_str()), nullptr };

        png.deleteFile(); // never judge an earlier look's picture
        pid_t child = 0;
        if (posix_spawnp (&child, program, nullptr, nullptr, argv, environ) != 0)
            return {};

        int status = 0;
        for (int waited = 0; waitpid (child, &status, WNOHANG) == 0; waited += 10)
        {
            if (waited > 20000)
            {
                kill (child, SIGKILL);
                waitpid (child, &status, 0);
                return {};
            }
            juce::Thread::sleep (10);
        }
        return juce::ImageFileFormat::loadFrom (png);
    }

    bool isGradientTop (juce::Colour colour)
    {
        return std::abs (colour.getRed() - 0xe5) <= 2 && std::abs (colour.getGreen() - 0xe5) <= 2 && std::abs (colour.getBlue() - 0xe5) <= 2;
    }

    // The panel's path box, in the panel's coordinates. The host's home folder holds no
    // matrix, so the editor shows that folder there.
    const juce::Rectangle<int> pathBox { 200, 210, 422, 22 };

    // The panel's channel lists, in the panel's coordinates.
    const juce::Rectangle<int> inputsList { 40, 46, 100, 20 };
    const juce::Rectangle<int> outputsList { 700, 126, 100, 20 };

    // Pixels that differ between two equally sized areas of the screen.
    int differingPixels (const juce::Image& image, juce::Rectangle<int> a, juce::Rectangle<int> b)
    {
        int count = 0;
        for (int y = 0; y < a.getHeight(); ++y)
            for (int x = 0; x < a.getWidth(); ++x)
            {
                const auto p = image.getPixelAt (a.getX() + x, a.getY() + y);
                const auto q = image.getPixelAt (b.getX() + x, b.getY() + y);
                if (std::abs (p.getRed() - q.getRed()) + std::abs (p.getGreen() - q.getGreen()) + std::abs (p.getBlue() - q.getBlue()) > 6)
                    ++count;
            }
        return count;
    }

    void setCount (juce::AudioPluginInstance& instance, const juce::String& name, int count)
    {
        auto* parameter = parameterNamed (instance, name);
        ASSERT_NE (parameter, nullptr) << name;
        parameter->setValueNotifyingHost (static_cast<float> (count - 1) / 63.0f);
    }

    class PluginEditors : public ::testing::TestWithParam<Format>
    {
    protected:
        void SetUp() override
        {
            if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
                GTEST_SKIP() << "no X display";
        }
    };
}

TEST_P (PluginEditors, OpenAndCloseTwiceWithTwoInstancesAtOnce)
{
    const auto format = GetParam();
    std::vector<std::unique_ptr<juce::AudioPluginInstance>> instances;

    for (int i = 0; i < 2; ++i)
    {
        instances.push_back (createInstance (format, 48000.0, 512));
        ASSERT_NE (instances.back(), nullptr);
        ASSERT_TRUE (instances.back()->hasEditor());
    }

    for (int round = 0; round < 2; ++round)
    {
        std::vector<std::unique_ptr<juce::AudioProcessorEditor>> editors;

        for (size_t i = 0; i < instances.size(); ++i)
        {
            editors.emplace_back (instances[i]->createEditorIfNeeded());
            ASSERT_NE (editors.back(), nullptr);
            auto& editor = *editors.back();
            editor.setTopLeftPosition (10, 10 + 350 * static_cast<int> (i));
            editor.addToDesktop (0);
            editor.setVisible (true);
        }

        pump (700);

        for (auto& editor : editors)
        {
            EXPECT_EQ (editor->getWidth(), 850);
            EXPECT_EQ (editor->getHeight(), 330);
        }

        // Other test programs share the X screen and may cover or uncover ours, and a loaded
        // machine paints late: look several times before judging the windows and the text.
        const auto png = juce::File (QM_TEST_BINARY_DIR).getChildFile ("host-editors-" + juce::String (nameOf (format)) + "-" + juce::String (round + 1) + ".png");
        juce::Image screen;
        QM::Test::DrawnText path;

        for (int look = 0; look < 20; ++look, pump (300))
        {
            screen = grabScreen (png);
            ASSERT_TRUE (screen.isValid()) << "imagemagick's import is needed";
            path = QM::Test::readDrawnText (screen, pathBox.translated (10, 10).reduced (2),
                                            juce::Colour (0xff000023), juce::Colour (0xff13b1e2));

            if (isGradientTop (screen.getPixelAt (15, 10)) && isGradientTop (screen.getPixelAt (15, 360))
                && path.inkPixels > 20 && path.offColourPixels == 0)
                break;
        }

        // 5 pixels right of each window's left edge the panel's gradient starts.
        EXPECT_TRUE (isGradientTop (screen.getPixelAt (15, 10))) << screen.getPixelAt (15, 10).toDisplayString (false);
        EXPECT_TRUE (isGradientTop (screen.getPixelAt (15, 360))) << screen.getPixelAt (15, 360).toDisplayString (false);

        // The folder is written while the window is built and must still come out in cyan.
        EXPECT_GT (path.inkPixels, 20) << png.getFullPathName();
        EXPECT_EQ (path.offColourPixels, 0) << "path text not drawn in cyan: " << png.getFullPathName();

        editors.clear();
        pump (200);
    }

    instances.clear();
    pump (100);
}

// The host sets "INS" 5 and "OUTS" 4 while one window is open: its lists must come to look
// like those of a second window that was opened on those counts.
TEST_P (PluginEditors, ChannelListsFollowTheHost)
{
    const auto format = GetParam();
    auto changed = createInstance (format, 48000.0, 512);
    auto reference = createInstance (format, 48000.0, 512);
    ASSERT_NE (changed, nullptr);
    ASSERT_NE (reference, nullptr);
    ASSERT_NO_FATAL_FAILURE (setCount (*reference, "Inputs", 5));
    ASSERT_NO_FATAL_FAILURE (setCount (*reference, "Outputs", 4));
    pump (300);

    std::vector<std::unique_ptr<juce::AudioProcessorEditor>> editors;
    const juce::Point<int> origins[] = { { 10, 10 }, { 10, 360 } };

    for (auto* instance : { changed.get(), reference.get() })
    {
        editors.emplace_back (instance->createEditorIfNeeded());
        ASSERT_NE (editors.back(), nullptr);
        editors.back()->setTopLeftPosition (origins[editors.size() - 1]);
        editors.back()->addToDesktop (0);
        editors.back()->setVisible (true);
    }

    const auto png = juce::File (QM_TEST_BINARY_DIR).getChildFile ("host-channel-lists-" + juce::String (nameOf (format)) + ".png");
    const auto onChanged = [&] (juce::Rectangle<int> area) { return area + origins[0]; };
    const auto onReference = [&] (juce::Rectangle<int> area) { return area + origins[1]; };
    juce::Image screen;

    // Before: the first window shows 2 / 2, unlike the reference.
    for (int look = 0; look < 20; ++look, pump (300))
    {
        screen = grabScreen (png);
        ASSERT_TRUE (screen.isValid()) << "imagemagick's import is needed";
        if (isGradientTop (screen.getPixelAt (15, 10)) && isGradientTop (screen.getPixelAt (15, 360))
            && differingPixels (screen, onChanged (inputsList), onReference (inputsList)) > 0)
            break;
    }
    const auto before = screen;
    ASSERT_GT (differingPixels (before, onChanged (inputsList), onReference (inputsList)), 0) << png.getFullPathName();
    ASSERT_GT (differingPixels (before, onChanged (outputsList), onReference (outputsList)), 0) << png.getFullPathName();

    ASSERT_NO_FATAL_FAILURE (setCount (*changed, "Inputs", 5));
    ASSERT_NO_FATAL_FAILURE (setCount (*changed, "Outputs", 4));

    for (int look = 0; look < 20; ++look, pump (300))
    {
        screen = grabScreen (png);
        ASSERT_TRUE (screen.isValid());
        // Two windows not yet painted again also look alike: wait for the gradient too.
        if (isGradientTop (screen.getPixelAt (15, 10))
            && differingPixels (screen, onChanged (inputsList), onReference (inputsList)) == 0
            && differingPixels (screen, onChanged (outputsList), onReference (outputsList)) == 0)
            break;
    }

    EXPECT_TRUE (isGradientTop (screen.getPixelAt (15, 10))) << png.getFullPathName();
    EXPECT_EQ (differingPixels (screen, onChanged (inputsList), onReference (inputsList)), 0) << png.getFullPathName();
    EXPECT_EQ (differingPixels (screen, onChanged (outputsList), onReference (outputsList)), 0) << png.getFullPathName();

    EXPECT_FLOAT_EQ (parameterNamed (*changed, "Inputs")->getValue(), 4.0f / 63.0f);

    editors.clear();
    pump (200);
}

INSTANTIATE_TEST_SUITE_P (BuiltPlugins, PluginEditors, ::testing::Values (Format::vst3, Format::vst2),
                          [] (const auto& info) { return info.param == Format::vst3 ? "VST3" : "VST2"; });
