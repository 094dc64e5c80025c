#pragma once

#include <juce_graphics/juce_graphics.h>

#include <algorithm>
#include <cmath>

namespace QM::Test
{
    // What a text box shows, read from the pixels of a picture of it. Anti-aliased text
    // blends the text colour into the background, so every ink pixel lies on the line
    // between the two colours; ink of another colour lies off that line.
    struct DrawnText
    {
        int inkPixels = 0;       // pixels clearly away from the background
        int offColourPixels = 0; // ink pixels that are not a blend of the two colours
    };

    inline DrawnText readDrawnText (const juce::Image& image, juce::Rectangle<int> area,
                                    juce::Colour background, juce::Colour text)
    {
        const float bg[] { background.getFloatRed(), background.getFloatGreen(), background.getFloatBlue() };
        const float fg[] { text.getFloatRed(), text.getFloatGreen(), text.getFloatBlue() };
        DrawnText drawn;

        for (int y = area.getY(); y < area.getBottom(); ++y)
        {
            for (int x = area.getX(); x < area.getRight(); ++x)
            {
                const auto pixel = image.getPixelAt (x, y);
                const float px[] { pixel.getFloatRed(), pixel.getFloatGreen(), pixel.getFloatBlue() };

                // The largest distance from the background, in any channel, is what marks ink
                // (white text differs from the background in channels where cyan does not).
                float distance = 0.0f;
                float along = 0.0f, length = 0.0f;
                for (int c = 0; c < 3; ++c)
                {
                    distance = std::max (distance, std::abs (px[c] - bg[c]));
                    along += (px[c] - bg[c]) * (fg[c] - bg[c]);
                    length += (fg[c] - bg[c]) * (fg[c] - bg[c]);
                }

                if (distance < 0.25f)
                    continue;

                ++drawn.inkPixels;

                const float alpha = std::clamp (along / length, 0.0f, 1.0f);
                for (int c = 0; c < 3; ++c)
                {
                    if (std::abs (px[c] - (bg[c] + alpha * (fg[c] - bg[c]))) > 0.12f)
                    {
                        ++drawn.offColourPixels;
                        break;
                    }
                }
            }
        }

        return drawn;
    }
}
