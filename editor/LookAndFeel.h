#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>

namespace QM
{
    // The plug-in's own drawing: palette, the two embedded typefaces, a colour table and
    // five overrides (round tick boxes, captioned group frames, the rotary knob, fixed
    // button and label fonts). One instance is shared by every open editor of the module.
    class LookAndFeel : public juce::LookAndFeel_V4,
                        public juce::DeletedAtShutdown
    {
    public:
        LookAndFeel();
        ~LookAndFeel() override;

        // Editors take the shared instance with acquire() and give it up with release();
        // the release of the last user deletes it, so no editor keeps a dangling one.
        static LookAndFeel* acquire();
        static void release();
        static int getNumUsers();

        juce::Font getTextButtonFont (juce::TextButton&, int buttonHeight) override;
        void drawTickBox (juce::Graphics&, juce::Component&, float x, float y, float w, float h,
                          bool ticked, bool isEnabled, bool isHighlighted, bool isDown) override;
        juce::Font getLabelFont (juce::Label&) override;
        void drawRotarySlider (juce::Graphics&, int x, int y, int width, int height,
                               float sliderPos, float startAngle, float endAngle, juce::Slider&) override;
        void drawGroupComponentOutline (juce::Graphics&, int width, int height, const juce::String& text,
                                        const juce::Justification&, juce::GroupComponent&) override;

        const std::array<juce::Colour, 6> palette;
        juce::Font defaultFont;
        juce::Font titleFont;

        JUCE_DECLARE_SINGLETON (LookAndFeel, false)

    private:
        void setColourTable();

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LookAndFeel)
    };
}
