#pragma once
// The animated switch that turns filtering on and off: a blue "On" half and
// a grey "Off" half under a grey knob that slides across in four 20 ms steps.
// The knob covers "Off" (position 4) while the switch is on and enabled, and
// "On" (position 0) otherwise; a disabled switch is greyed over.
//
// The animation advances when the switch paints: each paint moves the knob
// one step toward its target while the 20 ms timer runs, and starts the timer
// when the knob is away from its target. A change of state in the middle of
// a slide reverses the knob from wherever it is.
//
// Threading: message thread only.

#include <juce_gui_basics/juce_gui_basics.h>

class OnOffButtonComponent : public juce::ToggleButton, private juce::Timer
{
public:
    static constexpr int kStepCount = 4;
    static constexpr int kStepMilliseconds = 20;

    OnOffButtonComponent();
    ~OnOffButtonComponent() override;

    /// Enabled exactly when `locked` is false.
    void setLocked(bool locked);

    /// The knob's drawn step, 0 ... 4.
    int getPosition() const { return position; }
    /// The step the knob moves to: 4 when on and enabled, else 0.
    int getTarget() const { return target; }
    bool isAnimating() const { return isTimerRunning(); }
    /// Puts the knob at its target at once (a switch set before it is shown).
    void finishAnimation();

    void paintButton(juce::Graphics& g, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    void resized() override;

private:
    void timerCallback() override;
    void buildImages();

    int position = 0;
    int target = 0;
    juce::Image background;
    juce::Image knob;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(OnOffButtonComponent)
};
