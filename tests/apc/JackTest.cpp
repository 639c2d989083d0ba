// Acceptance against a real-time audio server: a JACK dummy server of the
// test's own runs the trivial client jack_metro beside the controller
// (tavro-headless on "system (JACK)") while aplay plays noise through the
// virtual device, dry and with 2 x 32768 taps at 48 kHz. jackd reports every
// client that was not done when a cycle began; the judge is how often the
// controller was reported against jack_metro in the same minutes. jack_metro
// runs on the processor the render thread moves to, so that a processor that
// stops (as a virtual machine's do) holds up both clients alike.
//
// A shared machine has hiccups of its own that can catch a client with more
// work per cycle more often, so this test allows a margin (3 reports plus 1 %
// of the cycles) that only a fault on the render path exceeds; where nothing
// may run real-time, it only checks that audio ran. bench/jack/late-cycles
// runs the strict comparison for minutes. TAVRO_JACK_TEST_SECONDS sets the
// length of each run (20 s).
#include "tavro/test/EndToEnd.h"
#include "tavro/test/JackServer.h"

#include "../driver/DaemonProcess.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

using namespace tavro::test;

namespace {

bool canRunRealtime()
{
    const pid_t child = fork();
    if (child == 0) {
        sched_param parameter{};
        parameter.sched_priority = 1;
        _exit(sched_setscheduler(0, SCHED_FIFO, &parameter) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

bool waitFor(const std::function<bool()>& condition, int seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

/// What one run showed.
struct Played {
    unsigned long long renderCycles = 0, lateCycles = 0, failedFetches = 0, deviceCycles = 0, lateCallbacks = 0;
    std::size_t controllerLate = 0, metroLate = 0;
    std::string report;
};

class JackJudge : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifdef TAVRO_PLUGIN_INSTRUMENTED
        GTEST_SKIP() << "a sanitizer-built plugin cannot load into aplay";
#endif
        for (const char* program : {"jackd", "jack_metro", "aplay"})
            if (!haveProgram(program))
                GTEST_SKIP() << program << " is not installed";
        realtime = canRunRealtime();
        if (const char* seconds = std::getenv("TAVRO_JACK_TEST_SECONDS"))
            runSeconds = std::max(5, std::atoi(seconds));
        folder = std::filesystem::temp_directory_path() / ("tavro-jack-" + std::to_string(getpid()));
        std::filesystem::create_directories(folder / "config");
        setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
        // The log at INFO: the render thread's move next to the driver is reported there.
        std::filesystem::create_directories(folder / "config" / "Tavro");
        std::ofstream(folder / "config" / "Tavro" / "controller.settings")
            << R"(<?xml version="1.0" encoding="UTF-8"?>)" << "\n<PROPERTIES>\n  <VALUE name=\"LogLevel\" val=\"INFO\"/>\n</PROPERTIES>\n";
        ASSERT_EQ(std::system(("'" TAVRO_MAKE_FILTERS_PATH "' --load=2,32768,48000 '" +
                               (folder / "config" / "Tavro" / "Filters").string() + "' >/dev/null")
                                  .c_str()),
                  0);
        // Noise longer than a run, 16-bit stereo at 48 kHz.
        std::mt19937 random(7);
        std::uniform_int_distribution<int> sample(-6000, 6000);
        std::vector<std::int16_t> noise(std::size_t(runSeconds + 6) * 48000 * 2);
        for (auto& s : noise)
            s = std::int16_t(sample(random));
        writeWav((folder / "noise.wav").string(), 48000, 2, noise.data(), std::uint32_t(noise.size() * 2), WavSamples::Pcm16);
    }
    void TearDown() override
    {
        std::error_code ignored;
        if (!folder.empty() && !::testing::Test::HasFailure())
            std::filesystem::remove_all(folder, ignored);
    }

    /// Plays runSeconds of noise through the controller; jackd's reports are
    /// counted while aplay plays (not while streaming starts and stops).
    Played play(const std::string& jackLog, const std::vector<std::string>& filterOptions)
    {
        Played run;
        const std::string output = (folder / "headless.txt").string();
        std::vector<std::string> arguments = {TAVRO_HEADLESS_PATH, "--audio-providers=real,virtual", "--device=system (JACK)",
                                              "--retries=5", "--stats"};
        arguments.insert(arguments.end(), filterOptions.begin(), filterOptions.end());
        const pid_t headless = spawn(arguments, output, ProgramInput::Null);
        if (!waitFor([&] { return readFile(output).find("tavro-headless: ready") != std::string::npos; }, 30)) {
            kill(headless, SIGTERM);
            finish(headless, 10);
            run.report = readFile(output);
            return run;
        }
        // The virtual device may appear a moment after "ready" (the daemon
        // takes the previous run's controller away first): aplay that finds
        // none is started again.
        pid_t aplay = -1;
        for (int attempt = 0; attempt < 20 && aplay < 0; ++attempt) {
            // Seconds more than the run: aplay writes ahead of what plays, and
            // the stream's end (the output device stopping) must fall after
            // the counted minutes.
            aplay = spawn({"aplay", "-q", "-D", "tavro", "-d", std::to_string(runSeconds + 5), (folder / "noise.wav").string()},
                          (folder / "aplay.txt").string(), ProgramInput::Null);
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            if (waitpid(aplay, nullptr, WNOHANG) == aplay)
                aplay = -1;
        }
        if (aplay < 0) {
            kill(headless, SIGTERM);
            finish(headless, 20);
            run.report = readFile(output) + readFile((folder / "aplay.txt").string());
            return run;
        }
        const std::size_t from = readFile(jackLog).size();
        std::this_thread::sleep_for(std::chrono::seconds(runSeconds));
        const std::string reports = readFile(jackLog).substr(from);
        kill(aplay, SIGTERM);
        finish(aplay, 10);
        kill(headless, SIGTERM);
        finish(headless, 20);
        run.report = readFile(output);
        run.controllerLate = count(reports, "client = JUCEJack was not finished");
        run.metroLate = count(reports, "client = metro was not finished");
        const auto at = [&](const char* prefix) {
            const std::size_t where = run.report.find(prefix);
            return where == std::string::npos ? std::string() : run.report.substr(where);
        };
        std::sscanf(at("tavro-headless: render cycles").c_str(),
                    "tavro-headless: render cycles %llu, late cycles %llu (work over the block period), failed fetches %llu",
                    &run.renderCycles, &run.lateCycles, &run.failedFetches);
        std::sscanf(at("tavro-headless: output device cycles").c_str(),
                    "tavro-headless: output device cycles %llu, late callbacks %llu", &run.deviceCycles, &run.lateCallbacks);
        return run;
    }

    void judge(const char* name, const Played& run)
    {
        SCOPED_TRACE(name);
        const std::size_t cycles = std::size_t(runSeconds) * 48000 / 512;
        std::printf("[ %s ] %d s%s: jackd reported the controller %zu and jack_metro %zu times; render cycles %llu, "
                    "late %llu, failed fetches %llu; late device callbacks %llu\n",
                    name, runSeconds, realtime ? "" : " (nothing real-time here)", run.controllerLate, run.metroLate,
                    run.renderCycles, run.lateCycles, run.failedFetches, run.lateCallbacks);
        ASSERT_GE(run.renderCycles, cycles) << run.report;
        EXPECT_GE(run.deviceCycles, run.renderCycles) << run.report;
        if (realtime) {
            EXPECT_LE(run.controllerLate, run.metroLate + 3 + cycles / 100);
        }
    }

    bool realtime = false;
    int runSeconds = 20;
    std::filesystem::path folder;
};

// The processor the daemon keeps its real-time thread on (it pins itself a
// moment after it answers), or -1 where it may run anywhere.
int daemonProcessor(pid_t daemon)
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(daemon, sizeof set, &set) == 0 && CPU_COUNT(&set) == 1)
            for (int processor = 0; processor < CPU_SETSIZE; ++processor)
                if (CPU_ISSET(processor, &set))
                    return processor;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
}

}  // namespace

TEST_F(JackJudge, TheControllerIsLateNoMoreOftenThanATrivialClientDryAndFiltered)
{
    const std::string jackLog = (folder / "jackd.log").string();
    JackServer::Options options;
    options.realtime = realtime;
    options.log = jackLog;
    JackServer server(options);
    if (!server.ready())
        GTEST_SKIP() << "jackd (dummy driver) could not start here";
    DaemonProcess::Options daemonOptions;
    daemonOptions.arguments = {};  // real-time where it may
    DaemonProcess daemon(daemonOptions);
    ASSERT_TRUE(daemon.ready);
    // jack_metro runs where the render thread will: next to the daemon.
    std::vector<std::string> metroCommand = {"jack_metro", "-n", "metro", "-b", "120"};
    if (const int processor = daemonProcessor(daemon.pid); processor >= 0)
        metroCommand.insert(metroCommand.begin(), {"taskset", "-c", std::to_string(processor)});
    const pid_t metro = spawn(metroCommand, (folder / "metro.txt").string(), ProgramInput::Null);

    const Played dry = play(jackLog, {"--filtering=0"});
    judge("dry", dry);
    const Played filtered = play(jackLog, {"--filter=load-2x32768-48000", "--min-phase=0", "--filtering=1"});
    EXPECT_NE(filtered.report.find("channel 2: 32768 FIR taps"), std::string::npos) << filtered.report;
    judge("2 x 32768 taps", filtered);
    if (realtime && (sched_getscheduler(daemon.pid) & ~SCHED_RESET_ON_FORK) == SCHED_FIFO) {
        // Each run's log may have been rotated away: any of them will do.
        std::string logs;
        for (const auto& file : std::filesystem::directory_iterator(folder / "config" / "Tavro" / "Logs"))
            logs += readFile(file.path().string());
        EXPECT_NE(logs.find("The render thread runs on processor"), std::string::npos);
    }

    kill(metro, SIGTERM);
    finish(metro, 10);
}
