// The real TavroAPController under a private Xvfb, with the driver daemon and
// a recording simulated output device, driven by xdotool: settings restored
// (slots, filter, switch) from a prepared folder and `aplay -D tavro` heard filtered, the key "0"
// turning filtering off, the window's picture, the single instance (a second
// launch shows the first one's window and exits; the quit switch ends it),
// the retry box's Cancel, the first start's log, the stored window
// position, and the Feedback button opening the report through xdg-open.
#include "../driver/DaemonProcess.h"
#include "ComponentSnapshot.h"
#include "X11Session.h"

#include "tavro/test/EndToEnd.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

using namespace tavro::test;

namespace {

constexpr const char* kTitle = "Tavro Audio Processor";

bool waitFor(const std::function<bool()>& condition, int milliseconds = 20000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class ControllerWindowTest : public testing::Test {
protected:
    void SetUp() override
    {
        for (const char* program : {"Xvfb", "xdotool", "import"})
            if (!haveProgram(program))
                GTEST_SKIP() << program << " is not installed (scripts/install-deps installs it)";
        ASSERT_TRUE(display.ready()) << "Xvfb did not start";
        daemon = std::make_unique<DaemonProcess>();
        ASSERT_TRUE(daemon->ready);
        config = daemon->base + "/config";
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        setenv("XDG_DATA_HOME", (daemon->base + "/data").c_str(), 1);
        std::system(("mkdir -p '" + config + "/Tavro/Filters'").c_str());
        capture = daemon->base + "/capture.wav";
        devices = daemon->base + "/devices.json";
        std::ofstream(devices) << R"({"devices": [{"name": "Capture", "uniqueIdentifier": "sim:capture", "streams": [)"
                                  R"({"format": {"sampleRate": 48000, "channels": 2, "bitsPerChannel": 32, "float": true},)"
                                  R"( "availableFormats": [{"channels": 2, "bitsPerChannel": 32, "float": true,)"
                                  R"( "sampleRateMinimum": 44100, "sampleRateMaximum": 96000}]}],)"
                                  R"( "capture": {"file": ")"
                               << capture << R"(", "seconds": 30}}]})";
    }
    void TearDown() override
    {
        for (pid_t pid : controllers)
            if (pid > 0 && kill(pid, 0) == 0) {
                kill(pid, SIGTERM);
                finish(pid, 10);
            }
        daemon.reset();
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_DATA_HOME");
    }

    /// The settings file the controller finds at start.
    void writeSettings(const std::map<std::string, std::string>& values)
    {
        std::ofstream file(config + "/Tavro/controller.settings");
        file << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<PROPERTIES>\n";
        for (const auto& [name, value] : values)
            file << "  <VALUE name=\"" << name << "\" val=\"" << value << "\"/>\n";
        file << "</PROPERTIES>\n";
    }
    /// Settings of a controller that streams to the recording device.
    std::map<std::string, std::string> captureSettings() const
    {
        return {{"LogLevel", "INFO"},
                {"AudioProviders", "virtual"},
                {"SimulatedDevices", devices},
                {"device", "Capture"},
                {"setTapAsDefaultDevice", "0"}};
    }
    /// The capture settings with slot 0 holding `filter`, selected and
    /// filtering, and `more` on top.
    void writeFilteringSettings(const std::string& filter, const std::map<std::string, std::string>& more)
    {
        auto settings = captureSettings();
        settings["Slot_0"] = filter;
        settings["SelectedSlot"] = "0";
        settings["filtering"] = "1";
        for (const auto& [name, value] : more)
            settings[name] = value;
        writeSettings(settings);
    }
    /// 0.3 s of silence, then 5 s of a 200 Hz sine on both channels, faded in
    /// and out over 20 ms, written to `path`.
    static constexpr uint32_t kSineRate = 48000, kSineFrames = 5 * kSineRate, kSineLead = 2 * kSineRate * 3 / 10;
    static std::vector<float> writeSine(const std::string& path)
    {
        std::vector<float> input = fadedStereoSine(kSineRate, kSineLead / 2, kSineFrames, 200.0f, 0.5f, 960);
        writeFloatWav(path, input, 2, kSineRate);
        return input;
    }
    std::string settingsText() const { return readFile(config + "/Tavro/controller.settings"); }
    std::string log() const { return readFile(config + "/Tavro/Logs/controller.log"); }

    pid_t startController(const std::vector<std::string>& arguments, const std::string& output)
    {
        std::vector<std::string> command{TAVRO_CONTROLLER_PATH};
        command.insert(command.end(), arguments.begin(), arguments.end());
        const pid_t pid = spawn(command, daemon->base + "/" + output, ProgramInput::Null);
        controllers.push_back(pid);
        return pid;
    }
    /// Starts the controller and waits until it streams to "Capture".
    pid_t startConnected(const std::vector<std::string>& arguments = {})
    {
        const pid_t pid = startController(arguments, "controller.txt");
        EXPECT_TRUE(waitFor([&] { return log().find("Starting streaming from 'Capture'") != std::string::npos; }))
            << log() << readFile(daemon->base + "/controller.txt");
        return pid;
    }

    XvfbDisplay display;
    std::unique_ptr<DaemonProcess> daemon;
    std::string config, capture, devices;
    std::vector<pid_t> controllers;
};

}  // namespace

TEST_F(ControllerWindowTest, RestoresTheFilterPlaysFilteredAndKeyZeroTurnsItOff)
{
    if (!haveProgram("aplay"))
        GTEST_SKIP() << "alsa-utils is not installed";
    ASSERT_EQ(std::system(("'" TAVRO_MAKE_FILTERS_PATH "' '" + config + "/Tavro/Filters' >/dev/null").c_str()), 0);
    writeFilteringSettings("Living room.xml", {{"Slot_1", "Desk.xml"}});
    const uint32_t rate = kSineRate, frames = kSineFrames, lead = kSineLead;
    const std::string sine = daemon->base + "/sine.wav";
    const std::vector<float> input = writeSine(sine);

    const pid_t controller = startConnected();
    EXPECT_TRUE(waitFor([&] { return log().find("Filter 'Living room' channel 2: ") != std::string::npos; })) << log();
    ASSERT_EQ(windowsTitled(kTitle, true).size(), 1u);
    const std::string window = windowsTitled(kTitle, true).front();

    // The window as the user sees it once connected: the device and the
    // switch restored, not streaming yet (nothing plays).
    std::system("xdotool mousemove 0 0");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string picture = daemon->base + "/window.png";
    ASSERT_TRUE(screenshot(window, picture));
    const juce::Image image = juce::ImageFileFormat::loadFrom(juce::File(picture));
    const tavro::test::SnapshotFolder snapshots(juce::File(TAVRO_UI_REFERENCE_DIR), juce::File(TAVRO_UI_SNAPSHOT_DIR));
    EXPECT_TRUE(snapshots.matches(image, "window_connected"));

    // Right slides in the selected slot's Gain & Delay view, titled with its
    // filter; Left slides back (the output device is left as it is).
    ASSERT_TRUE(pressKey(window, "Right"));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    ASSERT_TRUE(screenshot(window, picture));
    EXPECT_TRUE(snapshots.matches(juce::ImageFileFormat::loadFrom(juce::File(picture)), "window_gain_delay"));
    ASSERT_TRUE(pressKey(window, "Left"));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));

    // Filtered for about two seconds, then "0" on the window switches filtering off.
    const pid_t player = spawn({"aplay", "-q", "-D", "tavro", sine}, daemon->base + "/aplay.txt");
    ASSERT_TRUE(waitFor([&] { return log().find("Starting streaming from 'Capture'") != std::string::npos; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(2300));
    ASSERT_TRUE(pressKey(window, "0"));
    EXPECT_EQ(finish(player, 30), 0) << readFile(daemon->base + "/aplay.txt");
    EXPECT_EQ(run({TAVRO_CONTROLLER_PATH, "--quit"}, daemon->base + "/quit.txt", 40, ProgramInput::Null), 0);
    EXPECT_EQ(finish(controller, 5), 0);
    EXPECT_NE(settingsText().find("name=\"filtering\" val=\"0\""), std::string::npos) << "the key stored it";

    uint32_t channels = 0;
    const auto captured = readFloatWav(capture, channels);
    ASSERT_EQ(channels, 2u);
    std::size_t start = firstNonZero(captured);
    start -= start % 2;
    ASSERT_LT(start + 2 * 4 * rate, captured.size()) << "the recording holds the signal";

    // The dry signal is the input times the DSP gain (-8 dB). It is found at
    // the end by its own alignment (the first output sample is the first
    // input sample through the filter, so the offset is searched).
    const float gain = std::pow(10.0f, -8.0f / 20.0f);
    const std::vector<float> played(input.begin() + lead, input.end());
    auto distance = [&](std::size_t fromFrame, std::size_t toFrame, std::size_t delay) {
        double sum = 0;
        std::size_t n = 0;
        for (std::size_t f = fromFrame; f < toFrame && start + 2 * f < captured.size(); ++f, ++n)
            if (f >= delay)
                sum += std::abs(captured[start + 2 * f] - gain * played[2 * (f - delay)]);
        return n ? sum / double(n) : 1.0;
    };
    const std::size_t endFrame = frames - rate / 5;
    std::size_t delay = 0;
    double best = 1e9;
    for (std::size_t d = 0; d < 4096; ++d)
        if (const double error = distance(endFrame - 4800, endFrame, d); error < best) {
            best = error;
            delay = d;
        }
    EXPECT_LT(best, 2e-5) << "dry at the end";
    EXPECT_GT(distance(rate / 2, rate * 3 / 2, delay), 1e-3) << "filtered before the key";

    // Block by block: filtered, one block that fades, then dry.
    auto block = [&](std::size_t b) { return distance(b * 512, b * 512 + 512, delay); };
    const FilterOffBlocks off = findFilterOff(block, endFrame / 512, 1e-4);
    ASSERT_GT(off.firstDry, 4u);
    EXPECT_GT(off.filtered, 1e-3);
    EXPECT_NEAR(off.beforeFade, off.filtered, 0.15 * off.filtered) << "steady until the fade";
    EXPECT_GT(off.fade, 0.1 * off.filtered) << "one fade block";
    EXPECT_LT(off.fade, 0.9 * off.filtered) << "one fade block";
}

TEST_F(ControllerWindowTest, SecondLaunchShowsTheHiddenOrClosedWindowAndTheQuitSwitchEndsIt)
{
    auto settings = captureSettings();
    settings["PosX"] = "5000";
    settings["PosY"] = "100";
    writeSettings(settings);
    const pid_t first = startConnected({"--hidden"});
    ASSERT_FALSE(windowsTitled(kTitle, false).empty()) << "the window exists";
    EXPECT_TRUE(windowsTitled(kTitle, true).empty()) << "but is hidden";

    // A second launch forwards its command line and exits at once.
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(run({TAVRO_CONTROLLER_PATH}, daemon->base + "/second.txt", 30, ProgramInput::Null), 0);
    EXPECT_LT(secondsSince(began), 10.0);
    ASSERT_TRUE(waitFor([&] { return windowsTitled(kTitle, true).size() == 1; }, 5000)) << "the first window shows";
    EXPECT_EQ(kill(first, 0), 0) << "the first controller still runs";

    // The stored position (far right of the single 1440-pixel display) put
    // the window's right edge at the display's.
    const std::string window = windowsTitled(kTitle, true).front();
    const WindowGeometry geometry = windowGeometry(window);
    EXPECT_EQ(geometry.x + geometry.width, 1440) << geometry.x << " + " << geometry.width;
    EXPECT_EQ(geometry.y, 100);

    // Closing the window hides it; the controller runs on, and the next
    // launch shows it again.
    // The toolkit reads X events when the connection's socket becomes
    // readable; an event that one of its own round trips queued meanwhile
    // waits for the next one. A desktop sends events all the time; this bare
    // server does not, so the request is repeated (hiding twice is harmless).
    bool hidden = false;
    for (int attempt = 0; attempt < 5 && !hidden; ++attempt) {
        ASSERT_TRUE(requestClose(window));
        hidden = waitFor([&] { return windowsTitled(kTitle, true).empty(); }, 1000);
    }
    EXPECT_TRUE(hidden) << "closed: hidden";
    EXPECT_EQ(kill(first, 0), 0) << "still running";
    EXPECT_EQ(run({TAVRO_CONTROLLER_PATH}, daemon->base + "/third.txt", 30, ProgramInput::Null), 0);
    EXPECT_TRUE(waitFor([&] { return windowsTitled(kTitle, true).size() == 1; }, 5000)) << "shown again";

    // The quit switch ends the running controller; the new launch waits for that.
    began = std::chrono::steady_clock::now();
    EXPECT_EQ(run({TAVRO_CONTROLLER_PATH, "--quit"}, daemon->base + "/quit.txt", 40, ProgramInput::Null), 0)
        << readFile(daemon->base + "/quit.txt");
    EXPECT_LT(secondsSince(began), 20.0);
    EXPECT_EQ(readFile(daemon->base + "/quit.txt").find("ERROR_TIMEOUT"), std::string::npos);
    EXPECT_EQ(finish(first, 5), 0) << "the first controller had ended";
    EXPECT_NE(log().find("Shutting down..."), std::string::npos);
    EXPECT_NE(settingsText().find("name=\"PosX\" val=\"" + std::to_string(1440 - geometry.width) + "\""),
              std::string::npos)
        << settingsText();

    // With nothing running, the quit switch just ends.
    EXPECT_EQ(run({TAVRO_CONTROLLER_PATH, "--quit"}, daemon->base + "/quit2.txt", 10, ProgramInput::Null), 0);
}

TEST_F(ControllerWindowTest, CancelInTheRetryBoxQuitsAndTheFirstStartLogsOnlyErrors)
{
    daemon->stop();  // no driver: the start-up connection fails
    writeSettings({{"AudioProviders", "virtual"}});
    const pid_t controller = startController({}, "controller.txt");

    // The retry box is the other window with the application's title (the
    // main window is far taller).
    std::string box;
    ASSERT_TRUE(waitFor([&] {
        for (const auto& id : windowsTitled(kTitle, true))
            if (windowGeometry(id).height < 300)
                box = id;
        return !box.empty();
    })) << log();
    // Its buttons are centred at the bottom, OK then Cancel (the wider one):
    // the box's middle plus half the OK button and the gap lands on Cancel.
    // As with the close request, a click the toolkit queued during one of
    // its own round trips waits for the next X event: the click is repeated
    // while the box still shows (a click on a box that went away does nothing).
    const WindowGeometry geometry = windowGeometry(box);
    auto boxShows = [&] {
        const auto shown = windowsTitled(kTitle, true);
        return std::find(shown.begin(), shown.end(), box) != shown.end();
    };
    for (int attempt = 0; attempt < 5 && boxShows(); ++attempt) {
        ASSERT_TRUE(clickIn(box, geometry.width / 2 + 31, geometry.height * 95 / 100 - 14));
        waitFor([&] { return !boxShows(); }, 2000);
    }
    std::string shownAfter;
    for (const auto& id : windowsTitled(kTitle, true))
        shownAfter += " " + id + " (" + std::to_string(windowGeometry(id).width) + "x" + std::to_string(windowGeometry(id).height) + ")";
    EXPECT_EQ(finish(controller, 15), 0) << "Cancel quits; box " << box << " " << geometry.width << "x" << geometry.height
                                         << ", showing after the clicks:" << shownAfter << "\n" << log();

    EXPECT_NE(settingsText().find("name=\"LogLevel\" val=\"ERROR\""), std::string::npos) << settingsText();
    std::istringstream lines(log());
    std::vector<std::string> text;
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            text.push_back(line);
    ASSERT_GE(text.size(), 3u) << log();
    EXPECT_NE(text[0].find("] Starting up..."), std::string::npos) << text[0];
    EXPECT_EQ(text[0][5], '-') << "the first line carries the date: " << text[0];
    EXPECT_NE(text[1].find("INFO : LogLevel = 'ERROR'"), std::string::npos) << text[1];
    bool failureLogged = false;
    for (std::size_t i = 2; i < text.size(); ++i) {
        EXPECT_TRUE(text[i].find("] ERROR: ") != std::string::npos || text[i].find("] FATAL: ") != std::string::npos)
            << text[i];
        failureLogged |= text[i].find("Failed to connect to Tavro Server/Driver") != std::string::npos;
    }
    EXPECT_TRUE(failureLogged) << log();
}

namespace {

/// A stereo filter file with the same FIR on both channels and a silent IIR
/// section, for every rate and both phase kinds.
void writeFirFilter(const std::string& path, const std::string& project, const std::vector<double>& taps)
{
    std::ostringstream list;
    for (std::size_t k = 0; k < taps.size(); ++k)
        list << (k ? " " : "") << taps[k];
    std::ofstream file(path);
    file << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Tavro>\n <Kesta ProjectName=\"" << project
         << "\" Technology=\"test\" ChannelCount=\"2\" CreationDate=\"2026-12-13\" FileName=\"x\""
            " NumberRepresentation=\"float32\">\n";
    for (int channel = 1; channel <= 2; ++channel) {
        file << "  <Channel Name=\"C" << channel << "\" Number=\"" << channel
             << "\" GaindB=\"0\" Delayms=\"0\" MaxFilterGaindB=\"6\">\n";
        for (int rate : {44100, 48000, 88200, 96000})
            for (int minPhase : {0, 1})
                file << "   <Coefficients Topology=\"FIIR\" Fs=\"" << rate << "\" MinPhase=\"" << minPhase
                     << "\">\n    <FIR NbrOfTaps=\"" << taps.size() << "\"><taps>[" << list.str()
                     << "]</taps></FIR>\n    <IIR NbrOfSections=\"1\"><section>[0 0 0 0]</section></IIR>\n"
                        "   </Coefficients>\n";
        file << "  </Channel>\n";
    }
    file << " </Kesta>\n</Tavro>\n";
}

/// Milliseconds since local midnight of a log line's "[HH:MM:SS.mmm; " stamp, or -1.
long logMilliseconds(const std::string& line)
{
    int h = 0, m = 0, s = 0, ms = 0;
    if (std::sscanf(line.c_str(), "[%d:%d:%d.%d;", &h, &m, &s, &ms) != 4)
        return -1;
    return ((h * 60L + m) * 60L + s) * 1000L + ms;
}

long localMillisecondsNow()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local {};
    localtime_r(&seconds, &local);
    const long ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    return ((local.tm_hour * 60L + local.tm_min) * 60L + local.tm_sec) * 1000L + ms;
}

}  // namespace

TEST_F(ControllerWindowTest, TavroGaugeReloadSwitchesThePlayingFilterWithinTheDeadlineAndOnlyTheDesignedFades)
{
    if (!haveProgram("aplay"))
        GTEST_SKIP() << "alsa-utils is not installed";
    // Filter "Before" halves the signal; the calibration tool's new "After"
    // is 0.25 x[n] + 0.125 x[n-1]. Both are references computed here.
    const std::vector<double> before{0.5}, after{0.25, 0.125};
    writeFirFilter(config + "/Tavro/Filters/Before.xml", "Before", before);
    // The hand-over's "Posting new handle" lines carry the time.
    writeFilteringSettings("Before.xml", {{"LogLevel", "TRACE"}});
    const uint32_t rate = kSineRate, frames = kSineFrames, lead = kSineLead;
    const std::string sine = daemon->base + "/sine.wav";
    const std::vector<float> input = writeSine(sine);

    const pid_t controller = startConnected();
    ASSERT_TRUE(waitFor([&] { return log().find("Gauge connection server started") != std::string::npos; })) << log();
    ASSERT_TRUE(waitFor([&] { return log().find("channel 2: 1 FIR taps") != std::string::npos; })) << log();

    // The tool writes its new filter into its folder and the controller's,
    // then sends the reload while the music plays.
    const std::string toolFolder = daemon->base + "/data/Tavro/Filters";
    std::system(("mkdir -p '" + toolFolder + "'").c_str());
    writeFirFilter(toolFolder + "/After.filter", "After", after);
    writeFirFilter(config + "/Tavro/Filters/After.filter", "After", after);
    const pid_t player = spawn({"aplay", "-q", "-D", "tavro", sine}, daemon->base + "/aplay.txt");
    std::this_thread::sleep_for(std::chrono::milliseconds(2300));
    const long sent = localMillisecondsNow();
    EXPECT_EQ(run({TAVRO_GAUGE_PATH, "reload", toolFolder + "/After.filter"}, daemon->base + "/gauge.txt", 20), 0)
        << readFile(daemon->base + "/gauge.txt");
    EXPECT_EQ(finish(player, 30), 0) << readFile(daemon->base + "/aplay.txt");
    EXPECT_EQ(run({TAVRO_CONTROLLER_PATH, "--quit"}, daemon->base + "/quit.txt", 40, ProgramInput::Null), 0);
    EXPECT_EQ(finish(controller, 5), 0);

    // The last filter handle went to the render thread (which takes it at
    // its next cycle and plays it one output buffer later) within 200 ms of
    // the command, those two blocks included.
    std::istringstream lines(log());
    long posted = -1;
    bool reloaded = false;
    for (std::string line; std::getline(lines, line);) {
        reloaded |= line.find("Got reload event, path = " + toolFolder + "/After.filter") != std::string::npos;
        if (reloaded && line.find("Posting new handle") != std::string::npos)
            posted = logMilliseconds(line);
    }
    ASSERT_TRUE(reloaded) << log();
    ASSERT_GE(posted, 0) << log();
    const double twoBlocksMs = 2 * 512 * 1000.0 / rate;
    EXPECT_LT(double(posted - sent) + twoBlocksMs, 200.0) << "posted " << posted - sent << " ms after the command";

    // The capture, block by block against the three references (in float64):
    // "Before", dry (between taking the old filter away and handing over the
    // new one), "After". Blocks that match none are fades; there are at most
    // two, and the order never goes back.
    uint32_t channels = 0;
    const auto captured = readFloatWav(capture, channels);
    ASSERT_EQ(channels, 2u);
    const std::size_t start = firstNonZero(captured) / 2;  // frames
    const double gain = std::pow(10.0, -8.0 / 20.0);
    const std::vector<float> played(input.begin() + lead, input.end());
    auto reference = [&](const std::vector<double>& taps, std::size_t frame) {
        double sum = 0;
        for (std::size_t k = 0; k < taps.size() && k <= frame; ++k)
            sum += taps[k] * double(played[2 * (frame - k)]);
        return gain * sum;
    };
    const std::vector<double> dry{1.0};
    // The alignment of input and capture (the first captured sample is the
    // first played one through "Before"): the smallest error over 0.1 s in
    // the steady part. `error` compares captured frames [from, from + count).
    long offset = 0;
    auto error = [&](const std::vector<double>& taps, std::size_t from, std::size_t count) {
        double sum = 0, level = 0;
        for (std::size_t at = from; at < from + count; ++at) {
            const long f = long(at) - long(start) - offset;
            if (f < 0 || std::size_t(f) >= frames || 2 * at + 1 >= captured.size())
                return 1e9;
            const double want = reference(taps, std::size_t(f));
            sum += std::abs(double(captured[2 * at]) - want);
            level += std::abs(want);
        }
        return level > 0 ? sum / level : 1e9;
    };
    double best = 1e9;
    long bestOffset = 0;
    for (offset = -2048; offset <= 2048; ++offset)
        if (const double e = error(before, start + rate / 2, 4800); e < best) {
            best = e;
            bestOffset = offset;
        }
    offset = bestOffset;
    ASSERT_LT(best, 1e-4) << "filtered by \"Before\" at first";

    // Blocks of the output device's cycles (the capture starts with one).
    const std::vector<double>* kinds[] = {&before, &dry, &after};
    std::vector<int> labels;  // per block: 0 before, 1 dry, 2 after, -1 none
    const std::size_t firstBlock = (start + rate / 10) / 512 + 1, endBlock = (start + frames - rate / 10) / 512;
    for (std::size_t b = firstBlock; b < endBlock; ++b) {
        int label = -1;
        for (int kind = 0; kind < 3; ++kind)
            if (error(*kinds[kind], b * 512, 512) < 1e-3)
                label = kind;
        labels.push_back(label);
    }
    int fades = 0, last = 0;
    std::ostringstream sequence;
    for (int label : labels) {
        sequence << label << ' ';
        if (label < 0) {
            ++fades;
            continue;
        }
        EXPECT_GE(label, last) << "went back at block " << sequence.str();
        last = label;
    }
    EXPECT_LE(fades, 2) << sequence.str();
    std::printf("hand-over posted %ld ms after the command; blocks:", posted - sent);
    for (std::size_t i = 0; i < labels.size(); ++i)
        if (i == 0 || labels[i] != labels[i - 1]) {
            const auto run = std::find_if(labels.begin() + long(i), labels.end(), [&](int l) { return l != labels[i]; });
            std::printf(" %s x%ld", labels[i] < 0 ? "fade" : labels[i] == 0 ? "Before" : labels[i] == 1 ? "dry" : "After",
                        long(run - labels.begin()) - long(i));
        }
    std::printf("\n");
    EXPECT_EQ(labels.back(), 2) << "\"After\" plays at the end: " << sequence.str();
    EXPECT_GT(std::count(labels.begin(), labels.end(), 0), 100) << sequence.str();
}

TEST_F(ControllerWindowTest, FeedbackOpensTheReportWithTheDeviceAndTheMachine)
{
    // A stand-in xdg-open first on the controller's PATH records what it is
    // given; the report lands in the test's own temporary folder.
    const std::string bin = daemon->base + "/bin", record = daemon->base + "/opened.txt",
                      temporary = daemon->base + "/tmp";
    ASSERT_EQ(std::system(("mkdir -p '" + bin + "' '" + temporary + "'").c_str()), 0);
    std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record << "'\n";
    ASSERT_EQ(chmod((bin + "/xdg-open").c_str(), 0755), 0);
    const std::string path = getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", (bin + ":" + path).c_str(), 1);
    setenv("TMPDIR", temporary.c_str(), 1);
    writeSettings(captureSettings());
    startConnected();
    setenv("PATH", path.c_str(), 1);
    unsetenv("TMPDIR");
    ASSERT_EQ(windowsTitled(kTitle, true).size(), 1u);
    const std::string window = windowsTitled(kTitle, true).front();

    // The button sits at (282, 395, 68, 20) in the content, which starts below
    // the menu bar: the window is the bar plus the content (455 pixels with
    // the device panel, and the title bar's allowance of 26).
    const int menuBar = windowGeometry(window).height - (455 + 26);
    // The pointer rests on the button before the click, as a user's does
    // (the button takes a click only after the pointer entered it); under
    // load the first pointer motion may come late, so the click is tried again.
    bool opened = false;
    for (int attempt = 0; attempt < 3 && !opened; ++attempt) {
        ASSERT_EQ(std::system(("xdotool mousemove --window " + window + " 316 " + std::to_string(menuBar + 405)).c_str()),
                  0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(clickIn(window, 282 + 34, menuBar + 395 + 10));
        opened = waitFor([&] { return !readFile(record).empty(); }, 5000);
    }
    ASSERT_TRUE(opened) << log() << readFile(daemon->base + "/controller.txt") << " menu bar " << menuBar
                        << commandOutput("ls -la '" + temporary + "'");

    const std::string argument = readFile(record).substr(0, readFile(record).find('\n'));
    const juce::File report = juce::URL(juce::String(argument)).getLocalFile();
    EXPECT_EQ(argument.rfind("file://", 0), 0u) << argument;
    EXPECT_EQ(report.getParentDirectory().getFullPathName().toStdString(), temporary);
    struct stat status {};
    ASSERT_EQ(stat(report.getFullPathName().toRawUTF8(), &status), 0) << argument;
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    const auto page = juce::XmlDocument::parse(report.loadFileAsString());
    ASSERT_NE(page, nullptr) << report.loadFileAsString();
    juce::String device, details;
    std::function<void(const juce::XmlElement&)> find = [&](const juce::XmlElement& element) {
        if (element.getStringAttribute("name") == "Custom7")
            device = element.getStringAttribute("value");
        if (element.getStringAttribute("name") == "simple")
            details = element.getAllSubText();
        for (auto* child : element.getChildIterator())
            find(*child);
    };
    find(*page);
    EXPECT_EQ(device, "Capture");
    EXPECT_TRUE(details.contains("\nSelected Output Device: Capture\nSelected device is ASIO device: 0\n"
                                 "Present output devices: \n"))
        << details;
    const juce::String devices = details.fromFirstOccurrenceOf("Present output devices: \n", false, false)
                                     .upToFirstOccurrenceOf("\n\n", false, false);
    EXPECT_TRUE(juce::StringArray::fromLines(devices).contains("Capture")) << devices;
    EXPECT_TRUE(details.contains("\nOperatingSystem: Linux 64 bit\n")) << details;
    EXPECT_GT(details.fromFirstOccurrenceOf("\nCPU Speed: ", false, false).getIntValue(), 0) << details;
    EXPECT_EQ(details.fromFirstOccurrenceOf("\nMemory Size: ", false, false).getIntValue(),
              juce::SystemStats::getMemorySizeInMegabytes())
        << details;
}
