/*
 * Supplies the application's JUCE look-and-feel: embedded typefaces, plus custom drawing for push
 * buttons, toggle buttons with a tick box, combo boxes and linear sliders. Font requests first
 * look in a shared embedded-typeface cache. A miss there loads the typeface from the resource
 * store into that cache, and anything else falls back to a resolved system font. The drawing
 * methods take their colours from tavro::palette, fixed RGB values and the component's own colour
 * IDs.
 */
#include "tavro/TavroLookAndFeel.h"

#include "tavro/EmbeddedTypefaceManager.h"
#include "tavro/Log.h"
#include "tavro/Palette.h"
#include "tavro/ResourceManager.h"
#include "tavro/SystemFonts.h"

#include <cmath>

using juce::Colour;
using juce::ColourGradient;

// Registering the palette colours on the look-and-feel lets every combo box that uses it find them
// through findColour without setting its own.
TavroLookAndFeel::TavroLookAndFeel()
{
    setColour(juce::ComboBox::backgroundColourId, tavro::palette::comboBackground);
    setColour(juce::ComboBox::textColourId, tavro::palette::comboText);
}

TavroLookAndFeel::~TavroLookAndFeel() = default;

// Builds the resource key from the typeface name and style. For example, "Sans" bold and not
// italic gives "assets/img/Sans_bold.tface", and bold italic gives
// "assets/img/Sans_bold_italic.tface".
juce::String TavroLookAndFeel::typefaceEntryName(const juce::Font& font)
{
    return "assets/img/" + font.getTypefaceName() + (font.isBold() ? "_bold" : "") +
           (font.isItalic() ? "_italic" : "") + ".tface";
}

juce::Typeface::Ptr TavroLookAndFeel::getTypefaceForFont(const juce::Font& font)
{
    const auto key = typefaceEntryName(font);
    auto& typefaces = *EmbeddedTypefaceManager::getInstance();
    // The first request for a key that exists only as a resource loads and caches it here, so
    // later requests for it find the cache directly.
    if (typefaces.contains(key) || ResourceManager::exists(key))
    {
        if (!typefaces.contains(key))
        {
            if (auto stream = ResourceManager::createStream(key))
                typefaces.add(key, new juce::CustomTypeface(*stream));
            else
                TLOG_WARN("TavroLookAndFeel: cannot open the typeface " << key.toStdString());
        }
        // Covers both a typeface cached earlier and one just added. When the stream could not be
        // opened nothing was added, so control falls through to the system font.
        if (auto typeface = typefaces.find(key))
            return typeface;
    }
    // Reached when the key is neither cached nor a resource, or when loading failed.
    return LookAndFeel_V2::getTypefaceForFont(tavro::fonts::resolveSystemFont(font));
}

// The supplied background colour is ignored. The vertical gradient runs from a state-dependent top
// colour to a fixed bottom colour, and the pressed state wins over the highlighted one.
void TavroLookAndFeel::drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour&,
                                            bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    const Colour bottom(237, 239, 241);
    Colour top = bottom;
    if (shouldDrawButtonAsDown)
        top = Colour(200, 200, 200);
    else if (shouldDrawButtonAsHighlighted)
        top = Colour(240, 240, 240);

    const auto width = static_cast<float>(button.getWidth());
    const auto height = static_cast<float>(button.getHeight());
    g.setGradientFill(ColourGradient::vertical(top, 0.0f, bottom, height));
    g.fillRoundedRectangle(0.0f, 0.0f, width, height, 3.0f);

    // Two outlines: a light blue one on the full bounds with a 5-pixel corner, and a grey one
    // inset by 1 pixel with a 3-pixel corner.
    g.setColour(Colour(143, 185, 239));
    g.drawRoundedRectangle(0.0f, 0.0f, width, height, 5.0f, 1.0f);
    g.setColour(Colour(114, 114, 114));
    g.drawRoundedRectangle(1.0f, 1.0f, width - 2.0f, height - 2.0f, 3.0f, 1.0f);
}

void TavroLookAndFeel::drawToggleButton(juce::Graphics& g, juce::ToggleButton& button, bool, bool)
{
    // Mouse-over and pressed states do not change this drawing; a disabled
    // button ignores them in any case.
    const int width = button.getWidth();
    const int height = button.getHeight();
    // The tick is 8 pixels shorter than the button, at most 20. For height 24 the tick is 16 and
    // is centred at y = (24 - 16) / 2 = 4; for height 40 the tick is 20.
    const float tickSize = static_cast<float>(juce::jmin(20, height - 8));

    drawTavroTickBox(g, 4.0f, (static_cast<float>(height) - tickSize) * 0.5f, tickSize, tickSize,
                     button.getToggleState(), button.isEnabled());

    g.setColour(button.findColour(juce::ToggleButton::textColourId));
    // Font height is 60% of the button height, capped at 16. For height 24 this gives 14.4.
    g.setFont(juce::jmin(16.0f, static_cast<float>(height) * 0.6f));
    if (!button.isEnabled())
        g.setOpacity(0.7f);

    // The text starts 10 pixels past the tick size and may wrap to 10 lines, squeezed horizontally
    // down to 70% before being truncated.
    const int textX = static_cast<int>(tickSize) + 10;
    g.drawFittedText(button.getButtonText(), textX, 4, width - static_cast<int>(tickSize) - 7, height - 8,
                     juce::Justification::centredLeft, 10, 0.7f);
}

// The tick path is defined in a 9 × 9 unit space, then scaled by w/9 and h/9 and moved to (x, y).
// With w = h = 18, its points (1.5,4), (3,7), (6,1) become (3,8), (6,14), (12,2) relative to (x,
// y).
void TavroLookAndFeel::drawTavroTickBox(juce::Graphics& g, float x, float y, float w, float h, bool ticked,
                                        bool enabled)
{
    // The box sits one pixel up and left of the tick's origin. (Placing it at
    // a fixed (3, 3) would leave the tick outside the box in toggle buttons
    // taller than 28 pixels, where the tick is centred lower.)
    const float boxX = x - 1.0f;
    const float boxY = y - 1.0f;
    g.setColour(tavro::palette::pageBackground);
    g.fillRect(boxX, boxY, w, h);
    // The bevel is one pixel taller than the filled box.
    drawBevel(g, juce::roundToInt(boxX), juce::roundToInt(boxY), juce::roundToInt(w), juce::roundToInt(h + 1.0f), 2,
              Colour(128, 128, 128), Colour(224, 224, 224), true, true);

    if (ticked)
    {
        juce::Path tick;
        tick.startNewSubPath(1.5f, 4.0f);
        tick.lineTo(3.0f, 7.0f);
        tick.lineTo(6.0f, 1.0f);
        g.setColour(enabled ? Colour(50, 50, 50) : Colour(224, 224, 224));
        g.strokePath(tick, juce::PathStrokeType(2.0f),
                     juce::AffineTransform::scale(w / 9.0f, h / 9.0f).translated(x, y));
    }
}

juce::Font TavroLookAndFeel::getPopupMenuFont()
{
    return juce::Font(14.0f);
}

// Combo boxes and popup menus both use a fixed 14-point font, whatever the box's size.
juce::Font TavroLookAndFeel::getComboBoxFont(juce::ComboBox&)
{
    return juce::Font(14.0f);
}

void TavroLookAndFeel::drawComboBox(juce::Graphics& g, int width, int height, bool, int buttonX, int buttonY,
                                    int buttonW, int buttonH, juce::ComboBox& box)
{
    const juce::Rectangle<float> bounds(0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height));
    // The gradient spans only the first 22 pixels, so a taller box shows the bottom colour below
    // that.
    g.setGradientFill(ColourGradient::vertical(Colour(205, 205, 205), 0.0f, Colour(173, 173, 173), 22.0f));
    g.fillRoundedRectangle(bounds, 8.0f);

    if (box.isEnabled() && box.hasKeyboardFocus(false))
    {
        // When focused, the ring takes the TextButton button colour as found on the combo box, and
        // is drawn 2 pixels thick instead of 1.
        g.setColour(box.findColour(juce::TextButton::buttonColourId));
        g.drawRoundedRectangle(bounds, 8.0f, 2.0f);
    }
    else
    {
        g.setColour(box.findColour(juce::ComboBox::outlineColourId));
        g.drawRoundedRectangle(bounds, 8.0f, 1.0f);
    }

    if (box.isEnabled())
    {
        const float centreX = static_cast<float>(buttonX) + static_cast<float>(buttonW) * 0.5f;
        const float centreY = static_cast<float>(buttonY) + static_cast<float>(buttonH) * 0.5f;
        // The downward arrow is 0.4 × buttonW wide and about 0.31 × buttonH tall, since 0.2 × sin
        // 50° ≈ 0.153. For a 20 × 20 button this gives halfWidth 4 and halfHeight ≈ 3.06.
        const float halfHeight =
            0.2f * std::sin(juce::degreesToRadians(50.0f)) * static_cast<float>(buttonH);
        const float halfWidth = 0.2f * static_cast<float>(buttonW);
        juce::Path arrow;
        arrow.addTriangle(centreX, centreY + halfHeight, centreX - halfWidth, centreY - halfHeight,
                          centreX + halfWidth, centreY - halfHeight);
        g.setColour(box.findColour(juce::ComboBox::arrowColourId));
        g.fillPath(arrow);
    }
}

void TavroLookAndFeel::drawLinearSliderBackground(juce::Graphics& g, int x, int y, int width, int height,
                                                  float sliderPos, float, float, const juce::Slider::SliderStyle,
                                                  juce::Slider& slider)
{
    // Both the track and the thumb use the thumb radius minus 2. All four gradient colours are
    // fixed tints laid over the slider's trackColourId.
    const float radius = static_cast<float>(getSliderThumbRadius(slider) - 2);
    const Colour track = slider.findColour(juce::Slider::trackColourId);
    const Colour trackTop = track.overlaidWith(Colour(210, 209, 209).withAlpha(0.25f));
    const Colour trackBottom = track.overlaidWith(Colour(173, 173, 173));
    const Colour valueTop = track.overlaidWith(Colour(182, 217, 255).withAlpha(0.25f));
    const Colour valueBottom = track.overlaidWith(Colour(82, 182, 217));
    const bool enabled = slider.isEnabled();

    if (slider.isHorizontal())
    {
        // Thumb radius 7 gives radius 5. With y = 0 and height 20, the track starts at 10 - 4.5 =
        // 5.5 and is 9 tall. It also reaches 2.5 pixels past each end so the thumb's edges stay
        // over it.
        const float trackY = static_cast<float>(y) + static_cast<float>(height) * 0.5f - 0.9f * radius;
        const float trackHeight = 2.0f * radius - 1.0f;
        const juce::Rectangle<float> trackArea(static_cast<float>(x) - radius * 0.5f, trackY,
                                               static_cast<float>(width) + radius, trackHeight);
        if (enabled)
            g.setGradientFill(ColourGradient::vertical(trackTop, trackY, trackBottom, trackY + trackHeight));
        else
            g.setColour(tavro::palette::disabled);
        g.fillRoundedRectangle(trackArea, 6.0f);

        if (enabled)
        {
            // The value part is as wide as the value's pixel position, kept
            // inside the track so that it never shows beyond its right end.
            const float valueWidth = juce::jlimit(0.0f, trackArea.getWidth(), sliderPos);
            g.setGradientFill(ColourGradient::vertical(valueTop, trackY, valueBottom, trackY + trackHeight));
            g.fillRoundedRectangle(trackArea.withWidth(valueWidth), 6.0f);
        }

        // The outline is drawn whether or not the slider is enabled.
        g.setColour(Colour(138, 138, 138));
        g.drawRoundedRectangle(trackArea, 6.0f, 1.0f);
    }
    else
    {
        const float trackX = static_cast<float>(x) + static_cast<float>(width) * 0.5f - 0.9f * radius;
        const float trackWidth = 2.0f * radius - 1.0f;
        const juce::Rectangle<float> trackArea(trackX, static_cast<float>(y) - radius * 0.5f, trackWidth,
                                               static_cast<float>(height) + radius);
        juce::Path outline;
        outline.addRoundedRectangle(trackArea, 8.0f);

        if (enabled)
            g.setGradientFill(ColourGradient::horizontal(trackTop, trackX, trackBottom, trackX + trackWidth));
        else
            g.setColour(tavro::palette::disabled);
        g.fillPath(outline);

        if (enabled)
        {
            // Vertically, the value part runs from the clamped sliderPos down to the track's
            // bottom, because higher values sit nearer the top.
            const float valueTopY = juce::jlimit(trackArea.getY(), trackArea.getBottom(), sliderPos);
            juce::Path value;
            value.addRoundedRectangle(trackArea.withTop(valueTopY), 8.0f);
            g.setGradientFill(ColourGradient::horizontal(valueTop, trackX, valueBottom, trackX + trackWidth));
            g.fillPath(value);
        }

        // An ARGB value: translucent black, stroked thinly over the track's rounded outline.
        g.setColour(Colour(0x4c000000));
        g.strokePath(outline, juce::PathStrokeType(0.5f));
    }
}

void TavroLookAndFeel::drawLinearSliderThumb(juce::Graphics& g, int x, int y, int width, int height,
                                             float sliderPos, float minSliderPos, float maxSliderPos,
                                             const juce::Slider::SliderStyle style, juce::Slider& slider)
{
    const float radius = static_cast<float>(getSliderThumbRadius(slider) - 2);
    const float diameter = radius * 2.0f;
    const bool enabled = slider.isEnabled();

    // Focus raises the saturation to 1.3× (0.9× otherwise). Pressing contrasts more (0.2) than
    // hovering (0.1), and only an enabled slider reacts to any of these.
    Colour knob = enabled ? tavro::palette::sliderThumb : tavro::palette::disabled;
    knob = knob.withMultipliedSaturation(enabled && slider.hasKeyboardFocus(false) ? 1.3f : 0.9f);
    if (enabled && slider.isMouseButtonDown())
        knob = knob.contrasting(0.2f);
    else if (enabled && slider.isMouseOverOrDragging())
        knob = knob.contrasting(0.1f);
    const float outline = enabled ? 0.8f : 0.3f;

    const float fx = static_cast<float>(x);
    const float fy = static_cast<float>(y);
    const float fw = static_cast<float>(width);
    const float fh = static_cast<float>(height);

    // Single-value and three-value styles draw a sphere at sliderPos, centred across the track.
    // Two-value styles draw no sphere, only the pointers below.
    if (style == juce::Slider::LinearHorizontal || style == juce::Slider::ThreeValueHorizontal)
        drawGlassSphere(g, sliderPos - radius, fy + fh * 0.5f - radius, diameter, knob, outline);
    else if (style == juce::Slider::LinearVertical || style == juce::Slider::ThreeValueVertical)
        drawGlassSphere(g, fx + fw * 0.5f - radius, sliderPos - radius, diameter, knob, outline);

    if (style == juce::Slider::TwoValueVertical || style == juce::Slider::ThreeValueVertical)
    {
        // Pointers mark the minimum and maximum positions, and the last argument differs per
        // pointer. With fw = 10 and radius 5, pointerRadius is min(5, 4) = 4, and the first
        // pointer's x, max(0, fx + 5 - 10), is clamped to 0 when fx is 0.
        const float pointerRadius = juce::jmin(radius, fw * 0.4f);
        drawGlassPointer(g, juce::jmax(0.0f, fx + fw * 0.5f - diameter), minSliderPos - radius, diameter, knob,
                         outline, 1);
        drawGlassPointer(g, juce::jmin(fx + fw - diameter, fx + fw * 0.5f), maxSliderPos - pointerRadius, diameter,
                         knob, outline, 3);
    }
    else if (style == juce::Slider::TwoValueHorizontal || style == juce::Slider::ThreeValueHorizontal)
    {
        const float pointerRadius = juce::jmin(radius, fh * 0.4f);
        drawGlassPointer(g, minSliderPos - pointerRadius, juce::jmax(0.0f, fy + fh * 0.5f - diameter), diameter,
                         knob, outline, 2);
        drawGlassPointer(g, maxSliderPos - radius, juce::jmin(fy + fh - diameter, fy + fh * 0.5f), diameter, knob,
                         outline, 4);
    }
}
