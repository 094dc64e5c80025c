#include "editor/LookAndFeel.h"

#include "EditorBinaryData.h"

namespace QM
{
namespace
{
    // Guards the instance's creation and deletion together with its count of users.
    juce::CriticalSection& usersLock()
    {
        static juce::CriticalSection lock;
        return lock;
    }

    int numUsers = 0;

    juce::Typeface::Ptr typefaceFromMemory (const char* data, int size)
    {
        return juce::Typeface::createSystemTypefaceFor (data, static_cast<size_t> (size));
    }

    const juce::PathStrokeType arcStroke { 8.0f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt };
}

JUCE_IMPLEMENT_SINGLETON (LookAndFeel)

LookAndFeel::LookAndFeel()
    : palette { juce::Colour (0xffd6cab4), juce::Colour (0xffe5e5e5), juce::Colour (0xffdeaa87),
                juce::Colour (0xff6d6d6d), juce::Colour (0xffc0c0c0), juce::Colour (0xff606060) },
      defaultFont (typefaceFromMemory (BinaryData::bodyTypeface, BinaryData::bodyTypefaceSize)),
      titleFont (juce::Font (typefaceFromMemory (BinaryData::titleTypeface, BinaryData::titleTypefaceSize)).withHeight (28.0f))
{
    setColourTable();
    setDefaultSansSerifTypeface (defaultFont.getTypefacePtr());
}

LookAndFeel::~LookAndFeel()
{
    const juce::ScopedLock sl (usersLock());

    // Deleted at the framework's shutdown rather than by release(): start counting afresh.
    if (getInstanceWithoutCreating() == this)
        numUsers = 0;

    clearSingletonInstance();
}

LookAndFeel* LookAndFeel::acquire()
{
    const juce::ScopedLock sl (usersLock());
    auto* instance = getInstance();

    if (instance != nullptr)
        ++numUsers;

    return instance;
}

void LookAndFeel::release()
{
    const juce::ScopedLock sl (usersLock());

    if (numUsers > 0 && --numUsers == 0)
        deleteInstance();
}

int LookAndFeel::getNumUsers()
{
    const juce::ScopedLock sl (usersLock());
    return numUsers;
}

void LookAndFeel::setColourTable()
{
    setColour (juce::TextEditor::textColourId, juce::Colour (0xff13b1e2));
    setColour (juce::TextEditor::backgroundColourId, juce::Colour (0xff000023));
    setColour (juce::GroupComponent::outlineColourId, palette[5]);
    setColour (juce::GroupComponent::textColourId, palette[5]);
    setColour (juce::ComboBox::backgroundColourId, palette[1]);
    setColour (juce::ComboBox::textColourId, palette[5]);
    setColour (juce::ComboBox::outlineColourId, palette[5]);
    setColour (juce::ComboBox::buttonColourId, palette[1]);
    setColour (juce::ComboBox::arrowColourId, palette[5]);
    setColour (juce::ComboBox::focusedOutlineColourId, palette[5]);
    setColour (juce::Label::textColourId, palette[5]);
    setColour (juce::Slider::rotarySliderFillColourId, palette[3]);
    setColour (juce::Slider::textBoxTextColourId, palette[5]);
    setColour (juce::TextButton::buttonColourId, palette[1]);
    setColour (juce::TextButton::textColourOnId, palette[5]);
    setColour (juce::TextButton::textColourOffId, palette[5]);
    setColour (juce::ToggleButton::textColourId, palette[5]);
    setColour (juce::ToggleButton::tickColourId, palette[5]);
}

juce::Font LookAndFeel::getTextButtonFont (juce::TextButton&, int)
{
    return defaultFont.withHeight (14.0f);
}

void LookAndFeel::drawTickBox (juce::Graphics& g, juce::Component& component, float x, float y, float w, float h,
                               bool ticked, bool, bool, bool)
{
    const auto d = juce::jmin (w, h);
    g.setColour (component.findColour (juce::TextButton::textColourOnId));
    g.drawEllipse (x, y, d, d, 1.0f);

    if (ticked)
    {
        const auto inner = juce::jmax (d - 4.0f, 0.0f);
        g.fillEllipse (x + 2.0f, y + 2.0f, inner, inner);
    }
}

juce::Font LookAndFeel::getLabelFont (juce::Label& label)
{
    return label.getName() == "titleLabel" ? titleFont : defaultFont;
}

void LookAndFeel::drawRotarySlider (juce::Graphics& g, int x, int y, int width, int height,
                                    float sliderPos, float startAngle, float endAngle, juce::Slider& slider)
{
    const auto r = static_cast<float> (juce::jmin (width / 2, height / 2)) - 6.0f;
    const auto cx = static_cast<float> (x) + static_cast<float> (width) * 0.5f;
    const auto cy = static_cast<float> (y) + static_cast<float> (height) * 0.5f;
    const auto angle = startAngle + sliderPos * (endAngle - startAngle);
    const auto enabled = slider.isEnabled();
    const auto hovered = enabled && slider.isMouseOverOrDragging();

    if (r > 0.0f)
    {
        juce::Path track;
        track.addCentredArc (cx, cy, r, r, 0.0f, startAngle, endAngle, true);
        g.setColour (palette[4]);
        g.strokePath (track, arcStroke);
    }

    // The alpha byte is truncated, not rounded: 0.7 gives 179.
    const auto alpha = static_cast<juce::uint8> ((hovered ? 1.0f : 0.7f) * 255.996f);
    const auto knobColour = enabled ? slider.findColour (juce::Slider::rotarySliderFillColourId).withAlpha (alpha)
                                    : juce::Colour (0x80808080);
    const auto discRadius = 2.0f * r / 3.0f;
    g.setColour (knobColour);
    g.fillEllipse (cx - discRadius, cy - discRadius, 2.0f * discRadius, 2.0f * discRadius);

    if (r > 0.0f)
    {
        juce::Path value;
        value.addCentredArc (cx, cy, r, r, 0.0f, startAngle, angle, true);
        g.strokePath (value, arcStroke);
    }

    juce::Path pointer;
    pointer.addLineSegment ({ cx, cy - discRadius, cx, cy - 2.0f * r / 9.0f }, 1.5f);
    g.setColour (palette[4]);
    g.strokePath (pointer, { 1.5f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt },
                  juce::AffineTransform::rotation (angle, cx, cy));
}

void LookAndFeel::drawGroupComponentOutline (juce::Graphics& g, int width, int height, const juce::String& text,
                                             const juce::Justification& justification, juce::GroupComponent& group)
{
    g.setColour (group.findColour (juce::GroupComponent::outlineColourId));
    g.drawRect (juce::Rectangle<float> (0.0f, 20.0f, static_cast<float> (width), static_cast<float> (height - 20)), 1.0f);
    g.setFont (defaultFont);
    g.drawText (text, juce::Rectangle<int> (10, 0, 100, 20), justification, true);
}
}
