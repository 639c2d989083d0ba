// Acceptance: tavro-headless runs the controller's start-up path (connect,
// restore the output device, load a filter, choose the coefficient set) while
// `aplay -D tavro` plays a sine into the virtual device, and a real-time
// simulated output device records what the render cycle wrote. Halfway it
// switches filters: the recording must be free of any jump, the channel the
// new filter leaves dry must then carry the input exactly (times the DSP
// gain), and the old filter must have been audible before.
#include "ApcSupport.h"

#include "tavro/driver/DeviceServiceClient.h"
#include "tavro/test/EndToEnd.h"
#include "tavro/test/RunningTimes.h"

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

using namespace apctest;
using namespace tavro::test;

namespace {

/// The example filter files in the Filters folder of the test's settings; the
/// folder, or an empty text when they could not be made.
std::string makeExampleFilters()
{
    const std::string filters = tavroap::getAppFolder(tavroap::EAppFolder::Filters).getFullPathName().toStdString();
    return std::system(("'" TAVRO_MAKE_FILTERS_PATH "' '" + filters + "' >/dev/null").c_str()) == 0 ? filters : std::string();
}

}  // namespace

TEST(Headless, StartUpPathFiltersWhatAplayPlaysAndSwitchesFiltersWithoutAJump)
{
    if (std::system("command -v aplay >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "alsa-utils is not installed";
    tavro::test::DaemonProcess daemon;
    ASSERT_TRUE(daemon.ready);
    const std::string filters = makeExampleFilters();
    ASSERT_FALSE(filters.empty());

    // 0.3 s of silence (a stream's start may lose a few frames to the
    // mixer), then 4 s of a 200 Hz sine on both channels, faded in and out
    // over 20 ms.
    const uint32_t rate = 48000, frames = 4 * rate, ramp = 960;
    const std::vector<float> input = fadedStereoSine(rate, rate * 3 / 10, frames, 200.0f, 0.5f, ramp);
    const std::string inputFile = daemon.base + "/sine.wav", capture = daemon.base + "/capture.wav";
    writeFloatWav(inputFile, input, 2, rate);
    std::ofstream(daemon.base + "/devices.json")
        << R"({"devices": [{"name": "Capture", "uniqueIdentifier": "sim:capture", "streams": [)" << streamJson(48000, 2)
        << R"(], "capture": {"file": ")" << capture << R"(", "seconds": 20}}]})";

    const std::string report = daemon.base + "/headless.txt";
    const pid_t headless = spawn({TAVRO_HEADLESS_PATH, "--audio-providers=virtual",
                                  "--simulated-devices=" + daemon.base + "/devices.json", "--device=Capture",
                                  "--filter=Living room", "--min-phase=0", "--switch-filter=Desk", "--switch-after=2.5",
                                  "--seconds=60"},
                                 report);
    ASSERT_TRUE(waitUntil([&] { return readFile(report).find("tavro-headless: ready") != std::string::npos; }, 15000))
        << readFile(report);
    EXPECT_EQ(finish(spawn({"aplay", "-q", "-D", "tavro", inputFile}, daemon.base + "/aplay.txt"), 30), 0)
        << readFile(daemon.base + "/aplay.txt");
    kill(headless, SIGTERM);
    EXPECT_EQ(finish(headless, 30), 0);
    const std::string said = readFile(report);
    EXPECT_NE(said.find("output device 'Capture' (48000 Hz, 2 channels)"), std::string::npos) << said;
    EXPECT_NE(said.find("filter 'Living room' (result 0)"), std::string::npos) << said;
    EXPECT_NE(said.find("switched to filter 'Desk' (result 0)"), std::string::npos) << said;

    uint32_t channels = 0;
    const auto captured = readFloatWav(capture, channels);
    ASSERT_EQ(channels, 2u);
    ASSERT_GT(captured.size(), std::size_t(2 * 3 * rate));

    // No jump anywhere: a 200 Hz sine of amplitude 0.5 moves at most 0.013
    // per sample (less after the DSP gain); a dropped or repeated block, or a
    // switch without a fade, jumps by tenths.
    double largestStep = 0;
    std::size_t where = 0;
    for (std::size_t i = 2; i < captured.size(); ++i)
        if (double(std::abs(captured[i] - captured[i - 2])) > largestStep) {
            largestStep = std::abs(captured[i] - captured[i - 2]);
            where = i;
        }
    EXPECT_LT(largestStep, 0.02) << "at frame " << where / 2 << " (block " << where / 2 / 512 << ", frame "
                                 << where / 2 % 512 << ") of channel " << where % 2 + 1;
    if (getenv("TAVRO_KEEP_CAPTURE"))
        std::system(("cp '" + capture + "' '" + getenv("TAVRO_KEEP_CAPTURE") + "'").c_str());

    // Channel 2: the desk filter has no second channel, so after the switch it
    // plays the input exactly, times the DSP gain of -8 dB.
    std::size_t start = 0;
    while (start < captured.size() && captured[start] == 0.0f)
        ++start;
    start -= start % 2;
    const float gain = std::pow(10.0f, -8.0f / 20.0f);
    const std::vector<float> sine(input.begin() + 2 * rate * 3 / 10, input.end());
    auto dryError = [&](std::size_t fromFrame, std::size_t toFrame, std::size_t delay) {
        double worst = 0;
        for (std::size_t f = fromFrame; f < toFrame && start + 2 * f + 1 < captured.size(); ++f)
            if (f >= delay)
                worst = std::max(worst, double(std::abs(captured[start + 2 * f + 1] - gain * sine[2 * (f - delay) + 1])));
        return worst;
    };
    // The first non-zero output sample is the input's first sample through
    // the filter, so the dry signal is found by its own alignment: search a
    // few blocks' worth of delays for the one that matches the end.
    const std::size_t endFrame = frames - 2 * rate / 10;
    std::size_t bestDelay = 0;
    double best = 1e9;
    for (std::size_t delay = 0; delay < 4096; ++delay) {
        const double error = dryError(endFrame - 4800, endFrame, delay);
        if (error < best) {
            best = error;
            bestDelay = delay;
        }
    }
    EXPECT_LT(best, 2e-4) << "channel 2 ends dry (within 0.1 % of the signal)";
    EXPECT_GT(dryError(rate / 2, 2 * rate, bestDelay), 1e-3) << "the living-room filter was heard before the switch";

    // The switch on channel 2, block by block (mean distance from the dry
    // signal): steady living-room blocks, exactly one block that fades to
    // dry, then dry blocks to the end.
    auto blockDistance = [&](std::size_t block) {
        double sum = 0;
        for (std::size_t f = block * 512; f < block * 512 + 512; ++f)
            sum += f >= bestDelay && start + 2 * f + 1 < captured.size()
                       ? std::abs(captured[start + 2 * f + 1] - gain * sine[2 * (f - bestDelay) + 1])
                       : 0.0;
        return sum / 512;
    };
    const FilterOffBlocks off = findFilterOff(blockDistance, endFrame / 512, 2e-4);
    ASSERT_GT(off.firstDry, 4u);
    EXPECT_GT(off.filtered, 1e-3);
    EXPECT_NEAR(off.beforeFade, off.filtered, 0.1 * off.filtered) << "steady until the fade";
    EXPECT_GT(off.fade, 0.2 * off.filtered) << "one fade block";
    EXPECT_LT(off.fade, 0.8 * off.filtered) << "one fade block";
}

// The daemon killed while aplay plays: aplay ends with an error at once (not
// after a time-out), the controller logs the loss and keeps going; the daemon
// started again: the controller connects again by itself, gives the new
// virtual device the volume it had, and a new aplay is heard filtered exactly
// as the offline renderer filters it.
TEST(Headless, AfterTheDaemonIsKilledAndStartedAgainItPlaysFilteredAsBefore)
{
    if (std::system("command -v aplay >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "alsa-utils is not installed";
    tavro::test::DaemonProcess daemon;
    ASSERT_TRUE(daemon.ready);
    const std::string filters = makeExampleFilters();
    ASSERT_FALSE(filters.empty());
    const uint32_t rate = 48000;
    auto sineFile = [&](const std::string& name, double seconds, float frequency) {
        std::vector<float> samples(2 * rate * 3 / 10, 0.0f);  // 0.3 s of silence: the filters' fade-in
        for (uint32_t f = 0; f < uint32_t(seconds * rate); ++f) {
            const float value = 0.3f * std::sin(2.0f * float(M_PI) * frequency * f / rate) +
                                0.1f * std::sin(2.0f * float(M_PI) * 5.3f * frequency * f / rate);
            samples.push_back(value);
            samples.push_back(-value);
        }
        const std::string path = daemon.base + "/" + name;
        writeFloatWav(path, samples, 2, rate);
        return path;
    };
    const std::string longFile = sineFile("long.wav", 20, 220), shortFile = sineFile("short.wav", 2, 330);
    const std::string capture = daemon.base + "/capture.wav";
    std::ofstream(daemon.base + "/devices.json")
        << R"({"devices": [{"name": "Capture", "uniqueIdentifier": "sim:capture", "streams": [)" << streamJson(48000, 2)
        << R"(], "capture": {"file": ")" << capture << R"(", "seconds": 30}}]})";
    const std::string report = daemon.base + "/headless.txt";
    const pid_t headless = spawn({TAVRO_HEADLESS_PATH, "--audio-providers=virtual",
                                  "--simulated-devices=" + daemon.base + "/devices.json", "--device=Capture",
                                  "--filter=Living room", "--min-phase=0", "--seconds=90"},
                                 report);
    ASSERT_TRUE(waitUntil([&] { return readFile(report).find("tavro-headless: ready") != std::string::npos; }, 15000))
        << readFile(report);
    tavro::driver::DeviceServiceClient service;
    ASSERT_EQ(service.connect(), tavro::kIOReturnSuccess);
    ASSERT_EQ(service.setVolumeDecibels(-12.0), tavro::kIOReturnSuccess);
    tavro::driver::DeviceInfo info;
    ASSERT_EQ(service.getDeviceInfo(info), tavro::kIOReturnSuccess);
    const uint32_t volume = info.device.volume;
    service.close();

    const pid_t aplay = spawn({"aplay", "-q", "-D", "tavro", longFile}, daemon.base + "/aplay-killed.txt");
    ASSERT_TRUE(waitUntil([&] { return readFile(report).find("tavro-headless: streaming") != std::string::npos; }, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(kill(daemon.pid, SIGKILL), 0);
    const auto killed = std::chrono::steady_clock::now();
    int status = 0;
    while (waitpid(aplay, &status, WNOHANG) != aplay) {
        ASSERT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(20)) << "aplay still waits";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double aplaySeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
    std::printf("aplay ended %.0f ms after the daemon was killed\n", aplaySeconds * 1000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << readFile(daemon.base + "/aplay-killed.txt");
    EXPECT_LT(aplaySeconds, 2.0);
    EXPECT_TRUE(waitUntil([&] { return !daemon.isRunning(); }, 5000));
    ASSERT_TRUE(waitUntil([&] { return readFile(report).find("tavro-headless: stopped streaming") != std::string::npos; }, 5000))
        << readFile(report);
    ASSERT_TRUE(waitUntil([&] { return std::ifstream(capture).good(); }, 5000));
    std::remove(capture.c_str());

    // Started again: the controller makes the virtual device again by itself.
    daemon.start(tavro::test::DaemonProcess::Options{});
    ASSERT_TRUE(daemon.ready);
    const auto restarted = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitUntil([&] {
        tavro::driver::DeviceServiceClient probe;
        tavro::driver::DeviceInfo now;
        return probe.connect() == tavro::kIOReturnSuccess && probe.getDeviceInfo(now) == tavro::kIOReturnSuccess &&
               now.device.present != 0 && now.device.volume == volume;
    }, 15000));
    std::printf("the virtual device was back %.0f ms after the daemon started\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count() * 1000);
    ASSERT_EQ(service.connect(), tavro::kIOReturnSuccess);
    ASSERT_EQ(service.setVolume(65535), tavro::kIOReturnSuccess);  // the comparison below is at 0 dB
    std::this_thread::sleep_for(std::chrono::milliseconds(300));    // the output device follows

    EXPECT_EQ(finish(spawn({"aplay", "-q", "-D", "tavro", shortFile}, daemon.base + "/aplay.txt"), 30), 0)
        << readFile(daemon.base + "/aplay.txt");
    ASSERT_TRUE(waitUntil([&] { return std::ifstream(capture).good(); }, 10000));
    kill(headless, SIGTERM);
    EXPECT_EQ(finish(headless, 30), 0);

    const std::string reference = daemon.base + "/reference.wav";
    ASSERT_EQ(std::system(("'" TAVRO_RENDER_PATH "' --filter '" + filters + "/Living room.xml' --in '" + shortFile +
                           "' --out '" + reference + "' --master-gain-db -8 --no-gain-delay >/dev/null")
                              .c_str()),
              0);
    uint32_t channels = 0, referenceChannels = 0;
    const auto captured = readFloatWav(capture, channels);
    const auto expected = readFloatWav(reference, referenceChannels);
    if (getenv("TAVRO_KEEP_CAPTURE"))
        std::system(("cp '" + capture + "' '" + reference + "' '" + report + "' '" + getenv("TAVRO_KEEP_CAPTURE") + "'").c_str());
    ASSERT_EQ(channels, 2u);
    ASSERT_EQ(referenceChannels, 2u);
    const Comparison comparison = compareFromFirstSound(captured, expected);
    ASSERT_TRUE(comparison.complete);
    EXPECT_GT(comparison.peak, 0.05);
    EXPECT_LT(comparison.worst, 1e-5) << "largest difference against tavro-render";
    const std::string said = readFile(report);
    EXPECT_NE(said.find("filter 'Living room' (result 0)"), std::string::npos) << said;
}

// A daemon that is stopped (SIGSTOP) when the controller starts: connecting
// fails after the transport's time-out and the start-up job asks to try
// again, as for a missing daemon; SIGTERM then ends the controller at once,
// without a thread killed by force.
TEST(Headless, AFrozenDaemonFailsTheConnectionAndSigtermStillEndsTheControllerAtOnce)
{
    tavro::test::DaemonProcess daemon;
    ASSERT_TRUE(daemon.ready);
    ASSERT_EQ(kill(daemon.pid, SIGSTOP), 0);
    const std::string report = daemon.base + "/headless.txt";
    const pid_t headless = spawn({TAVRO_HEADLESS_PATH, "--audio-providers=virtual", "--retries=100", "--seconds=120"}, report);
    auto prompts = [&] {
        const std::string said = readFile(report);
        std::size_t count = 0;
        for (std::size_t at = said.find("trying again"); at != std::string::npos; at = said.find("trying again", at + 1))
            ++count;
        return count;
    };
    EXPECT_TRUE(waitUntil([&] { return prompts() >= 2; }, 40000)) << readFile(report);
    // Once more into a connection attempt, then the signal.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto signalled = std::chrono::steady_clock::now();
    kill(headless, SIGTERM);
    int status = 0;
    while (waitpid(headless, &status, WNOHANG) != headless) {
        if (std::chrono::steady_clock::now() - signalled > std::chrono::seconds(30)) {
            kill(headless, SIGKILL);
            waitpid(headless, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    std::printf("the controller ended %.0f ms after SIGTERM\n", seconds * 1000);
    kill(daemon.pid, SIGCONT);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by a signal";
    EXPECT_LT(seconds, 2.0);
    const std::string said = readFile(report);
    EXPECT_EQ(said.find("killing thread by force"), std::string::npos) << said;
    EXPECT_NE(said.find("could not connect to the driver"), std::string::npos) << said;
}

// Without an output device the controller says so instead of "ready", and an
// application playing to the virtual device is not held up: the daemon keeps
// the device's time, so aplay plays a 3 s file in real time (as in the
// driver's test: the stream lasts 3 s within two blocks at the device, from
// the engine's start to its stop; aplay's own start-up is measured apart).
TEST(Headless, WithoutAnOutputDeviceItSaysSoAndAplayStillPlaysInRealTime)
{
    if (std::system("command -v aplay >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "alsa-utils is not installed";
    tavro::test::DaemonProcess daemon;
    ASSERT_TRUE(daemon.ready);
    const std::string report = daemon.base + "/headless.txt";
    const pid_t headless = spawn({TAVRO_HEADLESS_PATH, "--audio-providers=virtual", "--device=Speakers", "--seconds=60"}, report);
    ASSERT_TRUE(waitUntil([&] { return readFile(report).find("tavro-headless: no output device") != std::string::npos; }, 15000))
        << readFile(report);
    EXPECT_EQ(readFile(report).find("tavro-headless: ready"), std::string::npos);
    RunningTimes running;
    ASSERT_TRUE(running.connected);
    // At the virtual device's rate (the one it offers without an output
    // device), so that no rate conversion adds its delay.
    tavro::driver::DeviceServiceClient service;
    tavro::driver::DeviceInfo info;
    ASSERT_EQ(service.connect(), tavro::kIOReturnSuccess);
    ASSERT_EQ(service.getDeviceInfo(info), tavro::kIOReturnSuccess);
    const std::uint32_t rate = info.device.sampleRate;
    ASSERT_GT(rate, 0u);

    const std::string wav = daemon.base + "/tone.wav";
    std::vector<float> samples(2 * std::size_t(rate) * 3);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.25f * std::sin(float(i / 2) * 0.05f);
    writeFloatWav(wav, samples, 2, rate);
    const auto spawned = std::chrono::steady_clock::now();
    EXPECT_EQ(finish(spawn({"aplay", "-q", "-D", "tavro", wav}, daemon.base + "/aplay.txt"), 20), 0)
        << readFile(daemon.base + "/aplay.txt");
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - spawned).count();
    const auto started = running.started();
    ASSERT_TRUE(started);
    const double startUp = std::chrono::duration<double>(*started - spawned).count();
    const double stream = running.runSeconds();
    std::printf("aplay of 3 s at %u Hz without an output device: stream %.3f s at the device; aplay %.3f s, of which %.3f s its "
                "start-up\n",
                rate, stream, wall, startUp);
    const double block = 512.0 / rate;
    EXPECT_GT(stream, 3.0 - 2 * block);
    EXPECT_LT(stream, 3.0 + 2 * block);
    kill(headless, SIGTERM);
    EXPECT_EQ(finish(headless, 30), 0) << readFile(report);
}

// `scripts/demo --real` on a machine without an output device stops with the
// message and a non-zero status within seconds, instead of playing to nobody.
TEST(Headless, TheRealDemoWithoutAnOutputDeviceStopsAndSaysWhy)
{
    std::ifstream cards("/proc/asound/cards");
    std::string firstLine;
    if (cards && std::getline(cards, firstLine) && firstLine.find("no soundcards") == std::string::npos)
        GTEST_SKIP() << "this machine has a sound card";
    char pattern[] = "/tmp/tavro-demo-XXXXXX";
    const std::string folder = mkdtemp(pattern);
    const auto started = std::chrono::steady_clock::now();
    const int status = std::system(("TAVRO_DEMO_PREBUILT=1 TAVRO_DEMO_DIR='" + folder + "/demo' timeout 60 bash '" TAVRO_SOURCE_DIR
                                    "/scripts/demo' --real >'" + folder + "/demo.txt' 2>&1")
                                       .c_str());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::string said = readFile(folder + "/demo.txt");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << said;
    EXPECT_NE(said.find("demo: no output device"), std::string::npos) << said;
    EXPECT_EQ(said.find("Playing the test signal"), std::string::npos) << said;
    EXPECT_LT(seconds, 30.0);
    std::system(("rm -rf '" + folder + "'").c_str());
}
