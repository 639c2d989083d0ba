/*
 * A settings page with one horizontal slider for the processor's master gain in dB, a label that
 * shows its value to one decimal, and a back arrow that tells the listener the page has closed. On
 * construction and in setControl the slider and label are loaded from the control without
 * notification, so loading never writes the gain back. Only a user move of the slider reaches
 * sliderValueChanged, which updates the label and sets the master gain. With a null control the
 * page shows 0.0, and moves change only the display.
 */
#include "tavro/ui/AdvancedSettingsComponent.h"

#include "tavro/APC.h"
#include "tavro/Palette.h"
#include "tavro/ui/Fonts.h"
#include "tavro/ui/TriangleImages.h"


#include <cmath>

AdvancedSettingsComponent::AdvancedSettingsComponent(AdvancedSettingsComponentListener* listenerToTell,
                                                     apcontrol::CAPC* processorControl)
    : listener(listenerToTell), control(processorControl), back("back")
{
    tavro::ui::makeArrowButton(back, true);
    // The listener is checked when the button is pressed, so a null listener makes the back button
    // do nothing.
    bind(back, [this] {
        if (listener != nullptr)
            listener->settingsPageClosed();
    });
    addAndMakeVisible(back);

    // The step also sets where any value given to the slider snaps, from the user or from
    // showControlGain.
    slider.setRange(kMinimumGainDb, kMaximumGainDb, kGainStepDb);
    slider.setSliderStyle(juce::Slider::LinearHorizontal);
    slider.setTextBoxStyle(juce::Slider::NoTextBox, false, 0, 0);
    slider.addListener(this);
    slider.setEnabled(true);
    addAndMakeVisible(slider);

    value.setFont(tavro::ui::verdana(14.0f));
    value.setJustificationType(juce::Justification::centred);
    value.setEditable(false, false, false);
    value.setColour(juce::Label::textColourId, tavro::palette::caption);
    value.setColour(juce::TextEditor::textColourId, juce::Colours::black);
    value.setColour(juce::TextEditor::backgroundColourId, juce::Colours::transparentBlack);
    addAndMakeVisible(value);

    showControlGain();
    setSize(330, 300);
}

AdvancedSettingsComponent::~AdvancedSettingsComponent()
{
    slider.removeListener(this);
}

void AdvancedSettingsComponent::setControl(apcontrol::CAPC* processorControl)
{
    control = processorControl;
    showControlGain();
}

// For -0.04, round(-0.4) is -0 and -0.0 + 0.0 is +0.0, so the text is "0.0"; for 2.36, round(23.6)
// is 24, giving "2.4".
juce::String AdvancedSettingsComponent::formatGain(double gainDb)
{
    // Rounded first, and +0.0 so that a value just below zero shows "0.0", not "-0.0".
    return juce::String(std::round(gainDb * 10.0) / 10.0 + 0.0, 1);
}

void AdvancedSettingsComponent::showControlGain()
{
    const double gainDb = control != nullptr ? control->getMasterGain() : 0.0;
    slider.setValue(gainDb, juce::dontSendNotification);
    // The label reads the slider back rather than gainDb, so a stored gain outside the range or
    // off the step shows as the slider clamped and snapped it.
    value.setText(formatGain(slider.getValue()), juce::dontSendNotification);
}

void AdvancedSettingsComponent::sliderValueChanged(juce::Slider*)
{
    const double gainDb = slider.getValue();
    value.setText(formatGain(gainDb), juce::dontSendNotification);
    // Only a user move gets here, because every value set in code uses dontSendNotification.
    if (control != nullptr)
        control->setMasterGain(static_cast<float>(gainDb));
}

void AdvancedSettingsComponent::paint(juce::Graphics& g)
{
    g.fillAll(tavro::palette::pageBackground);

    // The strip fills the right-hand 16 pixels, with its gradient running across that width, and
    // the back button sits on it at y 144.
    const int stripX = getWidth() - 16;
    g.setGradientFill(juce::ColourGradient(tavro::palette::stripLight, static_cast<float>(stripX), 144.0f,
                                           tavro::palette::stripDark, static_cast<float>(getWidth()), 144.0f,
                                           false));
    g.fillRect(stripX, 0, 16, 300);

    g.setColour(tavro::palette::caption);
    g.setFont(tavro::ui::verdana(15.0f));
    g.drawText("DSP Gain", 16, 8, 117, 21, juce::Justification::centredLeft, true);
    g.setFont(tavro::ui::verdana(14.0f));
    g.drawText("dB", 220, 24, 117, 24, juce::Justification::centredLeft, true);
}

void AdvancedSettingsComponent::resized()
{
    back.setBounds(getWidth() - 16, 144, 16, 16);
    slider.setBounds(12, 24, 150, 24);
    value.setBounds(170, 24, 50, 24);
}
