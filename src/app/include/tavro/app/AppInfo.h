#pragma once
// The controller's name and version, as the application object reports them
// and as the About box, the retry box and the window title show them.

#include <juce_core/juce_core.h>

namespace tavroap::appinfo {

inline constexpr const char* kName = "Tavro Audio Processor";
/// Names the instance ring (with the user's id, see instanceRingName).
inline constexpr const char* kInstanceKey = "tapc_3cf7a8aa";
inline constexpr int kMajor = 1;
inline constexpr int kMinor = 0;
inline constexpr int kRevision = 4;
inline constexpr int kBuild = 2464;

/// "1.0.4 (Build 2464)".
juce::String version();

/// The running application's name, else kName (tests without an application object).
juce::String applicationName();
/// The running application's version, else version().
juce::String applicationVersion();

}  // namespace tavroap::appinfo
