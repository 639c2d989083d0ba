/*
 * Builds one readable line per output channel describing the filter that applies at the output
 * device's current sample rate, read from the collector table of the installed kind.
 */
#include "tavro/FilterSummary.h"

#include "APCImpl.h"

#include <cstdio>

namespace apcontrol {

std::vector<std::string> describeInstalledFilters(CAPC& control)
{
    std::vector<std::string> lines;
    auto* impl = control.impl();
    // Without an implementation the list is empty.
    if (impl == nullptr)
        return lines;
    std::string deviceName;
    DeviceFormat format;
    control.getOutputDeviceFormat(deviceName, format);
    const bool minimumPhase = impl->collector.installedKind == tavro::filter::InstalledKind::MinimumPhase;
    // Any kind other than MinimumPhase, including None, reads the non-minimum-phase table.
    const auto& table = minimumPhase ? impl->collector.minimumPhaseTable : impl->collector.nonMinimumPhaseTable;
    // snprintf truncates any longer text to 255 characters plus the terminator.
    char line[256];
    for (uint32_t c = 0; c < impl->playThrough->GetChannels(); ++c) {
        auto found = table.find(c);
        if (found == table.end()) {
            // Channels are numbered from 1 in the text, so index 0 prints as "channel 1".
            std::snprintf(line, sizeof line, "channel %u: no filter (plays unfiltered)", c + 1);
        } else if (auto at = found->second.filters.find(format.sampleRate); at == found->second.filters.end()) {
            std::snprintf(line, sizeof line, "channel %u: no filter for %u Hz (plays unfiltered)", c + 1,
                          format.sampleRate);
        } else {
            // Non-minimum phase is labelled "maximum performance".
            std::snprintf(line, sizeof line,
                          "channel %u: %u FIR taps + %u IIR sections at %u Hz (%s); file gain %.1f dB, delay %.2f ms",
                          c + 1, FiirTapCount(at->second), FiirSectionCount(at->second), format.sampleRate,
                          minimumPhase ? "minimum phase" : "maximum performance", found->second.gainDb,
                          found->second.delayMs);
        }
        lines.emplace_back(line);
    }
    return lines;
}

}  // namespace apcontrol
