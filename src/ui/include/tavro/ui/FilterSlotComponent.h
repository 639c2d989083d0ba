#pragma once
// One of the four filter slots of the "Filter sets" panel: the slot's
// number, the loaded filter's name, technology, channel count and sample
// rates, and the button that opens the filter's Gain & Delay view; "(Click
// to load)" while the slot is empty.
//
// A press on the slot asks the panel (FilterSlotComponentListener) to select
// it, or to show the filter menu (right button, or an empty slot). A slot
// whose filter lacks the stream's sample rate is disabled (it ignores clicks)
// and says why in its tooltip.
//
// The slot keeps the filter's summary (CFilterInfo) and the user's
// adjustments of the filter (FilterAdjustments, read from "filter.settings"
// when the Gain & Delay view is made); ApplyParameters sends them to the
// processor control, SaveParameters stores them, ResetParameters returns to
// the file's values. The view (FilterParameterComponent) belongs to the slot,
// shows those adjustments and writes the user's changes into them; it is
// made by MakeParameterView and goes with the filter. A slot without a view
// (no filter) cannot open it (opening it deselects the slot).
//
// Size 330 x 75. Threading: message thread only.

#include "tavro/filter/FilterFile.h"
#include "tavro/ui/FilterAdjustments.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace apcontrol {
class CAPC;
}
class FilterParameterComponent;

/// What a slot asks of its panel (slot indexes 0 ... 3).
class FilterSlotComponentListener
{
public:
    virtual ~FilterSlotComponentListener() = default;
    /// A press on the slot (menuRequested: the right button), or a selection
    /// restored at start-up.
    virtual void SlotClicked(int slotIndex, bool restoring, bool menuRequested) = 0;
    /// The slot's parameters button.
    virtual void OpenParameters(int slotIndex) = 0;
    virtual void UnloadSlot(int slotIndex, bool askConfirmation) = 0;
    /// "filter.settings" of the Filters folder.
    virtual juce::PropertiesFile& GetFilterSettings() = 0;
};

/// Told when the user leaves a Gain & Delay view (its back button).
class FilterParameterComponentListener
{
public:
    virtual ~FilterParameterComponentListener() = default;
    virtual void parameterPageClosed() = 0;
};

class FilterSlotComponent : public juce::Component, public juce::SettableTooltipClient
{
public:
    static constexpr const char* kClickToLoadText = "(Click to load)";

    /// `slotNumber` 1 ... 4. The listeners are not owned.
    FilterSlotComponent(int slotNumber, FilterSlotComponentListener* listener,
                        FilterParameterComponentListener* pageListener);
    ~FilterSlotComponent() override;

    int GetSlotNumber() const { return slotNumber; }
    int GetSlotIndex() const { return slotNumber - 1; }

    /// The processor control the slot's adjustments go to (not owned; may be null).
    void SetControl(apcontrol::CAPC* control);
    apcontrol::CAPC* GetControl() const { return control; }

    // The loaded filter.
    /// Reads `file` into a new summary and shows it; creates the filter's
    /// entry in "filter.settings" when it has none. On failure the slot is
    /// left as it was and the reader's result is returned (3: unreadable).
    tavro::filter::EResult LoadFilterInfo(const juce::File& file);
    /// Forgets the file, the summary and the view; shows "(Click to load)".
    void SetEmpty();
    bool IsEmpty() const { return info == nullptr; }
    const juce::File& GetFile() const { return file; }
    const tavro::filter::CFilterInfo* GetInfo() const { return info.get(); }
    /// The filter's `ProjectName`.
    juce::String GetFilterName() const;
    /// The name the processor control loads the filter by: the file name without its extension.
    juce::String GetLoadName() const { return file.getFileNameWithoutExtension(); }
    const std::vector<int32_t>& GetSampleRates() const { return sampleRates; }
    /// Whether the filter has coefficients for `sampleRate`; any rate counts for 0 (no stream).
    bool SupportsRate(uint32_t sampleRate) const;

    // Selection and support of the stream's rate.
    void SetSelected(bool selected);
    bool IsSelected() const { return selected; }
    /// Enables the slot (clearing its tooltip), or disables it with the
    /// tooltip that names `sampleRate` when a filter is loaded.
    void SetSupported(bool supported, uint32_t sampleRate);

    /// "44.1, 48 & 96KHz": the rates ascending in kilohertz.
    static juce::String FormatRates(const std::vector<int32_t>& rates);
    /// The tooltip of a slot whose filter lacks `sampleRate`.
    static juce::String UnsupportedRateTooltip(uint32_t sampleRate);

    // Channel counts of the output device.
    /// Remembered for the Gain & Delay view (the rows that are numbered, and
    /// the rows a new view can adjust until SetAvailableOutputs says otherwise);
    /// passed on to the view.
    void SetChannelCount(int count);
    int GetChannelCount() const { return channelCount; }
    /// The device's output channels (the rows that can be adjusted); passed on to the view.
    void SetAvailableOutputs(int count);
    int GetAvailableOutputs() const { return availableOutputs; }

    // The Gain & Delay view and the adjustments it shows.
    /// Makes the view (replacing an earlier one) with the filter's
    /// adjustments from "filter.settings" and applies them to the control.
    void MakeParameterView();
    /// Sends the gains, delays, the stage's switch and the operating mode to the control.
    void ApplyParameters();
    /// Stores the adjustments in "filter.settings" under the filter's project name.
    void SaveParameters();
    /// Back to the file's gains and delays, shown and sent to the control
    /// (stored when the view is left).
    void ResetParameters();
    /// Installs the coefficient set of the selected operating mode.
    void ApplyOperatingMode();
    /// The selected operating mode (EOperatingMode): the view's mode box.
    int GetOperatingMode() const;
    /// The view, or null when there is none.
    juce::Component* GetParameterView() const;
    FilterParameterComponent* GetParameterComponent() const { return parameterView.get(); }
    tavro::ui::FilterAdjustments& GetAdjustments() { return adjustments; }
    /// Who a view of this slot tells when it is left (the panel).
    FilterParameterComponentListener* GetPageListener() const { return pageListener; }

    // The children (tests and the gallery look at them).
    juce::Label& numberLabel() { return number; }
    juce::Label& nameLabel() { return name; }
    juce::Label& technologyLabel() { return technology; }
    juce::Label& channelCountLabel() { return channels; }
    juce::Label& ratesLabel() { return rates; }
    juce::Label& clickToLoadLabel() { return clickToLoad; }
    juce::ImageButton& parametersButton() { return parameters; }

    void paint(juce::Graphics& g) override;
    void resized() override;
    void mouseDown(const juce::MouseEvent& event) override;

private:
    void showLoaded(bool loaded);

    const int slotNumber;
    FilterSlotComponentListener* listener;
    FilterParameterComponentListener* pageListener;
    apcontrol::CAPC* control = nullptr;

    juce::File file;
    std::unique_ptr<tavro::filter::CFilterInfo> info;
    std::vector<int32_t> sampleRates;
    bool selected = false;
    int channelCount = 0;
    int availableOutputs = 0;
    tavro::ui::FilterAdjustments adjustments;
    std::unique_ptr<FilterParameterComponent> parameterView;

    juce::Label number, name, technology, channelsCaption, channels, ratesCaption, rates, clickToLoad;
    juce::ImageButton parameters;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(FilterSlotComponent)
};
