// The main component on a connected processor control (the real daemon and
// simulated output devices): what command 1 restores from the settings, the
// fallback when the stored device is gone, the device panel's choice, and
// the filtering switch by key.
#include "MainComponentFixture.h"

#include "tavro/ui/FilterParameterComponent.h"

using namespace apctest;
using tavroap::Settings;

namespace {

class RestoreTest : public MainComponentFixture {
protected:
    juce::StringArray listedDevices()
    {
        juce::StringArray names;
        auto& list = component->getDeviceSettings().deviceList();
        for (int i = 0; i < list.getNumItems(); ++i)
            names.add(list.getItemText(i));
        return names;
    }
};

}  // namespace

TEST_F(RestoreTest, StoredDeviceFilterAndSwitchComeBackAfterConnecting)
{
    addSpeakers("Speakers");
    addSpeakers("Headphones");
    const std::string filters = tavroap::getAppFolder(tavroap::EAppFolder::Filters).getFullPathName().toStdString();
    ASSERT_EQ(std::system(("'" TAVRO_MAKE_FILTERS_PATH "' '" + filters + "' >/dev/null").c_str()), 0);
    Settings::setDevice("Speakers");
    Settings::file().setValue(tavroap::keys::kFilterPath, "Living room");
    Settings::setFiltering(true);
    make();
    EXPECT_TRUE(component->getCloseButton().isVisible());
    EXPECT_TRUE(component->getDeviceSettings().getSelectedDevice().isEmpty()) << "nothing listed yet";

    connectAndRestore();
    EXPECT_FALSE(component->getCloseButton().isVisible());
    EXPECT_EQ(listedDevices(), juce::StringArray("Headphones", "Speakers"));
    EXPECT_EQ(component->getDeviceSettings().getSelectedDevice(), "Speakers");
    EXPECT_EQ(apc->getCurrentDeviceName(), "Speakers");
    EXPECT_EQ(component->getCurrentFormat(), (apcontrol::DeviceFormat{48000, 2, 32}));
    std::string filter;
    bool minimumPhase = true;
    EXPECT_TRUE(apc->getFilterState(filter, minimumPhase)) << "filtering";
    EXPECT_EQ(filter, "Living room");
    EXPECT_FALSE(minimumPhase);
    EXPECT_TRUE(component->getOnOffSwitch().getToggleState()) << "command 0 shows the control's state";

    // Picking the other device in the panel streams to it.
    component->getDeviceSettings().selectDevice("Headphones");
    ASSERT_TRUE(pumpUntil([&] { return apc->getCurrentDeviceName() == "Headphones"; }));
    EXPECT_EQ(Settings::device(), "Headphones");

    // "0" switches filtering off, in the control, on the switch and in the settings.
    component->keyPressed(juce::KeyPress('0'));
    EXPECT_FALSE(apc->getFilterState(filter, minimumPhase));
    EXPECT_FALSE(component->getOnOffSwitch().getToggleState());
    EXPECT_FALSE(Settings::filtering());
}

TEST_F(RestoreTest, AGoneDeviceFallsBackToTheCurrentOneOrShowsNoneSelected)
{
    addSpeakers("Speakers");
    make();
    ASSERT_TRUE(apc->connect());
    system.waitForNotifications();
    apcontrol::DeviceFormat format;
    ASSERT_TRUE(apc->restartStreaming("Speakers", format));  // the play-through's current device

    // The stored device is gone: the current one is taken and stored.
    Settings::setDevice("Gone");
    component->handleCommandMessage(apcontrol::IStartupTarget::kProcessorConnected);
    pumpUntil([] { return false; }, 200);
    EXPECT_EQ(component->getDeviceSettings().getSelectedDevice(), "Speakers");
    EXPECT_EQ(Settings::device(), "Speakers");

    // Now the current device goes too: nothing to stream to; the panel says
    // so and the stored name stays.
    Settings::setDevice("Gone");
    ASSERT_TRUE(provider->removeDevice("sim:Speakers"));
    system.waitForNotifications();
    pumpUntil([] { return false; }, 200);
    component->handleCommandMessage(apcontrol::IStartupTarget::kProcessorConnected);
    pumpUntil([] { return false; }, 200);
    EXPECT_EQ(component->getDeviceSettings().getSelectedDevice(), "<None Selected>");
    EXPECT_EQ(Settings::device(), "Gone");
}

TEST_F(RestoreTest, TheSelectedSlotsGainAndDelayViewFollowsTheOutputDevicesChannels)
{
    addSpeakers("Speakers");
    ASSERT_NE(provider->addDevice(R"({"name": "Surround", "uniqueIdentifier": "sim:Surround", "streams": [)" +
                                  streamJson(48000, 6) + "]}"),
              hal::kNoDevice)
        << provider->lastError();
    system.waitForNotifications();
    const std::string filters = tavroap::getAppFolder(tavroap::EAppFolder::Filters).getFullPathName().toStdString();
    ASSERT_EQ(std::system(("'" TAVRO_MAKE_FILTERS_PATH "' '" + filters + "' >/dev/null").c_str()), 0);
    Settings::setSlotFile(0, "Studio 5.1.xml");
    Settings::setSelectedSlot(0);
    Settings::setDevice("Speakers");
    make();
    connectAndRestore();
    pumpUntil([] { return false; }, 200);

    // The six-channel filter on a stereo device: two rows to adjust.
    auto* view = component->getFilterSets().GetSlot(0).GetParameterComponent();
    ASSERT_NE(view, nullptr) << "the restored slot made its view";
    EXPECT_EQ(view->GetAvailableOutputs(), 2);
    EXPECT_EQ(view->GetAvailableMask(), 0x3u);

    // Another device with all six channels opens every row of the filter.
    component->getDeviceSettings().selectDevice("Surround");
    ASSERT_TRUE(pumpUntil([&] { return apc->getCurrentDeviceName() == "Surround"; }));
    pumpUntil([] { return false; }, 100);
    EXPECT_EQ(component->getCurrentFormat().channels, 6u);
    EXPECT_EQ(view->GetAvailableOutputs(), 6);
    EXPECT_EQ(view->GetAvailableMask(), 0x3fu);
}
