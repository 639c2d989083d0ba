// Acceptance: tavro-headless runs the controller's start-up path (connect,
// restore the output device, load a filter, choose the coefficient set) while
// `aplay -D tavro` plays a sine into the virtual device, and a real-time
// simulated output device records what the render cycle wrote. Halfway it
// switches filters: the recording must be free of any jump, the channel the
// new filter leaves dry must then carry the input exactly (times the DSP
// gain), and the old filter must have been audible before.
#include "ApcSupport.h"

#include "tavro/test/EndToEnd.h"

#include <signal.h>

#include <fstream>

using namespace apctest;
using namespace tavro::test;

TEST(Headless, StartUpPathFiltersWhatAplayPlaysAndSwitchesFiltersWithoutAJump)
{
    if (std::system("command -v aplay >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "alsa-utils is not installed";
    tavro::test::DaemonProcess daemon;
    ASSERT_TRUE(daemon.ready);
    const std::string filters = tavroap::getAppFolder(tavroap::EAppFolder::Filters).getFullPathName().toStdString();
    ASSERT_EQ(std::system(("'" TAVRO_MAKE_FILTERS_PATH "' '" + filters + "' >/dev/null").c_str()), 0);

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
