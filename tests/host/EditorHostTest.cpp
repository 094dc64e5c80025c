// Opens and closes the editors of the built plug-ins the way a host does: two instances
// at once, twice, for the VST3 and the VST2 deliverable. Needs an X server (xvfb-run).
// The program defines QM_VST3_PLUGIN_PATH and QM_VST2_PLUGIN_PATH (the built plug-ins) and
// QM_TEST_BINARY_DIR (where the X-level screenshots go).
#include <gtest/gtest.h>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <vector>

namespace
{
    void pumpMessages (int milliseconds)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
    }

    std::unique_ptr<juce::AudioPluginInstance> loadPlugin (juce::AudioPluginFormatManager& formats, const juce::String& path)
    {
        juce::OwnedArray<juce::PluginDescription> found;

        for (auto* format : formats.getFormats())
            if (format->fileMightContainThisPluginType (path))
                format->findAllTypesForFile (found, path);

        if (found.isEmpty())
            return {};

        juce::String error;
        auto instance = formats.createPluginInstance (*found.getFirst(), 48000.0, 512, error);
        EXPECT_TRUE (error.isEmpty()) << error;
        return instance;
    }

    // The whole X screen as a PNG, through imagemagick: a hosted editor is a window of its
    // own, which the host cannot snapshot as a component.
    juce::Image grabScreen (const juce::File& png)
    {
        juce::ChildProcess import;

        juce::StringArray command { "import", "-window", "root" };
        command.add (png.getFullPathName());

        if (! import.start (command))
            return {};

        import.waitForProcessToFinish (20000);
        return juce::ImageFileFormat::loadFrom (png);
    }

    bool isGradientTop (juce::Colour colour)
    {
        return std::abs (colour.getRed() - 0xe5) <= 2 && std::abs (colour.getGreen() - 0xe5) <= 2 && std::abs (colour.getBlue() - 0xe5) <= 2;
    }

    class PluginEditors : public ::testing::TestWithParam<const char*>
    {
    protected:
        void SetUp() override
        {
            if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
                GTEST_SKIP() << "no X display";

            formats.addFormat (new juce::VST3PluginFormat());
            formats.addFormat (new juce::VSTPluginFormat());
        }

        juce::AudioPluginFormatManager formats;
    };
}

TEST_P (PluginEditors, OpenAndCloseTwiceWithTwoInstancesAtOnce)
{
    const juce::String path (GetParam());
    ASSERT_TRUE (juce::File (path).exists()) << path;

    std::vector<std::unique_ptr<juce::AudioPluginInstance>> instances;
    for (int i = 0; i < 2; ++i)
    {
        instances.push_back (loadPlugin (formats, path));
        ASSERT_NE (instances.back(), nullptr);
        ASSERT_TRUE (instances.back()->hasEditor());
    }

    const auto format = juce::File (path).getFileExtension() == ".vst3" ? juce::String ("vst3") : juce::String ("vst2");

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

        pumpMessages (700);

        for (auto& editor : editors)
        {
            EXPECT_EQ (editor->getWidth(), 850);
            EXPECT_EQ (editor->getHeight(), 330);
        }

        const auto png = juce::File (QM_TEST_BINARY_DIR).getChildFile ("host-editors-" + format + "-" + juce::String (round + 1) + ".png");
        const auto screen = grabScreen (png);

        if (screen.isValid())
        {
            // 5 pixels right of each window's left edge the panel's gradient starts.
            EXPECT_TRUE (isGradientTop (screen.getPixelAt (15, 10))) << screen.getPixelAt (15, 10).toDisplayString (false);
            EXPECT_TRUE (isGradientTop (screen.getPixelAt (15, 360))) << screen.getPixelAt (15, 360).toDisplayString (false);
        }

        editors.clear();
        pumpMessages (200);
    }

    instances.clear();
    pumpMessages (100);
}

INSTANTIATE_TEST_SUITE_P (BuiltPlugins, PluginEditors,
                          ::testing::Values (QM_VST3_PLUGIN_PATH, QM_VST2_PLUGIN_PATH),
                          [] (const auto& info) { return info.index == 0 ? std::string ("Vst3") : std::string ("Vst2"); });
