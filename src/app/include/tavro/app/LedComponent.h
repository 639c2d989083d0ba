#pragma once
// The activity LED of the main window: 8 x 8 pixels from the sprite
// "led_blue.png" (8 x 16: the unlit LED above, the lit one below). Off, on,
// or blinking (the lit and unlit halves alternate every 500 ms).
//
// Threading: message thread only.

#include <juce_gui_basics/juce_gui_basics.h>

class LedComponent : public juce::Component, private juce::Timer {
public:
    enum EState : int { kOff = 0, kOn = 1, kBlinking = 2 };

    LedComponent();
    ~LedComponent() override;

    /// Blinking starts the 500 ms timer; off and on stop it and clear the phase.
    void setState(int state);
    int getState() const noexcept { return state_; }
    bool getBlinkPhase() const noexcept { return blinkPhase_; }

    void paint(juce::Graphics& g) override;

private:
    void timerCallback() override;

    juce::Image sprite_;
    int state_ = kOff;
    bool blinkPhase_ = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(LedComponent)
};
