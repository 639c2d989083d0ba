/*
 * Holds the per-channel gain and delay of a loaded filter, plus the stage switch and operating
 * mode, and moves them to and from an XML entry. read builds the rows from the filter's channel
 * info and lets stored Channel_<key> children override gain and delay. resetToFile goes back to
 * the file's values, and store writes the current values into an entry. Only keys below kRows have
 * a row, and only the first activeRows rows, bounded by the filter's channel count, are returned,
 * tested or stored.
 */
#include "tavro/ui/FilterAdjustments.h"

#include <charconv>

namespace tavro::ui {

FilterAdjustments::FilterAdjustments()
{
    // Each row starts pointing at its own position in the file, so a row the filter does not
    // describe counts as unmoved.
    for (int row = 0; row < kRows; ++row)
        rows[static_cast<std::size_t>(row)].fileChannelIndex = row;
}

int FilterAdjustments::activeRows(const tavro::filter::CFilterInfo& info) const
{
    // Clamped both ways: a channel count of 0 gives no rows, and one above kRows gives kRows.
    return juce::jlimit(0, kRows, static_cast<int>(info.channelCount));
}

std::vector<float> FilterAdjustments::gains(const tavro::filter::CFilterInfo& info) const
{
    std::vector<float> values;
    for (int row = 0; row < activeRows(info); ++row)
        values.push_back(rows[static_cast<std::size_t>(row)].gainDb);
    return values;
}

std::vector<float> FilterAdjustments::delays(const tavro::filter::CFilterInfo& info) const
{
    std::vector<float> values;
    for (int row = 0; row < activeRows(info); ++row)
        values.push_back(rows[static_cast<std::size_t>(row)].delayMs);
    return values;
}

bool FilterAdjustments::stageEnabled(const tavro::filter::CFilterInfo& info) const
{
    // With the switch off the stage is never wanted; with it on, it is wanted only if some active
    // row has a non-zero gain or delay.
    if (!gainDelayEnabled)
        return false;
    for (int row = 0; row < activeRows(info); ++row)
        if (rows[static_cast<std::size_t>(row)].gainDb != 0.0f || rows[static_cast<std::size_t>(row)].delayMs != 0.0f)
            return true;
    return false;
}

FilterAdjustments FilterAdjustments::read(const tavro::filter::CFilterInfo& info, const juce::XmlElement* entry)
{
    FilterAdjustments adjustments;
    for (const auto& [key, channel] : info.channels)
    {
        // Keys index rows directly, so a key at or past kRows has no row and is skipped.
        if (key >= static_cast<uint32_t>(kRows))
            continue;
        auto& row = adjustments.rows[key];
        row.name = juce::String::fromUTF8(channel.name.value_or("").c_str());
        row.fileChannelIndex = channel.index;
        row.gainDb = channel.gainDb;
        row.delayMs = channel.delayMs;
        if (entry == nullptr)
            continue;
        // A stored child overrides only the attributes it has; a missing Gain or Delay keeps the
        // file's value.
        if (const auto* stored = entry->getChildByName(channelElementName(key)))
        {
            row.gainDb = static_cast<float>(stored->getDoubleAttribute("Gain", channel.gainDb));
            row.delayMs = static_cast<float>(stored->getDoubleAttribute("Delay", channel.delayMs));
        }
    }

    // With no entry the switch starts off, even when the file holds non-zero values.
    adjustments.gainDelayEnabled = entry != nullptr && entry->getBoolAttribute("GainDelayEnabled", false);
    adjustments.offersMaximumPerformance = (info.phaseKinds & tavro::filter::NonMinimumPhase) != 0;
    adjustments.offersMinimumLatency = (info.phaseKinds & tavro::filter::MinimumPhase) != 0;
    // A stored mode of zero or below counts as maximum performance; a mode the filter does not
    // offer leaves operatingMode as a default-built FilterAdjustments has it.
    int stored = entry != nullptr ? entry->getIntAttribute("OperatingMode", kMaximumPerformance) : kMaximumPerformance;
    if (stored <= 0)
        stored = kMaximumPerformance;
    if ((stored == kMaximumPerformance && adjustments.offersMaximumPerformance) ||
        (stored == kMinimumLatency && adjustments.offersMinimumLatency))
        adjustments.operatingMode = stored;
    return adjustments;
}

void FilterAdjustments::resetToFile(const tavro::filter::CFilterInfo& info)
{
    bool anyNonZero = false;
    for (const auto& [key, channel] : info.channels)
    {
        if (key >= static_cast<uint32_t>(kRows))
            continue;
        rows[key].gainDb = channel.gainDb;
        rows[key].delayMs = channel.delayMs;
        // Only channels with a row count, so the switch is on exactly when one of them has a
        // non-zero gain or delay.
        anyNonZero = anyNonZero || channel.gainDb != 0.0f || channel.delayMs != 0.0f;
    }
    gainDelayEnabled = anyNonZero;
}

void FilterAdjustments::store(const tavro::filter::CFilterInfo& info, juce::XmlElement& entry) const
{
    entry.setAttribute("GainDelayEnabled", gainDelayEnabled);
    entry.setAttribute("OperatingMode", operatingMode);
    // Children are looked up by name and updated in place, so other children and attributes of the
    // entry survive; rows past activeRows are not written.
    for (int row = 0; row < activeRows(info); ++row)
    {
        const auto name = channelElementName(static_cast<uint32_t>(row));
        auto* channel = entry.getChildByName(name);
        if (channel == nullptr)
            channel = entry.createNewChildElement(name);
        channel->setAttribute("Gain", decimalText(rows[static_cast<std::size_t>(row)].gainDb));
        channel->setAttribute("Delay", decimalText(rows[static_cast<std::size_t>(row)].delayMs));
    }
}

std::unique_ptr<juce::XmlElement> makeInitialEntry(const tavro::filter::CFilterInfo& info)
{
    auto entry = std::make_unique<juce::XmlElement>(kFilterSettingsEntryTag);
    bool anyNonZero = false;
    // Unlike read, this gives every channel key a child, including keys past kRows, and the switch
    // counts them all; no OperatingMode is written, so read later treats the mode as maximum
    // performance.
    for (const auto& [key, channel] : info.channels)
    {
        auto* element = entry->createNewChildElement(channelElementName(key));
        element->setAttribute("Gain", decimalText(channel.gainDb));
        element->setAttribute("Delay", decimalText(channel.delayMs));
        anyNonZero = anyNonZero || channel.gainDb != 0.0f || channel.delayMs != 0.0f;
    }
    entry->setAttribute("GainDelayEnabled", anyNonZero);
    return entry;
}

juce::String filterSettingsKey(const tavro::filter::CFilterInfo& info)
{
    return juce::String::fromUTF8(info.projectName.value_or("").c_str());
}

juce::String channelElementName(uint32_t key)
{
    return "Channel_" + juce::String(key);
}

juce::String decimalText(float value)
{
    char text[32];
    // With no format given, to_chars writes the shortest text that reads back as the same float
    // and adds no terminator, so the length comes from result.ptr; 0.5f gives "0.5".
    const auto result = std::to_chars(text, text + sizeof text, value);
    return juce::String(text, static_cast<std::size_t>(result.ptr - text));
}

}  // namespace tavro::ui
