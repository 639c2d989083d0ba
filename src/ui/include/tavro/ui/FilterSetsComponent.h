#pragma once
// The "Filter sets" panel: four filter slots with their unload buttons, a
// button that slides in the settings page, and the Gain & Delay view of the
// selected slot. Exactly one slot, or none, is selected; the selected slot's
// filter is the one the processor runs.
//
// Persistent settings: "Slot_0" ... "Slot_3" (the file name of each slot's
// filter in the Filters folder, empty for an empty slot) and "SelectedSlot"
// (0 ... 3, -1 for none). The user's adjustments of each filter are kept in
// "filter.settings" in the Filters folder (saved at once on every change).
//
// Pages slide: the settings page comes in from the left, a Gain & Delay view
// from the right, over 300 ms on a cosine curve (repainted every 10 ms).
//
// Questions and messages (the filter menu, the unload confirmation, the
// failed-load message) go through FilterSetsPrompts, so that tests can answer
// them; by default they are JUCE's modal menu and boxes.
//
// Size 330 x 300. Threading: message thread only.

#include "tavro/ui/AdvancedSettingsComponent.h"
#include "tavro/ui/FilterCatalogue.h"
#include "tavro/ui/FilterMenu.h"
#include "tavro/ui/FilterSlotComponent.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <memory>

namespace apcontrol {
class CAPC;
}

/// What the panel tells its owner (the main component). Slot indexes 0 ... 3.
class FilterSetsComponentListener
{
public:
    virtual ~FilterSetsComponentListener() = default;
    virtual void selectedSlotChanged(int slotIndex) = 0;
    /// A slot was selected (-1: none); switchDisabled when the filtering
    /// switch should be off limits (no slot, or the slot lacks the stream's rate).
    virtual void slotSelected(int slotIndex, bool switchDisabled) = 0;
    /// A filter was loaded into the slot from the menu.
    virtual void slotActivated(int slotIndex) = 0;
    /// The slot's Gain & Delay view slid in; `title` is the filter's name.
    virtual void slotPageOpened(int slotIndex, const juce::String& title) = 0;
    virtual void settingsPageOpened() = 0;
    virtual void pageClosed() = 0;
};

/// The panel's modal questions and messages.
class FilterSetsPrompts
{
public:
    virtual ~FilterSetsPrompts() = default;
    /// Shows `menu` at `slot`; the chosen item's id, 0 when dismissed.
    virtual int showFilterMenu(const juce::PopupMenu& menu, juce::Component& slot) = 0;
    /// An OK/Cancel question with a warning icon; true for OK.
    virtual bool confirm(const juce::String& title, const juce::String& question) = 0;
    /// A message with an information icon and one button.
    virtual void inform(const juce::String& title, const juce::String& message) = 0;
};

class FilterSetsComponent : public juce::Component,
                            public FilterSlotComponentListener,
                            public AdvancedSettingsComponentListener,
                            public FilterParameterComponentListener,
                            private juce::Timer
{
public:
    static constexpr int kSlotCount = 4;
    static constexpr const char* kApplicationName = "Tavro Audio Processor";
    static constexpr const char* kLoadFailedText = "Selected filter failed to load";
    static constexpr double kSlideMilliseconds = 300.0;
    static constexpr int kSlideRepaintMilliseconds = 10;

    enum class Page
    {
        Slots,
        Settings,
        Parameters,
    };

    /// Reads the slots from the settings. `listener` and `control` are not
    /// owned; either may be null. Null `prompts` means JUCE's modal menu and boxes.
    FilterSetsComponent(FilterSetsComponentListener* listener, apcontrol::CAPC* control,
                        std::unique_ptr<FilterSetsPrompts> prompts = nullptr);
    ~FilterSetsComponent() override;

    /// Uses `control` from now on (slots and the settings page too).
    void SetControl(apcontrol::CAPC* control);

    // What the main component calls.
    /// Enables the slots whose filter has `sampleRate` (every loaded slot for
    /// 0) and disables the others; returns whether the selected slot can run
    /// (false when none is selected).
    bool SampleRateChanged(uint32_t sampleRate);
    /// Selects the slot stored under "SelectedSlot" (start-up).
    void RestoreSelection();
    void SetOutputChannelCount(int count);
    void SetSlotChannelCount(int count);
    /// The selected slot's index, -1 for none.
    int GetSelectedSlot() const;
    /// Shows every slot as not selected (the processor keeps its filter).
    void DeselectAll();
    FilterSlotComponent& GetSlot(int slotIndex) { return *slots[static_cast<std::size_t>(slotIndex)]; }

    // Pages (the main component's keys reach them too).
    Page GetPage() const { return page; }
    bool IsSliding() const { return isTimerRunning(); }
    void OpenSettingsPage();
    /// Leaves the settings page or the Gain & Delay view (as their back buttons do).
    void ClosePage();
    /// The settings page, once it has been opened.
    AdvancedSettingsComponent* GetSettingsPage() const { return settingsPage.get(); }

    /// How far the pages have moved after `elapsedMilliseconds` of a slide, in pixels.
    static float SlideOffset(double elapsedMilliseconds, int width);

    // FilterSlotComponentListener
    void SlotClicked(int slotIndex, bool restoring, bool menuRequested) override;
    void OpenParameters(int slotIndex) override;
    void UnloadSlot(int slotIndex, bool askConfirmation) override;
    juce::PropertiesFile& GetFilterSettings() override { return *filterSettings; }

    /// The filter menu of `slotIndex` as it would be shown now.
    std::vector<tavro::ui::FilterMenuEntry> BuildFilterMenu(int slotIndex,
                                                            std::vector<tavro::ui::FilterCatalogue::Entry>* files = nullptr);
    tavro::ui::FilterCatalogue& GetCatalogue() { return catalogue; }
    juce::ImageButton& GetUnloadButton(int slotIndex) { return *unloadButtons[static_cast<std::size_t>(slotIndex)]; }
    juce::ImageButton& GetSettingsButton() { return settingsButton; }

    void paint(juce::Graphics& g) override;
    void paintOverChildren(juce::Graphics& g) override;
    void resized() override;

private:
    // AdvancedSettingsComponentListener, FilterParameterComponentListener
    void settingsPageClosed() override;
    void parameterPageClosed() override;
    void timerCallback() override;

    void showFilterMenu(int slotIndex);
    void loadFromMenu(int slotIndex, const juce::File& chosen);
    void selectOnly(int slotIndex);
    void showParameterViewOf(FilterSlotComponent& slot);
    void removeParameterView();
    uint32_t currentSampleRate() const;
    void loadIntoProcessor(FilterSlotComponent& slot);

    juce::Component* viewOf(Page shown) const;
    juce::Image snapshotOf(Page shown);
    void showOnly(Page shown);
    void slideTo(Page target);
    void slideBackFrom(Page shown);

    FilterSetsComponentListener* listener;
    apcontrol::CAPC* control;
    std::unique_ptr<FilterSetsPrompts> prompts;
    std::unique_ptr<juce::PropertiesFile> filterSettings;
    tavro::ui::FilterCatalogue catalogue;

    std::array<std::unique_ptr<FilterSlotComponent>, kSlotCount> slots;
    std::array<std::unique_ptr<juce::ImageButton>, kSlotCount> unloadButtons;
    juce::ImageButton settingsButton;
    std::unique_ptr<AdvancedSettingsComponent> settingsPage;
    juce::Component* parameterView = nullptr;  // the selected slot's view while shown here

    Page page = Page::Slots;
    Page slidingFrom = Page::Slots;
    juce::Image fromImage, toImage;
    double slideStart = 0.0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(FilterSetsComponent)
};
