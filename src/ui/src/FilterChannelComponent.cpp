/*
 * One row of the gain and delay table: a channel name, a gain shown to one decimal, and a delay
 * shown to two decimals that can be edited in place. A typed delay is parsed, clamped and rounded,
 * shown again, and passed to the listener with the row's index. The row paints its own number when
 * asked, and a small second number when the file gives the row a different channel index. It
 * starts disabled and is drawn at half opacity.
 */
#include "tavro/ui/FilterChannelComponent.h"

#include "tavro/Palette.h"
#include "tavro/ui/Fonts.h"

#include <cmath>

namespace {

void styleLabel(juce::Label& label, const juce::Font& font, juce::Justification justification)
{
    label.setFont(font);
    label.setJustificationType(justification);
    label.setColour(juce::Label::textColourId, tavro::palette::caption);
    label.setColour(juce::TextEditor::textColourId, juce::Colours::black);
}

}  // namespace

FilterChannelComponent::FilterChannelComponent(int index, Listener* delayListener)
    : rowIndex(index), selectionMask(1u << index), listener(delayListener), fileChannelIndex(index)
{
    setName("FilterChannelComponent " + juce::String(rowIndex + 1));

    styleLabel(name, tavro::ui::verdana(15.0f), juce::Justification::centredLeft);
    styleLabel(gain, tavro::ui::verdana(14.0f), juce::Justification::centred);
    styleLabel(delay, tavro::ui::verdana(14.0f), juce::Justification::centred);
    // Presses on the name and the gain go to the row (and from there to the
    // view); the delay takes its own, to open its editor.
    name.setInterceptsMouseClicks(false, false);
    gain.setInterceptsMouseClicks(false, false);
    // Editing opens on a single click, and losing focus keeps the typed text rather than
    // discarding it.
    delay.setEditable(true, false, false);
    delay.addListener(this);
    gain.setText(FormatGain(gainDb), juce::dontSendNotification);
    delay.setText(FormatDelay(delayMs), juce::dontSendNotification);
    addAndMakeVisible(name);
    addAndMakeVisible(gain);
    addAndMakeVisible(delay);

    setSize(220, 20);
    setEnabled(false);
    enablementChanged();
}

FilterChannelComponent::~FilterChannelComponent()
{
    delay.removeListener(this);
}

void FilterChannelComponent::SetChannelName(const juce::String& channelName)
{
    name.setText(channelName, juce::dontSendNotification);
}

void FilterChannelComponent::SetFileChannelIndex(int index)
{
    fileChannelIndex = index;
    repaint();
}

void FilterChannelComponent::SetGain(float value)
{
    gainDb = value;
    gain.setText(FormatGain(value), juce::dontSendNotification);
}

void FilterChannelComponent::SetDelay(float value)
{
    delayMs = value;
    delay.setText(FormatDelay(value), juce::dontSendNotification);
}

void FilterChannelComponent::SetNumbered(bool shouldBeNumbered)
{
    numbered = shouldBeNumbered;
    repaint();
}

juce::String FilterChannelComponent::FormatGain(float value)
{
    // Rounded first, and +0.0 so that a value just below zero shows "0.0", not "-0.0".
    return juce::String(std::round(static_cast<double>(value) * 10.0) / 10.0 + 0.0, 1);
}

juce::String FilterChannelComponent::FormatDelay(float value)
{
    // For 3.14159, round(314.159) is 314, which shows as "3.14"; adding +0.0 turns -0.0 into
    // "0.00".
    return juce::String(std::round(static_cast<double>(value) * 100.0) / 100.0 + 0.0, 2);
}

// getDoubleValue reads text that is not a number as 0, so that text and any value that is
// negative, zero, infinite or NaN give 0; other values are capped at kMaximumDelayMs and rounded
// to hundredths, so " 2.346 " gives 2.35.
float FilterChannelComponent::ParseDelay(const juce::String& text)
{
    const double value = text.trim().getDoubleValue();
    if (!std::isfinite(value) || value <= 0.0)
        return 0.0f;
    return static_cast<float>(std::round(juce::jmin(value, static_cast<double>(kMaximumDelayMs)) * 100.0) / 100.0);
}

void FilterChannelComponent::labelTextChanged(juce::Label* changed)
{
    if (changed != &delay)
        return;
    const auto typed = delay.getText();
    if (typed.trim().isEmpty())
    {
        SetDelay(delayMs);  // nothing typed: the delay stays and shows again
        return;
    }
    // The label is rewritten with the parsed value, so a typed "-5" shows as "0.00".
    SetDelay(ParseDelay(typed));
    // The listener hears every parsed value, even one equal to the old delay.
    if (listener != nullptr)
        listener->delayTyped(rowIndex, delayMs);
}

void FilterChannelComponent::paint(juce::Graphics& g)
{
    // Nothing is drawn for an unnumbered row whose file channel matches its position.
    const bool movedInFile = fileChannelIndex != rowIndex;
    if (!numbered && !movedInFile)
        return;
    g.setColour(tavro::palette::caption);
    g.setFont(tavro::ui::verdana(15.0f));
    // From the left of its box, clear of the name that follows.
    g.drawText(juce::String(rowIndex + 1), 7, 0, 15, 20, juce::Justification::centredLeft, false);
    if (movedInFile)
    {
        g.setFont(tavro::ui::verdana(10.0f));
        // The file's channel number is drawn small at the top left, overlapping the left edge of
        // the row number's box.
        g.drawText(juce::String(fileChannelIndex + 1), 0, 2, 15, 20, juce::Justification::topLeft, false);
    }
}

void FilterChannelComponent::resized()
{
    name.setBounds(15, 0, 85, 20);
    gain.setBounds(105, 0, 50, 20);
    delay.setBounds(165, 0, 50, 20);
}

void FilterChannelComponent::enablementChanged()
{
    // Disabled rows are drawn at half opacity.
    setAlpha(isEnabled() ? 1.0f : 0.5f);
}
