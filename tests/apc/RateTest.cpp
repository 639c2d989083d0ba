// Every application's sound arrives unconverted at its own rate, or converted
// at mastering quality: the real daemon, the processor control, `aplay -D
// tavro`, and a real-time simulated output device that offers 44.1 to 96 kHz
// and records what the render cycle writes (a capture per run of the device,
// at the rate it ran). The virtual device follows the rate of the application
// that plays first; the processor control's format following moves the
// output device and the engine (and with it the filters of that rate).
#include "ApcSupport.h"

#include "tavro/test/EndToEnd.h"
#include "tavro/test/ToneAnalysis.h"

#include <sys/wait.h>

#include <cstdio>
#include <fstream>

using namespace apctest;
using namespace tavro::test;

namespace {

class RateFixture : public ApcFixture {
protected:
    void SetUp() override
    {
#ifdef TAVRO_PLUGIN_INSTRUMENTED
        GTEST_SKIP() << "a sanitizer-built plugin cannot load into aplay";
#endif
        if (!haveProgram("aplay"))
            GTEST_SKIP() << "alsa-utils is not installed";
        ApcFixture::SetUp();
        filters = tavroap::getAppFolder(tavroap::EAppFolder::Filters).getFullPathName().toStdString();
        ASSERT_EQ(std::system(("'" TAVRO_MAKE_FILTERS_PATH "' '" + filters + "' >/dev/null").c_str()), 0);
        capture = daemon.base + "/capture.wav";
    }

    /// The recording output device "Capture", running at `rate` now, and the
    /// processor control streaming to it.
    void startOn(uint32_t rate)
    {
        const hal::DeviceId id = provider->addDevice(R"({"name": "Capture", "uniqueIdentifier": "sim:Capture", "streams": [)" +
                                                     streamJson(rate, 2) + R"(], "capture": {"file": ")" + capture +
                                                     R"(", "seconds": 30}})");
        ASSERT_NE(id, hal::kNoDevice) << provider->lastError();
        system.waitForNotifications();
        connectTo("Capture");
        ASSERT_EQ(outputRate(), rate);
        ASSERT_EQ(virtualRate(), rate);
    }

    TavroPlayThrough& playThrough() { return *apc->impl()->playThrough; }
    double rateOf(hal::DeviceId id)
    {
        hal::StreamDescription format;
        auto device = system.device(id);
        return device && device->physicalFormat(hal::Direction::Output, 0, format) == hal::kOk ? format.sampleRate : 0.0;
    }
    double outputRate() { return rateOf(playThrough().GetOutputDeviceId()); }
    double virtualRate() { return rateOf(playThrough().GetTavroDeviceId()); }

    /// Starts aplay on a file (the message loop keeps running while it plays).
    pid_t startAplay(const std::string& file, const std::string& name)
    {
        return spawn({"aplay", "-q", "-D", "tavro", file}, daemon.base + "/" + name + ".txt", ProgramInput::Null);
    }
    /// Waits for a started aplay; its exit code (-1: killed after 30 s).
    int finishAplay(pid_t pid)
    {
        int code = -1;
        pumpUntil([&] {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) != pid)
                return false;
            code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return true;
        }, 30000);
        if (code == -1) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        return code;
    }
    /// What the output device recorded in its last run, and the rate it ran at.
    std::vector<float> lastCapture(uint32_t& rate)
    {
        // The engine stops when the applications are done, so does the output
        // device, which then writes its capture.
        std::vector<float> samples;
        uint32_t channels = 0;
        EXPECT_TRUE(pumpUntil([&] {
            samples = playThrough().IsRunning() ? std::vector<float>{} : readFloatWav(capture, channels, &rate);
            return !samples.empty();
        }, 10000));
        EXPECT_EQ(channels, 2u);
        return samples;
    }
    /// Plays a file alone; the capture.
    std::vector<float> play(const std::string& file, uint32_t& rate)
    {
        std::remove(capture.c_str());
        EXPECT_EQ(finishAplay(startAplay(file, "aplay")), 0) << readFile(daemon.base + "/aplay.txt");
        return lastCapture(rate);
    }

    /// 0.2 s of silence (the filters fade in meanwhile), then 1 s of a chord
    /// with some noise, on both channels.
    static std::vector<float> music(uint32_t rate)
    {
        std::vector<float> samples;
        uint32_t seed = 1;
        for (uint32_t f = 0; f < rate * 6 / 5; ++f)
            for (uint32_t c = 0; c < 2; ++c) {
                seed = seed * 1664525u + 1013904223u;
                const double t = double(f) / rate;
                const float noise = float(seed >> 8) / float(1u << 24) - 0.5f;
                samples.push_back(f < rate / 5 ? 0.0f
                                               : float(0.3 * std::sin(2 * M_PI * (220 + 110 * c) * t) + 0.2 * std::sin(2 * M_PI * 3150 * t)) +
                                                     0.05f * noise);
            }
        return samples;
    }

    /// The largest difference between `captured` and `expected` (both
    /// interleaved stereo), aligned at their first non-zero samples; -1 when
    /// the capture is shorter, the channels do not line up, or the capture
    /// lacks the silence before the sound (the output device started again
    /// after the first samples had played: a first block at the old rate).
    static double largestDifference(const std::vector<float>& captured, const std::vector<float>& expected)
    {
        const std::size_t start = firstNonZero(captured), expectedStart = firstNonZero(expected);
        if (start >= captured.size() || expectedStart >= expected.size() || start % 2 != expectedStart % 2 ||
            captured.size() - start < expected.size() - expectedStart || start < expectedStart)
            return -1;
        double worst = 0;
        for (std::size_t i = expectedStart; i < expected.size(); ++i)
            worst = std::max(worst, double(std::abs(captured[start + i - expectedStart] - expected[i])));
        return worst;
    }

    std::string filters;
    std::string capture;
};

}  // namespace

TEST_F(RateFixture, AnApplicationAloneIsFollowedAndArrivesUnconverted)
{
    startOn(48000);
    const float gain = playThrough().GetMasterGain();  // the DSP gain, -8 dB
    ASSERT_LT(gain, 1.0f);

    // Float samples at 44.1 kHz: the device, the output device and the engine
    // move to 44.1 kHz before the first sample, which arrives as it was,
    // times the gain.
    const std::vector<float> input = music(44100);
    writeFloatWav(daemon.base + "/float.wav", input, 2, 44100);
    uint32_t rate = 0;
    auto captured = play(daemon.base + "/float.wav", rate);
    EXPECT_EQ(rate, 44100u);
    EXPECT_EQ(outputRate(), 44100);
    EXPECT_EQ(virtualRate(), 44100);
    std::vector<float> expected(input.size());
    for (std::size_t i = 0; i < input.size(); ++i)
        expected[i] = input[i] * gain;
    EXPECT_EQ(largestDifference(captured, expected), 0.0);

    // 16-bit samples: exactly their float conversion, times the gain.
    std::vector<int16_t> pcm(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        pcm[i] = int16_t(std::lround(input[i] * 32767.0f));
        expected[i] = float(pcm[i]) / 32768.0f * gain;
    }
    writeWav(daemon.base + "/s16.wav", 44100, 2, pcm.data(), uint32_t(pcm.size() * 2), WavSamples::Pcm16);
    captured = play(daemon.base + "/s16.wav", rate);
    EXPECT_EQ(rate, 44100u);
    EXPECT_EQ(largestDifference(captured, expected), 0.0);
}

TEST_F(RateFixture, ALaterApplicationAtAnotherRateIsConvertedAndTheFirstOneKeepsItsRate)
{
    startOn(96000);
    const float gain = playThrough().GetMasterGain();
    // The first application plays silence at 48 kHz for 3 s: the device follows it.
    const std::vector<float> silence(2 * 3 * 48000, 0.0f);
    writeFloatWav(daemon.base + "/first.wav", silence, 2, 48000);
    // The second one plays a 15 kHz sine at 44.1 kHz for 1.5 s, while the first plays.
    std::vector<float> tone(2 * 44100 * 3 / 2);
    for (std::size_t f = 0; f < tone.size() / 2; ++f)
        tone[2 * f] = tone[2 * f + 1] = float(0.5 * std::sin(2.0 * M_PI * 15000.0 * double(f) / 44100.0));
    writeFloatWav(daemon.base + "/second.wav", tone, 2, 44100);

    std::remove(capture.c_str());
    const pid_t first = startAplay(daemon.base + "/first.wav", "first");
    ASSERT_TRUE(pumpUntil([&] { return playThrough().IsRunning() && outputRate() == 48000; }, 10000));
    const pid_t second = startAplay(daemon.base + "/second.wav", "second");
    EXPECT_EQ(finishAplay(second), 0) << readFile(daemon.base + "/second.txt");
    EXPECT_EQ(finishAplay(first), 0) << readFile(daemon.base + "/first.txt");
    uint32_t rate = 0;
    const auto captured = lastCapture(rate);
    EXPECT_EQ(rate, 48000u);

    // Both stopped: the device stays at the rate of the one that came first,
    // and so does the output device.
    EXPECT_EQ(virtualRate(), 48000);
    EXPECT_EQ(outputRate(), 48000);

    // The converted tone, measured in the middle of its 1.5 s.
    std::size_t begin = captured.size(), end = 0;
    for (std::size_t i = 0; i < captured.size(); ++i)
        if (std::abs(captured[i]) > 0.25f * gain) {
            begin = std::min(begin, i / 2);
            end = i / 2;
        }
    ASSERT_LT(begin, end);
    EXPECT_NEAR(double(end - begin), 1.5 * 48000, 16.0) << "the whole tone arrived";
    const auto measured = measureTone(captured.data(), (begin + end) / 2 - 16384, 32768, 2, 15000.0, 48000.0);
    EXPECT_NEAR(measured.amplitude, 0.5 * gain, 1e-4);
    EXPECT_LE(measured.thdPlusNoiseDb, -100.0);
    EXPECT_LE(measured.largestSpuriousDb, -100.0) << "at " << measured.largestSpuriousHz << " Hz";
    std::printf("15 kHz tone, 44.1 -> 48 kHz beside a 48 kHz application: THD+N %.1f dB, largest spurious %.1f dB at %.0f Hz\n",
                measured.thdPlusNoiseDb, measured.largestSpuriousDb, measured.largestSpuriousHz);
    RecordProperty("thd_plus_noise_db", std::to_string(measured.thdPlusNoiseDb));
    RecordProperty("largest_spurious_db", std::to_string(measured.largestSpuriousDb));
}

TEST_F(RateFixture, FilesAt44100And96000HzArriveAtTheirOwnRatesWithTheirOwnFilters)
{
    startOn(48000);
    ASSERT_EQ(apc->setFilter("Living room"), apcontrol::kSuccess);
    // The filter's channel gains and delays, as the filter slots give them
    // to the engine (and as tavro-render applies them).
    for (const auto& [channel, set] : apc->impl()->collector.nonMinimumPhaseTable) {
        playThrough().SetChannelGain(channel, float(std::pow(10.0, set.gainDb / 20.0)));
        playThrough().SetChannelDelay(channel, set.delayMs);
    }
    const std::string filterFile = filters + "/Living room.xml";
    for (const uint32_t fileRate : {44100u, 96000u}) {
        SCOPED_TRACE(fileRate);
        const std::string file = daemon.base + "/music-" + std::to_string(fileRate) + ".wav";
        const std::string reference = daemon.base + "/reference-" + std::to_string(fileRate) + ".wav";
        writeFloatWav(file, music(fileRate), 2, fileRate);
        // The reference: tavro-render with the same filter file at the file's
        // rate, and the processor control's DSP gain.
        const std::string output = daemon.base + "/render.txt";
        ASSERT_EQ(run({TAVRO_RENDER_PATH, "--filter", filterFile, "--in", file, "--out", reference, "--master-gain-db",
                       std::to_string(apc->getMasterGain())},
                      output),
                  0)
            << readFile(output);
        uint32_t channels = 0, referenceRate = 0;
        const auto expected = readFloatWav(reference, channels, &referenceRate);
        ASSERT_EQ(referenceRate, fileRate);

        uint32_t rate = 0;
        const auto captured = play(file, rate);
        EXPECT_EQ(rate, fileRate);
        EXPECT_EQ(outputRate(), fileRate);
        // The same engine on the same samples: identical, bit for bit.
        EXPECT_EQ(largestDifference(captured, expected), 0.0) << "largest difference against tavro-render (-1: not lined up)";
    }
}
