// Runs the user-interface tests with JUCE's GUI side initialised (no display
// is needed: everything is painted offscreen) and with HOME and the XDG
// folders pointed at a temporary folder, so nothing touches the real home.
// What the code under test logs goes nowhere.

#include "tavro/Log.h"

#include <juce_gui_basics/juce_gui_basics.h>
#include <log4cplus/nullappender.h>

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);

    const auto home = juce::File::getSpecialLocation(juce::File::tempDirectory)
                          .getNonexistentChildFile("tavro-ui-tests-home", "", false);
    home.createDirectory();
    for (const auto& [variable, folder] : { std::pair { "HOME", "" }, std::pair { "XDG_CONFIG_HOME", ".config" },
                                            std::pair { "XDG_CACHE_HOME", ".cache" },
                                            std::pair { "XDG_DATA_HOME", ".local/share" } })
        setenv(variable, home.getChildFile(folder).getFullPathName().toRawUTF8(), 1);
    // No system bus: a processor control's power handler must not reach the machine's.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + home.getChildFile("no-system-bus").getFullPathName()).toRawUTF8(), 1);

    tavro::logging::rootLogger().addAppender(log4cplus::SharedAppenderPtr(new log4cplus::NullAppender()));

    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        result = RUN_ALL_TESTS();
    }
    home.deleteRecursively();
    return result;
}
