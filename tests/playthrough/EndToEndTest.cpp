// End to end: the real daemon, the virtual device through its device service,
// `aplay -D tavro` playing a float WAV, and a real-time simulated output
// device capturing what the play-through renders. The capture must hold the
// input bit for bit while nothing filters, and the input as tavro-render
// filters it once the filters are in.

#include "Support.h"

#include "tavro/filter/FIIRFilter.h"
#include "tavro/filter/FilterFile.h"
#include "tavro/hal/VirtualProvider.h"
#include "tavro/test/EndToEnd.h"

#include "../driver/DaemonProcess.h"

#include "tavro/driver/PlaybackStream.h"

#include <cmath>
#include <fstream>
#include <thread>

using namespace playthroughtest;
using namespace tavro::test;

namespace {

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!haveProgram("aplay"))
            GTEST_SKIP() << "alsa-utils is not installed";
        ASSERT_TRUE(daemon.ready);
        system.addProvider(std::make_unique<hal::VirtualProvider>());
        auto owned = std::make_unique<hal::SimulatedProvider>();
        provider = owned.get();
        system.addProvider(std::move(owned));
        playThrough = std::make_unique<TavroPlayThrough>(&setup, system);
        ASSERT_EQ(playThrough->Init(), 0);

        // 0.2 s of silence (the filters fade in meanwhile), then 1 s of a
        // chord with some noise on both channels.
        uint32_t seed = 1;
        for (uint32_t f = 0; f < 57600; ++f) {
            for (uint32_t c = 0; c < 2; ++c) {
                seed = seed * 1664525u + 1013904223u;
                const double t = f / 48000.0;
                const float noise = float(seed >> 8) / float(1u << 24) - 0.5f;
                input.push_back(f < 9600 ? 0.0f
                                         : float(0.3 * std::sin(2 * M_PI * (220 + 110 * c) * t) +
                                                 0.2 * std::sin(2 * M_PI * 3150 * t)) + 0.05f * noise);
            }
        }
        inputFile = daemon.base + "/in.wav";
        writeFloatWav(inputFile, input, 2, 48000);
    }
    void TearDown() override { playThrough.reset(); }

    /// Plays the input through a new capturing output device; the capture.
    std::vector<float> playThroughDevice(const std::string& name)
    {
        const std::string capture = daemon.base + "/" + name + ".wav";
        const hal::DeviceId device = provider->addDevice(R"({"name": ")" + name + R"(", "uniqueIdentifier": ")" + name +
                                                         R"(", "streams": [)" + streamJson(48000, 2) +
                                                         R"(], "capture": {"file": ")" + capture + R"(", "seconds": 20}})");
        EXPECT_EQ(playThrough->SetOutputDevice(device), 0);
        EXPECT_EQ(playThrough->GetChannels(), 2u);
        const std::string log = daemon.base + "/aplay.txt";
        EXPECT_EQ(run({"aplay", "-q", "-D", "tavro", inputFile}, log), 0) << log;
        // aplay drained and closed: the engine stops, and so does the device,
        // which then writes its capture.
        EXPECT_TRUE(waitUntil([&] { return !playThrough->IsRunning() && std::ifstream(capture).good(); }, 10000));
        EXPECT_TRUE(waitUntil([&] { return !playThrough->IsConnected(); }));
        uint32_t channels = 0;
        auto samples = readFloatWav(capture, channels);
        EXPECT_EQ(channels, 2u);
        return samples;
    }

    tavro::test::DaemonProcess daemon;
    hal::AudioSystem system;
    hal::SimulatedProvider* provider = nullptr;
    SetupRecorder setup;
    std::unique_ptr<TavroPlayThrough> playThrough;
    std::vector<float> input;
    std::string inputFile;
};

}  // namespace

TEST_F(EndToEnd, AplayComesOutUnchangedWithoutFiltersAndFilteredAsTavroRenderFiltersIt)
{
#ifdef TAVRO_PLUGIN_INSTRUMENTED
    GTEST_SKIP() << "a sanitizer-built plugin cannot load into aplay";
#endif
    {
        SCOPED_TRACE("no filters, unity gains: bit-exact");
        const auto captured = playThroughDevice("sim:dry");
        const std::size_t start = firstNonZero(captured);
        const std::size_t inputStart = firstNonZero(input);
        ASSERT_LT(start, captured.size());
        EXPECT_EQ(start % 2, inputStart % 2);
        ASSERT_GE(captured.size() - start, input.size() - inputStart);
        std::size_t mismatches = 0;
        for (std::size_t i = inputStart; i < input.size(); ++i)
            mismatches += captured[start + i - inputStart] != input[i] ? 1 : 0;
        EXPECT_EQ(mismatches, 0u);
    }

    // The reference: tavro-render with the same filter file.
    const std::string filters = daemon.base + "/filters";
    const std::string output = daemon.base + "/tool.txt";
    ASSERT_EQ(run({TAVRO_MAKE_FILTERS_PATH, filters}, output), 0);
    const std::string filterFile = filters + "/Living room.xml";
    const std::string reference = daemon.base + "/reference.wav";
    ASSERT_EQ(run({TAVRO_RENDER_PATH, "--filter", filterFile, "--in", inputFile, "--out", reference}, output), 0);
    uint32_t referenceChannels = 0;
    const auto expected = readFloatWav(reference, referenceChannels);
    ASSERT_EQ(referenceChannels, 2u);

    // The filters reach the render cycle as the processor control hands them over.
    tavro::filter::CFIIRFilter collector;
    ASSERT_EQ(tavro::filter::ReadFilterFile(filterFile, collector), tavro::filter::EResult::Ok);
    for (const auto& [channel, set] : collector.nonMinimumPhaseTable) {
        CDspFilterEvent event;
        event.sampleRate = 48000;
        event.channelIndex = int32_t(channel);
        event.filterHandle = set.filters.at(48000);
        ASSERT_TRUE(event::postEvent(event::transport::kRealTime, event));
        playThrough->SetChannelGain(channel, std::pow(10.0f, set.gainDb / 20.0f));
        playThrough->SetChannelDelay(channel, set.delayMs);
    }
    {
        SCOPED_TRACE("filtered");
        const Comparison comparison = compareFromFirstSound(playThroughDevice("sim:filtered"), expected);
        ASSERT_TRUE(comparison.complete);
        EXPECT_GT(comparison.peak, 0.1);
        EXPECT_LT(comparison.worst, 1e-5) << "largest difference against tavro-render";
    }
    playThrough.reset();  // the engine lets go of the handles before the collector frees them
}

// Two applications play at once; one of them plays NaN for a second. Nothing
// that is not finite reaches the output device, and the other application is
// heard bit for bit, during the NaN and after it, as if it played alone.
TEST_F(EndToEnd, OneApplicationsNaNNeverReachesTheOutputAndTheOtherIsHeardUnchanged)
{
    const std::string capture = daemon.base + "/nan.wav";
    const hal::DeviceId device = provider->addDevice(R"({"name": "sim:nan", "uniqueIdentifier": "sim:nan", "streams": [)" +
                                                     streamJson(48000, 2) + R"(], "capture": {"file": ")" + capture +
                                                     R"(", "seconds": 20}})");
    ASSERT_EQ(playThrough->SetOutputDevice(device), 0);

    // 0.1 s of silence, then 2.5 s of two sines.
    std::vector<float> music;
    for (uint32_t f = 0; f < 48000 * 26 / 10; ++f)
        for (uint32_t c = 0; c < 2; ++c)
            music.push_back(f < 4800 ? 0.0f : float(0.4 * std::sin(2 * M_PI * (330 + 110 * c) * f / 48000.0)));
    const std::vector<float> poison(2 * 48000, std::nanf(""));

    auto play = [](const std::vector<float>& samples, uint32_t* nonFinite) {
        tavro::driver::DeviceServiceClient service;
        tavro::driver::PlaybackStream stream;
        if (service.connect() != tavro::kIOReturnSuccess || stream.open(service) != tavro::kIOReturnSuccess || stream.channels != 2)
            return false;
        const uint32_t frames = uint32_t(samples.size() / 2);
        uint32_t written = stream.write(samples.data(), frames);
        if (stream.start() != tavro::kIOReturnSuccess)
            return false;
        for (int idle = 0; (written < frames || stream.pending() > 0) && idle < 300;) {
            const uint32_t more = stream.write(samples.data() + 2 * std::size_t(written), frames - written);
            written += more;
            idle = stream.waitForRoom(20) || more > 0 ? 0 : idle + 1;
        }
        if (nonFinite != nullptr)
            *nonFinite = stream.nonFiniteSamples();
        stream.stop();
        return written == frames;
    };
    bool musicPlayed = false, poisonPlayed = false;
    uint32_t nonFinite = 0;
    std::thread application([&] { musicPlayed = play(music, nullptr); });
    std::thread broken([&] { poisonPlayed = play(poison, &nonFinite); });
    application.join();
    broken.join();
    ASSERT_TRUE(musicPlayed);
    ASSERT_TRUE(poisonPlayed);
    EXPECT_GT(nonFinite, 48000u) << "the mixer counts what it left out";

    ASSERT_TRUE(waitUntil([&] { return !playThrough->IsRunning() && std::ifstream(capture).good(); }, 10000));
    uint32_t channels = 0;
    const auto captured = readFloatWav(capture, channels);
    ASSERT_EQ(channels, 2u);
    std::size_t notFinite = 0;
    for (float sample : captured)
        notFinite += std::isfinite(sample) ? 0 : 1;
    EXPECT_EQ(notFinite, 0u);
    const std::size_t start = firstNonZero(captured), musicStart = firstNonZero(music);
    ASSERT_LT(start, captured.size());
    ASSERT_GE(captured.size() - start, music.size() - musicStart);
    std::size_t mismatches = 0;
    for (std::size_t i = musicStart; i < music.size(); ++i)
        mismatches += captured[start + i - musicStart] != music[i] ? 1 : 0;
    EXPECT_EQ(mismatches, 0u);
    playThrough.reset();
}
