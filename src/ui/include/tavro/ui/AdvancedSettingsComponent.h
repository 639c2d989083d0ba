#pragma once
// The settings page that the filter sets panel slides in: the DSP gain (the
// engine's master gain, -8 ... 0 dB in steps of 0.1 dB) with its value, and
// a back button that closes the page.
//
// The slider starts at the processor control's master gain; moving it sets
// the master gain at once. Nothing is stored here: the processor control
// writes "DspGain" when it is destroyed.
//
// Size 330 x 300. Threading: message thread only.

#include "tavro/ui/ListenerHandlers.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace apcontrol {
class CAPC;
}

/// The owner of the settings page.
class AdvancedSettingsComponentListener
{
public:
    virtual ~AdvancedSettingsComponentListener() = default;
    /// The back button was pressed: close the settings page.
    virtual void settingsPageClosed() = 0;
};

class AdvancedSettingsComponent : public juce::Component,
                                  public utility::ButtonListenerHandler,
                                  private juce::Slider::Listener
{
public:
    static constexpr double kMinimumGainDb = -8.0;
    static constexpr double kMaximumGainDb = 0.0;
    static constexpr double kGainStepDb = 0.1;

    /// `listener` and `control` are not owned; `control` may be null (no
    /// processor control yet: the slider shows 0 dB and moves nothing).
    AdvancedSettingsComponent(AdvancedSettingsComponentListener* listener, apcontrol::CAPC* control);
    ~AdvancedSettingsComponent() override;

    /// Uses `control` from now on and shows its master gain.
    void setControl(apcontrol::CAPC* control);

    /// `gainDb` with one decimal ("-3.5", "0.0").
    static juce::String formatGain(double gainDb);

    juce::Slider& gainSlider() { return slider; }
    juce::Label& valueLabel() { return value; }
    juce::ImageButton& backButton() { return back; }

    void paint(juce::Graphics& g) override;
    void resized() override;

private:
    void sliderValueChanged(juce::Slider* changed) override;
    void showControlGain();

    AdvancedSettingsComponentListener* listener;
    apcontrol::CAPC* control;
    juce::ImageButton back;
    juce::Slider slider;
    juce::Label value;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(AdvancedSettingsComponent)
};
