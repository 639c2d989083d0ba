#pragma once
// One row of the Gain & Delay view: output channel i of the filter, with its
// name, gain (dB, one decimal) and delay (ms, two decimals). The delay can be
// typed in (a single click opens the editor; leaving it keeps the text): the
// row limits it to 0 ... 20 ms, shows it with two decimals and tells its
// listener. Gain and delay shown here are display only; the view keeps them
// in step with the slot's adjustments.
//
// The row paints its number (row index + 1) when it is numbered (the device
// has that channel) or when the filter file lists the channel at another
// position than its key; then it also paints the file's position + 1 small.
// A disabled row paints at half alpha.
//
// Presses on the row reach the view, which listens to the row's mouse events
// (selection, FilterParameterComponent).
//
// Size 220 x 20. Threading: message thread only.

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>

class FilterChannelComponent : public juce::Component, private juce::Label::Listener
{
public:
    static constexpr float kMaximumDelayMs = 20.0f;

    /// Told when the user typed a delay into a row.
    class Listener
    {
    public:
        virtual ~Listener() = default;
        /// `delayMs` is the limited value the row now shows.
        virtual void delayTyped(int rowIndex, float delayMs) = 0;
    };

    /// Row `rowIndex` (0 ... 7); starts disabled, not numbered, file channel index = row index.
    FilterChannelComponent(int rowIndex, Listener* listener);
    ~FilterChannelComponent() override;

    int GetRowIndex() const { return rowIndex; }
    /// 1 << row index.
    uint32_t GetSelectionMask() const { return selectionMask; }

    void SetChannelName(const juce::String& name);
    juce::String GetChannelName() const { return name.getText(); }
    /// 0-based position of the channel's element in the filter file.
    void SetFileChannelIndex(int index);
    int GetFileChannelIndex() const { return fileChannelIndex; }
    void SetGain(float gainDb);
    float GetGain() const { return gainDb; }
    void SetDelay(float delayMs);
    float GetDelay() const { return delayMs; }
    void SetNumbered(bool numbered);
    bool IsNumbered() const { return numbered; }

    /// "-3.5", "0.0" (never "-0.0").
    static juce::String FormatGain(float gainDb);
    /// "0.25", "20.00".
    static juce::String FormatDelay(float delayMs);
    /// A typed delay: 0 ... 20 ms, rounded to 0.01; negative or unreadable text gives 0.
    static float ParseDelay(const juce::String& text);

    juce::Label& nameLabel() { return name; }
    juce::Label& gainLabel() { return gain; }
    juce::Label& delayLabel() { return delay; }

    void paint(juce::Graphics& g) override;
    void resized() override;
    void enablementChanged() override;

private:
    void labelTextChanged(juce::Label* changed) override;

    const int rowIndex;
    const uint32_t selectionMask;
    Listener* listener;
    int fileChannelIndex;
    float gainDb = 0.0f;
    float delayMs = 0.0f;
    bool numbered = false;
    juce::Label name, gain, delay;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(FilterChannelComponent)
};
