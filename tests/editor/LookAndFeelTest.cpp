#include "EditorTestRig.h"

#include "editor/LookAndFeel.h"

using namespace QM::EditorTest;

namespace
{
    // Draws into a transparent ARGB image and returns it.
    template <typename Drawing>
    juce::Image render (int width, int height, Drawing&& drawing)
    {
        juce::Image image (juce::Image::ARGB, width, height, true);
        juce::Graphics g (image);
        drawing (g);
        return image;
    }

    bool isTransparent (const juce::Image& image, int x, int y)
    {
        return image.getPixelAt (x, y).getAlpha() == 0;
    }
}

TEST (SharedLookAndFeel, OutlivesAClosedEditorAndGoesWithTheLast)
{
    {
        EditorRig first;
        EditorRig second;
        first.openEditor();
        second.openEditor();

        auto* shared = QM::LookAndFeel::getInstanceWithoutCreating();
        ASSERT_NE (shared, nullptr);
        EXPECT_EQ (&first.ui().getLookAndFeel(), shared);
        EXPECT_EQ (&second.ui().getLookAndFeel(), shared);
        EXPECT_EQ (QM::LookAndFeel::getNumUsers(), 2);

        first.closeEditor();
        EXPECT_EQ (QM::LookAndFeel::getInstanceWithoutCreating(), shared);
        EXPECT_EQ (&second.ui().getLookAndFeel(), shared);

        // The remaining editor still paints with it (a freed instance would show here under ASan).
        const auto snapshot = second.editor->createComponentSnapshot (second.editor->getLocalBounds());
        EXPECT_EQ (snapshot.getPixelAt (5, 0), juce::Colour (0xffe5e5e5));

        second.closeEditor();
        EXPECT_EQ (QM::LookAndFeel::getInstanceWithoutCreating(), nullptr);
        EXPECT_EQ (QM::LookAndFeel::getNumUsers(), 0);
    }

    EditorRig third;
    third.openEditor();
    EXPECT_NE (QM::LookAndFeel::getInstanceWithoutCreating(), nullptr);
    EXPECT_EQ (QM::LookAndFeel::getNumUsers(), 1);
}

TEST (SharedLookAndFeel, HoldsThePaletteAndColourTable)
{
    QM::LookAndFeel lookAndFeel;
    const juce::uint32 palette[] = { 0xffd6cab4, 0xffe5e5e5, 0xffdeaa87, 0xff6d6d6d, 0xffc0c0c0, 0xff606060 };

    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ (lookAndFeel.palette[i].getARGB(), palette[i]) << i;

    struct Entry { int id; juce::uint32 colour; };
    const Entry table[] = {
        { 0x1000201, 0xff13b1e2 }, { 0x1000200, 0xff000023 }, { 0x1005400, 0xff606060 }, { 0x1005410, 0xff606060 },
        { 0x1000b00, 0xffe5e5e5 }, { 0x1000a00, 0xff606060 }, { 0x1000c00, 0xff606060 }, { 0x1000d00, 0xffe5e5e5 },
        { 0x1000e00, 0xff606060 }, { 0x1000f00, 0xff606060 }, { 0x1000281, 0xff606060 }, { 0x1001311, 0xff6d6d6d },
        { 0x1001400, 0xff606060 }, { 0x1000100, 0xffe5e5e5 }, { 0x1000103, 0xff606060 }, { 0x1000102, 0xff606060 },
        { 0x1006501, 0xff606060 }, { 0x1006502, 0xff606060 },
    };

    for (const auto& entry : table)
        EXPECT_EQ (lookAndFeel.findColour (entry.id).getARGB(), entry.colour) << std::hex << entry.id;

    // Untouched ids keep the dark scheme of the base.
    const juce::LookAndFeel_V4 dark;
    EXPECT_EQ (lookAndFeel.findColour (juce::ResizableWindow::backgroundColourId), dark.findColour (juce::ResizableWindow::backgroundColourId));
}

TEST (SharedLookAndFeel, EmbedsTwoTypefacesAndFixesLabelAndButtonFonts)
{
    QM::LookAndFeel lookAndFeel;
    EXPECT_EQ (lookAndFeel.defaultFont.getTypefaceName(), "Liberation Sans");
    EXPECT_EQ (lookAndFeel.titleFont.getTypefaceName(), "Liberation Serif");
    EXPECT_FLOAT_EQ (lookAndFeel.defaultFont.getHeight(), 14.0f);
    EXPECT_FLOAT_EQ (lookAndFeel.titleFont.getHeight(), 28.0f);
    EXPECT_EQ (lookAndFeel.getTypefaceForFont (juce::Font (12.0f))->getName(), "Liberation Sans")
        << "the body typeface is the default sans-serif face";

    juce::Label title ("titleLabel", "Quillmere");
    juce::Label other ("pathLabel", "current path:");
    other.setFont (juce::Font (30.0f, juce::Font::bold));

    EXPECT_EQ (lookAndFeel.getLabelFont (title).getTypefaceName(), "Liberation Serif");
    EXPECT_FLOAT_EQ (lookAndFeel.getLabelFont (title).getHeight(), 28.0f);
    EXPECT_EQ (lookAndFeel.getLabelFont (other).getTypefaceName(), "Liberation Sans");
    EXPECT_FLOAT_EQ (lookAndFeel.getLabelFont (other).getHeight(), 14.0f);

    juce::TextButton button ("rescan");
    EXPECT_FLOAT_EQ (lookAndFeel.getTextButtonFont (button, 40).getHeight(), 14.0f);
    EXPECT_EQ (lookAndFeel.getTextButtonFont (button, 40).getTypefaceName(), "Liberation Sans");
}

TEST (SharedLookAndFeel, DrawsRoundTickBoxes)
{
    QM::LookAndFeel lookAndFeel;
    juce::ToggleButton toggle ("autoreload");
    toggle.setLookAndFeel (&lookAndFeel);

    const auto unticked = render (20, 20, [&] (juce::Graphics& g) { lookAndFeel.drawTickBox (g, toggle, 0, 0, 20, 20, false, true, false, false); });
    const auto ticked = render (20, 20, [&] (juce::Graphics& g) { lookAndFeel.drawTickBox (g, toggle, 0, 0, 20, 20, true, true, false, false); });

    EXPECT_TRUE (isTransparent (unticked, 10, 10));
    EXPECT_TRUE (isTransparent (unticked, 0, 0)) << "a circle leaves the corners empty";
    EXPECT_FALSE (isTransparent (unticked, 10, 0));
    EXPECT_EQ (ticked.getPixelAt (10, 10), juce::Colour (0xff606060));
    EXPECT_TRUE (isTransparent (ticked, 10, 1)) << "the filled circle lies 2 pixels inside the outline";

    toggle.setColour (juce::TextButton::textColourOnId, juce::Colour (0xff00ff00));
    const auto ownColour = render (20, 20, [&] (juce::Graphics& g) { lookAndFeel.drawTickBox (g, toggle, 0, 0, 20, 20, true, true, false, false); });
    EXPECT_EQ (ownColour.getPixelAt (10, 10), juce::Colour (0xff00ff00));
    toggle.setLookAndFeel (nullptr);
}

TEST (SharedLookAndFeel, FramesGroupsBelowTheirCaption)
{
    QM::LookAndFeel lookAndFeel;
    juce::GroupComponent group ("matrixGroup", "matrix");
    group.setLookAndFeel (&lookAndFeel);

    const auto image = render (200, 100, [&] (juce::Graphics& g) {
        lookAndFeel.drawGroupComponentOutline (g, 200, 100, "matrix", juce::Justification::centredLeft, group);
    });

    EXPECT_EQ (image.getPixelAt (150, 20).getARGB(), 0xff606060u) << "top edge at y = 20";
    EXPECT_EQ (image.getPixelAt (0, 60).getARGB(), 0xff606060u);
    EXPECT_EQ (image.getPixelAt (199, 60).getARGB(), 0xff606060u);
    EXPECT_TRUE (isTransparent (image, 150, 10)) << "nothing above the frame outside the caption";
    EXPECT_TRUE (isTransparent (image, 100, 60));

    bool captionDrawn = false;
    for (int x = 10; x < 110; ++x)
        for (int y = 0; y < 20; ++y)
            captionDrawn = captionDrawn || ! isTransparent (image, x, y);
    EXPECT_TRUE (captionDrawn);
    group.setLookAndFeel (nullptr);
}

TEST (SharedLookAndFeel, DrawsTheKnobFromItsSize)
{
    QM::LookAndFeel lookAndFeel;
    juce::Slider knob (juce::Slider::RotaryVerticalDrag, juce::Slider::NoTextBox);
    knob.setLookAndFeel (&lookAndFeel);
    const auto pi = juce::MathConstants<float>::pi;

    // Angles run clockwise from the top: the value 0.1875 of 1.2 pi .. 2.8 pi points left.
    auto draw = [&] (int w, int h) {
        return render (w, h, [&] (juce::Graphics& g) { lookAndFeel.drawRotarySlider (g, 0, 0, w, h, 0.1875f, 1.2f * pi, 2.8f * pi, knob); });
    };
    auto near = [] (juce::Colour actual, juce::uint32 expected) {
        const juce::Colour e (expected);
        return std::abs (actual.getRed() - e.getRed()) <= 2 && std::abs (actual.getAlpha() - e.getAlpha()) <= 1;
    };

    // 100 x 60: r = 24 about (50, 30), disc radius 16, pointer from 16 to about 5.3 from the centre.
    const auto image = draw (100, 60);
    EXPECT_EQ (image.getPixelAt (40, 30).getARGB(), 0xffc0c0c0u) << "pointer, turned to the left";
    EXPECT_TRUE (near (image.getPixelAt (58, 30), 0xb36d6d6d)) << "disc, alpha 0.7 when not hovered";
    EXPECT_TRUE (isTransparent (image, 50, 30 - 19)) << "between disc and arc";
    EXPECT_EQ (image.getPixelAt (50, 30 - 24).getARGB(), 0xffc0c0c0u) << "track arc beyond the value";
    const auto valueOverTrack = juce::Colour (0xffc0c0c0).overlaidWith (juce::Colour (0xb36d6d6d));
    EXPECT_TRUE (near (image.getPixelAt (28, 40), valueOverTrack.getARGB())) << "value arc over the track, lower left";
    EXPECT_TRUE (isTransparent (image, 50, 59)) << "the gap at the bottom";

    knob.setEnabled (false);
    const auto disabled = draw (100, 60);
    EXPECT_TRUE (near (disabled.getPixelAt (58, 30), 0x80808080));

    // Smaller side 13: r is 0, so no arcs, and the disc shrinks to nothing.
    const auto tiny = draw (13, 40);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 13; ++x)
            ASSERT_TRUE (isTransparent (tiny, x, y)) << x << ", " << y;
    knob.setLookAndFeel (nullptr);
}
