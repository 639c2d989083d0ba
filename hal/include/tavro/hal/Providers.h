#pragma once
// Which device providers the controller and the tools use, chosen without
// recompiling. The first source that names a list wins:
//   1. the command line:  --audio-providers=real,virtual,simulated
//                         --simulated-devices=/path/devices.json
//   2. the environment:   TAVRO_AUDIO_PROVIDERS, TAVRO_SIMULATED_DEVICES
//   3. the settings:      "AudioProviders", "SimulatedDevices" (the caller reads them)
//   4. the default:       real,virtual
// A devices file (from any source) adds "simulated" to the list. Names are
// separated by commas; "none" lists nothing; unknown names are an error.
//
// Threading: message thread (or a tool's main thread).

#include "tavro/hal/AudioSystem.h"

#include <string>
#include <vector>

namespace tavro::hal {

struct ProviderSelection {
    bool real = false;
    bool virtualDevice = false;
    bool simulated = false;
    std::string simulatedDevicesFile;  ///< empty: a simulated provider without devices
    std::string source;                ///< "command line", "environment", "settings" or "default"
};

/// Resolves the selection; false with a reason when a list names an unknown provider.
bool resolveProviderSelection(const std::vector<std::string>& arguments, const std::string& settingsProviders,
                              const std::string& settingsDevicesFile, ProviderSelection& selection,
                              std::string& error);

/// Whether this build has the real provider (it needs JUCE).
bool realProviderAvailable();

/// Adds the selected providers to the system (simulated, then real, then
/// virtual). Returns the names of the providers that were added.
std::vector<std::string> installProviders(AudioSystem& system, const ProviderSelection& selection);

}  // namespace tavro::hal
