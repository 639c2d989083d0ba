/*
 * Manages one slot row: it shows a parsed filter file's name, technology, channel count and rates,
 * or a click-to-load prompt when empty. Loading keeps the file, its parsed info and its rates, and
 * seeds an entry in the listener's filter settings. `MakeParameterView` builds the gain, delay and
 * mode view from that entry on demand, and the adjustments are sent to the processor through
 * `control`. Clicks and the parameters arrow are forwarded to the listener, which owns selection
 * and page changes.
 */
#include "tavro/ui/FilterSlotComponent.h"

#include "tavro/APC.h"
#include "tavro/Log.h"
#include "tavro/Palette.h"
#include "tavro/ui/FilterParameterComponent.h"
#include "tavro/ui/Fonts.h"
#include "tavro/ui/TriangleImages.h"

#include <algorithm>

using tavro::ui::FilterAdjustments;

namespace {

const juce::Colour kSelectedNumber(0xFFACE7FD);
const juce::Colour kSlotBlue(60, 128, 215);
const juce::Colour kSlotLight(175, 203, 238);

void styleLabel(juce::Label& label, const juce::Font& font, juce::Rectangle<int> bounds)
{
    label.setFont(font);
    label.setColour(juce::Label::textColourId, tavro::palette::caption);
    label.setJustificationType(juce::Justification::centredLeft);
    label.setEditable(false, false, false);
    // Labels let clicks through, so a click anywhere on the row reaches `mouseDown`.
    label.setInterceptsMouseClicks(false, false);
    label.setBounds(bounds);
}

}  // namespace

FilterSlotComponent::FilterSlotComponent(int numberOfSlot, FilterSlotComponentListener* slotListener,
                                         FilterParameterComponentListener* parameterPageListener)
    : slotNumber(numberOfSlot), listener(slotListener), pageListener(parameterPageListener), parameters("parameters")
{
    setName("FilterSlotComponent " + juce::String(slotNumber));

    styleLabel(number, tavro::ui::titilliumRegular(48.0f, juce::Font::bold), { 2, 8, 48, 56 });
    number.setText(juce::String(slotNumber), juce::dontSendNotification);
    number.setBorderSize({});
    styleLabel(name, tavro::ui::verdana(20.0f, juce::Font::bold), { 44, 8, 268, 23 });
    styleLabel(technology, tavro::ui::verdana(15.0f), { 44, 31, 228, 23 });
    styleLabel(channelsCaption, tavro::ui::verdana(10.0f), { 45, 50, 67, 13 });
    channelsCaption.setText("Channels:", juce::dontSendNotification);
    styleLabel(channels, tavro::ui::verdana(10.0f), { 102, 50, 32, 16 });
    styleLabel(ratesCaption, tavro::ui::verdana(10.0f), { 122, 50, 56, 16 });
    ratesCaption.setText("Rates:", juce::dontSendNotification);
    styleLabel(rates, tavro::ui::verdana(10.0f), { 160, 50, 113, 14 });
    styleLabel(clickToLoad, tavro::ui::verdana(24.0f, juce::Font::bold), { 40, 24, 219, 24 });
    clickToLoad.setText(kClickToLoadText, juce::dontSendNotification);
    // The small labels sit close together: their text starts at their left
    // edge. At this size the longest rate list (four rates) ends before the
    // panel's unload button, which overlaps the rates label's right end.
    for (auto* label : { &channelsCaption, &channels, &ratesCaption, &rates })
    {
        label->setBorderSize({ 0, 1, 0, 0 });
        label->setJustificationType(juce::Justification::topLeft);  // one baseline for boxes of different heights
    }

    // All labels start hidden; only the number shows in both states, and `showLoaded` toggles the
    // rest.
    for (auto* label : { &number, &name, &technology, &channelsCaption, &channels, &ratesCaption, &rates, &clickToLoad })
        addChildComponent(*label);
    number.setVisible(true);

    tavro::ui::makeArrowButton(parameters, false);
    parameters.onClick = [this] {
        if (listener != nullptr)
            listener->OpenParameters(GetSlotIndex());
    };
    addChildComponent(parameters);

    showLoaded(false);
    setSize(330, 75);
}

FilterSlotComponent::~FilterSlotComponent() = default;

void FilterSlotComponent::SetControl(apcontrol::CAPC* processorControl)
{
    control = processorControl;
}

juce::String FilterSlotComponent::GetFilterName() const
{
    // Empty when no filter is loaded; otherwise it is the same key used to store the filter's
    // settings.
    return info != nullptr ? tavro::ui::filterSettingsKey(*info) : juce::String();
}

tavro::filter::EResult FilterSlotComponent::LoadFilterInfo(const juce::File& filterFile)
{
    auto summary = std::make_unique<tavro::filter::CFilterInfo>();
    const auto result = tavro::filter::ReadFilterFile(filterFile.getFullPathName().toStdString(), *summary);
    // On a parse failure the slot is left exactly as it was.
    if (result != tavro::filter::EResult::Ok)
        return result;

    if (listener != nullptr)
    {
        auto& settings = listener->GetFilterSettings();
        const auto key = tavro::ui::filterSettingsKey(*summary);
        // An entry is written only when the key is absent, so adjustments stored for the same
        // filter survive reloading it.
        if (key.isNotEmpty() && !settings.containsKey(key))
        {
            const auto entry = tavro::ui::makeInitialEntry(*summary);
            settings.setValue(key, entry.get());
        }
    }

    // A file without a technology shows an empty line.
    technology.setText(juce::String::fromUTF8(summary->technology.value_or("").c_str()), juce::dontSendNotification);
    name.setText(tavro::ui::filterSettingsKey(*summary), juce::dontSendNotification);
    rates.setText(FormatRates(summary->sampleRates), juce::dontSendNotification);
    channels.setText(juce::String(summary->channelCount), juce::dontSendNotification);
    sampleRates = summary->sampleRates;
    file = filterFile;
    info = std::move(summary);
    showLoaded(true);
    return result;
}

void FilterSlotComponent::SetEmpty()
{
    // Selection, enabled state and tooltip are left to the caller.
    parameterView.reset();
    file = juce::File();
    info.reset();
    sampleRates.clear();
    adjustments = FilterAdjustments();
    showLoaded(false);
}

void FilterSlotComponent::showLoaded(bool loaded)
{
    for (auto* label : { &name, &technology, &channelsCaption, &channels, &ratesCaption, &rates })
        label->setVisible(loaded);
    clickToLoad.setVisible(!loaded);
    parameters.setVisible(loaded);
    parameters.setEnabled(loaded);
    repaint();
}

bool FilterSlotComponent::SupportsRate(uint32_t sampleRate) const
{
    // A rate of 0 means unknown and always counts as supported.
    return sampleRate == 0 ||
           std::find(sampleRates.begin(), sampleRates.end(), static_cast<int32_t>(sampleRate)) != sampleRates.end();
}

void FilterSlotComponent::SetSelected(bool shouldBeSelected)
{
    selected = shouldBeSelected;
    number.setColour(juce::Label::textColourId, selected ? kSelectedNumber : tavro::palette::caption);
    repaint();
}

void FilterSlotComponent::SetSupported(bool supported, uint32_t sampleRate)
{
    // An empty slot keeps its current tooltip but is still disabled when unsupported.
    if (!supported && !IsEmpty())
        setTooltip(UnsupportedRateTooltip(sampleRate));
    else if (supported)
        setTooltip({});
    setEnabled(supported);
}

juce::String FilterSlotComponent::UnsupportedRateTooltip(uint32_t sampleRate)
{
    return "Filter does not support current sample rate " + juce::String(sampleRate) + " Hz. " +
           "\n\nUse 'tavro-devctl set-format' to change sample rate of Tavro Audio Processor";
}

// Sorts the rates and writes them in kilohertz, trimming trailing zeros from the fraction. For
// example, {48000, 44100} gives "44.1 & 48KHz", while three rates give "44.1, 48 & 96KHz". An
// empty list gives just "KHz".
juce::String FilterSlotComponent::FormatRates(const std::vector<int32_t>& list)
{
    auto sorted = list;
    std::sort(sorted.begin(), sorted.end());
    juce::StringArray kilohertz;
    for (const int32_t rate : sorted)
    {
        juce::String text(rate / 1000);
        if (const int32_t rest = rate % 1000; rest != 0)
        {
            // `std::abs` keeps a negative rate's remainder from gaining a minus sign inside the
            // fraction.
            auto thousandths = juce::String(std::abs(rest)).paddedLeft('0', 3);
            while (thousandths.endsWithChar('0'))
                thousandths = thousandths.dropLastCharacters(1);
            text << "." << thousandths;
        }
        kilohertz.add(text);
    }
    juce::String joined;
    for (int index = 0; index < kilohertz.size(); ++index)
    {
        if (index > 0)
            joined << (index == kilohertz.size() - 1 ? " & " : ", ");
        joined << kilohertz[index];
    }
    return joined + "KHz";
}

// The count is stored as well, so a view built later uses it.
void FilterSlotComponent::SetChannelCount(int count)
{
    channelCount = count;
    if (parameterView != nullptr)
        parameterView->SetNumberedRows(count);
}

void FilterSlotComponent::SetAvailableOutputs(int count)
{
    availableOutputs = count;
    if (parameterView != nullptr)
        parameterView->SetAvailableOutputs(count);
}

juce::Component* FilterSlotComponent::GetParameterView() const
{
    return parameterView.get();
}

int FilterSlotComponent::GetOperatingMode() const
{
    // The live view's choice wins; without a view, the last read or reset value is used.
    return parameterView != nullptr ? parameterView->GetOperatingMode() : adjustments.operatingMode;
}

void FilterSlotComponent::MakeParameterView()
{
    if (info == nullptr)
        return;
    // The device's channels: the remembered count, or the output count when
    // only that was given.
    const int available = availableOutputs > 0 ? availableOutputs : channelCount;
    // Replaces and destroys any earlier view, so a parent must detach it first.
    parameterView = std::make_unique<FilterParameterComponent>(*this, available);
    parameterView->SetNumberedRows(channelCount);

    const juce::XmlElement* entry = nullptr;
    std::unique_ptr<juce::XmlElement> stored;
    if (listener != nullptr)
    {
        stored = listener->GetFilterSettings().getXmlValue(GetFilterName());
        entry = stored.get();
    }
    // With no stored entry, `read` gets a null element.
    adjustments = FilterAdjustments::read(*info, entry);
    for (int row = 0; row < FilterAdjustments::kRows; ++row)
    {
        const auto& adjusted = adjustments.rows[static_cast<std::size_t>(row)];
        parameterView->SetRowName(row, adjusted.name);
        parameterView->SetRowFileChannelIndex(row, adjusted.fileChannelIndex);
        parameterView->SetRowGain(row, adjusted.gainDb);
        parameterView->SetRowDelay(row, adjusted.delayMs);
        // A row without a channel of the filter has no delay to type.
        parameterView->row(row).delayLabel().setEditable(row < adjustments.activeRows(*info), false, false);
    }
    parameterView->SelectRow(0);
    // As a flip by the user: rows, sliders and the engine's stage follow.
    parameterView->SetStageSwitch(adjustments.gainDelayEnabled, true);
    parameterView->stageSwitch().finishAnimation();  // not shown yet: no slide of the knob to see
    parameterView->SetOperatingModes(adjustments.offersMaximumPerformance, adjustments.offersMinimumLatency,
                                     adjustments.operatingMode);
    // Building a view also sends its values to the processor.
    ApplyParameters();
}

void FilterSlotComponent::ApplyParameters()
{
    if (info == nullptr)
    {
        TLOG_INFO("FilterSlotComponent: No info object");
        return;
    }
    const auto gains = adjustments.gains(*info);
    const auto delays = adjustments.delays(*info);
    // Gains and delays are logged in pairs by channel, numbered from 1.
    for (std::size_t channel = 0; channel < gains.size(); ++channel)
        TLOG_TRACE("FilterSlotComponent: Setting delay " << delays[channel] << " and gain " << gains[channel]
                                                         << " for channel " << channel + 1);
    if (control == nullptr)
        return;
    control->setChannelGainsAndDelays(gains, delays);
    // The engine's stage is set from `stageEnabled(*info)`, not from the switch value alone.
    control->setGainDelayEnabled(adjustments.stageEnabled(*info));
    control->setMinimumPhase(adjustments.operatingMode == tavro::ui::kMinimumLatency);
}

void FilterSlotComponent::ApplyOperatingMode()
{
    if (info != nullptr && control != nullptr)
        control->setMinimumPhase(adjustments.operatingMode == tavro::ui::kMinimumLatency);
}

void FilterSlotComponent::SaveParameters()
{
    TLOG_INFO("FilterSlotComponent: Saving parameters!");
    if (info == nullptr || listener == nullptr || GetFilterName().isEmpty())
        return;
    auto& settings = listener->GetFilterSettings();
    // Starts from the stored element when one exists, else from a fresh element with the entry
    // tag, and writes it back under the filter's key.
    auto entry = settings.getXmlValue(GetFilterName());
    if (entry == nullptr)
        entry = std::make_unique<juce::XmlElement>(tavro::ui::kFilterSettingsEntryTag);
    TLOG_TRACE("Enabled = " << adjustments.gainDelayEnabled << ", mode = " << adjustments.operatingMode);
    for (int row = 0; row < adjustments.activeRows(*info); ++row)
        TLOG_TRACE("Ch " << row << ", gain = " << adjustments.rows[static_cast<std::size_t>(row)].gainDb
                         << ", delay = " << adjustments.rows[static_cast<std::size_t>(row)].delayMs);
    adjustments.store(*info, *entry);
    settings.setValue(GetFilterName(), entry.get());
}

void FilterSlotComponent::ResetParameters()
{
    if (info == nullptr)
        return;
    // Returns the values to the file's defaults, and nothing is stored here. `ClosePage` saves the
    // selected slot's values when the parameters page closes.
    adjustments.resetToFile(*info);
    if (parameterView != nullptr)
    {
        for (int row = 0; row < FilterAdjustments::kRows; ++row)
        {
            parameterView->SetRowGain(row, adjustments.rows[static_cast<std::size_t>(row)].gainDb);
            parameterView->SetRowDelay(row, adjustments.rows[static_cast<std::size_t>(row)].delayMs);
        }
        parameterView->SelectRow(0);
        // Passing false marks this as not a user flip.
        parameterView->SetStageSwitch(adjustments.gainDelayEnabled, false);
    }
    if (control == nullptr)
        return;
    control->setChannelGainsAndDelays(adjustments.gains(*info), adjustments.delays(*info));
    control->setGainDelayEnabled(adjustments.gainDelayEnabled);
}

void FilterSlotComponent::paint(juce::Graphics& g)
{
    if (selected)
    {
        // A selected slot gets a flat tint; others get a vertical gradient.
        g.fillAll(kSlotBlue.withAlpha(0.2f));
        return;
    }
    g.setGradientFill(juce::ColourGradient::vertical(kSlotLight.withAlpha(0.4f), 0.0f, kSlotBlue.withAlpha(0.4f),
                                                     static_cast<float>(getHeight())));
    g.fillAll();
}

void FilterSlotComponent::resized()
{
    // Only the arrow is placed here; the labels keep the fixed bounds set in the constructor.
    parameters.setBounds(294, 29, 16, 16);
}

void FilterSlotComponent::mouseDown(const juce::MouseEvent& event)
{
    if (listener != nullptr)
        listener->SlotClicked(GetSlotIndex(), false, event.mods.isRightButtonDown());
}
