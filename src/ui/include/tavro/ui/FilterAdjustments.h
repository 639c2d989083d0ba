#pragma once
// The user's adjustments of one filter, as its Gain & Delay view shows them
// and as "filter.settings" stores them under the filter's project name:
//
//   <TavroProcessor GainDelayEnabled="1" OperatingMode="2">
//     <Channel_0 Gain="-1.5" Delay="0.25"/>   (channel key 0, dB and ms)
//     ...
//   </TavroProcessor>
//
// Eight rows, row i for channel key i (a filter with more channels shows,
// applies and stores channels 0 ... 7 only). A row starts from the filter
// file's gain and delay, replaced by the stored Channel_i when there is one.
//
// Threading: message thread only.

#include "tavro/filter/FilterFile.h"

#include <juce_data_structures/juce_data_structures.h>

#include <array>
#include <memory>
#include <vector>

namespace tavro::ui {

/// Operating modes, the ids of the Gain & Delay view's mode box.
enum EOperatingMode : int {
    kNoOperatingMode = 0,      ///< the box shows no selection
    kMaximumPerformance = 1,   ///< "Maximum performance": the non-minimum-phase set
    kMinimumLatency = 2,       ///< "Minimum latency": the minimum-phase set
};

/// The element name of an entry in "filter.settings".
inline constexpr const char* kFilterSettingsEntryTag = "TavroProcessor";

/// One row of the Gain & Delay view.
struct ParameterRow
{
    juce::String name;         ///< the channel's `Name`; empty for a row without channel
    int fileChannelIndex = 0;  ///< position of the channel's element in the file; the row index until set
    float gainDb = 0.0f;
    float delayMs = 0.0f;
};

struct FilterAdjustments
{
    static constexpr int kRows = 8;

    std::array<ParameterRow, kRows> rows;
    /// The "Enabled" switch of the gain-and-delay stage.
    bool gainDelayEnabled = false;
    /// The selected mode; kNoOperatingMode when the stored one is not offered.
    int operatingMode = kNoOperatingMode;
    /// The modes the filter's coefficient sets allow.
    bool offersMaximumPerformance = false;
    bool offersMinimumLatency = false;

    FilterAdjustments();

    /// Rows 0 ... min(ChannelCount, 8) - 1: what is applied and stored.
    int activeRows(const tavro::filter::CFilterInfo& info) const;
    /// Gains and delays of the active rows, in row order.
    std::vector<float> gains(const tavro::filter::CFilterInfo& info) const;
    std::vector<float> delays(const tavro::filter::CFilterInfo& info) const;
    /// The switch is on and some active row has a gain or a delay.
    bool stageEnabled(const tavro::filter::CFilterInfo& info) const;

    /// The adjustments of `info` with its stored `entry` (may be null): rows
    /// from the file, replaced by the entry's Channel_k; the switch from
    /// GainDelayEnabled (off when absent); the mode from OperatingMode (1 when
    /// absent or not above 0) when the filter offers it.
    static FilterAdjustments read(const tavro::filter::CFilterInfo& info, const juce::XmlElement* entry);

    /// Back to the file's gains and delays; the switch on when any of them is not 0.
    void resetToFile(const tavro::filter::CFilterInfo& info);

    /// Writes the switch, the mode and the active rows into `entry` (its
    /// other children and attributes stay).
    void store(const tavro::filter::CFilterInfo& info, juce::XmlElement& entry) const;
};

/// The entry a newly loaded filter gets when "filter.settings" has none:
/// Channel_k with the file's gain and delay for every channel, and
/// GainDelayEnabled when any of them is not 0.
std::unique_ptr<juce::XmlElement> makeInitialEntry(const tavro::filter::CFilterInfo& info);

/// The key of `info` in "filter.settings" (its `ProjectName`).
juce::String filterSettingsKey(const tavro::filter::CFilterInfo& info);

/// "Channel_" + key.
juce::String channelElementName(uint32_t key);

/// `value` as the shortest decimal that reads back as the same float ("0.1", "-3").
juce::String decimalText(float value);

}  // namespace tavro::ui
