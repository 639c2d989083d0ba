/*
 * Decides which audio providers to install and installs them into an AudioSystem. The provider
 * list is taken from the command line, the environment, saved settings or a built-in default, the
 * first present winning, and is parsed from a comma list into flags on ProviderSelection. A
 * simulated-devices file is chosen by its own order and, when one is named, turns the simulated
 * provider on.
 */
#include "tavro/hal/Providers.h"

#include "tavro/Log.h"
#include "tavro/hal/SimulatedProvider.h"
#include "tavro/hal/VirtualProvider.h"
#if TAVRO_HAVE_REAL_PROVIDER
#include "tavro/hal/RealProvider.h"
#endif

#include <cstdlib>
#include <sstream>

namespace tavro::hal {

namespace {

bool parseList(const std::string& list, ProviderSelection& s, std::string& error) {
    // The flags are cleared first, so the list replaces any earlier choice rather than adding to
    // it.
    s.real = s.virtualDevice = s.simulated = false;
    std::stringstream in(list);
    std::string name;
    while (std::getline(in, name, ',')) {
        const auto first = name.find_first_not_of(" \t");
        const auto last = name.find_last_not_of(" \t");
        // Spaces and tabs around each name are trimmed; an all-blank item becomes empty.
        name = first == std::string::npos ? "" : name.substr(first, last - first + 1);
        // "none" and empty items select nothing, so "none" or an empty list leaves every provider
        // off.
        if (name == "real") s.real = true;
        else if (name == "virtual") s.virtualDevice = true;
        else if (name == "simulated") s.simulated = true;
        else if (name == "none" || name.empty()) continue;
        else {
            error = "unknown audio provider \"" + name + "\" (use real, virtual, simulated or none)";
            return false;
        }
    }
    return true;
}

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

bool resolveProviderSelection(const std::vector<std::string>& arguments, const std::string& settingsProviders,
                              const std::string& settingsDevicesFile, ProviderSelection& selection,
                              std::string& error) {
    std::string argumentList, argumentFile;
    bool listGiven = false, fileGiven = false;
    for (const auto& a : arguments) {
        // rfind from position 0 is a prefix test, and the substr offsets are the prefix lengths; a
        // later matching argument overrides an earlier one.
        if (a.rfind("--audio-providers=", 0) == 0) {
            argumentList = a.substr(18);
            listGiven = true;
        } else if (a.rfind("--simulated-devices=", 0) == 0) {
            argumentFile = a.substr(20);
            fileGiven = true;
        }
    }
    std::string list;
    if (listGiven) {
        list = argumentList;
        selection.source = "command line";
    } else if (std::getenv("TAVRO_AUDIO_PROVIDERS") != nullptr) {
        // A variable that is set but empty still wins over the settings and selects no provider.
        list = environment("TAVRO_AUDIO_PROVIDERS");
        selection.source = "environment";
    } else if (!settingsProviders.empty()) {
        list = settingsProviders;
        selection.source = "settings";
    } else {
        // The default list installs the real and virtual providers.
        list = "real,virtual";
        selection.source = "default";
    }
    if (!parseList(list, selection, error)) return false;
    // The devices file has its own order: argument, then a non-empty environment value, then
    // settings.
    if (fileGiven) selection.simulatedDevicesFile = argumentFile;
    else if (!environment("TAVRO_SIMULATED_DEVICES").empty()) selection.simulatedDevicesFile = environment("TAVRO_SIMULATED_DEVICES");
    else selection.simulatedDevicesFile = settingsDevicesFile;
    // Naming a devices file turns the simulated provider on even if the list left it off.
    if (!selection.simulatedDevicesFile.empty()) selection.simulated = true;
    return true;
}

bool realProviderAvailable() { return TAVRO_HAVE_REAL_PROVIDER != 0; }

std::vector<std::string> installProviders(AudioSystem& system, const ProviderSelection& selection) {
    std::vector<std::string> added;
    // Providers are added as simulated, real, virtual whatever the list order; the returned names
    // list only what was added, so a real provider absent from the build is logged and left out.
    if (selection.simulated) {
        system.addProvider(std::make_unique<SimulatedProvider>(selection.simulatedDevicesFile));
        added.emplace_back("simulated");
    }
    if (selection.real) {
#if TAVRO_HAVE_REAL_PROVIDER
        system.addProvider(std::make_unique<RealProvider>());
        added.emplace_back("real");
#else
        TLOG_WARN("The real audio provider is not part of this build; real devices are not listed");
#endif
    }
    if (selection.virtualDevice) {
        system.addProvider(std::make_unique<VirtualProvider>());
        added.emplace_back("virtual");
    }
    return added;
}

}  // namespace tavro::hal
