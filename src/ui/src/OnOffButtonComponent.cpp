/*
 * Draws an on/off switch whose grey knob slides between a blue "On" half and a grey "Off" half.
 * resized prebuilds the background and knob images, and each paint draws them with the knob placed
 * by position. While the timer runs, each paint moves position one step toward target, and the
 * timer's only job is to repaint every kStepMilliseconds. A locked (disabled) switch always heads
 * to Off and gets a translucent overlay.
 */
#include "tavro/ui/OnOffButtonComponent.h"

#include "tavro/Palette.h"
#include "tavro/ui/Fonts.h"

namespace {

const juce::Colour kBlueTop(160, 183, 211);
const juce::Colour kBlueBottom(30, 85, 151);
const juce::Colour kGreyTop(220, 220, 220);
const juce::Colour kGreyBottom(175, 175, 175);
const juce::Colour kOutline(160, 160, 160);

juce::ColourGradient verticalGradient(juce::Colour top, juce::Colour bottom)
{
    // The gradient spans a fixed 23 pixels from the top, whatever the component's height, and
    // below that the bottom colour continues.
    return juce::ColourGradient::vertical(top, 0.0f, bottom, 23.0f);
}

}  // namespace

OnOffButtonComponent::OnOffButtonComponent()
{
    setName("OnOffButtonComponent");
    setButtonText({});
    // Clicks flip the toggle state, which repaints. paintButton then sees that target moved and
    // starts the slide.
    setClickingTogglesState(true);
}

OnOffButtonComponent::~OnOffButtonComponent()
{
    // Stops the timer so no timerCallback can reach a destroyed component.
    stopTimer();
}

void OnOffButtonComponent::setLocked(bool locked)
{
    // Locking only disables the button. paintButton turns a disabled state into target 0 plus the
    // overlay, so the knob slides to Off even while the toggle state is on.
    setEnabled(!locked);
}

void OnOffButtonComponent::finishAnimation()
{
    stopTimer();
    // Jumps the knob straight to its end position with no slide, using the same target rule as
    // paintButton.
    target = getToggleState() && isEnabled() ? kStepCount : 0;
    position = target;
    repaint();
}

void OnOffButtonComponent::resized()
{
    buildImages();
}

void OnOffButtonComponent::buildImages()
{
    const int w = getWidth();
    const int h = getHeight();
    if (w <= 0 || h <= 0)
    {
        background = {};
        knob = {};
        return;
    }
    const float width = static_cast<float>(w);
    const float height = static_cast<float>(h);
    // This is the integer half width, so with an odd width the right half starts on a whole pixel:
    // w = 61 gives half = 30.
    const float half = static_cast<float>(w / 2);

    background = juce::Image(juce::Image::ARGB, w, h, true);
    {
        juce::Graphics g(background);
        // Left half blue with a square inner edge, right half grey likewise.
        g.setGradientFill(verticalGradient(kBlueTop, kBlueBottom));
        g.fillRoundedRectangle(0.5f, 0.5f, width * 0.5f, height - 1.0f, 5.0f);
        // Squares off the right corners of the blue rounded rectangle by covering its last 10
        // pixels.
        g.fillRect(half - 10.0f, 0.5f, 10.0f, height - 1.0f);
        g.setGradientFill(verticalGradient(kGreyTop, kGreyBottom));
        g.fillRoundedRectangle(half + 0.5f, 0.5f, width * 0.5f, height - 1.0f, 5.0f);
        // Likewise squares off the grey half's left corners and covers any seam at the middle.
        g.fillRect(half, 0.0f, 10.0f, height);

        g.setFont(tavro::ui::titilliumExtraBold(16.0f));
        // On and Off are inset 8 pixels from each side, and the knob later covers one of them.
        const juce::Rectangle<int> textBox(8, 0, w - 16, h);
        g.setColour(juce::Colours::white);
        g.drawText("On", textBox, juce::Justification::centredLeft, false);
        g.setColour(juce::Colours::black);
        g.drawText("Off", textBox, juce::Justification::centredRight, false);

        g.setColour(kOutline);
        g.drawRoundedRectangle(0.5f, 0.5f, width - 1.0f, height - 1.0f, 5.0f, 1.0f);
    }

    // The knob is two pixels wider than half the width, so it overlaps the middle seam. For
    // example, w = 60 gives a 32-pixel knob that travels 60 - 32 = 28 pixels.
    const int knobWidth = w / 2 + 2;
    knob = juce::Image(juce::Image::ARGB, knobWidth, h, true);
    {
        juce::Graphics g(knob);
        g.setGradientFill(verticalGradient(kGreyTop, kGreyBottom));
        g.fillRoundedRectangle(0.0f, 0.0f, static_cast<float>(knobWidth), height, 5.0f);
        g.setColour(kOutline);
        g.drawRoundedRectangle(0.0f, 0.0f, static_cast<float>(knobWidth), height, 5.0f, 1.0f);
    }
}

void OnOffButtonComponent::paintButton(juce::Graphics& g, bool, bool)
{
    // On and enabled slides to kStepCount, and anything else slides to 0. While the timer runs,
    // every paint moves position by one, including repaints from clicks or hovering. The timer
    // stops on the paint that finds position already at target.
    target = getToggleState() && isEnabled() ? kStepCount : 0;
    if (isTimerRunning())
    {
        if (position < target)
            ++position;
        else if (position > target)
            --position;
        else
            stopTimer();
    }
    else if (position != target)
    {
        // The first paint after a change only starts the timer, and stepping begins with the next
        // repaint.
        startTimer(kStepMilliseconds);
    }

    const int w = getWidth();
    if (background.isValid())
        g.drawImageAt(background, 0, 0);
    if (knob.isValid())
        g.drawImageAt(knob, (w - w / 2 - 2) * position / kStepCount, 0);

    if (!isEnabled())
        g.fillAll(tavro::palette::disabled.withAlpha(0.5f));
}

void OnOffButtonComponent::timerCallback()
{
    repaint();
}
