// Acceptance: an impulse response exported as a 44.1 kHz WAV file plus a
// six-band parametric EQ, imported with tavro-import, is loaded by the
// controller's start-up path (tavro-headless: the filter slot's setFilter)
// and played at 48 and 96 kHz in both coefficient sets while `aplay -D tavro`
// plays into the virtual device. What a recording simulated output device
// captured must equal tavro-render of the same file and signal (with the
// controller's DSP gain).
#include "DaemonProcess.h"

#include "tavro/test/EndToEnd.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <signal.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace tavro::test;

namespace {

// Writes a mono 32-bit float WAV with libsndfile. Because the ASSERT is inside a void helper, a
// failed open returns from this helper and marks the test failed.
void writeMonoWav(const std::string& path, uint32_t rate, const std::vector<double>& samples)
{
    SF_INFO info{};
    info.samplerate = int(rate);
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    // The count is in frames, which equals the sample count for one channel.
    sf_writef_double(file, samples.data(), sf_count_t(samples.size()));
    sf_close(file);
}

// 0.3 s of silence, then 1 s of a chord with some noise on both channels.
std::vector<float> testSignal(uint32_t rate)
{
    std::vector<float> signal;
    // The fixed seed makes every call for a given rate produce the same signal.
    uint32_t seed = 1;
    for (uint32_t f = 0; f < rate * 13 / 10; ++f)
        for (uint32_t c = 0; c < 2; ++c) {
            // A linear congruential step, taken once per sample, so the two channels get different
            // noise.
            seed = seed * 1664525u + 1013904223u;
            const double t = double(f) / rate;
            // The top 24 bits divided by 2^24 give [0, 1), and subtracting 0.5 gives [-0.5, 0.5).
            const float noise = float(seed >> 8) / float(1u << 24) - 0.5f;
            // The left channel carries 220 Hz and the right 330 Hz, with 3150 Hz on both. The peak
            // stays below 0.3 + 0.2 + 0.025 = 0.525.
            signal.push_back(f < rate * 3 / 10 ? 0.0f
                                               : float(0.3 * std::sin(2 * M_PI * (220 + 110 * c) * t) +
                                                       0.2 * std::sin(2 * M_PI * 3150 * t)) +
                                                     0.05f * noise);
        }
    return signal;
}

}  // namespace

TEST(ImportLive, AnImportedFilterPlaysAsTavroRenderFiltersItAtBothRatesInBothSets)
{
    if (!haveProgram("aplay"))
        GTEST_SKIP() << "alsa-utils is not installed";
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.ready);
    const std::string config = daemon.base + "/config";
    // Setting this variable in this process's environment before any child starts points
    // configuration lookups at the daemon's own directory. The filters folder below is created
    // inside it.
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    const std::string filters = config + "/Tavro/Filters";
    std::filesystem::create_directories(filters);

    // What a measurement program exports: the room's correction as an
    // impulse response (direct sound after 2 ms, two reflections, a decaying
    // tail) at 44.1 kHz for each side, and a six-band EQ.
    for (int side = 0; side < 2; ++side) {
        // 4096 taps at 44.1 kHz. The direct sound at tap 88 falls at 88 / 44100, about 2 ms. The
        // noise tail decays by a factor of e every 500 taps, about 11 ms.
        std::vector<double> response(4096, 0.0);
        // A different seed per side gives the two channels different tails.
        uint32_t seed = 11 + side;
        for (size_t n = 88; n < response.size(); ++n) {
            seed = seed * 1664525u + 1013904223u;
            response[n] = 0.05 * (double(seed >> 8) / double(1 << 24) - 0.5) * std::exp(-double(n - 88) / 500.0);
        }
        // The comma operator applies all three changes. The second reflection sits at tap 300 on
        // the left and tap 340 on the right.
        response[88] += 0.8, response[300 + 40 * side] += 0.25, response[700] -= 0.1;
        writeMonoWav(daemon.base + (side ? "/right.wav" : "/left.wav"), 44100, response);
    }
    // One EQ file is given to both channels.
    std::ofstream(daemon.base + "/eq.txt") << "Preamp: -3 dB\n"
                                              "Filter 1: ON PK Fc 63.5 Hz Gain -5.0 dB Q 4.00\n"
                                              "Filter 2: ON PK Fc 125 Hz Gain -3.0 dB Q 2.50\n"
                                              "Filter 3: ON LS Fc 50 Hz Gain 2.0 dB\n"
                                              "Filter 4: ON HS Fc 10000 Hz Gain -2.0 dB\n"
                                              "Filter 5: ON PK Fc 2000 Hz Gain 1.5 dB Q 1.0\n"
                                              "Filter 6: ON HP Fc 25 Hz\n";
    // The file is named "Imported room" so tavro-headless can select it by that name.
    const std::string filter = filters + "/Imported room.xml";
    // The importer's output goes to import.txt, which is printed if it exits non-zero.
    ASSERT_EQ(run({TAVRO_IMPORT_PATH, "--out", filter, "--channel", "Left=" + daemon.base + "/left.wav", "--channel",
                   "Right=" + daemon.base + "/right.wav", "--eq", "Left=" + daemon.base + "/eq.txt", "--eq",
                   "Right=" + daemon.base + "/eq.txt"},
                  daemon.base + "/import.txt"),
              0)
        << readFile(daemon.base + "/import.txt");

    for (uint32_t rate : {48000u, 96000u}) {
        const std::vector<float> input = testSignal(rate);
        const std::string inputFile = daemon.base + "/in" + std::to_string(rate) + ".wav";
        writeFloatWav(inputFile, input, 2, rate);
        for (int minimumPhase : {0, 1}) {
            SCOPED_TRACE(std::to_string(rate) + " Hz, " + (minimumPhase ? "minimum latency" : "maximum performance"));
            const std::string name = std::to_string(rate) + "-" + std::to_string(minimumPhase);
            const std::string capture = daemon.base + "/capture" + name + ".wav";
            const std::string devices = daemon.base + "/devices" + name + ".json";
            // Describes one simulated device, Capture, whose stream uses the test rate and accepts
            // 44100 to 96000 Hz. It records to the capture file for 20 seconds, well beyond the
            // 1.3-second signal.
            std::ofstream(devices) << R"({"devices": [{"name": "Capture", "uniqueIdentifier": "sim:capture", "streams": [)"
                                   << R"({"format": {"sampleRate": )" << rate
                                   << R"(, "channels": 2, "bitsPerChannel": 32, "float": true}, "availableFormats": [)"
                                   << R"({"channels": 2, "bitsPerChannel": 32, "float": true, "sampleRate": 0, )"
                                   << R"("sampleRateMinimum": 44100, "sampleRateMaximum": 96000}]}], )"
                                   << R"("capture": {"file": ")" << capture << R"(", "seconds": 20}}]})";
            const std::string report = daemon.base + "/headless" + name + ".txt";
            // tavro-headless writes its output to the report file, which is read below.
            const pid_t headless = spawn({TAVRO_HEADLESS_PATH, "--audio-providers=virtual", "--simulated-devices=" + devices,
                                          "--device=Capture", "--filter=Imported room",
                                          "--min-phase=" + std::to_string(minimumPhase), "--seconds=60"},
                                         report);
            bool ready = false;
            // The loop polls up to 1500 times at 10 ms, about 15 seconds, for the ready line.
            for (int i = 0; i < 1500 && !ready; ++i) {
                ready = readFile(report).find("tavro-headless: ready") != std::string::npos;
                usleep(10000);
            }
            ASSERT_TRUE(ready) << readFile(report);
            // Plays into the ALSA device named tavro, with a 30-second limit.
            EXPECT_EQ(run({"aplay", "-q", "-D", "tavro", inputFile}, daemon.base + "/aplay.txt", 30), 0)
                << readFile(daemon.base + "/aplay.txt");
            // SIGTERM ends tavro-headless rather than letting it run its full 60 seconds. finish
            // waits up to 30 seconds and expects exit status 0.
            kill(headless, SIGTERM);
            EXPECT_EQ(finish(headless, 30), 0);
            const std::string said = readFile(report);
            // The report must show the filter loaded with result 0, the test's rate with 2
            // channels, and the chosen coefficient set.
            ASSERT_NE(said.find("filter 'Imported room' (result 0)"), std::string::npos) << said;
            ASSERT_NE(said.find("(" + std::to_string(rate) + " Hz, 2 channels)"), std::string::npos) << said;
            ASSERT_NE(said.find(minimumPhase ? "minimum latency" : "maximum performance"), std::string::npos) << said;
            const auto gainAt = said.find("DSP gain ");
            ASSERT_NE(gainAt, std::string::npos) << said;
            // Takes the text between "DSP gain " (9 characters) and the next " dB". For example,
            // "DSP gain -3.5 dB" gives "-3.5".
            const std::string dspGain = said.substr(gainAt + 9, said.find(" dB", gainAt) - gainAt - 9);

            // The reference: the same file, set and signal through tavro-render.
            const std::string reference = daemon.base + "/reference" + name + ".wav";
            // The reference uses the same filter file, input, coefficient kind and gain, so both
            // outputs should match sample for sample.
            ASSERT_EQ(run({TAVRO_RENDER_PATH, "--filter", filter, "--in", inputFile, "--out", reference, "--kind",
                           minimumPhase ? "min-latency" : "max-performance", "--master-gain-db=" + dspGain},
                          daemon.base + "/render.txt"),
                      0)
                << readFile(daemon.base + "/render.txt");
            uint32_t channels = 0;
            const auto expected = readFloatWav(reference, channels);
            ASSERT_EQ(channels, 2u);
            const auto captured = readFloatWav(capture, channels);
            ASSERT_EQ(channels, 2u);

            // Both files are aligned on their first non-zero sample, because the capture starts
            // with extra leading silence. The equal parity means the same channel leads in both
            // interleaved streams; for example, an odd index means the right channel leads.
            const std::size_t start = firstNonZero(captured), expectedStart = firstNonZero(expected);
            ASSERT_LT(expectedStart, expected.size());
            ASSERT_LT(start, captured.size());
            EXPECT_EQ(start % 2, expectedStart % 2);
            // The capture must hold at least as many samples after its start as the reference has.
            ASSERT_GE(captured.size() - start, expected.size() - expectedStart);
            double worst = 0, peak = 0;
            // Records the largest absolute difference and the reference's peak over the whole
            // aligned reference.
            for (std::size_t i = expectedStart; i < expected.size(); ++i) {
                worst = std::max(worst, double(std::abs(captured[start + i - expectedStart] - expected[i])));
                peak = std::max(peak, double(std::abs(expected[i])));
            }
            // The peak check keeps the comparison from passing on near-silent output.
            EXPECT_GT(peak, 0.05);
            EXPECT_LT(worst, 1e-5) << "largest difference against tavro-render (peak " << peak << ")";
        }
    }
}
