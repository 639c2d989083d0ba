// The settings file and the application folders.
#include "tavro/Settings.h"

#include <gtest/gtest.h>

#include <thread>

using tavroap::EAppFolder;
using tavroap::Settings;

namespace {

// Built straight from XDG_CONFIG_HOME rather than through getAppFolder, so the tests check the
// application's paths against an independent result.
juce::File settingsFile()
{
    return juce::File(juce::SystemStats::getEnvironmentVariable("XDG_CONFIG_HOME", {}))
        .getChildFile("Tavro/controller.settings");
}

struct SettingsTest : testing::Test {
    void SetUp() override
    {
        // Drops the cached settings object before deleting the file, so each test starts from
        // defaults and nothing is written back afterwards.
        Settings::reset();
        settingsFile().deleteFile();
    }
    void TearDown() override { Settings::reset(); }
};

}  // namespace

TEST_F(SettingsTest, FoldersFollowXdgConfigHome)
{
    const juce::File config(juce::SystemStats::getEnvironmentVariable("XDG_CONFIG_HOME", {}));
    EXPECT_EQ(tavroap::getAppFolder(EAppFolder::Base), config.getChildFile("Tavro"));
    EXPECT_EQ(tavroap::getAppFolder(EAppFolder::Filters), config.getChildFile("Tavro/Filters"));
    EXPECT_EQ(tavroap::getAppFolder(EAppFolder::Logs), config.getChildFile("Tavro/Logs"));
    EXPECT_EQ(Settings::file().getFile(), settingsFile());

    // Without XDG_CONFIG_HOME (or with a relative one) the base is ~/.config/Tavro.
    const juce::String saved = juce::SystemStats::getEnvironmentVariable("XDG_CONFIG_HOME", {});
    // A relative value counts as unset, so the base falls back to $HOME/.config/Tavro.
    setenv("XDG_CONFIG_HOME", "relative/path", 1);
    const juce::File home(juce::SystemStats::getEnvironmentVariable("HOME", {}));
    EXPECT_EQ(tavroap::getAppFolder(EAppFolder::Base), home.getChildFile(".config/Tavro"));
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(tavroap::getAppFolder(EAppFolder::Logs), home.getChildFile(".config/Tavro/Logs"));
    // The calibration tool's folder follows XDG_DATA_HOME, not XDG_CONFIG_HOME.
    EXPECT_EQ(tavroap::getCalibrationToolFilterFolder(),
        juce::File(juce::SystemStats::getEnvironmentVariable("XDG_DATA_HOME", {})).getChildFile("Tavro/Filters"));
    // Restores the variable so that later tests see the same folders.
    setenv("XDG_CONFIG_HOME", saved.toRawUTF8(), 1);
}

TEST_F(SettingsTest, DefaultsOfEveryKey)
{
    EXPECT_EQ(Settings::logLevel(), "ERROR");
    EXPECT_FALSE(Settings::hasLogLevel());
    EXPECT_EQ(Settings::posX(), -1);
    EXPECT_EQ(Settings::posY(), -1);
    EXPECT_EQ(Settings::device(), "");
    EXPECT_EQ(Settings::filterPath(), "");
    EXPECT_FALSE(Settings::filtering());
    EXPECT_FALSE(Settings::minPhase());
    EXPECT_TRUE(Settings::showDeviceSettings());
    EXPECT_TRUE(Settings::setTapAsDefaultDevice());
    EXPECT_DOUBLE_EQ(Settings::dspGain(), -8.0);
    EXPECT_TRUE(Settings::gaugeConnection());
    EXPECT_EQ(Settings::selectedSlot(), -1);
    for (int slot = 0; slot < 4; ++slot)
        EXPECT_EQ(Settings::slotFile(slot), "");
    // Reading defaults writes nothing.
    EXPECT_FALSE(settingsFile().exists());
}

// Every setter must have written the file before it returns; the file is parsed directly, without
// the cached object.
TEST_F(SettingsTest, EverySetIsOnDiskBeforeTheCallReturns)
{
    Settings::setDevice("Speakers");
    Settings::setDspGain(-3.5);
    Settings::setSlotFile(2, "living room.filter");
    Settings::setFiltering(true);
    // Read the file as another process would, without the cached object.
    std::unique_ptr<juce::XmlElement> xml = juce::XmlDocument::parse(settingsFile());
    ASSERT_NE(xml, nullptr);
    // An absent key yields "<missing>", so it fails the comparison visibly instead of matching an
    // empty value.
    auto value = [&](const char* key) {
        for (auto* entry : xml->getChildIterator())
            if (entry->getStringAttribute("name") == key)
                return entry->getStringAttribute("val");
        return juce::String("<missing>");
    };
    EXPECT_EQ(value("device"), "Speakers");
    EXPECT_EQ(value("DspGain").getDoubleValue(), -3.5);
    EXPECT_EQ(value("Slot_2"), "living room.filter");
    // Booleans are stored as "1".
    EXPECT_EQ(value("filtering"), "1");

    // A new object reads back the same values.
    Settings::reset();
    // After reset, a new object reads these values back from disk.
    EXPECT_EQ(Settings::device(), "Speakers");
    EXPECT_DOUBLE_EQ(Settings::dspGain(), -3.5);
    EXPECT_TRUE(Settings::filtering());
}

TEST_F(SettingsTest, TwoThreadsAskingAtOnceGetOneObject)
{
    // Twenty rounds of two threads racing on first access; both must get the same object.
    for (int round = 0; round < 20; ++round) {
        Settings::reset();
        juce::ApplicationProperties* seen[2] = {};
        std::thread a([&] { seen[0] = &Settings::properties(); });
        std::thread b([&] { seen[1] = &Settings::properties(); });
        a.join();
        b.join();
        ASSERT_EQ(seen[0], seen[1]);
        // file() is that object's user settings.
        ASSERT_EQ(&Settings::file(), Settings::properties().getUserSettings());
    }
    // The file options are applied by whoever comes first, once.
    Settings::reset();
    // Only the first call applies the options and returns true; every later call returns false.
    EXPECT_TRUE(Settings::applyFileOptions());
    EXPECT_FALSE(Settings::applyFileOptions());
}
