/*
 * Manages a column of filter slots, each with an unload button, plus an arrow that opens a lazily
 * built settings page. A left click on a loaded slot selects it, loads its filter into the
 * processor through `control`, and attaches the slot's parameter view as a hidden child. A right
 * click, or a click on an empty slot, opens a menu of the files listed by `catalogue`. The loaded
 * file names and the selected index are written to `tavroap::Settings`; the constructor and
 * `RestoreSelection` read them back. Switching between the slots, settings and parameter pages is
 * animated by sliding two snapshots while a timer repaints.
 */
#include "tavro/ui/FilterSetsComponent.h"

#include "tavro/APC.h"
#include "tavro/Log.h"
#include "tavro/Palette.h"
#include "tavro/ResourceManager.h"
#include "tavro/Settings.h"
#include "tavro/ui/TriangleImages.h"

#include <cmath>

namespace {

/// JUCE's modal popup menu and message boxes.
class ModalPrompts : public FilterSetsPrompts
{
public:
    int showFilterMenu(const juce::PopupMenu& menu, juce::Component& slot) override
    {
        // `showMenu` is not const, so the shared menu is copied before showing; the result is the
        // chosen item's ID, or 0 when dismissed.
        juce::PopupMenu shown(menu);
        return shown.showMenu(juce::PopupMenu::Options().withTargetComponent(&slot));
    }
    bool confirm(const juce::String& title, const juce::String& question) override
    {
        // With no callback this runs modally and returns true only for OK.
        return juce::AlertWindow::showOkCancelBox(juce::MessageBoxIconType::WarningIcon, title, question, {}, {},
                                                  nullptr, nullptr);
    }
    void inform(const juce::String& title, const juce::String& message) override
    {
        juce::AlertWindow::showMessageBox(juce::MessageBoxIconType::InfoIcon, title, message);
    }
};

juce::File filtersFolder()
{
    return tavroap::getAppFolder(tavroap::EAppFolder::Filters);
}

/// The file a "Slot_" key names, when it is a file directly in the Filters folder.
juce::File slotFile(const juce::String& fileName)
{
    if (fileName.isEmpty())
        return {};
    const auto folder = filtersFolder();
    const auto file = folder.getChildFile(fileName);
    if (file.getParentDirectory() != folder || !file.existsAsFile())
        return {};
    return file;
}

}  // namespace

FilterSetsComponent::FilterSetsComponent(FilterSetsComponentListener* panelListener, apcontrol::CAPC* processorControl,
                                         std::unique_ptr<FilterSetsPrompts> questions)
    : listener(panelListener),
      control(processorControl),
      prompts(questions != nullptr ? std::move(questions) : std::make_unique<ModalPrompts>()),
      catalogue(filtersFolder()),
      settingsButton("settings")
{
    setName("FilterSetsComponent");
    juce::PropertiesFile::Options options;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    // Zero makes each `setValue` save the file at once rather than after a delay.
    options.millisecondsBeforeSaving = 0;
    // Looked at first, as the settings file is: a broken file is kept beside, a read-only one respected.
    filterSettings = tavroap::openPropertiesFile(filtersFolder().getChildFile("filter.settings"), options);

    const auto unloadNormal = ResourceManager::getImage("assets/img/disabled-20x20.png");
    const auto unloadHighlighted = ResourceManager::getImage("assets/img/enabled-20x20.png");
    // Each slot shows the number `index + 1`, and this panel is both its click listener and its
    // parameter page listener.
    for (int index = 0; index < kSlotCount; ++index)
    {
        auto& slot = slots[static_cast<std::size_t>(index)];
        slot = std::make_unique<FilterSlotComponent>(index + 1, this, this);
        slot->SetControl(control);
        addAndMakeVisible(*slot);

        auto& unload = unloadButtons[static_cast<std::size_t>(index)];
        unload = std::make_unique<juce::ImageButton>("trashcan");
        tavro::ui::setButtonImages(*unload, unloadNormal, unloadHighlighted);
        // `index` is captured by value, so each button unloads its own slot and always asks first.
        unload->onClick = [this, index] { UnloadSlot(index, true); };
        addAndMakeVisible(*unload);

        // A slot whose stored name is empty, missing or rejected stays empty. Its trash button is
        // enabled only when its file parsed, and no slot is selected here; `RestoreSelection` does
        // that later.
        const auto file = slotFile(tavroap::Settings::slotFile(index));
        const bool loaded = file != juce::File() && slot->LoadFilterInfo(file) == tavro::filter::EResult::Ok;
        unload->setEnabled(loaded);
    }

    tavro::ui::makeArrowButton(settingsButton, false);
    settingsButton.onClick = [this] { OpenSettingsPage(); };
    addAndMakeVisible(settingsButton);

    // Reading the folder's filter files may take a while: start before the menu is wanted.
    catalogue.refreshInBackground();
    setSize(330, 300);
}

FilterSetsComponent::~FilterSetsComponent()
{
    // Stops the slide timer and detaches the slot-owned parameter view before the slots and their
    // views are destroyed.
    stopTimer();
    removeParameterView();
}

// Also reaches the settings page if it exists; a page built later gets `control` in its
// constructor.
void FilterSetsComponent::SetControl(apcontrol::CAPC* processorControl)
{
    control = processorControl;
    for (auto& slot : slots)
        slot->SetControl(control);
    if (settingsPage != nullptr)
        settingsPage->setControl(control);
}

uint32_t FilterSetsComponent::currentSampleRate() const
{
    // Zero means "no rate known", which `SupportsRate` treats as supported.
    return control != nullptr ? control->getCurrentOutputFormat().sampleRate : 0;
}

// Selection ------------------------------------------------------------------

void FilterSetsComponent::RestoreSelection()
{
    // Out of range covers both "none stored" and a stale index; the listener is then told no slot
    // is selected.
    const int stored = tavroap::Settings::selectedSlot();
    if (stored < 0 || stored >= kSlotCount)
    {
        if (listener != nullptr)
            listener->slotSelected(-1, true);
        return;
    }
    // `restoring` keeps an empty stored slot from popping up the menu at start-up.
    SlotClicked(stored, true, false);
}

void FilterSetsComponent::SlotClicked(int slotIndex, bool restoring, bool menuRequested)
{
    if (slotIndex < 0 || slotIndex >= kSlotCount)
        return;
    auto& slot = GetSlot(slotIndex);
    // Right click always opens the menu; a left click does so only on an empty slot, and never
    // while restoring.
    if (menuRequested || (slot.IsEmpty() && !restoring))
    {
        showFilterMenu(slotIndex);
        return;
    }
    if (slot.IsSelected())
        return;

    // Done before the empty check, so restoring an empty slot also clears any shown view.
    removeParameterView();
    if (slot.IsEmpty())
    {
        if (listener != nullptr)
            listener->slotSelected(-1, true);
        return;
    }
    // Any `std::exception` from these steps is logged and goes no further. Steps already done stay
    // done, so the slot can end up marked selected without its view or filter.
    try
    {
        selectOnly(slotIndex);
        const uint32_t rate = currentSampleRate();
        // An unsupported slot is still selected and loaded, but disabled with a tooltip; the
        // listener hears "disabled" through `!slot.isEnabled()`.
        if (!slot.SupportsRate(rate))
            slot.SetSupported(false, rate);
        if (listener != nullptr)
        {
            listener->selectedSlotChanged(slotIndex);
            listener->slotSelected(slotIndex, !slot.isEnabled());
        }
        tavroap::Settings::setSelectedSlot(slotIndex);
        slot.MakeParameterView();
        showParameterViewOf(slot);
        loadIntoProcessor(slot);
    }
    catch (const std::exception& error)
    {
        TLOG_WARN("FilterSetsComponent: selecting slot " << slotIndex + 1 << " failed: " << error.what());
    }
}

void FilterSetsComponent::loadIntoProcessor(FilterSlotComponent& slot)
{
    // With no processor control, selection and views still work; nothing reaches the engine.
    if (control == nullptr)
        return;
    // Loading installs the non-minimum-phase set; the slot's operating mode
    // is applied again afterwards so that what plays is what the slot shows.
    if (control->setFilter(slot.GetLoadName().toStdString()) == apcontrol::kSuccess)
        slot.ApplyOperatingMode();
}

void FilterSetsComponent::selectOnly(int slotIndex)
{
    for (int index = 0; index < kSlotCount; ++index)
        GetSlot(index).SetSelected(index == slotIndex);
}

int FilterSetsComponent::GetSelectedSlot() const
{
    // Returns the first selected slot, or -1 when none is; `selectOnly` keeps at most one
    // selected.
    for (int index = 0; index < kSlotCount; ++index)
        if (slots[static_cast<std::size_t>(index)]->IsSelected())
            return index;
    return -1;
}

void FilterSetsComponent::DeselectAll()
{
    for (auto& slot : slots)
        slot->SetSelected(false);
}

// Returns true only when a selected, loaded slot supports the new rate, and false when nothing is
// selected. For example, a slot with rates {44100, 48000} at 96000 gets a tooltip and is disabled.
// Empty slots are skipped, so they keep their current enabled state.
bool FilterSetsComponent::SampleRateChanged(uint32_t sampleRate)
{
    TLOG_TRACE("FilterSetsComponent: sample rate changed = " << sampleRate);
    bool selectedCanRun = false;
    for (int index = 0; index < kSlotCount; ++index)
    {
        auto& slot = GetSlot(index);
        if (slot.IsEmpty())
        {
            TLOG_TRACE("FilterSetsComponent: slot = " << index << " is empty");
            continue;
        }
        const bool supported = slot.SupportsRate(sampleRate);
        if (supported)
            TLOG_TRACE("FilterSetsComponent: slot = " << index << " supports sample rate!");
        else
            TLOG_TRACE("FilterSetsComponent: slot = " << index << " does not support sample rate");
        slot.SetSupported(supported, sampleRate);
        if (slot.IsSelected())
        {
            if (listener != nullptr)
                listener->slotSelected(index, !supported);
            selectedCanRun = supported;
        }
    }
    return selectedCanRun;
}

void FilterSetsComponent::SetOutputChannelCount(int count)
{
    for (auto& slot : slots)
        slot->SetAvailableOutputs(count);
}

void FilterSetsComponent::SetSlotChannelCount(int count)
{
    for (auto& slot : slots)
        slot->SetChannelCount(count);
}

// The filter menu, loading and unloading --------------------------------------

std::vector<tavro::ui::FilterMenuEntry> FilterSetsComponent::BuildFilterMenu(
    int, std::vector<tavro::ui::FilterCatalogue::Entry>* files)
{
    // Item n of the menu stands for `entries[n - 1]`; `showFilterMenu` relies on that when it maps
    // the chosen ID back to a file. The slot index parameter is not used.
    auto entries = catalogue.list();
    juce::StringArray names;
    std::vector<bool> loaded;
    for (const auto& entry : entries)
    {
        names.add(entry.projectName);
        bool inSlot = false;
        for (const auto& slot : slots)
            inSlot = inSlot || (!slot->IsEmpty() && slot->GetFile() == entry.file);
        loaded.push_back(inSlot);
    }
    if (files != nullptr)
        *files = std::move(entries);
    return tavro::ui::buildFilterMenu(names, loaded);
}

void FilterSetsComponent::showFilterMenu(int slotIndex)
{
    std::vector<tavro::ui::FilterCatalogue::Entry> files;
    const auto menu = BuildFilterMenu(slotIndex, &files);
    const int chosen = prompts->showFilterMenu(tavro::ui::toPopupMenu(menu), GetSlot(slotIndex));
    // Zero (dismissed) and any ID past the listed files are ignored.
    if (chosen < 1 || chosen > static_cast<int>(files.size()))
        return;
    const auto& file = files[static_cast<std::size_t>(chosen - 1)].file;
    for (const auto& slot : slots)
        if (!slot->IsEmpty() && slot->GetFile() == file)
            return;  // ticked and disabled: already in a slot
    loadFromMenu(slotIndex, file);
}

void FilterSetsComponent::loadFromMenu(int slotIndex, const juce::File& chosen)
{
    auto& slot = GetSlot(slotIndex);
    // The old filter is unloaded without asking. If the new file then fails to parse, the slot
    // stays empty and its stored file name stays cleared.
    if (!slot.IsEmpty())
        UnloadSlot(slotIndex, false);
    if (slot.LoadFilterInfo(chosen) != tavro::filter::EResult::Ok)
    {
        prompts->inform(kApplicationName, kLoadFailedText);
        return;
    }
    const uint32_t rate = currentSampleRate();
    if (!slot.SupportsRate(rate))
        slot.SetSupported(false, rate);
    // The previous view is detached before the slot builds a new one, which destroys any view it
    // had.
    removeParameterView();
    slot.MakeParameterView();
    // Loaded even when the stream's rate is not among the filter's: the slot
    // is selected, so its filter is the one that must run once the rate fits
    // (until then that rate plays unfiltered).
    loadIntoProcessor(slot);
    selectOnly(slotIndex);
    showParameterViewOf(slot);
    if (listener != nullptr)
    {
        listener->slotActivated(slotIndex);
        listener->slotSelected(slotIndex, !slot.isEnabled());
    }
    // Only the bare file name is stored, which is what `slotFile` accepts on restore.
    GetUnloadButton(slotIndex).setEnabled(true);
    tavroap::Settings::setSlotFile(slotIndex, chosen.getFileName());
    tavroap::Settings::setSelectedSlot(slotIndex);
}

void FilterSetsComponent::UnloadSlot(int slotIndex, bool askConfirmation)
{
    if (slotIndex < 0 || slotIndex >= kSlotCount)
        return;
    auto& slot = GetSlot(slotIndex);
    if (slot.IsEmpty())
        return;
    if (askConfirmation &&
        !prompts->confirm(kApplicationName, "Are you sure you want to unload slot " + juce::String(slot.GetSlotNumber()) +
                                                " (" + slot.GetFilterName() + ") ?"))
        return;

    const bool wasSelected = slot.IsSelected();
    // Must come before `SetEmpty`, which destroys the slot's view; otherwise this panel would keep
    // it as a child.
    if (parameterView != nullptr && parameterView == slot.GetParameterView())
        removeParameterView();
    slot.SetEmpty();
    GetUnloadButton(slotIndex).setEnabled(false);
    // A rate of 0 clears any "unsupported" tooltip and re-enables the empty slot.
    slot.SetSupported(true, 0);
    if (wasSelected)
    {
        slot.SetSelected(false);
        // An empty name unloads the processor's filter, but only when this slot was the one
        // playing.
        if (control != nullptr)
            control->setFilter("");
        if (listener != nullptr)
            listener->slotSelected(slotIndex, true);
    }
    // The stored selected index is left as is; `RestoreSelection` then restores that slot as
    // empty.
    tavroap::Settings::setSlotFile(slotIndex, {});
}

// Pages -----------------------------------------------------------------------

void FilterSetsComponent::showParameterViewOf(FilterSlotComponent& slot)
{
    removeParameterView();
    parameterView = slot.GetParameterView();
    if (parameterView != nullptr)
    {
        // Added hidden; `showOnly` makes it visible when a slide to the parameters page ends.
        addChildComponent(parameterView);
        parameterView->setBounds(getLocalBounds());
    }
}

void FilterSetsComponent::removeParameterView()
{
    if (parameterView != nullptr)
        removeChildComponent(parameterView);
    parameterView = nullptr;
}

void FilterSetsComponent::OpenParameters(int slotIndex)
{
    // Ignored during a slide or from any page but the slots.
    if (IsSliding() || page != Page::Slots || slotIndex < 0 || slotIndex >= kSlotCount)
        return;
    auto& slot = GetSlot(slotIndex);
    if (!slot.IsSelected())
        SlotClicked(slotIndex, false, false);
    // The view matches only when selection succeeded. If it failed, or an empty slot opened the
    // menu instead, no slide happens and the slot is left unselected.
    if (slot.GetParameterView() != nullptr && slot.GetParameterView() == parameterView)
    {
        slideTo(Page::Parameters);
        if (listener != nullptr)
            listener->slotPageOpened(slotIndex, slot.GetFilterName());
        return;
    }
    slot.SetSelected(false);
}

void FilterSetsComponent::OpenSettingsPage()
{
    if (IsSliding() || page != Page::Slots)
        return;
    // Built on first use and kept afterwards.
    if (settingsPage == nullptr)
    {
        settingsPage = std::make_unique<AdvancedSettingsComponent>(this, control);
        addChildComponent(*settingsPage);
        settingsPage->setBounds(getLocalBounds());
    }
    slideTo(Page::Settings);
    if (listener != nullptr)
        listener->settingsPageOpened();
}

void FilterSetsComponent::ClosePage()
{
    if (page == Page::Settings)
    {
        // No slide check here; `slideBackFrom` ignores the close while sliding.
        settingsPageClosed();
    }
    else if (page == Page::Parameters && !IsSliding())
    {
        // Parameters are saved only when the close will really slide, so a close ignored mid-slide
        // saves nothing.
        const int selected = GetSelectedSlot();
        if (selected >= 0)
            GetSlot(selected).SaveParameters();
        parameterPageClosed();
    }
}

void FilterSetsComponent::settingsPageClosed()
{
    slideBackFrom(Page::Settings);
}

void FilterSetsComponent::parameterPageClosed()
{
    slideBackFrom(Page::Parameters);
}

void FilterSetsComponent::slideBackFrom(Page shown)
{
    // Ignored while sliding or when `shown` is not the current page, so a stale close is a no-op.
    if (IsSliding() || page != shown)
        return;
    slideTo(Page::Slots);
    if (listener != nullptr)
        listener->pageClosed();
}

juce::Component* FilterSetsComponent::viewOf(Page shown) const
{
    switch (shown)
    {
    case Page::Settings:
        return settingsPage.get();
    case Page::Parameters:
        return parameterView;
    // The slots page has no single view: `snapshotOf` then pictures the whole panel.
    case Page::Slots:
    default:
        return nullptr;
    }
}

void FilterSetsComponent::showOnly(Page shown)
{
    const bool slotsShown = shown == Page::Slots;
    for (int index = 0; index < kSlotCount; ++index)
    {
        slots[static_cast<std::size_t>(index)]->setVisible(slotsShown);
        unloadButtons[static_cast<std::size_t>(index)]->setVisible(slotsShown);
    }
    settingsButton.setVisible(slotsShown);
    if (settingsPage != nullptr)
        settingsPage->setVisible(shown == Page::Settings);
    if (parameterView != nullptr)
        parameterView->setVisible(shown == Page::Parameters);
}

juce::Image FilterSetsComponent::snapshotOf(Page shown)
{
    // A settings or parameters view is pictured alone. Otherwise the panel's own children are set
    // to show the slots and the panel itself is pictured. This also covers the parameters page
    // when no view exists.
    if (auto* view = viewOf(shown))
        return view->createComponentSnapshot(view->getLocalBounds(), true);
    showOnly(Page::Slots);
    return createComponentSnapshot(getLocalBounds(), true);
}

void FilterSetsComponent::slideTo(Page target)
{
    // Both pictures are taken while `page` still holds the old value; `slidingFrom` keeps it for
    // `paint` to pick the direction.
    fromImage = snapshotOf(page);
    toImage = snapshotOf(target);
    slidingFrom = page;
    page = target;
    // Hidden while the pictures move; the target shows when the slide ends.
    for (auto& slot : slots)
        slot->setVisible(false);
    for (auto& unload : unloadButtons)
        unload->setVisible(false);
    settingsButton.setVisible(false);
    if (settingsPage != nullptr)
        settingsPage->setVisible(false);
    if (parameterView != nullptr)
        parameterView->setVisible(false);
    // The slide is timed from this moment; `timerCallback` ends it after `kSlideMilliseconds`.
    slideStart = juce::Time::getMillisecondCounterHiRes();
    startTimer(kSlideRepaintMilliseconds);
    repaint();
}

float FilterSetsComponent::SlideOffset(double elapsedMilliseconds, int width)
{
    // Cosine ease from 0 to `width`, clamped at both ends. For example, halfway (t = 0.5) gives (1
    // - cos(pi/2)) / 2 = 0.5, so 165 for a width of 330.
    const double t = juce::jlimit(0.0, 1.0, elapsedMilliseconds / kSlideMilliseconds);
    return static_cast<float>((1.0 - std::cos(juce::MathConstants<double>::pi * t)) / 2.0 * width);
}

void FilterSetsComponent::timerCallback()
{
    // The last frame ends the slide: the pictures are freed and the real children for `page` are
    // shown.
    if (juce::Time::getMillisecondCounterHiRes() - slideStart >= kSlideMilliseconds)
    {
        stopTimer();
        fromImage = {};
        toImage = {};
        showOnly(page);
    }
    repaint();
}

void FilterSetsComponent::paint(juce::Graphics& g)
{
    if (isTimerRunning())
    {
        // The settings page lies to the left of the slots, a Gain & Delay view
        // to the right: moving left of where we are pushes the pictures right.
        const bool towardsLeft =
            page == Page::Settings || (slidingFrom == Page::Parameters && page == Page::Slots);
        const float direction = towardsLeft ? 1.0f : -1.0f;
        // For example, going to Settings gives direction +1: the old picture moves from 0 to the
        // right edge while the new one moves from -width to 0.
        const float offset =
            SlideOffset(juce::Time::getMillisecondCounterHiRes() - slideStart, getWidth()) * direction;
        const float width = static_cast<float>(getWidth()) * direction;
        g.drawImageAt(fromImage, juce::roundToInt(offset), 0);
        g.drawImageAt(toImage, juce::roundToInt(offset - width), 0);
        return;
    }
    // Outside a slide, only the 16-pixel strip at the left edge is painted; the settings arrow
    // sits on it and the slots start right of it.
    g.setGradientFill(juce::ColourGradient(tavro::palette::stripLight, 0.0f, 0.0f, tavro::palette::stripDark, 16.0f,
                                           0.0f, false));
    g.fillRect(0, 0, 16, getHeight());
}

void FilterSetsComponent::paintOverChildren(juce::Graphics& g)
{
    // Painted over the children, so the one-pixel border stays visible across slots and pages.
    g.setColour(tavro::palette::separator);
    g.drawRect(getLocalBounds(), 1);
}

void FilterSetsComponent::resized()
{
    // Integer division: any remainder leaves a few pixels below the last slot.
    const int slotHeight = getHeight() / kSlotCount;
    for (int index = 0; index < kSlotCount; ++index)
    {
        slots[static_cast<std::size_t>(index)]->setBounds(16, index * slotHeight, getWidth() - 16, slotHeight);
        // The trash button sits 50 pixels below each slot's top and 50 from the panel's right
        // edge, overlapping the slot's right part.
        unloadButtons[static_cast<std::size_t>(index)]->setBounds(getWidth() - 50, index * slotHeight + 50, 20, 20);
    }
    settingsButton.setBounds(0, 144, 16, 16);
    if (settingsPage != nullptr)
        settingsPage->setBounds(getLocalBounds());
    if (parameterView != nullptr)
        parameterView->setBounds(getLocalBounds());
}
