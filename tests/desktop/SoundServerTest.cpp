// The output "Tavro Audio Processor" in a real PipeWire (server, WirePlumber
// and its PulseAudio service, private to the test): what pw-play and paplay
// play there reaches a recording simulated device through the sink, the
// daemon and tavro-headless, exactly times the DSP gain; the controller makes
// the sink the server's default, adds it when no fragment declared it and
// removes it when it quits; without a server it says so in its log.
#include "DaemonProcess.h"
#include "tavro/test/EndToEnd.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <dirent.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <thread>

using namespace tavro::test;

namespace {

bool waitUntil(const std::function<bool()>& done, int milliseconds)
{
    for (int waited = 0; waited < milliseconds; waited += 50) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

/// A program's output (standard output and error), run with a time-out.
std::string outputOf(const std::vector<std::string>& arguments, const std::string& folder, int* status = nullptr)
{
    const std::string file = folder + "/command.txt";
    const int result = run(arguments, file, 20, ProgramInput::Null);
    if (status != nullptr)
        *status = result;
    return readFile(file);
}

/// PipeWire, WirePlumber and pipewire-pulse in the test's runtime directory,
/// under dbus-run-session. Everything runs in one process group under
/// `timeout`, so the servers go away when the test ends, fails, or dies.
class SoundServers {
public:
    explicit SoundServers(const std::string& folder) : folder_(folder)
    {
        mkdir(folder_.c_str(), 0700);
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent)
                _exit(1);
            setenv("ALSA_CONFIG_PATH", alsaConfigPath().c_str(), 1);
            const int log = open((folder_ + "/session.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(log, 1);
            dup2(log, 2);
            execlp("timeout", "timeout", "-k", "5", "300", "dbus-run-session", "--", TAVRO_SOUND_SERVERS_SCRIPT,
                   folder_.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        setpgid(pid_, pid_);
        const std::string runtime = getenv("XDG_RUNTIME_DIR");
        ready = waitUntil(
            [&] {
                struct stat info {};
                return stat((folder_ + "/ready").c_str(), &info) == 0 &&
                       stat((runtime + "/pulse/native").c_str(), &info) == 0;
            },
            20000);
        // WirePlumber has made the "default" metadata once wpctl shows its settings.
        ready = ready && waitUntil(
                             [&] {
                                 return outputOf({"pw-metadata", "-n", "default", "0"}, folder_).find("update: id:0") !=
                                        std::string::npos;
                             },
                             20000);
    }
    ~SoundServers() { stop(); }
    void stop()
    {
        if (pid_ <= 0)
            return;
        kill(-pid_, SIGTERM);
        if (finish(pid_, 10) < 0)
            kill(-pid_, SIGKILL);
        pid_ = -1;
    }
    std::string logs() const
    {
        return readFile(folder_ + "/session.log") + readFile(folder_ + "/pipewire.log") +
               readFile(folder_ + "/wireplumber.log") + readFile(folder_ + "/pipewire-pulse.log");
    }
    bool ready = false;

private:
    std::string folder_;
    pid_t pid_ = -1;
};

bool sinkListed(const std::string& folder)
{
    for (const auto& line : [&] {
             std::vector<std::string> lines;
             std::istringstream text(outputOf({"pactl", "list", "short", "sinks"}, folder));
             for (std::string line; std::getline(text, line);)
                 lines.push_back(line);
             return lines;
         }())
        if (line.find("\ttavro\t") != std::string::npos)
            return true;
    return false;
}

class SoundServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* program : {"pipewire", "wireplumber", "pipewire-pulse", "dbus-run-session", "pactl", "pw-play",
                                    "paplay", "pw-metadata", "wpctl"})
            if (!haveProgram(program))
                GTEST_SKIP() << program << " is not installed";
        ASSERT_TRUE(daemon.ready);
        // The controller's log at INFO, so that what it did with the sound server is there.
        const std::string tavro = daemon.base + "/.config/Tavro";
        std::system(("mkdir -p '" + tavro + "'").c_str());
        std::ofstream(tavro + "/controller.settings")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n  <VALUE name=\"LogLevel\" val=\"INFO\"/>\n"
               "</PROPERTIES>\n";
        logs = tavro + "/Logs";
        capture = daemon.base + "/capture.wav";
        std::ofstream(daemon.base + "/devices.json")
            << R"({"devices": [{"name": "Capture", "uniqueIdentifier": "sim:capture", "streams": [)"
            << R"({"format": {"sampleRate": 48000, "channels": 2, "bitsPerChannel": 32, "float": true}, )"
            << R"("availableFormats": [{"channels": 2, "bitsPerChannel": 32, "float": true, "sampleRate": 0, )"
            << R"("sampleRateMinimum": 44100, "sampleRateMaximum": 96000}]}], "capture": {"file": ")" << capture
            << R"(", "seconds": 30}}]})";
    }
    void TearDown() override
    {
        stopController();
    }

    void installFragment()
    {
        const std::string folder = daemon.base + "/.config/pipewire/pipewire.conf.d";
        ASSERT_EQ(std::system(("mkdir -p '" + folder + "' && cp '" TAVRO_PIPEWIRE_FRAGMENT "' '" + folder + "/'").c_str()),
                  0);
    }

    void startController()
    {
        report = daemon.base + "/headless.txt";
        controller = spawn({TAVRO_HEADLESS_PATH, "--audio-providers=virtual,simulated",
                            "--simulated-devices=" + daemon.base + "/devices.json", "--device=Capture", "--seconds=120"},
                           report, ProgramInput::Null);
        ASSERT_TRUE(waitUntil([&] { return readFile(report).find("tavro-headless: ready") != std::string::npos; }, 20000))
            << readFile(report);
    }
    void stopController()
    {
        if (controller <= 0)
            return;
        kill(controller, SIGTERM);
        EXPECT_EQ(finish(controller, 30), 0) << readFile(report);
        controller = -1;
    }
    std::size_t streamingStops() const
    {
        const std::string said = readFile(report);
        std::size_t count = 0;
        for (auto at = said.find("stopped streaming"); at != std::string::npos; at = said.find("stopped streaming", at + 1))
            ++count;
        return count;
    }

    /// Plays `file` with a program and returns what the capturing device
    /// recorded of it (the recording is complete once streaming stopped: the
    /// server closes the sink a few seconds after the last stream).
    std::vector<float> playAndCapture(const std::vector<std::string>& player)
    {
        const std::size_t stopsBefore = streamingStops();
        int status = 0;
        const std::string said = outputOf(player, daemon.base, &status);
        EXPECT_EQ(status, 0) << said;
        EXPECT_TRUE(waitUntil([&] { return streamingStops() > stopsBefore; }, 30000)) << readFile(report);
        uint32_t channels = 0;
        auto captured = readFloatWav(capture, channels);
        EXPECT_EQ(channels, 2u);
        return captured;
    }

    /// The controller's log (its files roll over, so all of them).
    std::string log() const
    {
        std::string text;
        if (DIR* folder = opendir(logs.c_str())) {
            while (const dirent* entry = readdir(folder))
                if (entry->d_name[0] != '.')
                    text += readFile(logs + "/" + entry->d_name);
            closedir(folder);
        }
        return text;
    }

    DaemonProcess daemon;
    std::string logs, capture, report;
    pid_t controller = -1;
};

/// The largest difference between `captured` and the input times the DSP
/// gain (computed in double), in dB relative to full scale, with the capture
/// aligned on the input's first non-zero sample; also how many input frames
/// were compared (all of them when none was lost).
struct InputComparison {
    double errorDb = 0;
    std::size_t framesCompared = 0;
};
InputComparison compareWithInput(const std::vector<float>& captured, const std::vector<float>& input, double gainDb)
{
    const double gain = std::pow(10.0, gainDb / 20.0);
    InputComparison result;
    const std::size_t inStart = firstNonZero(input) & ~std::size_t(1);
    std::size_t capStart = firstNonZero(captured) & ~std::size_t(1);
    if (capStart >= captured.size())
        return {0.0, 0};
    double worst = 0;
    std::size_t i = 0;
    for (; inStart + i < input.size() && capStart + i < captured.size(); ++i)
        worst = std::max(worst, std::abs(double(captured[capStart + i]) - gain * double(input[inStart + i])));
    result.errorDb = worst > 0 ? 20.0 * std::log10(worst) : -400.0;
    result.framesCompared = i / 2;
    return result;
}

}  // namespace

TEST_F(SoundServer, PipeWireAndPulseClientsPlayThroughTheSinkAndTheProcessorExactly)
{
    // The controller runs before the server starts (a server restart): the
    // fragment's sink is made at once, and the controller makes it the default.
    installFragment();
    startController();
    SoundServers servers(daemon.base + "/servers");
    ASSERT_TRUE(servers.ready) << servers.logs();
    EXPECT_TRUE(waitUntil([&] { return sinkListed(daemon.base); }, 10000)) << servers.logs();
    const std::string status = outputOf({"wpctl", "status"}, daemon.base);
    EXPECT_NE(status.find("Tavro Audio Processor"), std::string::npos) << status;
    // "Set TAP as Default Device" is on by default: the server's chosen
    // default output is now the sink (what `wpctl set-default` would write).
    EXPECT_TRUE(waitUntil(
        [&] {
            const std::string value =
                outputOf({"pw-metadata", "-n", "default", "0", "default.configured.audio.sink"}, daemon.base);
            return value.find("key:'default.configured.audio.sink'") != std::string::npos &&
                   value.find("\"tavro\"") != std::string::npos;
        },
        10000))
        << outputOf({"pw-metadata", "-n", "default", "0"}, daemon.base) << log();
    EXPECT_EQ(outputOf({"pactl", "get-default-sink"}, daemon.base), "tavro\n");
    EXPECT_EQ(log().find("added the output"), std::string::npos) << "the fragment's sink is used";

    // 0.3 s of silence (a stream's start may lose a few frames while the
    // sink opens the device), then 2 s of a two-tone float signal (different
    // on the two channels), loud enough that any conversion, dither or
    // volume step would show.
    const uint32_t rate = 48000, frames = 2 * rate;
    std::vector<float> input(2 * rate * 3 / 10, 0.0f);
    for (uint32_t f = 0; f < frames; ++f) {
        const double t = double(f) / rate;
        input.push_back(float(0.6 * std::sin(2 * M_PI * 441.0 * t) + 0.2 * std::sin(2 * M_PI * 5013.0 * t)));
        input.push_back(float(0.7 * std::sin(2 * M_PI * 997.0 * t + 0.5)));
    }
    // 0.5 s of silence after it: pw-play (0.3.65) leaves once its stream has
    // drained into the graph, and the server pauses the idle sink at once,
    // dropping what the device's buffer still holds (a few periods).
    const std::vector<float> tones = input;
    input.resize(input.size() + 2 * rate / 2, 0.0f);
    const std::string song = daemon.base + "/song.wav";
    writeFloatWav(song, input, 2, rate);

    // The headless controller's DSP gain (filtering off) is the setting's default, -8 dB.
    struct Player {
        const char* name;
        std::vector<std::string> command;
    };
    for (const Player& player : {Player{"pw-play", {"pw-play", song}}, Player{"paplay", {"paplay", song}}}) {
        SCOPED_TRACE(player.name);
        const auto captured = playAndCapture(player.command);
        if (const char* keep = getenv("TAVRO_KEEP_CAPTURE"))
            std::system(("cp '" + capture + "' '" + keep + "." + player.name + ".wav'").c_str());
        const InputComparison comparison = compareWithInput(captured, tones, -8.0);
        std::printf("%s through the sink: %zu of %u frames compared, largest error %.1f dBFS\n", player.name,
                    comparison.framesCompared, frames, comparison.errorDb);
        EXPECT_GE(comparison.framesCompared, frames - 1) << "frames were lost";
        EXPECT_LT(comparison.errorDb, -120.0) << "only float rounding may differ";
    }

    // The controller quits: the sink goes too (also the one the fragment
    // made, which would stay behind without its device), so applications move
    // to another output instead of stalling.
    stopController();
    EXPECT_FALSE(sinkListed(daemon.base));
    EXPECT_NE(log().find("Sound server: removed the output 'Tavro Audio Processor' from PipeWire"),
              std::string::npos)
        << log();
}

TEST_F(SoundServer, ControllerAddsTheSinkItselfAndSaysWhenNoServerRuns)
{
    {
        SoundServers servers(daemon.base + "/servers");
        ASSERT_TRUE(servers.ready) << servers.logs();
        EXPECT_FALSE(sinkListed(daemon.base)) << "no fragment installed";
        startController();
        EXPECT_TRUE(waitUntil([&] { return sinkListed(daemon.base); }, 10000)) << log();
        EXPECT_NE(log().find("added the output 'Tavro Audio Processor' (sink 'tavro') to PipeWire"),
                  std::string::npos)
            << log();
        stopController();
        EXPECT_FALSE(sinkListed(daemon.base)) << log();
    }
    // No server at all: the processor is reached through ALSA only, and the log says so.
    startController();
    EXPECT_TRUE(waitUntil(
        [&] {
            const std::string said = log();
            return said.find("neither PipeWire nor PulseAudio runs") != std::string::npos &&
                   said.find("only the device service's default output changed") != std::string::npos;
        },
        10000))
        << log();
}
