#pragma once
// What the processor control has installed, one line per output channel:
// "channel 1: 4096 FIR taps + 4 IIR sections at 48000 Hz (maximum
// performance); file gain -1.0 dB, delay 0.00 ms", or that the channel plays
// unfiltered. tavro-headless prints these lines; the controller logs them
// (INFO) when it has restored its filter.
//
// Threading: message thread (where filters are installed).

#include "tavro/APC.h"

#include <string>
#include <vector>

namespace apcontrol {

/// One line per output channel of the play-through; empty when not connected.
std::vector<std::string> describeInstalledFilters(CAPC& control);

}  // namespace apcontrol
