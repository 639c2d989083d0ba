// Real ALSA applications (aplay, speaker-test, sox, ffmpeg, and alsa-lib
// itself) playing to the virtual device through the "tavro" PCM, against the
// real daemon with the controller harness fetching blocks.
#include <gtest/gtest.h>

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <fstream>

#include "ControllerHarness.h"
#include "DaemonProcess.h"
#include "tavro/test/EndToEnd.h"
#include "tavro/test/RunningTimes.h"
#include "tavro/test/ToneAnalysis.h"

using namespace tavro::test;

namespace {

const std::string kAlsaConfigPath = alsaConfigPath();

#ifdef TAVRO_PLUGIN_INSTRUMENTED
#define SKIP_IF_PLUGIN_INSTRUMENTED() GTEST_SKIP() << "a sanitizer-built plugin cannot load into other programs"
#else
#define SKIP_IF_PLUGIN_INSTRUMENTED() (void)0
#endif

// Runs a program with the test's ALSA configuration and no input; its exit
// code, or -1 when it had to be killed after timeoutSeconds.
int runProgram(const std::vector<std::string>& arguments, const std::string& errorFile, int timeoutSeconds = 60)
{
    return run(arguments, errorFile, timeoutSeconds, ProgramInput::Null);
}

void quietErrors(const char*, int, const char*, int, const char*, ...) {}

class DriverAlsa : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!haveProgram("aplay"))
            GTEST_SKIP() << "alsa-utils is not installed";
        setenv("ALSA_CONFIG_PATH", kAlsaConfigPath.c_str(), 1);
        ASSERT_TRUE(daemon.ready);
        ASSERT_TRUE(harness.connect(48000, 2));
        harness.startFetching(ControllerHarness::Pace::realTime);
        errors = daemon.base + "/stderr.txt";
    }

    // A float WAV of `frames` stereo frames of a fixed pattern at `rate`; its samples.
    std::vector<float> writePattern(const std::string& wav, std::uint32_t rate, std::size_t frames)
    {
        std::vector<float> samples(frames * 2);
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = float(int((i * 7919) % 20001) - 10000) / 10007.0f;
        samples[0] = 0.125f;
        writeWav(wav, rate, 2, samples.data(), std::uint32_t(samples.size() * 4), WavSamples::Float32);
        return samples;
    }

    // Plays samples (interleaved stereo) with aplay and checks that
    // the harness received expected, in order, after leading silence.
    void playAndCompare(const std::string& wav, const std::vector<float>& expected)
    {
        SKIP_IF_PLUGIN_INSTRUMENTED();
        ASSERT_EQ(runProgram({"aplay", "-q", "-D", "tavro", wav}, errors), 0) << readFile(errors);
        // aplay drains before it exits: every frame has been delivered by now.
        harness.stopFetching();
        const auto received = harness.samples();
        const std::size_t start = firstNonZero(received);
        ASSERT_LT(start, received.size());
        EXPECT_EQ(start % 2, 0u);  // frames stay aligned
        ASSERT_GE(received.size() - start, expected.size());
        std::size_t mismatches = 0, first = 0;
        for (std::size_t i = 0; i < expected.size(); ++i)
            if (received[start + i] != expected[i] && mismatches++ == 0)
                first = i;
        EXPECT_EQ(mismatches, 0u) << "first at sample " << first;
        for (std::size_t i = start + expected.size(); i < received.size(); ++i)
            ASSERT_EQ(received[i], 0.0f) << "after the end, sample " << i;
    }

    DaemonProcess daemon;
    ControllerHarness harness;
    std::string errors;
};

}  // namespace

TEST_F(DriverAlsa, AplayOfAFloatWavDeliversItsSamplesBitForBit)
{
    const std::string wav = daemon.base + "/float.wav";
    playAndCompare(wav, writePattern(wav, 48000, 48000 / 2 + 123));

    // The device-control view while nothing plays any more.
    tavro::driver::DeviceInfo info;
    ASSERT_EQ(harness.service.getDeviceInfo(info), tavro::kIOReturnSuccess);
    EXPECT_EQ(info.device.running, 0u);
}

TEST_F(DriverAlsa, AplayOfA16BitWavDeliversThePlugConversion)
{
    const std::size_t frames = 48000 / 4;
    std::vector<std::int16_t> samples(frames * 2);
    std::vector<float> expected(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = std::int16_t(int((i * 4099) % 65535) - 32767);
        if (i == 0)
            samples[i] = 1000;
        expected[i] = float(samples[i]) / 32768.0f;
    }
    const std::string wav = daemon.base + "/s16.wav";
    writeWav(wav, 48000, 2, samples.data(), std::uint32_t(samples.size() * 2), WavSamples::Pcm16);
    playAndCompare(wav, expected);
}

TEST_F(DriverAlsa, AnApplicationAtARateTheDeviceOffersIsFollowedAndArrivesBitForBit)
{
    // The device offers 44.1 and 48 kHz and runs 48 kHz: aplay at 44.1 kHz
    // makes it switch before its first sample, and nothing is converted.
    harness.disconnect();
    ASSERT_TRUE(harness.connect(48000, 2, {44100}));
    harness.startFetching(ControllerHarness::Pace::realTime);
    const std::string wav = daemon.base + "/cd.wav";
    playAndCompare(wav, writePattern(wav, 44100, 44100 / 2 + 77));
    tavro::driver::DeviceInfo info;
    ASSERT_EQ(harness.service.getDeviceInfo(info), tavro::kIOReturnSuccess);
    EXPECT_EQ(info.device.sampleRate, 44100u) << "the device stays at the rate it followed";
    EXPECT_EQ(info.device.followsSources, 1u);
}

TEST_F(DriverAlsa, AnApplicationThatIsNotFollowedIsConvertedAtMasteringQuality)
{
    SKIP_IF_PLUGIN_INSTRUMENTED();
    // The device offers only 48 kHz: a 15 kHz tone at 44.1 kHz is converted by the plugin.
    const std::size_t frames = 2 * 44100;
    std::vector<float> samples(frames * 2);
    for (std::size_t f = 0; f < frames; ++f)
        samples[2 * f] = samples[2 * f + 1] = float(0.5 * std::sin(2.0 * M_PI * 15000.0 * double(f) / 44100.0));
    const std::string wav = daemon.base + "/tone.wav";
    writeWav(wav, 44100, 2, samples.data(), std::uint32_t(samples.size() * 4), WavSamples::Float32);
    ASSERT_EQ(runProgram({"aplay", "-q", "-D", "tavro", wav}, errors), 0) << readFile(errors);
    harness.stopFetching();
    const auto received = harness.samples();

    // All of it arrived, the tail the converter holds included (aplay drained).
    std::size_t first = received.size(), last = 0;
    for (std::size_t i = 0; i < received.size(); ++i)
        if (std::abs(received[i]) > 0.25f) {
            first = std::min(first, i / 2);
            last = i / 2;
        }
    ASSERT_LT(first, last);
    EXPECT_NEAR(double(last - first), 2.0 * 48000, 16.0);
    for (std::size_t channel = 0; channel < 2; ++channel) {
        const auto tone = measureTone(received.data() + channel, first + 24000, 48000, 2, 15000.0, 48000.0);
        EXPECT_NEAR(tone.amplitude, 0.5, 1e-4);
        EXPECT_LE(tone.thdPlusNoiseDb, -100.0);
        EXPECT_LE(tone.largestSpuriousDb, -100.0) << "at " << tone.largestSpuriousHz << " Hz";
        if (channel == 0) {
            std::printf("15 kHz tone, 44.1 -> 48 kHz through the plugin: THD+N %.1f dB, largest spurious %.1f dB at %.0f Hz\n",
                        tone.thdPlusNoiseDb, tone.largestSpuriousDb, tone.largestSpuriousHz);
            RecordProperty("thd_plus_noise_db", std::to_string(tone.thdPlusNoiseDb));
            RecordProperty("largest_spurious_db", std::to_string(tone.largestSpuriousDb));
        }
    }
}

TEST_F(DriverAlsa, OtherPlayersPlayWithoutError)
{
    struct Player {
        const char* program;
        std::vector<std::string> arguments;
    };
    const Player players[] = {
        {"speaker-test", {"speaker-test", "-D", "tavro", "-c", "2", "-r", "48000", "-t", "sine", "-l", "1", "-s", "1"}},
        {"sox", {"sox", "-q", "-n", "-t", "alsa", "tavro", "synth", "0.3", "sine", "440"}},
        // 22050 Hz is not offered: the plugin converts inside sox.
        {"sox", {"sox", "-q", "-n", "-r", "22050", "-t", "alsa", "tavro", "synth", "0.3", "sine", "440"}},
        {"ffmpeg", {"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=0.3", "-f", "alsa", "tavro"}},
    };
    SKIP_IF_PLUGIN_INSTRUMENTED();
    for (const auto& player : players) {
        if (!haveProgram(player.program)) {
            ADD_FAILURE() << player.program << " is not installed (scripts/install-deps installs it)";
            continue;
        }
        harness.clear();
        EXPECT_EQ(runProgram(player.arguments, errors), 0) << player.program << ": " << readFile(errors);
        const auto received = harness.samples();
        EXPECT_LT(firstNonZero(received), received.size()) << player.program << " delivered nothing";
    }
}

TEST_F(DriverAlsa, AClientThatStallsLongerThanItsBufferRecovers)
{
    snd_pcm_t* pcm = nullptr;
    ASSERT_EQ(snd_pcm_open(&pcm, "tavro_raw", SND_PCM_STREAM_PLAYBACK, 0), 0);
    ASSERT_EQ(snd_pcm_set_params(pcm, SND_PCM_FORMAT_FLOAT_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2, 48000, 0, 45000), 0);
    snd_pcm_uframes_t bufferSize = 0, periodSize = 0;
    ASSERT_EQ(snd_pcm_get_params(pcm, &bufferSize, &periodSize), 0);
    EXPECT_EQ(periodSize, 512u);
    std::vector<float> period(512 * 2, 0.25f);
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(snd_pcm_writei(pcm, period.data(), 512), 512);
    // Stall for several buffers: the device ran dry.
    usleep(400000);
    snd_pcm_sframes_t written = snd_pcm_writei(pcm, period.data(), 512);
    if (written < 0) {
        EXPECT_EQ(written, -EPIPE);
        ASSERT_EQ(snd_pcm_recover(pcm, int(written), 1), 0);
    }
    // Playing goes on: writes keep being accepted as the device consumes them.
    for (int i = 0; i < 40; ++i) {
        written = snd_pcm_writei(pcm, period.data(), 512);
        if (written == -EPIPE) {
            ASSERT_EQ(snd_pcm_recover(pcm, int(written), 1), 0);
            continue;
        }
        ASSERT_EQ(written, 512) << snd_strerror(int(written));
    }
    snd_pcm_sframes_t available = snd_pcm_avail(pcm);
    EXPECT_GE(available, 0);
    EXPECT_LE(available, snd_pcm_sframes_t(bufferSize));
    EXPECT_EQ(snd_pcm_drain(pcm), 0);
    snd_pcm_close(pcm);
    EXPECT_GT(harness.blocks(), 0u);
}

TEST_F(DriverAlsa, ApplicationsGetAnErrorWhenTheControllerGoesAway)
{
    snd_lib_error_set_handler(quietErrors);
    snd_pcm_t* pcm = nullptr;
    ASSERT_EQ(snd_pcm_open(&pcm, "tavro", SND_PCM_STREAM_PLAYBACK, 0), 0);
    ASSERT_EQ(snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2, 48000, 1, 100000), 0);
    std::vector<std::int16_t> period(512 * 2, 1000);
    for (int i = 0; i < 12; ++i)
        ASSERT_EQ(snd_pcm_writei(pcm, period.data(), 512), 512);
    harness.disconnect();  // the virtual device disappears
    snd_pcm_sframes_t result = 0;
    for (int i = 0; i < 50 && result >= 0; ++i)
        result = snd_pcm_writei(pcm, period.data(), 512);
    EXPECT_LT(result, 0);
    EXPECT_LT(snd_pcm_prepare(pcm), 0);
    snd_pcm_close(pcm);
    snd_lib_error_set_handler(nullptr);
}

TEST(DriverAlsaWithoutDevice, OpeningFailsAtOnce)
{
    setenv("ALSA_CONFIG_PATH", kAlsaConfigPath.c_str(), 1);
    snd_lib_error_set_handler(quietErrors);
    {
        DaemonProcess daemon;  // no controller: no virtual device
        ASSERT_TRUE(daemon.ready);
        snd_pcm_t* pcm = nullptr;
        EXPECT_EQ(snd_pcm_open(&pcm, "tavro", SND_PCM_STREAM_PLAYBACK, 0), -ENODEV);
    }
    snd_pcm_t* pcm = nullptr;  // no daemon at all
    EXPECT_EQ(snd_pcm_open(&pcm, "tavro", SND_PCM_STREAM_PLAYBACK, 0), -ENODEV);
    snd_lib_error_set_handler(nullptr);
}

// The device-control tool against the daemon.
namespace {

struct ToolResult {
    int exitCode;
    std::string output;
};

ToolResult devctl(const std::string& base, std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), TAVRO_DEVCTL_PATH);
    const std::string output = base + "/devctl.txt";
    const int code = runProgram(arguments, output, 30);
    return {code, readFile(output)};
}

}  // namespace

TEST_F(DriverAlsa, DeviceControlToolShowsAndSetsTheDevice)
{
    const std::string& base = daemon.base;
    auto shown = devctl(base, {"show"});
    ASSERT_EQ(shown.exitCode, 0) << shown.output;
    EXPECT_NE(shown.output.find("TavroAudioProcessor"), std::string::npos);
    EXPECT_NE(shown.output.find("48000 Hz, 2 channels"), std::string::npos) << shown.output;
    EXPECT_NE(shown.output.find("running:     no"), std::string::npos) << shown.output;

    const struct {
        std::vector<std::string> arguments;
        int exitCode;
    } cases[] = {
        {{"list"}, 0},
        {{"set-format", "44100", "2"}, 1},  // not offered by the controller
        {{"set-format", "48000", "2"}, 0},
        {{"set-format", "fast", "2"}, 64},
        {{"volume", "32768"}, 0},
        {{"volume", "70000"}, 64},
        {{"volume", "-6dB"}, 0},
        {{"volume", "loud"}, 64},
        {{"mute", "on"}, 0},
        {{"mute", "maybe"}, 64},
        {{"default", "alsa:hw:0,0"}, 0},
        {{"follow", "off"}, 0},
        {{"follow", "maybe"}, 64},
        {{"frobnicate"}, 64},
        {{}, 64},
        {{"play", base + "/missing.wav"}, 66},
    };
    for (const auto& c : cases) {
        const auto result = devctl(base, c.arguments);
        EXPECT_EQ(result.exitCode, c.exitCode) << (c.arguments.empty() ? "(none)" : c.arguments[0]) << ": " << result.output;
    }
    shown = devctl(base, {"show"});
    EXPECT_NE(shown.output.find("mute:        on"), std::string::npos) << shown.output;
    EXPECT_NE(shown.output.find("(-6.0 dB)"), std::string::npos) << shown.output;
    EXPECT_NE(devctl(base, {"default"}).output.find("alsa:hw:0,0"), std::string::npos);
    EXPECT_NE(shown.output.find("sources:     not followed"), std::string::npos) << shown.output;
    ASSERT_EQ(devctl(base, {"follow", "on"}).exitCode, 0);
    EXPECT_NE(devctl(base, {"show"}).output.find("sources:     followed"), std::string::npos);

    // While a tone plays, the device runs.
    const pid_t tone = fork();
    if (tone == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl(TAVRO_DEVCTL_PATH, TAVRO_DEVCTL_PATH, "tone", "440", "1.5", nullptr);
        _exit(127);
    }
    bool sawRunning = false;
    for (int i = 0; i < 100 && !sawRunning; ++i) {
        sawRunning = devctl(base, {"show"}).output.find("running:     yes") != std::string::npos;
        usleep(20000);
    }
    int status = 0;
    waitpid(tone, &status, 0);
    EXPECT_TRUE(sawRunning);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto received = harness.samples();
    EXPECT_LT(firstNonZero(received), received.size());
}

TEST_F(DriverAlsa, DeviceControlToolPlaysAWavExactly)
{
    const std::size_t frames = 48000 / 4;
    std::vector<std::int16_t> samples(frames * 2);
    std::vector<float> expected(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = std::int16_t(int((i * 2713) % 60001) - 30000);
        if (i == 0)
            samples[i] = 77;
        expected[i] = float(samples[i]) / 32768.0f;
    }
    const std::string wav = daemon.base + "/tool.wav";
    writeWav(wav, 48000, 2, samples.data(), std::uint32_t(samples.size() * 2), WavSamples::Pcm16);
    const auto result = devctl(daemon.base, {"play", wav});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    harness.stopFetching();
    const auto received = harness.samples();
    const std::size_t start = firstNonZero(received);
    ASSERT_GE(received.size() - start, expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), received.begin() + long(start)));

    // A WAV at another rate is refused with a clear message.
    writeWav(wav, 44100, 2, samples.data(), std::uint32_t(samples.size() * 2), WavSamples::Pcm16);
    const auto refused = devctl(daemon.base, {"play", wav});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.output.find("44100 Hz"), std::string::npos) << refused.output;
}

TEST(DriverDeviceControlTool, ReportsAMissingDaemonOrDevice)
{
    char pattern[] = "/tmp/tavro-test-XXXXXX";
    const std::string base = mkdtemp(pattern);
    setenv("XDG_RUNTIME_DIR", base.c_str(), 1);
    EXPECT_EQ(devctl(base, {"show"}).exitCode, 3);
    {
        DaemonProcess daemon;
        ASSERT_TRUE(daemon.ready);
        EXPECT_EQ(devctl(daemon.base, {"show"}).exitCode, 4);
        EXPECT_EQ(devctl(daemon.base, {"tone"}).exitCode, 4);
        EXPECT_EQ(devctl(daemon.base, {"list"}).exitCode, 0);
    }
    std::system(("rm -rf '" + base + "'").c_str());
}

// Nothing fetches the virtual device's blocks (a controller stand-in that
// connects and never fetches nor declares that it will): the daemon keeps the
// device's time by itself, so aplay plays a 3 s file in real time instead of
// waiting for ever, and `tavro-devctl show` says the device is free-running.
// The stream, from the engine's start to its stop as the device service
// reports them (aplay's own start-up and exit apart), lasts 3 s within two
// blocks. A controller that starts fetching in the middle takes over: the
// application's pace does not change, and the controller receives the rest of
// the file, every frame, from a block boundary on. A controller that declared
// it will fetch is waited for at the start: when it never fetches, the stream
// is late by at most that wait and aplay sees no underrun (the catch-up takes
// only what aplay's buffer holds); when it starts a quarter second late it
// loses nothing of the start. One WARN line each time the daemon starts
// keeping time, one INFO line when the controller takes over.
TEST(DriverAlsaFreeRunning, AplayPlaysInRealTimeWithoutFetchesAndAControllerTakesOverMidStream)
{
    if (!haveProgram("aplay"))
        GTEST_SKIP() << "alsa-utils is not installed";
    SKIP_IF_PLUGIN_INSTRUMENTED();
    setenv("ALSA_CONFIG_PATH", kAlsaConfigPath.c_str(), 1);
    DaemonProcess::Options options;
    options.errorFile = "daemon.txt";
    DaemonProcess daemon(options);
    ASSERT_TRUE(daemon.ready);
    ControllerHarness harness;
    ASSERT_TRUE(harness.connect(48000, 2));  // and never fetches, until told to
    RunningTimes running;
    ASSERT_TRUE(running.connected);

    // 3 s whose samples name their frame: left = frame / 2^18, right = -left.
    const std::size_t frames = 3 * 48000;
    std::vector<float> samples(frames * 2);
    for (std::size_t f = 0; f < frames; ++f) {
        samples[2 * f] = float(f) / 262144.0f;
        samples[2 * f + 1] = -samples[2 * f];
    }
    const std::string wav = daemon.base + "/frames.wav", errors = daemon.base + "/aplay.txt";
    writeWav(wav, 48000, 2, samples.data(), std::uint32_t(samples.size() * 4), WavSamples::Float32);
    const double block = 512.0 / 48000.0;

    enum class Controller { none, takesOver, declaredNever, declaredLate };
    for (const Controller controller : {Controller::none, Controller::takesOver, Controller::declaredNever, Controller::declaredLate}) {
        const char* name = controller == Controller::none            ? "nothing fetches"
                           : controller == Controller::takesOver     ? "a controller takes over after 1.5 s"
                           : controller == Controller::declaredNever ? "a declared controller never fetches"
                                                                     : "a declared controller fetches after 0.25 s";
        SCOPED_TRACE(name);
        harness.clear();
        running.clear();
        if (controller == Controller::declaredNever) {
            ASSERT_EQ(harness.connection.declareFetching(true), tavro::kIOReturnSuccess);
        }
        const auto spawned = std::chrono::steady_clock::now();
        const pid_t aplay = spawn({"aplay", "-q", "-D", "tavro", wav}, errors, ProgramInput::Null);
        const auto started = running.started();
        ASSERT_TRUE(started);
        if (controller == Controller::declaredLate) {
            std::this_thread::sleep_until(*started + std::chrono::milliseconds(250));
            harness.startFetching(ControllerHarness::Pace::realTime);
        } else {
            std::this_thread::sleep_until(*started + std::chrono::milliseconds(1500));
            const auto shown = devctl(daemon.base, {"show"});
            EXPECT_NE(shown.output.find("running:     yes, free-running"), std::string::npos) << shown.output;
        }
        if (controller == Controller::takesOver) {
            harness.startFetching(ControllerHarness::Pace::realTime);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const auto after = devctl(daemon.base, {"show"});
            EXPECT_NE(after.output.find("running:     yes, playing to the output device"), std::string::npos) << after.output;
        }
        EXPECT_EQ(finish(aplay, 20), 0) << readFile(errors);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - spawned).count();
        // A catch-up never takes more than the stream holds.
        EXPECT_EQ(readFile(errors).find("underrun"), std::string::npos) << readFile(errors);
        const double startUp = std::chrono::duration<double>(*started - spawned).count();
        const double stream = running.runSeconds();
        std::printf("aplay of 3 s (%s): stream %.3f s at the device; aplay %.3f s, of which %.3f s its start-up\n", name, stream,
                    wall, startUp);
        harness.stopFetching();
        if (controller == Controller::none || controller == Controller::takesOver) {
            // 281.25 blocks, the last one filled up with silence by aplay.
            EXPECT_GT(stream, 3.0 - 2 * block);
            EXPECT_LT(stream, 3.0 + 2 * block);
        } else if (controller == Controller::declaredNever) {
            // The daemon waited for it (0.5 s), then caught up what aplay's buffer held.
            EXPECT_GT(stream, 3.0 - 2 * block);
            EXPECT_LT(stream, 3.5);
        }
        if (controller == Controller::none || controller == Controller::declaredNever)
            continue;
        const auto received = harness.samples();
        const std::size_t start = firstNonZero(received);
        ASSERT_LT(start, received.size());
        ASSERT_EQ(start % 2, 0u);
        const std::size_t first = std::size_t(received[start] * 262144.0f);
        std::printf("the controller's first frame is the file's frame %zu\n", first);
        if (controller == Controller::takesOver) {
            EXPECT_GT(first, 48000u) << "the daemon consumed the first second";
            EXPECT_LT(first, 2 * 48000u);
            EXPECT_EQ(first % 512, 0u) << "from a block boundary";
        } else {
            EXPECT_EQ(first, 1u) << "frame 0 is silent; nothing of the start may be missing";
        }
        ASSERT_GE(received.size() - start, (frames - first) * 2);
        std::size_t mismatches = 0, at = 0;
        for (std::size_t i = 0; i < (frames - first) * 2; ++i)
            if (received[start + i] != samples[first * 2 + i] && mismatches++ == 0)
                at = i / 2;
        EXPECT_EQ(mismatches, 0u) << "first at frame " << first + at;
    }
    const std::string said = readFile(daemon.base + "/daemon.txt");
    auto count = [&](const char* text) {
        std::size_t n = 0;
        for (auto at = said.find(text); at != std::string::npos; at = said.find(text, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("WARN: nothing fetches the virtual device's blocks"), 2u) << said;  // none, then declaredNever
    EXPECT_EQ(count("INFO: the controller fetches the virtual device's blocks again"), 1u) << said;
}
