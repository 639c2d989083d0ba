// Choosing the providers: command line over environment over settings over
// the default, a devices file implies the simulated provider, unknown names fail.
#include "tavro/hal/Providers.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace tavro::hal;

// Each row sets or unsets the two environment variables, then checks which provider flags, devices
// file and source resolveProviderSelection reports.
TEST(ProviderSelection, FirstSourceThatNamesAListWins) {
    struct Case {
        std::vector<std::string> arguments;
        // A null pointer unsets the variable rather than setting it to an empty string.
        const char* environmentList;  // null: unset
        const char* environmentFile;
        std::string settingsList, settingsFile;
        bool ok, real, virtualDevice, simulated;
        std::string file, source;
    };
    // In row three the environment's virtual beats the settings' simulated, so only virtualDevice
    // is set. Rows with a devices file set simulated even beside none or virtual, and take the
    // file from the winning source (/d.json, /e.json, /s.json). Spaces around the names in a list
    // are ignored, and an unknown name fails.
    const Case cases[] = {
        {{}, nullptr, nullptr, "", "", true, true, true, false, "", "default"},
        {{}, nullptr, nullptr, "simulated", "", true, false, false, true, "", "settings"},
        {{}, "virtual", nullptr, "simulated", "", true, false, true, false, "", "environment"},
        {{"--audio-providers=real"}, "virtual", nullptr, "simulated", "", true, true, false, false, "", "command line"},
        {{"--audio-providers= real , virtual "}, nullptr, nullptr, "", "", true, true, true, false, "", "command line"},
        {{"--audio-providers=none"}, nullptr, nullptr, "", "", true, false, false, false, "", "command line"},
        {{"--audio-providers=none", "--simulated-devices=/d.json"}, nullptr, "/e.json", "", "/s.json", true, false, false,
         true, "/d.json", "command line"},
        {{}, "none", "/e.json", "", "/s.json", true, false, false, true, "/e.json", "environment"},
        {{}, nullptr, nullptr, "virtual", "/s.json", true, false, true, true, "/s.json", "settings"},
        {{"--audio-providers=real,speakers"}, nullptr, nullptr, "", "", false, false, false, false, "", ""},
    };
    for (const Case& c : cases) {
        if (c.environmentList) setenv("TAVRO_AUDIO_PROVIDERS", c.environmentList, 1);
        else unsetenv("TAVRO_AUDIO_PROVIDERS");
        if (c.environmentFile) setenv("TAVRO_SIMULATED_DEVICES", c.environmentFile, 1);
        else unsetenv("TAVRO_SIMULATED_DEVICES");
        ProviderSelection s;
        std::string error;
        // Labels failures with the command-line argument, or with the settings list when there are
        // no arguments.
        const std::string what = c.arguments.empty() ? c.settingsList : c.arguments.front();
        ASSERT_EQ(resolveProviderSelection(c.arguments, c.settingsList, c.settingsFile, s, error), c.ok) << what;
        // On failure only the error text is checked: it must name the unknown provider.
        if (!c.ok) {
            EXPECT_NE(error.find("speakers"), std::string::npos);
            continue;
        }
        EXPECT_EQ(s.real, c.real) << what;
        EXPECT_EQ(s.virtualDevice, c.virtualDevice) << what;
        EXPECT_EQ(s.simulated, c.simulated) << what;
        EXPECT_EQ(s.simulatedDevicesFile, c.file) << what;
        EXPECT_EQ(s.source, c.source) << what;
    }
    // Clears both variables, so later tests in the same process see neither of them.
    unsetenv("TAVRO_AUDIO_PROVIDERS");
    unsetenv("TAVRO_SIMULATED_DEVICES");
}
