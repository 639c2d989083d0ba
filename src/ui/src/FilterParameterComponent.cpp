/*
 * The gain and delay page of a filter slot, with a switch for the stage, a reset button, two
 * vertical sliders, an operating mode box and a column of channel rows. Rows are selected by a bit
 * mask. The sliders show the lowest selected row and write to every selected row the filter has,
 * updating the slot's stored adjustments, the row labels and the processor control together. Rows
 * beyond the device's outputs are disabled, and so are all rows while the switch is off. The slot
 * supplies the info, adjustments, control and page listener, and is held by reference, so it must
 * outlive this page.
 */
#include "tavro/ui/FilterParameterComponent.h"

#include "tavro/APC.h"
#include "tavro/Palette.h"
#include "tavro/ui/FilterSlotComponent.h"
#include "tavro/ui/Fonts.h"
#include "tavro/ui/TriangleImages.h"

namespace {

const juce::Colour kPanelGrey(0xFFD7D7D7);
const juce::Colour kTitleLine(0x6C00577F);

constexpr int kRowX = 28;
constexpr int kRowY = 81;
constexpr int kRowPitch = 18;

// maskOf(3) is 0b111, or 7; counts of 32 or more give all bits, because shifting a 32-bit value by
// 32 is undefined.
uint32_t maskOf(int count)
{
    if (count <= 0)
        return 0;
    if (count >= 32)
        return ~0u;
    return (1u << count) - 1u;
}

}  // namespace

FilterParameterComponent::FilterParameterComponent(FilterSlotComponent& slot, int availableOutputs)
    : owner(slot), back("back"), reset("Reset")
{
    setName("FilterParameterComponent");

    tavro::ui::makeArrowButton(back, true);
    // Back saves the parameters first, so they are stored before the page listener reacts to the
    // close.
    bind(back, [this] {
        owner.SaveParameters();
        if (auto* pageListener = owner.GetPageListener())
            pageListener->parameterPageClosed();
    });
    addAndMakeVisible(back);

    bind(enabledSwitch, [this] { switchFlipped(); });
    addAndMakeVisible(enabledSwitch);

    bind(reset, [this] { owner.ResetParameters(); });
    addAndMakeVisible(reset);

    gain.setSliderStyle(juce::Slider::LinearVertical);
    gain.setTextBoxStyle(juce::Slider::NoTextBox, false, 0, 0);
    gain.setRange(kMinimumGainDb, kMaximumGainDb, kGainStepDb);
    gain.setValue(0.0, juce::dontSendNotification);
    delay.setSliderStyle(juce::Slider::LinearVertical);
    delay.setTextBoxStyle(juce::Slider::NoTextBox, false, 0, 0);
    // An interval of 0 makes the delay continuous, and a skew of 0.5 gives more of the slider's
    // travel to short delays.
    delay.setRange(0.0, kMaximumDelayMs, 0.0);
    delay.setSkewFactor(0.5);
    for (auto* slider : { &gain, &delay })
    {
        slider->addListener(this);
        // Both sliders start disabled; updateSliders enables them once a usable row is selected.
        slider->setEnabled(false);
        addAndMakeVisible(*slider);
    }

    modeBox.setEditableText(false);
    modeBox.setJustificationType(juce::Justification::centredLeft);
    modeBox.setTextWhenNoChoicesAvailable(kNoChoicesText);
    modeBox.setTextWhenNothingSelected(kNoChoicesText);
    modeBox.onChange = [this] { modeChosen(); };
    addAndMakeVisible(modeBox);

    for (int index = 0; index < kRowCount; ++index)
    {
        auto& channelRow = rows[static_cast<std::size_t>(index)];
        // Each row reports typed delays back to this page through delayTyped.
        channelRow = std::make_unique<FilterChannelComponent>(index, this);
        // Presses anywhere on a row (its delay label too) come here.
        channelRow->addMouseListener(this, true);
        addAndMakeVisible(*channelRow);
    }

    setSize(330, 300);
    // This must run after the rows exist, because it reads row 0's mask and enables rows.
    SetAvailableOutputs(availableOutputs);
}

FilterParameterComponent::~FilterParameterComponent()
{
    // Mouse listeners are removed while the rows still exist, before the member array destroys
    // them.
    for (auto& channelRow : rows)
        channelRow->removeMouseListener(this);
    gain.removeListener(this);
    delay.removeListener(this);
}

// Channel counts ----------------------------------------------------------------

void FilterParameterComponent::SetAvailableOutputs(int count)
{
    // A negative count becomes 0, which gives an empty mask.
    availableCount = juce::jmax(0, count);
    availableMask = maskOf(availableCount);
    // Rows the device does not have cannot stay selected.
    const uint32_t kept = selection & availableMask;
    // With rows 1 and 4 selected (18) and 3 outputs (mask 7), the selection becomes 2; with only
    // row 4 selected it falls back to row 0, even when the device has no outputs.
    selection = kept != 0 ? kept : rows[0]->GetSelectionMask();
    updateRowsEnabled();
    updateSliders();
    repaint();
}

void FilterParameterComponent::SetNumberedRows(int count)
{
    for (int index = 0; index < kRowCount; ++index)
        row(index).SetNumbered(index < count);
    repaint();
}

// Rows --------------------------------------------------------------------------

void FilterParameterComponent::SetRowName(int index, const juce::String& name)
{
    if (index >= 0 && index < kRowCount)
        row(index).SetChannelName(name);
}

void FilterParameterComponent::SetRowFileChannelIndex(int index, int fileChannelIndex)
{
    if (index >= 0 && index < kRowCount)
        row(index).SetFileChannelIndex(fileChannelIndex);
}

void FilterParameterComponent::SetRowGain(int index, float gainDb)
{
    if (index >= 0 && index < kRowCount)
        row(index).SetGain(gainDb);
}

void FilterParameterComponent::SetRowDelay(int index, float delayMs)
{
    if (index >= 0 && index < kRowCount)
        row(index).SetDelay(delayMs);
}

float FilterParameterComponent::GetRowGain(int index) const
{
    return index >= 0 && index < kRowCount ? rows[static_cast<std::size_t>(index)]->GetGain() : 0.0f;
}

float FilterParameterComponent::GetRowDelay(int index) const
{
    return index >= 0 && index < kRowCount ? rows[static_cast<std::size_t>(index)]->GetDelay() : 0.0f;
}

void FilterParameterComponent::SelectRow(int index)
{
    if (index < 0 || index >= kRowCount)
        return;
    // Unlike a press, this ignores whether the row is enabled and replaces the whole selection; a
    // zero mask keeps the selection, but the sliders are still refreshed.
    if (const uint32_t mask = row(index).GetSelectionMask(); mask != 0)
        selection = mask;
    updateSliders();
    repaint();
}

// Selection -----------------------------------------------------------------------

void FilterParameterComponent::mouseDown(const juce::MouseEvent& event)
{
    // The press may land on a child label of a row, so the walk climbs through parents until it
    // finds a row or reaches this page.
    for (auto* component = event.eventComponent; component != nullptr && component != this;
         component = component->getParentComponent())
        if (auto* pressed = dynamic_cast<FilterChannelComponent*>(component))
        {
            RowPressed(pressed->GetRowIndex(), event.mods);
            return;
        }
}

void FilterParameterComponent::RowPressed(int index, juce::ModifierKeys modifiers)
{
    if (index < 0 || index >= kRowCount || !row(index).isEnabled())
        return;
    // Shift uses the bit of the index; otherwise the row's own selection mask is used.
    const uint32_t pressed = modifiers.isShiftDown() ? 1u << index : row(index).GetSelectionMask();
    uint32_t next = pressed;
    if (modifiers.isCtrlDown())
    {
        // Ctrl toggles: with rows 0 and 2 selected (5), ctrl on row 2 gives 1 and ctrl on row 1
        // gives 7.
        next = (selection & pressed) != 0 ? selection & ~pressed : selection | pressed;
        if (next == 0)
            return;  // the last selected row stays selected
    }
    // An unchanged selection skips the refresh and the repaint.
    if (next == selection)
        return;
    selection = next;
    updateSliders();
    repaint();
}

// The sliders ---------------------------------------------------------------------

void FilterParameterComponent::updateSliders()
{
    int lowest = -1;
    // The loop stops at the first selected row, whose values the sliders show.
    for (int index = 0; index < kRowCount && lowest < 0; ++index)
        if ((selection & row(index).GetSelectionMask()) != 0)
            lowest = index;
    // Off while the switch is off, and for a row the device lacks (possible
    // only when the device has no channels at all).
    const bool usable = lowest >= 0 && row(lowest).GetChannelName().isNotEmpty() && IsStageSwitchOn() &&
                        (availableMask & row(lowest).GetSelectionMask()) != 0;
    // A row with an empty name also disables the sliders; while disabled they keep the last values
    // they showed.
    gain.setEnabled(usable);
    delay.setEnabled(usable);
    if (usable)
    {
        gain.setValue(row(lowest).GetGain(), juce::dontSendNotification);
        delay.setValue(row(lowest).GetDelay(), juce::dontSendNotification);
    }
}

template <class Action>
void FilterParameterComponent::forEachSelectedChannel(Action action)
{
    // Only rows the filter has are changed, so with a two-channel filter and rows 0 to 3 selected
    // only rows 0 and 1 change; with no filter info nothing changes.
    const int filterRows = owner.GetInfo() != nullptr ? owner.GetAdjustments().activeRows(*owner.GetInfo()) : 0;
    for (int index = 0; index < filterRows; ++index)
        if ((selection & row(index).GetSelectionMask()) != 0)
            action(index, owner.GetAdjustments().rows[static_cast<std::size_t>(index)]);
}

void FilterParameterComponent::sliderValueChanged(juce::Slider* moved)
{
    if (moved == &gain)
        setSelectedGains(static_cast<float>(gain.getValue()));
    else if (moved == &delay)
        setSelectedDelays(static_cast<float>(delay.getValue()));
}

void FilterParameterComponent::setSelectedGains(float gainDb)
{
    auto* control = owner.GetControl();
    forEachSelectedChannel([&](int index, tavro::ui::ParameterRow& adjusted) {
        adjusted.gainDb = gainDb;
        row(index).SetGain(gainDb);
        if (control != nullptr)
            control->setChannelGain(static_cast<uint32_t>(index), gainDb);
    });
    keepStageRunning();
}

void FilterParameterComponent::setSelectedDelays(float delayMs)
{
    auto* control = owner.GetControl();
    forEachSelectedChannel([&](int index, tavro::ui::ParameterRow& adjusted) {
        adjusted.delayMs = delayMs;
        row(index).SetDelay(delayMs);
        if (control != nullptr)
            control->setChannelDelay(static_cast<uint32_t>(index), delayMs);
    });
    keepStageRunning();
}

void FilterParameterComponent::keepStageRunning()
{
    // With every gain and delay at zero the slot runs the stage switched off;
    // a change while the switch is on must be heard at once.
    if (auto* control = owner.GetControl(); control != nullptr && IsStageSwitchOn())
        control->setGainDelayEnabled(true);
}

void FilterParameterComponent::delayTyped(int index, float delayMs)
{
    if (index < 0 || index >= kRowCount)
        return;
    const int filterRows = owner.GetInfo() != nullptr ? owner.GetAdjustments().activeRows(*owner.GetInfo()) : 0;
    if (index >= filterRows)
    {
        // A delay typed into a row the filter lacks is undone by showing the stored value again.
        row(index).SetDelay(owner.GetAdjustments().rows[static_cast<std::size_t>(index)].delayMs);
        return;  // not a channel of the filter
    }
    // Typing into an unselected row first makes it the only selection, so the delay goes to that
    // row and not to the rows selected before.
    if ((selection & row(index).GetSelectionMask()) == 0)
        SelectRow(index);
    // The slider moves without notification, so the value is applied only once, by
    // setSelectedDelays below.
    delay.setValue(delayMs, juce::dontSendNotification);
    row(index).SetDelay(delayMs);
    // Heard at once, as a move of the slider is: the row shows what plays.
    setSelectedDelays(delayMs);
}

// The switch and the mode -----------------------------------------------------------

bool FilterParameterComponent::IsStageSwitchOn() const
{
    return enabledSwitch.getToggleState();
}

void FilterParameterComponent::SetStageSwitch(bool on, bool tellControl)
{
    enabledSwitch.setToggleState(on, juce::dontSendNotification);
    // The stored adjustments follow the switch at once; with tellControl false only the page and
    // the adjustments change.
    owner.GetAdjustments().gainDelayEnabled = on;
    updateRowsEnabled();
    updateSliders();
    if (tellControl)
        if (auto* control = owner.GetControl())
            control->setGainDelayEnabled(on);
}

void FilterParameterComponent::switchFlipped()
{
    // The button's current state is applied, and it is always sent to the control.
    SetStageSwitch(enabledSwitch.getToggleState(), true);
}

void FilterParameterComponent::updateRowsEnabled()
{
    const bool on = IsStageSwitchOn();
    for (int index = 0; index < kRowCount; ++index)
        row(index).setEnabled(on && (availableMask & row(index).GetSelectionMask()) != 0);
}

void FilterParameterComponent::SetOperatingModes(bool maximumPerformance, bool minimumLatency, int selectedId)
{
    // Ids are fixed, 1 for maximum performance and 2 for minimum latency, so a box that offers
    // only minimum latency still uses id 2.
    modeBox.clear(juce::dontSendNotification);
    if (maximumPerformance)
        modeBox.addItem(kMaximumPerformanceText, 1);
    if (minimumLatency)
        modeBox.addItem(kMinimumLatencyText, 2);
    // An empty box says so; a box with modes but none of them chosen shows nothing.
    modeBox.setTextWhenNothingSelected(modeBox.getNumItems() == 0 ? kNoChoicesText : "");
    // A requested id that is not in the box selects nothing (id 0), and that 0 is stored as the
    // operating mode.
    modeBox.setSelectedId(modeBox.indexOfItemId(selectedId) >= 0 ? selectedId : 0, juce::dontSendNotification);
    owner.GetAdjustments().operatingMode = modeBox.getSelectedId();
}

void FilterParameterComponent::modeChosen()
{
    const int chosen = modeBox.getSelectedId();
    owner.GetAdjustments().operatingMode = chosen;
    // Id 0 means no mode: it is stored but not sent to the control.
    if (chosen == 0)
        return;
    if (auto* control = owner.GetControl())
        control->setMinimumPhase(chosen != 1);
}

// Painting and layout -------------------------------------------------------------------

void FilterParameterComponent::paint(juce::Graphics& g)
{
    g.fillAll(tavro::palette::pageBackground);
    // Here the strip fills the left-hand 16 pixels, where the back button sits.
    g.setGradientFill(juce::ColourGradient(tavro::palette::stripLight, 0.0f, 0.0f, tavro::palette::stripDark, 16.0f,
                                           0.0f, false));
    g.fillRect(0, 0, 16, getHeight());

    g.setColour(tavro::palette::caption);
    g.setFont(tavro::ui::verdana(16.0f));
    g.drawText("Gain & Delay", 35, 3, 200, 21, juce::Justification::centredLeft, true);
    g.setColour(kTitleLine);
    g.drawLine(320.0f, 24.5f, 32.0f, 24.5f, 1.0f);

    g.setColour(tavro::palette::caption);
    g.setFont(tavro::ui::verdana(15.0f));
    g.drawText("Enabled", 35, 35, 69, 21, juce::Justification::centredLeft, true);
    g.setFont(tavro::ui::verdana(14.0f, juce::Font::italic));
    g.drawText("Channel", 33, 63, 57, 17, juce::Justification::centredLeft, true);
    g.setFont(tavro::ui::verdana(13.0f, juce::Font::italic));
    g.drawText("Gain (dB)", 133, 63, 67, 17, juce::Justification::centredLeft, true);
    g.drawText("Delay (ms)", 192, 63, 76, 17, juce::Justification::centredLeft, true);

    g.setColour(kPanelGrey);
    g.fillRoundedRectangle(240.0f, 81.0f, 80.0f, 148.0f, 5.0f);

    g.setColour(tavro::palette::caption);
    g.setFont(tavro::ui::verdana(15.0f));
    g.drawText("Operating mode", 35, 259, 117, 21, juce::Justification::centredLeft, true);

    // Each selected row gets a grey rounded band 20 high behind it; the bands are 18 apart, so
    // neighbouring bands overlap by 2.
    g.setColour(kPanelGrey);
    for (int index = 0; index < kRowCount; ++index)
        if ((selection & rows[static_cast<std::size_t>(index)]->GetSelectionMask()) != 0)
            g.fillRoundedRectangle(static_cast<float>(kRowX), static_cast<float>(kRowY + kRowPitch * index), 230.0f,
                                   20.0f, 5.0f);
}

void FilterParameterComponent::resized()
{
    back.setBounds(0, 144, 16, 16);
    enabledSwitch.setBounds(92, 33, 64, 24);
    reset.setBounds(248, 32, 58, 24);
    gain.setBounds(248, 88, 24, 136);
    delay.setBounds(288, 88, 24, 136);
    modeBox.setBounds(144, 257, 176, 24);
    // Rows sit at y = 81 + 18 × index, the same positions as the bands painted behind them.
    for (int index = 0; index < kRowCount; ++index)
        row(index).setBounds(kRowX, kRowY + kRowPitch * index, 220, 20);
}
