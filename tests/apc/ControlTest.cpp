// The processor control (device list, connection, streaming set-up, gains,
// listeners) against the real daemon and simulated output devices.
#include "ApcSupport.h"

#include "APCImpl.h"

using namespace apctest;
using apcontrol::DeviceFormat;

// Without connect(), calls fail, return kNothingToActOn or return empty values, and they leave
// their out-arguments alone. Only setMasterGain and setMinimumPhase report true.
TEST_F(ApcFixture, BeforeConnectEveryOperationDoesNothing)
{
    addSpeakers("Speakers");
    std::string name = "unchanged";
    DeviceFormat format;
    bool minimumPhase = false;
    EXPECT_EQ(apc->setupStreaming("Speakers", {48000, 2, 32}), apcontrol::kNothingToActOn);
    EXPECT_FALSE(apc->restartOnCurrentDevice(name, format));
    EXPECT_EQ(apc->getOutputDeviceFormat(name, format), apcontrol::kNothingToActOn);
    EXPECT_FALSE(apc->isTapDefaultOutput());
    EXPECT_FALSE(apc->setTapAsDefaultOutput());
    EXPECT_FALSE(apc->getFilterState(name, minimumPhase));
    EXPECT_FALSE(apc->setChannelGainsAndDelays({0.0f}, {0.0f}));
    EXPECT_FALSE(apc->setFilteringEnabled(true));
    EXPECT_FALSE(apc->setChannelGain(0, -3.0f));
    EXPECT_FALSE(apc->setChannelDelay(0, 1.0f));
    // An unconnected control reports a master gain of 0 dB, not the -8 dB it starts with once
    // connected.
    EXPECT_EQ(apc->getMasterGain(), 0.0f);
    // This is accepted even when unconnected, unlike the per-channel gains and delays above.
    EXPECT_TRUE(apc->setMasterGain(-3.0f));
    EXPECT_EQ(apc->getCurrentOutputFormat(), DeviceFormat{});
    EXPECT_EQ(apc->getCurrentDeviceName(), "");
    EXPECT_EQ(apc->setFilter("Desk"), apcontrol::kNothingToActOn);
    EXPECT_TRUE(apc->setMinimumPhase(true));
    apc->startEngine();
    // startEngine returns nothing, so its refusal is checked through the one log line it writes.
    EXPECT_EQ(log.count("CAPC::startEngine : Start not called, IsConnected = 0, IsRunning = 0"), 1u);
    // None of the refused calls above wrote into name.
    EXPECT_EQ(name, "unchanged");
}

TEST_F(ApcFixture, DeviceListLeavesOutTheVirtualDeviceAndLooksNamesUpExactly)
{
    // The virtual device exists once connect() has run and the notifications are delivered, yet
    // the count below leaves it out.
    ASSERT_TRUE(apc->connect());
    system.waitForNotifications();
    ASSERT_NE(system.findDevice("Tavro_Processor"), hal::kNoDevice);
    std::string name;
    EXPECT_EQ(apc->getDeviceCount(), 0u) << "only the virtual device exists";
    EXPECT_FALSE(apc->getDeviceName(0, name));

    addSpeakers("Studio Monitors");
    addSpeakers("Desk Speakers");
    // The list is in name order, not the order the devices were added: Desk Speakers, added
    // second, is index 0, and index 2 is out of range.
    ASSERT_EQ(apc->getDeviceCount(), 2u);
    ASSERT_TRUE(apc->getDeviceName(0, name));
    EXPECT_EQ(name, "Desk Speakers");
    ASSERT_TRUE(apc->getDeviceName(1, name));
    EXPECT_EQ(name, "Studio Monitors");
    EXPECT_FALSE(apc->getDeviceName(2, name));
    EXPECT_TRUE(apc->findDevice("Desk Speakers").has_value());

    // Lookup is exact. An empty name fails outright, a different case or a trailing space finds
    // nothing, and only the exact name starts streaming.
    struct Case {
        std::string name;
        apcontrol::EResult result;
    } cases[] = {{"", apcontrol::kFailure}, {"desk speakers", apcontrol::kNothingToActOn},
                 {"Desk Speakers ", apcontrol::kNothingToActOn}, {"Desk Speakers", apcontrol::kSuccess}};
    for (const Case& c : cases)
        EXPECT_EQ(apc->setupStreaming(c.name, {48000, 2, 32}), c.result) << "'" << c.name << "'";
    // One not-found name is checked in the log. The other line confirms the single successful
    // start with the requested format.
    EXPECT_EQ(log.count("setupStreaming: Device 'desk speakers' not found"), 1u);
    EXPECT_EQ(log.count("Starting streaming from 'Desk Speakers' fmt=48000,2,32"), 1u);
    EXPECT_EQ(apc->getCurrentDeviceName(), "Desk Speakers");
    // A successful start stores the device name in the settings.
    EXPECT_EQ(tavroap::Settings::device(), "Desk Speakers");

    DeviceFormat format;
    ASSERT_EQ(apc->getOutputDeviceFormat(name, format), apcontrol::kSuccess);
    EXPECT_EQ(name, "Desk Speakers");
    EXPECT_EQ(format, (DeviceFormat{48000, 2, 32}));
    std::string current;
    // restartOnCurrentDevice restarts on the device from the last setup and reports its name.
    EXPECT_TRUE(apc->restartOnCurrentDevice(current, format));
    EXPECT_EQ(current, "Desk Speakers");
}

TEST_F(ApcFixture, RefusedDeviceIsReportedAndTheSettingsKeepTheLastGoodOne)
{
    addSpeakers("Good");
    // A device that runs at 192 kHz only: the virtual device could offer none of its formats.
    ASSERT_NE(provider->addDevice(R"({"name": "Odd", "streams": [{"format": {"sampleRate": 192000, "channels": 2,
        "bitsPerChannel": 32, "float": true}, "availableFormats": [{"channels": 2, "bitsPerChannel": 32,
        "float": true, "sampleRate": 192000}]}]})"), hal::kNoDevice) << provider->lastError();
    system.waitForNotifications();
    connectTo("Good");
    // Odd offers only 192 kHz, which the virtual device cannot match, so setup fails and logs a
    // FAILED line.
    EXPECT_EQ(apc->setupStreaming("Odd", {192000, 2, 32}), apcontrol::kFailure);
    EXPECT_EQ(log.count("Starting streaming from 'Odd' FAILED!"), 1u);
    // The failed attempt changes neither the stored device nor the current one, and both stay on
    // Good.
    EXPECT_EQ(tavroap::Settings::device(), "Good");
    EXPECT_EQ(apc->getCurrentDeviceName(), "Good");
}

TEST_F(ApcFixture, RemovingTheOutputDeviceRebuildsTheListAndTellsTheListeners)
{
    addSpeakers("Speakers");
    addSpeakers("Headphones");
    RecordingListener listener;
    apc->addListener(&listener);
    // The second add is ignored, as the single updated record counted after the removal shows.
    apc->addListener(&listener);  // once only
    connectTo("Speakers");
    ASSERT_EQ(tavroap::Settings::device(), "Speakers");
    // Pumping for 50 ms drains the notifications left from connecting, so the cleared list holds
    // only what the removal causes.
    pumpUntil([] { return false; }, 50);
    listener.calls.clear();

    // While connected, the daemon was told once that the output device fetches the virtual
    // device's blocks.
    EXPECT_EQ(log.count("Told the driver that the output device will fetch its blocks (result 0)"), 1u);
    ASSERT_TRUE(provider->removeDevice("sim:Speakers"));
    system.waitForNotifications();
    // The list update arrives through the message loop, so the test pumps until it comes, and the
    // listener notes whether it ran off the message thread.
    ASSERT_TRUE(pumpUntil([&] { return listener.count("updated") > 0; }));
    // The daemon learns at once that nothing will fetch the virtual device's blocks.
    EXPECT_TRUE(log.waitFor("Told the driver that the output device will not fetch its blocks (result 0)"));
    EXPECT_EQ(listener.count("updated"), 1u);
    EXPECT_FALSE(listener.offMessageThread);
    EXPECT_EQ(apc->getDeviceCount(), 1u);
    EXPECT_FALSE(apc->findDevice("Speakers").has_value());
    EXPECT_EQ(tavroap::Settings::device(), "Speakers") << "the settings keep naming the old device";
    std::string name;
    DeviceFormat format;
    // With the stored device gone, restarting fails but still reports the stored name.
    EXPECT_FALSE(apc->restartOnCurrentDevice(name, format));
    EXPECT_EQ(name, "Speakers");

    apc->removeListener(&listener);
    // Adding the device again sends an update, and the unchanged count shows the removed listener
    // is no longer called.
    addSpeakers("Speakers");
    pumpUntil([] { return false; }, 50);
    EXPECT_EQ(listener.count("updated"), 1u) << "a removed listener hears nothing";
}

TEST_F(ApcFixture, MasterGainStartsAtMinusEightDecibelsAndIsStoredOnDestruction)
{
    ASSERT_FALSE(tavroap::Settings::file().containsKey(tavroap::keys::kDspGain));
    addSpeakers("Speakers");
    connectTo("Speakers");
    // The engine holds the gain as a factor, 10^(-8/20) ≈ 0.398 for -8 dB, while getMasterGain
    // reports it in dB.
    EXPECT_NEAR(apc->impl()->playThrough->GetMasterGain(), std::pow(10.0f, -8.0f / 20.0f), 1e-6);
    EXPECT_NEAR(apc->getMasterGain(), -8.0f, 1e-4);
    // Destroying the control writes the current gain to the settings, which held no value before.
    apc.reset();
    ASSERT_TRUE(tavroap::Settings::file().containsKey(tavroap::keys::kDspGain));
    EXPECT_NEAR(tavroap::Settings::dspGain(), -8.0, 1e-4);

    apc = std::make_unique<apcontrol::CAPC>(system);
    // The gain is set after the control is built but before it connects, and it is still used.
    tavroap::Settings::setDspGain(-3.5);
    connectTo("Speakers");
    EXPECT_NEAR(apc->getMasterGain(), -3.5f, 1e-4);
    EXPECT_TRUE(apc->setMasterGain(-12.0f));
    // A NaN gain is answered with true but ignored, so the later save writes -12.
    EXPECT_TRUE(apc->setMasterGain(NAN));  // no number: the gain stays
    EXPECT_NEAR(apc->getMasterGain(), -12.0f, 1e-4);
    apc.reset();
    EXPECT_NEAR(tavroap::Settings::dspGain(), -12.0, 1e-4);

    // A damaged stored value starts at the default.
    tavroap::Settings::file().setValue(tavroap::keys::kDspGain, "nan");
    // An unparsable stored gain makes the new control fall back to -8 dB.
    apc = std::make_unique<apcontrol::CAPC>(system);
    connectTo("Speakers");
    EXPECT_NEAR(apc->getMasterGain(), -8.0f, 1e-4);
}

TEST_F(ApcFixture, StreamingStateReachesTheListenersOnTheMessageThreadWithTheFormat)
{
    addSpeakers("Speakers");
    RecordingListener listener;
    apc->addListener(&listener);
    connectTo("Speakers");
    // The control is connected, but nothing plays into the virtual device, so the engine is
    // neither connected nor running and startEngine declines.
    apc->startEngine();  // nothing plays yet
    EXPECT_EQ(log.count("CAPC::startEngine : Start not called, IsConnected = 0, IsRunning = 0"), 1u);

    play();
    // The connected notice comes only once an application streams into the virtual device, and it
    // carries the output format.
    ASSERT_TRUE(pumpUntil([&] { return listener.count("connected") == 1; }));
    EXPECT_EQ(listener.connectedFormat, (DeviceFormat{48000, 2, 32}));
    EXPECT_EQ(apc->getCurrentOutputFormat(), (DeviceFormat{48000, 2, 32}));

    // Gains in dB reach the engine as factors, for the device's channels only.
    EXPECT_TRUE(apc->setChannelGainsAndDelays({-6.0f, 0.0f, -20.0f}, {1.5f, 0.0f, 3.0f}));
    TavroPlayThrough& engine = *apc->impl()->playThrough;
    // -6 dB becomes 10^(-6/20) ≈ 0.501187 and 0 dB becomes 1. The third gain and delay are dropped
    // because the device has two channels.
    EXPECT_NEAR(engine.GetChannelGain(0), 0.501187f, 1e-5);
    EXPECT_NEAR(engine.GetChannelGain(1), 1.0f, 1e-6);
    EXPECT_EQ(engine.GetChannelGain(2), 1.0f) << "beyond the device's two channels";
    EXPECT_EQ(engine.GetChannelDelay(0), 1.5f);
    EXPECT_EQ(engine.GetChannelDelay(2), 0.0f);
    EXPECT_TRUE(apc->setChannelGain(1, 20.0f));
    EXPECT_NEAR(engine.GetChannelGain(1), 10.0f, 1e-4);
    // Values that are no usable number (the factor of 1e30 dB is infinite) change nothing.
    EXPECT_FALSE(apc->setChannelGain(1, NAN));
    // 1e30 dB would give an infinite factor, so it is refused like NaN. A refused value returns
    // false and keeps the old setting.
    EXPECT_FALSE(apc->setChannelGain(1, 1e30f));
    EXPECT_FALSE(apc->setChannelDelay(0, INFINITY));
    // The list form still returns true. It skips unusable entries one by one and applies the
    // usable delay of 2.0 for channel 1.
    EXPECT_TRUE(apc->setChannelGainsAndDelays({NAN, 1e30f}, {NAN, 2.0f}));
    EXPECT_NEAR(engine.GetChannelGain(0), 0.501187f, 1e-5);
    EXPECT_NEAR(engine.GetChannelGain(1), 10.0f, 1e-4);
    EXPECT_EQ(engine.GetChannelDelay(0), 1.5f);
    EXPECT_EQ(engine.GetChannelDelay(1), 2.0f);
    // With filtering off, getFilterState returns false and clears minimumPhase, which starts as
    // true to show that it is written.
    EXPECT_TRUE(apc->setFilteringEnabled(false));
    std::string filter;
    bool minimumPhase = true;
    EXPECT_FALSE(apc->getFilterState(filter, minimumPhase));
    EXPECT_FALSE(minimumPhase);

    // Stopping the application's IO procedure makes the play-through report a disconnect, and the
    // current format goes back to empty.
    player->stop();
    ASSERT_TRUE(pumpUntil([&] { return listener.count("disconnected") == 1; }));
    EXPECT_FALSE(listener.offMessageThread);
    EXPECT_EQ(apc->getCurrentOutputFormat(), DeviceFormat{});
}

TEST_F(ApcFixture, ARateChangeOfTheOutputDeviceIsFollowedAndReported)
{
    addSpeakers("Speakers");
    addSpeakers("Other");
    RecordingListener listener;
    apc->addListener(&listener);
    connectTo("Speakers");
    pumpUntil([] { return false; }, 50);
    listener.calls.clear();

    // A rate change on the output device sends the listeners a property notice, and the virtual
    // device is switched to the same rate.
    ASSERT_TRUE(provider->changeSampleRate("sim:Speakers", 44100));
    system.waitForNotifications();
    ASSERT_TRUE(pumpUntil([&] { return listener.count("property") > 0; }));
    hal::StreamDescription virtualFormat;
    system.device(system.findDevice("Tavro_Processor"))->physicalFormat(hal::Direction::Output, 0, virtualFormat);
    EXPECT_EQ(virtualFormat.sampleRate, 44100) << "the virtual device follows the output device";

    // A device that is neither the output device nor the virtual one changes
    // nothing (once the virtual device's own change has been followed).
    pumpUntil([] { return false; }, 500);
    // The virtual device's own rate change sets off further notifications. Waiting and clearing
    // here keeps them out of the count below.
    system.waitForNotifications();
    pumpUntil([] { return false; }, 100);
    listener.calls.clear();
    // A rate change on an unrelated device must give no property notice.
    ASSERT_TRUE(provider->changeSampleRate("sim:Other", 96000));
    system.waitForNotifications();
    pumpUntil([] { return false; }, 300);
    EXPECT_EQ(listener.count("property"), 0u);
    EXPECT_FALSE(listener.offMessageThread);
}

TEST_F(ApcFixture, TheVirtualDeviceBecomesTheDefaultOutputWhenTheSettingsSaySo)
{
    addSpeakers("Speakers");
    hal::DeviceId speakers = system.findDevice("sim:Speakers");
    system.setDefaultOutputDevice(speakers);
    // With the setting on, connect() makes the virtual device the default output in place of the
    // speakers.
    tavroap::Settings::setSetTapAsDefaultDevice(true);
    ASSERT_TRUE(apc->connect());
    EXPECT_TRUE(apc->isTapDefaultOutput());
    // Setting the speakers back as default shows at once, and setTapAsDefaultOutput takes the
    // default back.
    system.setDefaultOutputDevice(speakers);
    EXPECT_FALSE(apc->isTapDefaultOutput());
    EXPECT_TRUE(apc->setTapAsDefaultOutput());
    EXPECT_TRUE(apc->isTapDefaultOutput());
}

TEST(ApcConnect, WithoutTheDaemonConnectFailsAndLeavesNothingBehind)
{
    LevelLog log;
    // mkdtemp fills in the XXXXXX and creates a fresh empty folder. Pointing XDG_RUNTIME_DIR at it
    // leaves the control no daemon to find.
    char pattern[] = "/tmp/tavro-apc-nodaemon-XXXXXX";
    const std::string runtime = mkdtemp(pattern);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    hal::AudioSystem system;
    apcontrol::CAPC apc(system);
    EXPECT_FALSE(apc.connect());
    EXPECT_FALSE(apc.isConnected());
    // The failed lookup is logged once, and no connection remains: filter requests still find
    // nothing to act on.
    EXPECT_EQ(log.count("IOServiceGetMatchingService failed"), 1u);
    EXPECT_EQ(apc.setFilter("x"), apcontrol::kNothingToActOn);
    // Removes the temporary runtime folder.
    std::system(("rm -rf '" + runtime + "'").c_str());
}
