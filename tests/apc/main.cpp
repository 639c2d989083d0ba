// Test main of the processor control: its own home, configuration and data
// folders (no test touches the real ones), no system bus unless a test sets
// one up, and a JUCE message manager on this (the message) thread.
#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    char pattern[] = "/tmp/tavro-apc-test-XXXXXX";
    const char* home = mkdtemp(pattern);
    if (home == nullptr)
        return 1;
    setenv("HOME", home, 1);
    setenv("XDG_CONFIG_HOME", (std::string(home) + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (std::string(home) + "/data").c_str(), 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", (std::string("unix:path=") + home + "/no-system-bus").c_str(), 1);
    testing::InitGoogleTest(&argc, argv);
    int result;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        result = RUN_ALL_TESTS();
    }
    std::system((std::string("rm -rf '") + home + "'").c_str());
    return result;
}
