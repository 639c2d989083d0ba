// Output device management: the formats offered to the virtual device, the
// format matching in both directions, Stop, volume and routing.

#include "Support.h"

using namespace playthroughtest;

namespace {

// Builds one 32-bit float format JSON with a single fixed rate. For example, fixedRateFormat(2,
// 44100) gives {"channels": 2, "bitsPerChannel": 32, "float": true, "sampleRate": 44100}.
std::string fixedRateFormat(uint32_t channels, uint32_t rate)
{
    return R"({"channels": )" + std::to_string(channels) + R"(, "bitsPerChannel": 32, "float": true, "sampleRate": )" +
           std::to_string(rate) + "}";
}

// Builds one stream JSON: the current format plus the listed formats as its availableFormats
// array, in the given order.
std::string stream(const std::string& current, const std::vector<std::string>& available)
{
    std::string list;
    for (const auto& a : available)
        list += (list.empty() ? "" : ",") + a;
    return R"({"format": )" + current + R"(, "availableFormats": [)" + list + "]}";
}

}  // namespace

TEST_F(PlayThroughFixture, TheVirtualDeviceOffersExactlyTheOutputDevicesSupportedFormats)
{
    const std::string stereo48 = R"({"sampleRate": 48000, "channels": 2, "bitsPerChannel": 32, "float": true})";
    const std::string wide48 = R"({"sampleRate": 48000, "channels": 24, "bitsPerChannel": 32, "float": true})";
    // One simulated output device per case. Each entry of streams is one of its output streams.
    // rates and counts are the exact lists the virtual device must be offered.
    struct Case {
        const char* name;
        std::vector<std::string> streams;
        std::vector<uint32_t> rates, counts;
    } cases[] = {
        {"44100 and 192000 Hz",
         {stream(R"({"sampleRate": 44100, "channels": 2, "bitsPerChannel": 32, "float": true})",
                 {fixedRateFormat(2, 44100), fixedRateFormat(2, 192000)})},
         {44100},
         {2}},
        {"range 8000..96000",
         {stream(stereo48, {R"({"channels": 2, "bitsPerChannel": 32, "float": true, "sampleRate": 0,
                                "sampleRateMinimum": 8000, "sampleRateMaximum": 96000})"})},
         {44100, 48000, 88200, 96000},
         {2}},
        {"one buffer of 2, 6 or 24 channels",
         {stream(stereo48, {fixedRateFormat(24, 48000), fixedRateFormat(6, 48000), fixedRateFormat(2, 48000)})},
         {48000},
         {2, 6}},
        {"two buffers of 24 channels",
         {stream(wide48, {fixedRateFormat(24, 48000), fixedRateFormat(16, 48000)}),
          stream(wide48, {fixedRateFormat(24, 48000)})},
         {48000},
         {16}},
    };
    connect();
    int index = 0;
    for (const auto& c : cases) {
        // Each case gets a fresh device named sim:case0, sim:case1, and so on, so every
        // SetOutputDevice is a real change of device.
        const hal::DeviceId device = addDevice(deviceJson("sim:case" + std::to_string(index++), c.streams));
        // The driver's "m9" calls are counted before and after, so each SetOutputDevice must send
        // exactly one accepted-formats message, even when earlier cases already sent some.
        const std::size_t before = driver.count("m9");
        playThrough->SetOutputDevice(device);
        ASSERT_EQ(driver.count("m9"), before + 1) << c.name;
        const auto words = driver.lastAcceptedFormats();
        // The message is 50 words: word 0 counts the rates and word 1 the channel counts. Rates
        // start at word 2 and counts at word 18, so at most 16 rate slots come before the counts.
        ASSERT_EQ(words.size(), 50u);
        const std::vector<uint32_t> rates(words.begin() + 2, words.begin() + 2 + words[0]);
        const std::vector<uint32_t> counts(words.begin() + 18, words.begin() + 18 + words[1]);
        EXPECT_EQ(rates, c.rates) << c.name;
        EXPECT_EQ(counts, c.counts) << c.name;
    }
}

TEST_F(PlayThroughFixture, SetOutputDeviceEdgeCases)
{
    const hal::DeviceId speakers = addDevice(deviceJson("sim:speakers", {streamJson(48000, 2)}));
    connect();
    // Device id 0 and an unknown id (9999, below) give different codes, 2 and 1.
    EXPECT_EQ(playThrough->SetOutputDevice(0), 2);
    ASSERT_EQ(playThrough->SetOutputDevice(speakers), 0);
    EXPECT_EQ(playThrough->GetChannels(), 2u);
    // 8 bytes per frame is 2 channels of 32-bit float samples.
    EXPECT_EQ(playThrough->GetOutputDevice().format.bytesPerFrame, 8u);
    // A snapshot of the driver calls, used to show that the repeated and the failed calls below
    // send nothing to the driver.
    const std::size_t calls = driver.calls().size();
    EXPECT_EQ(playThrough->SetOutputDevice(speakers), 0);  // the current device: nothing touched
    EXPECT_EQ(driver.calls().size(), calls);
    LevelLog log;
    EXPECT_EQ(playThrough->SetOutputDevice(9999), 1);  // no such device
    // A failed change keeps the previous output device.
    EXPECT_EQ(playThrough->GetOutputDeviceId(), speakers);
    EXPECT_EQ(driver.calls().size(), calls);
}

TEST_F(PlayThroughFixture, AWideOutputDeviceIsRestrictedTo16Channels)
{
    // The stream's current format has 24 channels and it offers 24 or 16. The test expects both
    // the output device and the virtual device to end at 16.
    const hal::DeviceId wide = addDevice(deviceJson("sim:wide", {streamJson(48000, 24, {24, 16})}));
    connect();
    LevelLog log;
    EXPECT_EQ(playThrough->SetOutputDevice(wide), 0);
    EXPECT_EQ(log.count("Output device channels restricted to 16 (was 24)"), 1u);
    EXPECT_EQ(physicalFormat(wide).channelsPerFrame, 16u);
    EXPECT_EQ(physicalFormat(playThrough->GetTavroDeviceId()).channelsPerFrame, 16u);
    EXPECT_EQ(playThrough->GetChannels(), 16u);
}

TEST_F(PlayThroughFixture, TheOutputDeviceFollowsAFormatAnApplicationGaveTheVirtualDevice)
{
    const hal::DeviceId speakers = addDevice(deviceJson("sim:speakers", {streamJson(44100, 6, {6, 2})}));
    connect();
    ASSERT_EQ(playThrough->SetOutputDevice(speakers), 0);
    EXPECT_EQ(physicalFormat(playThrough->GetTavroDeviceId()).sampleRate, 44100);
    EXPECT_EQ(playThrough->GetChannels(), 6u);

    hal::StreamDescription request;
    request.sampleRate = 48000;
    request.channelsPerFrame = 2;
    // An application's format request is simulated by setting the virtual device's physical format
    // directly. MatchTavroDeviceFormat then carries it over to the output device.
    ASSERT_EQ(system.device(playThrough->GetTavroDeviceId())->setPhysicalFormat(hal::Direction::Output, 0, request), hal::kOk);
    EXPECT_EQ(playThrough->MatchTavroDeviceFormat(false), 0);
    EXPECT_EQ(physicalFormat(speakers).sampleRate, 48000);
    EXPECT_EQ(physicalFormat(speakers).channelsPerFrame, 2u);
    // After the match the recorded set-ups are exactly this one entry: 48000 Hz and 2 channels.
    EXPECT_EQ(setup.seen(), (std::vector<std::vector<uint32_t>>{{48000, 2, 0}}));
    EXPECT_EQ(playThrough->GetChannels(), 2u);
    EXPECT_EQ(playThrough->GetOutputDevice().format.bytesPerFrame, 8u);
}

TEST_F(PlayThroughFixture, AStreamStartingRightAfterARateSwitchStartsTheOutputDeviceAtTheNewRate)
{
    // The virtual device followed an application to 44.1 kHz, and its engine
    // started at once: the driver says so before the audio layer's report of
    // the switch has come in.
    const hal::DeviceId speakers = addDevice(deviceJson("sim:speakers", {streamJson(48000, 2)}));
    connect();
    ASSERT_EQ(playThrough->SetOutputDevice(speakers), 0);
    const std::size_t before = setup.seen().size();
    // The audio callback returns the default reply, so the engine can run without scripted data.
    driver.audio = [](std::uint64_t, std::uint32_t, std::uint64_t, float*) { return FakeDriver::AudioReply{}; };
    driver.currentRate = 44100;
    driver.currentChannels = 2;
    driver.engineRunning = 1;
    LevelLog log;
    ASSERT_TRUE(driver.notify(tavro::MsgType_kEngineStarted));
    ASSERT_TRUE(waitUntil([&] { return playThrough->IsRunning(); }));
    // The output device must already be at 44100 when the engine counts as running. That needs a
    // set-up at the driver's reported rate, not the 48000 the output device was at.
    EXPECT_EQ(physicalFormat(speakers).sampleRate, 44100) << "not one block at the old rate";
    EXPECT_EQ(playThrough->SampleRate(), 44100u);
    ASSERT_EQ(setup.seen().size(), before + 1);
    EXPECT_EQ(setup.seen().back(), (std::vector<uint32_t>{44100, 2, 0}));
    EXPECT_EQ(log.count("Stopping device " + std::to_string(speakers)), 0u);

    // The audio layer's reports of both devices come in later: nothing left to do.
    hal::StreamDescription followed;
    followed.sampleRate = 44100;
    followed.channelsPerFrame = 2;
    // The audio layer's late report is simulated here. The matches that follow find the formats
    // agreeing and must not stop or set up again.
    ASSERT_TRUE(provider->changeFormat("Tavro_Processor", 0, followed));
    EXPECT_EQ(playThrough->MatchTavroDeviceFormat(false), 0);
    EXPECT_EQ(playThrough->MatchOutputDeviceFormat(false), 0);
    EXPECT_TRUE(playThrough->IsRunning());
    EXPECT_EQ(log.count("Stopping device " + std::to_string(speakers)), 0u) << "the output device ran on";
    EXPECT_EQ(setup.seen().size(), before + 1);
}

TEST_F(PlayThroughFixture, AVirtualDeviceThatRefusesTheFormatMakesTheOutputDeviceFollowIt)
{
    // 88200 Hz is not among the stand-in's formats once it refuses it.
    const hal::DeviceId speakers = addDevice(deviceJson("sim:speakers", {streamJson(88200, 2)}));
    connect();
    hal::SimulatedFaults faults;
    hal::StreamDescription refused;
    refused.sampleRate = 88200;
    // Only the rate is set in the refused format, so the virtual device refuses any 88200 Hz
    // request.
    faults.refuseFormats.push_back(refused);
    ASSERT_TRUE(provider->setFaults("Tavro_Processor", faults));
    LevelLog log;
    EXPECT_EQ(playThrough->SetOutputDevice(speakers), 0);
    EXPECT_EQ(log.count("Failed setting Tavro processor to 88200 SR and 2 channels"), 1u);
    // After the refusal the output device is moved to the virtual device's 48000 Hz, not the other
    // way round.
    EXPECT_EQ(physicalFormat(speakers).sampleRate, 48000);
    EXPECT_EQ(setup.seen(), (std::vector<std::vector<uint32_t>>{{48000, 2, 0}}));
}

TEST_F(PlayThroughFixture, StopVolumeAndRouting)
{
    const hal::DeviceId speakers = addDevice(deviceJson("sim:speakers", {streamJson(48000, 2)}));
    connect();
    ASSERT_EQ(playThrough->SetOutputDevice(speakers), 0);
    EXPECT_EQ(playThrough->Stop(), 0);
    // Stop on a device that never started sends no "m6:0" message to the driver.
    EXPECT_EQ(driver.count("m6:0"), 0u);

    auto volume = [&] { return system.device(speakers)->snapshot().masterVolume->decibels; };
    playThrough->setVolume(32767);
    // The three checks fit a linear map of 0..65535 onto -60..0 dB. For 32767: -60 + 60 × 32767 /
    // 65535 ≈ -30.0.
    EXPECT_NEAR(volume(), -30.0f, 0.01f);
    playThrough->setVolume(0);
    EXPECT_FLOAT_EQ(volume(), -60.0f);
    playThrough->setVolume(65535);
    EXPECT_FLOAT_EQ(volume(), 0.0f);

    // A channel index of 16 is rejected with 2 in either argument. Routing input 1 to output 0 is
    // accepted.
    EXPECT_EQ(playThrough->SetChannelRouting(16, 0), 2);
    EXPECT_EQ(playThrough->SetChannelRouting(0, 16), 2);
    EXPECT_EQ(playThrough->SetChannelRouting(1, 0), 0);
}

// A format match on another thread (as the audio layer's notification thread
// runs one) while the control thread changes the output device: the change
// waits for the match instead of taking it for a re-entry, so a reported
// success always means the device was set up. The match that finds the
// formats agreeing does nothing, which ends the exchange of notifications.
TEST_F(PlayThroughFixture, AMatchOnAnotherThreadNeverMakesSetOutputDeviceSkipItsWork)
{
    const hal::DeviceId stereo = addDevice(deviceJson("sim:stereo", {streamJson(48000, 2)}));
    const hal::DeviceId surround = addDevice(deviceJson("sim:surround", {streamJson(96000, 6)}));
    connect();
    std::atomic<bool> stop{false};
    std::atomic<int> matches{0};
    // This thread stands in for the audio layer's notification thread, running both matches back
    // to back until told to stop.
    std::thread notifications([&] {
        while (!stop) {
            playThrough->MatchOutputDeviceFormat(false);
            playThrough->MatchTavroDeviceFormat(false);
            ++matches;
        }
    });
    int wrong = 0, failed = 0;
    for (int i = 0; i < 300; ++i) {
        // Even rounds choose surround and odd rounds stereo. Round 299 is odd, so the last device
        // set is stereo at 48000 Hz, the rate checked at the end.
        const bool toSurround = i % 2 == 0;
        const hal::DeviceId wanted = toSurround ? surround : stereo;
        if (playThrough->SetOutputDevice(wanted) != 0) {
            ++failed;
            continue;
        }
        // A round counts as wrong if the reported device or its channel count (6 for surround, 2
        // for stereo) differs from the one just set.
        wrong += playThrough->GetOutputDeviceId() != wanted || playThrough->GetChannels() != (toSurround ? 6u : 2u) ? 1 : 0;
    }
    stop = true;
    notifications.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(failed, 0) << "both devices are present: every change can be made";
    // At least one match must have run, or the test proves nothing about overlapping calls.
    EXPECT_GT(matches.load(), 0);
    // Agreeing formats: the matches stopped nothing and set nothing up again.
    LevelLog log;
    EXPECT_EQ(playThrough->MatchOutputDeviceFormat(false), 0);
    EXPECT_EQ(playThrough->MatchTavroDeviceFormat(false), 0);
    EXPECT_EQ(log.count("TavroPlayThrough::Stop()"), 0u);
    EXPECT_EQ(physicalFormat(playThrough->GetTavroDeviceId()).sampleRate, 48000.0);
}
