// The driver connection (Init, Shutdown) and the notification thread.

#include "Support.h"

#include "tavro/driver/UserClientConnection.h"

#include "../driver/DaemonProcess.h"

using namespace playthroughtest;

namespace {

const int kFatal = log4cplus::FATAL_LOG_LEVEL;
const int kError = log4cplus::ERROR_LOG_LEVEL;

}  // namespace

TEST(PlayThroughInit, WithoutADriverServiceReturns9AfterOneFatalLineAndKeepsNothing)
{
    FakeDriver noService(false);  // a runtime directory without the driver's socket
    hal::AudioSystem system;
    LevelLog log;
    SetupRecorder setup;
    TavroPlayThrough playThrough(&setup, system);
    EXPECT_EQ(playThrough.Init(), TavroPlayThrough::kNoService);
    EXPECT_EQ(log.countAtLevel(kFatal), 1u);
    EXPECT_EQ(log.count("IOServiceGetMatchingService failed"), 1u);
    EXPECT_EQ(log.count("TavroPlayThrough::Init() Exception, cleaning up..."), 1u);
    EXPECT_FALSE(playThrough.IsInitialised());
    EXPECT_EQ(FakeDriver::ioBufferMappings(), 0);
}

TEST(PlayThroughInit, AVirtualDeviceThatNeverAppearsGives6AndFreesTheDaemon)
{
    tavro::test::DaemonProcess daemon;
    ASSERT_TRUE(daemon.ready);
    hal::AudioSystem system;  // no provider lists the virtual device
    LevelLog log;
    SetupRecorder setup;
    {
        TavroPlayThrough playThrough(&setup, system);
        EXPECT_EQ(playThrough.Init(), TavroPlayThrough::kNotInstalled);
        EXPECT_EQ(log.count("Tavro processor is not installed!"), 1u);
        EXPECT_EQ(log.countAtLevel(kFatal), 1u);
        EXPECT_EQ(log.countAtLevel(kError), 1u);
        EXPECT_FALSE(playThrough.IsInitialised());
        EXPECT_EQ(FakeDriver::ioBufferMappings(), 0);
        // The daemon's one user client is free again: nothing of the connection survived.
        tavro::driver::UserClientConnection other;
        EXPECT_EQ(other.open(), tavro::kIOReturnSuccess);
    }
}

TEST_F(PlayThroughFixture, InitThenDestructionUnregistersBeforeClosingAndFreesTheBufferLast)
{
    const hal::DeviceId speakers = addDevice(deviceJson("sim:speakers", {streamJson(48000, 2)}));
    int mappingsAtUnregister = -1, mappingsAtClose = -1;
    auto listing = driver.onCall;
    driver.onCall = [&](uint32_t method, const std::vector<uint32_t>& inputs) {
        listing(method, inputs);
        if (method == 7 && inputs[0] == 0)
            mappingsAtUnregister = FakeDriver::ioBufferMappings();  // the driver has let go of its own mapping
        if (method == 1)
            mappingsAtClose = FakeDriver::ioBufferMappings();
    };
    connect();
    EXPECT_EQ(playThrough->GetDefaultOutputAtInit(), speakers);
    EXPECT_NE(playThrough->GetTavroDeviceId(), hal::kNoDevice);
    EXPECT_FALSE(playThrough->IsInitialised());  // no output device yet
    ASSERT_EQ(playThrough->SetOutputDevice(speakers), 0);
    EXPECT_TRUE(playThrough->IsInitialised());

    playThrough.reset();
    // Once the output device is set up the driver learns that its blocks will be fetched.
    const std::vector<std::string> expected{"hello", "port", "m0", "m7:1", "m9", "m8", "fetch:1", "m7:0", "m1"};
    EXPECT_EQ(driver.calls(), expected);
    EXPECT_EQ(mappingsAtUnregister, 1);
    EXPECT_EQ(mappingsAtClose, 1);
    EXPECT_EQ(FakeDriver::ioBufferMappings(), 0);
    EXPECT_EQ(system.findDevice("Tavro_Processor"), hal::kNoDevice);
}

TEST_F(PlayThroughFixture, RefusedBufferRegistrationGives8AndDisconnects)
{
    driver.refuseMethod = 7;
    LevelLog log;
    playThrough = std::make_unique<TavroPlayThrough>(&setup, system);
    EXPECT_EQ(playThrough->Init(), TavroPlayThrough::kRegisterBufferFailed);
    EXPECT_EQ(log.count("Failed to register shared memory with driver!"), 1u);
    EXPECT_EQ(FakeDriver::ioBufferMappings(), 0);
    const std::vector<std::string> expected{"hello", "port", "m0", "m7:1", "m7:0", "m1"};
    EXPECT_EQ(driver.calls(), expected);
}

// Engine started (refused by the device, then accepted), volume, mute with a
// leftover byte, an unknown type and engine stopped, as the driver sends them.
TEST_F(PlayThroughFixture, NotificationsStartStopAndFollowVolumeAndMute)
{
    ConnectedStates states;
    const hal::DeviceId speakers =
        addDevice(deviceJson("sim:speakers", {streamJson(48000, 2)}, R"("faults": {"refuseStart": 4})"));
    connect();
    ASSERT_EQ(playThrough->SetOutputDevice(speakers), 0);
    driver.audio = [](std::uint64_t, std::uint32_t, std::uint64_t, float*) { return FakeDriver::AudioReply{}; };
    LevelLog log;

    // A device that refuses to start: four attempts, then "Start() failed!" and no record.
    ASSERT_TRUE(driver.notify(tavro::MsgType_kEngineStarted));
    ASSERT_TRUE(log.waitFor("Start() failed!"));
    for (int attempt = 0; attempt < 4; ++attempt)
        EXPECT_EQ(log.count("Starting device " + std::to_string(speakers) + " trying " + std::to_string(attempt) + "..."), 1u);
    EXPECT_EQ(log.count("Starting device " + std::to_string(speakers) + " trying 4..."), 0u);
    EXPECT_EQ(log.count("AudioDeviceStart failed for audio device " + std::to_string(speakers)), 4u);
    EXPECT_TRUE(states.drain().empty());
    // Set up, the device was declared as fetching; refusing to start withdraws that.
    EXPECT_EQ(driver.count("fetch:1"), 1u);
    EXPECT_EQ(driver.count("fetch:0"), 1u);

    // The device starts now: running, streaming, connected.
    ASSERT_TRUE(provider->setFaults("sim:speakers", {}));
    ASSERT_TRUE(driver.notify(tavro::MsgType_kEngineStarted));
    ASSERT_TRUE(states.waitFor(1));
    EXPECT_EQ(states.seen, std::vector<int>{1});
    EXPECT_TRUE(playThrough->IsConnected());
    EXPECT_TRUE(waitUntil([&] { return driver.audioCalls.load() > 3; }));
    EXPECT_EQ(driver.count("fetch:1"), 2u);

    auto volume = [&] { return system.device(speakers)->snapshot().masterVolume->decibels; };
    auto muted = [&] { return *system.device(speakers)->snapshot().mute; };
    ASSERT_TRUE(driver.notify(tavro::MsgType_kEngineVolumeSet, 32767));
    EXPECT_TRUE(waitUntil([&] { return std::abs(volume() + 30.0f) < 0.01f; })) << volume();
    ASSERT_TRUE(driver.notify(tavro::MsgType_kEngineVolumeSet, 65535));
    EXPECT_TRUE(waitUntil([&] { return volume() == 0.0f; })) << volume();
    // The message buffer is reused: value 1 is now 0x0000FF01, then 0x0000FF00.
    ASSERT_TRUE(driver.notify(tavro::MsgType_kEngineMuteSet, 1));
    EXPECT_TRUE(waitUntil([&] { return muted(); }));
    ASSERT_TRUE(driver.notify(tavro::MsgType_kEngineMuteSet, 0));
    EXPECT_TRUE(waitUntil([&] { return !muted(); }));
    EXPECT_TRUE(log.waitFor("TavroPlayThrough::setMute(0)"));

    // Type 7 is ignored and the thread goes on; stopped always posts false.
    ASSERT_TRUE(driver.notify(7));
    ASSERT_TRUE(driver.notify(tavro::MsgType_kEngineStopped));
    ASSERT_TRUE(states.waitFor(2));
    EXPECT_FALSE(playThrough->IsRunning());
    EXPECT_EQ(driver.count("m6:0"), 1u);
    ASSERT_TRUE(driver.notify(tavro::MsgType_kEngineStopped));
    ASSERT_TRUE(states.waitFor(3));
    EXPECT_EQ(states.seen, (std::vector<int>{1, 0, 0}));
    EXPECT_EQ(driver.count("m6:0"), 1u);  // a Stop on an idle device does not call the driver
    EXPECT_EQ(log.count("Got tavro::MsgType_kEngineStopped"), 2u);
    EXPECT_FALSE(playThrough->IsConnected());
}

// A daemon that ends while a stream plays: one WARN line, the output device
// stops and the stream is reported stopped; the attempts while it is away log
// nothing above DEBUG; once it takes connections again the connection is made
// afresh and the output device's formats are offered to the new virtual device.
TEST_F(PlayThroughFixture, ADriverThatEndsIsConnectedAgainWhenItComesBack)
{
    ConnectedStates states;
    const hal::DeviceId speakers = addDevice(deviceJson("sim:speakers", {streamJson(48000, 2)}));
    connect();
    ASSERT_EQ(playThrough->SetOutputDevice(speakers), 0);
    driver.audio = [](std::uint64_t, std::uint32_t, std::uint64_t, float*) { return FakeDriver::AudioReply{}; };
    ASSERT_TRUE(driver.notify(tavro::MsgType_kEngineStarted));
    ASSERT_TRUE(states.waitFor(1));
    ASSERT_TRUE(playThrough->IsRunning());
    LevelLog log;

    driver.dropClient();
    provider->removeDevice("Tavro_Processor");
    ASSERT_TRUE(log.waitFor("The connection to the driver daemon was lost; connecting again"));
    ASSERT_TRUE(states.waitFor(2));
    EXPECT_EQ(states.seen, (std::vector<int>{1, 0}));
    EXPECT_FALSE(playThrough->IsRunning());
    EXPECT_EQ(playThrough->GetTavroDeviceId(), hal::kNoDevice);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // attempts fail meanwhile
    EXPECT_EQ(log.countAtLevel(kFatal) + log.countAtLevel(kError), 0u);
    EXPECT_EQ(log.countAtLevel(log4cplus::WARN_LOG_LEVEL), 1u);

    const std::size_t before = driver.calls().size();
    driver.acceptAgain();
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& line : log.lines())
            if (line.text.rfind("Connected to the driver daemon again", 0) == 0)
                return true;
        return false;
    }));
    const auto calls = driver.calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + std::ptrdiff_t(before), calls.end()),
              (std::vector<std::string>{"hello", "port", "m0", "m7:1", "m9", "m8", "fetch:1"}));
    EXPECT_NE(playThrough->GetTavroDeviceId(), hal::kNoDevice);
    EXPECT_EQ(playThrough->GetChannels(), 2u);

    // An application plays again: streaming as before.
    ASSERT_TRUE(driver.notify(tavro::MsgType_kEngineStarted));
    ASSERT_TRUE(states.waitFor(3));
    EXPECT_EQ(states.seen, (std::vector<int>{1, 0, 1}));
    EXPECT_TRUE(playThrough->IsRunning());
    playThrough.reset();
}

// Shutting down while the daemon is away ends the reconnection at once.
TEST_F(PlayThroughFixture, ShutdownWhileTheDriverIsAwayEndsTheAttempts)
{
    connect();
    LevelLog log;
    driver.dropClient();
    ASSERT_TRUE(log.waitFor("The connection to the driver daemon was lost; connecting again"));
    const auto started = std::chrono::steady_clock::now();
    playThrough.reset();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 5.0);
    EXPECT_EQ(log.count("NotificationThread did not stop within 1000 ms, waiting for it"), 0u);
}
