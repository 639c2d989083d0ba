#pragma once
// The "Gain & Delay" view of a loaded filter slot: one row per output channel
// (eight rows, FilterChannelComponent), the "Enabled" switch of the
// gain-and-delay stage, "Reset", a vertical gain slider (-20 ... 0 dB in
// steps of 0.1) and delay slider (0 ... 20 ms, continuous, skewed towards
// short delays), the operating-mode box ("Maximum performance", "Minimum
// latency") and a back button.
//
// Selection: a press on an enabled row selects it; with Control it is added
// to or taken from the selection, which is never empty. The sliders show the
// lowest selected row (they are off while it has no channel name, the device
// lacks it or the switch is off) and, when moved, set every selected row that
// holds a channel of the filter and send it to the processor control at once
// (the engine ramps a gain over one block). A delay typed into a row does the
// same as the delay slider (the row is selected by the press that opened its
// editor).
//
// Rows are enabled while the "Enabled" switch is on and the device has their
// channel (SetAvailableOutputs); a selection outside the device's channels
// moves to row 0.
//
// The view belongs to its slot (FilterSlotComponent, which makes it in
// MakeParameterView) and edits the slot's adjustments (FilterAdjustments):
// every change made here is written there, so the slot's ApplyParameters and
// SaveParameters see what the view shows. The back button saves them and
// tells the slot's page listener (the filter sets panel), which slides back.
//
// Size 330 x 300. Threading: message thread only.

#include "tavro/ui/FilterChannelComponent.h"
#include "tavro/ui/ListenerHandlers.h"
#include "tavro/ui/OnOffButtonComponent.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <cstdint>
#include <memory>

class FilterSlotComponent;

class FilterParameterComponent : public juce::Component,
                                 public FilterChannelComponent::Listener,
                                 private utility::ButtonListenerHandler,
                                 private juce::Slider::Listener
{
public:
    static constexpr int kRowCount = 8;
    static constexpr double kMinimumGainDb = -20.0;
    static constexpr double kMaximumGainDb = 0.0;
    static constexpr double kGainStepDb = 0.1;
    static constexpr double kMaximumDelayMs = 20.0;
    static constexpr const char* kNoChoicesText = "(no choices)";
    static constexpr const char* kMaximumPerformanceText = "Maximum performance";
    static constexpr const char* kMinimumLatencyText = "Minimum latency";

    /// The view of `owner` (which outlives it); rows available for the
    /// device's first `availableOutputs` channels.
    FilterParameterComponent(FilterSlotComponent& owner, int availableOutputs);
    ~FilterParameterComponent() override;

    // Channel counts of the output device.
    /// Rows 0 ... count - 1 can be adjusted; the others are disabled.
    void SetAvailableOutputs(int count);
    int GetAvailableOutputs() const { return availableCount; }
    uint32_t GetAvailableMask() const { return availableMask; }
    /// Rows 0 ... count - 1 paint their number.
    void SetNumberedRows(int count);

    // Rows (display only: the slot keeps the adjustments in step).
    void SetRowName(int row, const juce::String& name);
    void SetRowFileChannelIndex(int row, int index);
    void SetRowGain(int row, float gainDb);
    void SetRowDelay(int row, float delayMs);
    float GetRowGain(int row) const;
    float GetRowDelay(int row) const;
    /// Makes row `row` the selection and shows it on the sliders.
    void SelectRow(int row);
    uint32_t GetSelection() const { return selection; }

    /// A press on an enabled row (what a mouse press on the row does):
    /// Control adds the row to or takes it from the selection.
    void RowPressed(int row, juce::ModifierKeys modifiers);

    // The "Enabled" switch.
    /// Sets the switch; enables or disables the rows and sliders, and when
    /// `tellControl`, switches the engine's gain-and-delay stage like a flip by the user.
    void SetStageSwitch(bool on, bool tellControl);
    bool IsStageSwitchOn() const;

    // The operating mode.
    /// Fills the box with the modes offered and selects `selectedId` (no
    /// selection when it is not offered), without telling the control.
    void SetOperatingModes(bool maximumPerformance, bool minimumLatency, int selectedId);
    /// The selected id (1 "Maximum performance", 2 "Minimum latency"), 0 for none.
    int GetOperatingMode() const { return modeBox.getSelectedId(); }

    // FilterChannelComponent::Listener
    void delayTyped(int row, float delayMs) override;

    // The children (tests and the gallery look at them).
    FilterChannelComponent& row(int index) { return *rows[static_cast<std::size_t>(index)]; }
    OnOffButtonComponent& stageSwitch() { return enabledSwitch; }
    juce::TextButton& resetButton() { return reset; }
    juce::Slider& gainSlider() { return gain; }
    juce::Slider& delaySlider() { return delay; }
    juce::ComboBox& operatingModeBox() { return modeBox; }
    juce::ImageButton& backButton() { return back; }

    void paint(juce::Graphics& g) override;
    void resized() override;
    void mouseDown(const juce::MouseEvent& event) override;

private:
    void sliderValueChanged(juce::Slider* moved) override;
    /// Every selected row of the filter, the adjustments and the control.
    void setSelectedGains(float gainDb);
    void setSelectedDelays(float delayMs);
    /// The engine's stage on while the switch is.
    void keepStageRunning();
    void switchFlipped();
    void modeChosen();
    void updateRowsEnabled();
    void updateSliders();
    /// The rows the sliders move: the selected rows that hold a channel of the filter.
    template <class Action>
    void forEachSelectedChannel(Action action);

    FilterSlotComponent& owner;
    std::array<std::unique_ptr<FilterChannelComponent>, kRowCount> rows;
    uint32_t selection = 0;
    uint32_t availableMask = 0;
    int availableCount = 0;

    juce::ImageButton back;
    OnOffButtonComponent enabledSwitch;
    juce::TextButton reset;
    juce::Slider gain, delay;
    juce::ComboBox modeBox;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(FilterParameterComponent)
};
