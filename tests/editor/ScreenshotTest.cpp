#include "EditorTestRig.h"

#include "support/DrawnText.h"

using namespace QM::EditorTest;

namespace
{
    bool near (juce::Colour actual, juce::Colour expected, int tolerance)
    {
        return std::abs (actual.getRed() - expected.getRed()) <= tolerance
            && std::abs (actual.getGreen() - expected.getGreen()) <= tolerance
            && std::abs (actual.getBlue() - expected.getBlue()) <= tolerance;
    }

    int countDarkPixels (const juce::Image& image, juce::Rectangle<int> area)
    {
        int count = 0;
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                count += image.getPixelAt (x, y).getBrightness() < 0.5f ? 1 : 0;
        return count;
    }
}

// Renders the editor under the X server with a matrix loaded, as a user sees it, and keeps
// the picture as editor-screenshot.png in the build folder, for a person to look at (the
// README's picture of the window is this one: doc/make-window-picture.sh).
TEST (Screenshot, RendersTheGradientAndTheControls)
{
    TempFolder temp;
    const auto folder = temp / "matrices";
    ASSERT_TRUE (folder.createDirectory());
    writeMatrix (folder.getChildFile ("hall-4x4.wav"), 4, 4, 12000);
    writeMatrix (folder.getChildFile ("studio-4x4.wav"), 4, 4, 6000);
    EditorRig rig;
    *rig.processor.properties.insParam = 4;
    auto& editor = rig.openEditor();
    ASSERT_EQ (editor.populateMatrixList (folder), 2);
    choose (*rig.ui().matrixCbox, "hall-4x4");
    ASSERT_EQ (rig.ui().statusTbox->getText(), "Filter loaded.");
    ASSERT_EQ (rig.ui().cellsizeTbox->getText(), "12000");
    editor.setTopLeftPosition (150, 420); // clear of the windows the host test checks on the same screen
    editor.addToDesktop (0);
    editor.setVisible (true);
    pump (200);

    const auto snapshot = editor.createComponentSnapshot (editor.getLocalBounds());
    const auto png = juce::File (QM_TEST_BINARY_DIR).getChildFile ("editor-screenshot.png");
    png.deleteFile();
    {
        juce::FileOutputStream out (png);
        ASSERT_TRUE (out.openedOk());
        ASSERT_TRUE (juce::PNGImageFormat().writeImageToStream (snapshot, out));
    }

    const auto image = juce::ImageFileFormat::loadFrom (png);
    ASSERT_TRUE (image.isValid());
    EXPECT_EQ (image.getWidth(), 850);
    EXPECT_EQ (image.getHeight(), 330);

    // Left of every control the gradient runs from light grey at the top to beige at the bottom.
    EXPECT_TRUE (near (image.getPixelAt (5, 0), juce::Colour (0xffe5e5e5), 1)) << image.getPixelAt (5, 0).toDisplayString (false);
    EXPECT_TRUE (near (image.getPixelAt (5, 329), juce::Colour (0xffd6cab4), 2)) << image.getPixelAt (5, 329).toDisplayString (false);
    EXPECT_TRUE (near (image.getPixelAt (5, 165), juce::Colour (0xffe5e5e5).interpolatedWith (juce::Colour (0xffd6cab4), 0.5f), 2));

    // Text boxes are dark, and the title is drawn in the bottom right corner.
    EXPECT_TRUE (near (image.getPixelAt (510, 290), juce::Colour (0xff000023), 8)) << "status box background";
    EXPECT_GT (countDarkPixels (image, { 550, 274, 300, 56 }), 50) << "title text";
    editor.removeFromDesktop();
}

// The boxes written while the window is built (the folder, "Ready.", the host's rate) show
// their text in the look and feel's cyan on the first open. Read from the drawn pixels: a
// box's colour setting only describes text written later.
TEST (Screenshot, TextWrittenWhileTheWindowIsBuiltIsDrawnInTheLookAndFeelsColour)
{
    EditorRig rig;
    rig.processor.properties.setFilterPath ("/no/such/folder/m.wav"); // nothing to scan, no error
    auto& editor = rig.openEditor();
    ASSERT_EQ (rig.ui().statusTbox->getText(), "Ready.");
    ASSERT_EQ (rig.ui().hostfsTbox->getText(), "48000");
    const auto image = editor.createComponentSnapshot (editor.getLocalBounds());

    for (const auto* box : { rig.ui().pathTbox.get(), rig.ui().statusTbox.get(), rig.ui().hostfsTbox.get() })
    {
        const auto drawn = QM::Test::readDrawnText (image, box->getBounds().reduced (2),
                                                    juce::Colour (0xff000023), juce::Colour (0xff13b1e2));
        EXPECT_GT (drawn.inkPixels, 20) << box->getName();
        EXPECT_EQ (drawn.offColourPixels, 0) << box->getName() << ": text not drawn in cyan";
    }
}
