// The command-line tools, run as programs on files in a temporary folder:
// their common option style and exit statuses, tavro-make-filters and
// tavro-filterinfo, tavro-render against a double-precision reference, its
// file formats, dither, progress line and memory, and the shell completion.
#include "tavro/parser/FIIR.h"
#include "tavro/test/Command.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Output = tavro::test::CommandOutput;
using tavro::test::quoted;

// Reads a whole file as text through the shared test helper; ReadFloatWav below also uses it to
// get the raw bytes of a WAV file.
std::string ReadText(const fs::path& path) { return tavro::test::fileText(path); }
// Quotes a path for the shell command lines built below, so that paths with spaces, such as the
// example filter "Living room.xml", stay one argument.
std::string Quote(const fs::path& path) { return quoted(path); }

// Fixture of every test here: a scratch folder per test, files written into it, and the tools run
// as shell commands with that folder as their working directory.
class Tools : public ::testing::Test {
 protected:
  // An empty path means the scratch folder could not be made, and every file a test writes would
  // then land in the current directory, so the test stops first.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  // Replaces the file on each call; the tests that reuse a name such as "bad.xml" or "unity.xml"
  // rely on that. Returns the full path to pass to a tool.
  fs::path Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
    return dir_ / name;
  }
  // The command goes through the shell, so a command string may hold pipes, redirections and
  // leading variable assignments.
  Output Run(const std::string& command) { return tavro::test::runCommand(command, dir_); }
  // Runs tavro-filterinfo with JSON output and coefficients and checks its exit status. The output
  // is parsed without exceptions, so text that is not JSON comes back as a discarded value, which
  // callers test with is_discarded().
  nlohmann::json Info(const fs::path& file, int expectedStatus) {
    const Output out = Run(std::string(TAVRO_FILTERINFO) + " " + Quote(file) + " --json --coefficients");
    EXPECT_EQ(out.status, expectedStatus) << out.text << out.error;
    return nlohmann::json::parse(out.text, nullptr, false);
  }
  // The options are appended unquoted after a space, so a caller can pass several words or nothing
  // at all.
  Output Render(const fs::path& filter, const fs::path& in, const fs::path& out, const std::string& options = "") {
    return Run(std::string(TAVRO_RENDER) + " --filter " + Quote(filter) + " --in " + Quote(in) + " --out " +
               Quote(out) + " " + options);
  }
  // Declared before dir_ so that it is constructed first; dir_ takes its path during construction
  // and would otherwise read an object not yet built.
  const tavro::test::ScratchFolder scratch_;
  const fs::path dir_ = scratch_.path();
};

// Builds a filter file with one channel, Number 2, at 48 kHz and minimum phase, with the given
// topology, tap text and declared tap count, plus one IIR section of five numbers. The failure
// cases below vary the topology and set the tap list against the count.
std::string OneSet(const std::string& topology, const std::string& taps, int tapCount) {
  return "<Tavro><Kesta><Channel Number=\"2\"><Coefficients Topology=\"" + topology +
         "\" Fs=\"48000\" MinPhase=\"1\"><FIR NbrOfTaps=\"" + std::to_string(tapCount) + "\"><taps>" + taps +
         "</taps></FIR><IIR NbrOfSections=\"1\"><section>0.5 0.25 1 0 9</section></IIR></Coefficients>"
         "</Channel></Kesta></Tavro>";
}

TEST_F(Tools, FilterInfoReportsResultsValuesAndAbsentTexts) {
  nlohmann::json info = Info(Write("lists.xml", OneSet("fiir", "0.1 \n 0.2 0.3", 3)), 0);
  ASSERT_FALSE(info.is_discarded());
  EXPECT_EQ(info["resultName"], "Ok");
  EXPECT_TRUE(info["projectName"].is_null());
  EXPECT_TRUE(info["technology"].is_null());
  EXPECT_EQ(info["channelCount"], 0);
  EXPECT_EQ(info["channels"][0]["key"], 1);
  EXPECT_TRUE(info["channels"][0]["name"].is_null());
  // The tap text mixes spaces and a line break. The expected section list holds four numbers per
  // section, although OneSet writes five.
  EXPECT_EQ(info["sets"][0]["taps"], nlohmann::json::parse("[0.1, 0.2, 0.2]"));
  EXPECT_EQ(info["sets"][0]["sections"], nlohmann::json::parse("[[0.5, 0.25, 1, 0]]"));
  EXPECT_EQ(info["phaseKinds"], nlohmann::json::parse(R"({"nonMinimum": false, "minimum": true})"));

  // Each bad file comes with its numeric result and the result's name. filterinfo must report both
  // in its JSON, and Info also expects the number as the exit status.
  const struct {
    std::string text;
    int result;
    const char* name;
  } failures[] = {
      {OneSet("FIR", "1", 1), 11, "BadTopology"},
      {OneSet("FIIR", "[1 2 3 4 5]", 6), 7, "TapCountMismatch"},
      {"<Tavro><Kesta ProjectName=\"x\"/></Tavro>", 10, "MissingChannel"},
      {"not xml", 1, "XmlSyntaxError"},
  };
  // Every case is written to the same file name, so each run reads only the current text.
  for (const auto& f : failures) {
    info = Info(Write("bad.xml", f.text), f.result);
    EXPECT_EQ(info["result"], f.result);
    EXPECT_EQ(info["resultName"], f.name);
  }
  // A file that does not exist and a call with no file at all must give 66 and 64, statuses apart
  // from the parse results.
  EXPECT_EQ(Run(std::string(TAVRO_FILTERINFO) + " " + Quote(dir_ / "absent.xml")).status, 66);
  EXPECT_EQ(Run(std::string(TAVRO_FILTERINFO)).status, 64);
}

TEST_F(Tools, ExampleFiltersAreValidAndComplete) {
  ASSERT_EQ(Run(std::string(TAVRO_MAKE_FILTERS) + " " + Quote(dir_ / "filters")).status, 0);
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir_ / "filters")) {
    SCOPED_TRACE(entry.path().string());
    ++files;
    const nlohmann::json info = Info(entry.path(), 0);
    ASSERT_FALSE(info.is_discarded());
    // Each example file covers four rates and both phase kinds, so it holds 4 × 2 = 8 coefficient
    // sets per channel, as the next assertions require.
    EXPECT_EQ(info["sampleRates"], nlohmann::json::parse("[44100, 48000, 88200, 96000]"));
    EXPECT_EQ(info["phaseKinds"], nlohmann::json::parse(R"({"nonMinimum": true, "minimum": true})"));
    EXPECT_EQ(info["channels"].size(), info["channelCount"].get<size_t>());
    EXPECT_EQ(info["sets"].size(), 8 * info["channelCount"].get<size_t>());
  }
  EXPECT_EQ(files, 3u);
}

TEST_F(Tools, LoadFiltersHaveTheAskedCost) {
  // The --load values appear in the output name as channels, taps and rate: load-3x5000-48000.xml.
  // At one rate the file holds two sets per channel, so 3 × 2 = 6 sets, each with 5000 taps.
  const Output out = Run(std::string(TAVRO_MAKE_FILTERS) + " --load=3,5000,48000 " + Quote(dir_ / "load"));
  ASSERT_EQ(out.status, 0);
  const nlohmann::json info = Info(dir_ / "load" / "load-3x5000-48000.xml", 0);
  ASSERT_FALSE(info.is_discarded());
  EXPECT_EQ(info["channelCount"], 3);
  EXPECT_EQ(info["sampleRates"], nlohmann::json::parse("[48000]"));
  ASSERT_EQ(info["sets"].size(), 6u);
  for (const auto& set : info["sets"]) EXPECT_EQ(set["taps"].size(), 5000u);
  // Asking for 17 channels is refused with 64.
  EXPECT_EQ(Run(std::string(TAVRO_MAKE_FILTERS) + " --load=17,5000,48000 " + Quote(dir_)).status, 64);
}

// --- tavro-render -----------------------------------------------------------

void Put32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
// Appends the value's bytes in the machine's byte order, like Put32 above.
void Put16(std::string& out, uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); }

// Writes the 44-byte float header by hand, apart from the code under test: format 3, 32 bits. For
// 10000 stereo samples the data chunk holds 40000 bytes, and the RIFF size field reads 36 + 40000
// = 40036.
void WriteFloatWav(const fs::path& path, uint32_t rate, uint16_t channels, const std::vector<float>& samples) {
  std::string h = "RIFF";
  Put32(h, uint32_t(36 + samples.size() * 4));
  h += "WAVEfmt ";
  Put32(h, 16);
  Put16(h, 3);
  Put16(h, channels);
  Put32(h, rate);
  // This is the byte rate: stereo at 48 kHz gives 48000 × 2 × 4 = 384000 bytes per second. The
  // next field is the frame size, 8 bytes for stereo.
  Put32(h, rate * channels * 4);
  Put16(h, uint16_t(channels * 4));
  Put16(h, 32);
  h += "data";
  Put32(h, uint32_t(samples.size() * 4));
  std::ofstream out(path, std::ios::binary);
  out.write(h.data(), std::streamsize(h.size()));
  out.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * 4));
}

// The float samples of a WAV file that tavro-render wrote (any chunk layout).
std::vector<float> ReadFloatWav(const fs::path& path, uint32_t& channels) {
  const std::string bytes = ReadText(path);
  channels = 0;
  // After the checks, the loop walks the chunks from byte 12, past "RIFF", the size field and
  // "WAVE". Samples are returned only from a data chunk that comes after a fmt chunk of format 3
  // and fits inside the file; in every other case channels stays 0 and the result is empty.
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0) return {};
  uint16_t format = 0, count = 0;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    uint32_t size;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (bytes.compare(at, 4, "fmt ") == 0) {
      std::memcpy(&format, bytes.data() + at + 8, 2);
      std::memcpy(&count, bytes.data() + at + 10, 2);
    } else if (bytes.compare(at, 4, "data") == 0 && format == 3 && at + 8 + size <= bytes.size()) {
      std::vector<float> samples(size / 4);
      std::memcpy(samples.data(), bytes.data() + at + 8, samples.size() * 4);
      channels = count;
      return samples;
    }
    // A chunk of odd size carries a pad byte, so a 7-byte chunk moves the position by 8 + 7 + 1 =
    // 16 bytes.
    at += 8 + size + (size & 1);
  }
  return {};
}

// Integer samples (full scale 2^31) written with libsndfile: WAV, FLAC.
void WriteWithLibrary(const fs::path& path, int format, uint32_t rate, int channels, const std::vector<int>& samples) {
  // libsndfile's int samples span the whole 32-bit range. The container and bit depth come from
  // `format`, for example WAV or FLAC with 24-bit PCM.
  SF_INFO info{};
  info.samplerate = int(rate);
  info.channels = channels;
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  // Frames are interleaved samples divided by channels: 60000 stereo samples make 30000 frames,
  // and the write must accept all of them.
  const sf_count_t frames = sf_count_t(samples.size() / size_t(channels));
  EXPECT_EQ(sf_writef_int(file, samples.data(), frames), frames);
  EXPECT_EQ(sf_close(file), 0);
}

// Uniform noise in [-0.5, 0.5), reproducible from the seed, so a failing run repeats exactly and
// no sample reaches full scale.
std::vector<float> Noise(size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
  std::vector<float> x(count);
  for (float& v : x) v = uniform(rng);
  return x;
}

// One channel as the filter file gives it: gain in dB, delay in ms, the taps, and four numbers per
// IIR section.
struct Channel {
  float gainDb = 0, delayMs = 0;
  std::vector<float> taps, sections;
};

// The channels of a filter file with their coefficients at one rate and phase kind.
struct Coefficients : tavro::parser::FIIR::IFIIRCallback {
  // A parser callback that collects, for each channel, only the coefficients at one sample rate
  // and phase kind.
  Coefficients(int32_t rate, bool minPhase) : rate_(rate), minPhase_(minPhase) {}
  unsigned GetWantedParts() override { return 7; }
  bool OnHeader(const char*, const char*, int32_t, const char*, const char*, const char*) override { return true; }
  bool OnChannel(int32_t, const char*, int32_t number, float gain, float delay, float) override {
    // Channel numbers in the file start at 1 and the map keys start at 0, so the file's channel 1
    // is channels[0], as the reference loop indexes it. The coefficient callbacks that follow are
    // stored for this channel.
    current_ = uint32_t(number - 1);
    channels[current_].gainDb = gain;
    channels[current_].delayMs = delay;
    return true;
  }
  bool OnCoefficients(int32_t, int32_t rate, bool minPhase, const float* taps, unsigned n, const float* sections,
                      unsigned s) override {
    // Sets at any other rate or phase kind are skipped. A later matching set for the same channel
    // replaces an earlier one.
    if (rate == rate_ && minPhase == minPhase_) {
      channels[current_].taps.assign(taps, taps + n);
      // There are s sections of four floats each.
      channels[current_].sections.assign(sections, sections + 4 * s);
    }
    return true;
  }
  std::map<uint32_t, Channel> channels;

 private:
  int32_t rate_;
  bool minPhase_;
  uint32_t current_ = 0;
};

// Double-precision reference: FIR plus sections on the input delayed by N,
// then the channel's gain and delay as the engine rounds it.
std::vector<double> Reference(const Channel& c, const std::vector<float>& in, uint32_t channel, uint32_t channels,
                              uint32_t rate, bool gainDelay) {
  // The frame count comes from the interleaved input: n taps and s sections.
  const size_t frames = in.size() / channels, n = c.taps.size(), s = c.sections.size() / 4;
  std::vector<double> x(frames), y(frames, 0.0), v1(s, 0.0), v2(s, 0.0);
  for (size_t i = 0; i < frames; ++i) x[i] = in[i * channels + channel];
  for (size_t i = 0; i < frames; ++i) {
    double sum = 0;
    // A direct-form FIR. The bound k <= i treats samples before the start as zero.
    for (size_t k = 0; k < n && k <= i; ++k) sum += c.taps[k] * x[i - k];
    // The sections run on the input delayed by n samples, the FIR's length. u is x[i-n] and u1 is
    // x[i-n-1], each zero until enough input has arrived.
    const double u = i >= n ? x[i - n] : 0.0, u1 = i >= n + 1 ? x[i - n - 1] : 0.0;
    for (size_t q = 0; q < s; ++q) {
      const float* a = &c.sections[q * 4];
      // In each section, a[2] and a[3] weight the current and the previous delayed input, and a[0]
      // and a[1] feed back its last two outputs. Every section's output is added to the FIR sum,
      // so the sections work in parallel, not in a chain.
      const double v = a[2] * u + a[3] * u1 - a[0] * v1[q] - a[1] * v2[q];
      v2[q] = v1[q];
      v1[q] = v;
      sum += v;
    }
    y[i] = sum;
  }
  // Without gain and delay the raw filter output is the reference; this matches the run with
  // --no-gain-delay.
  if (!gainDelay) return y;
  const double gain = std::pow(10.0, c.gainDb / 20.0);
  // The delay is rounded in float: 1.5 ms at 48 kHz is 72 + 0.5, so 72 frames, and 0.01 ms is 0.48
  // + 0.5, so 0 frames. The gain above turns dB into a factor: 6 dB gives about 1.995.
  const size_t delay = size_t(c.delayMs * (rate / 1000.0f) + 0.5f);
  std::vector<double> out(frames, 0.0);
  // Output before the delay stays zero and the end of y is cut off, so the reference keeps the
  // input's length.
  for (size_t i = delay; i < frames; ++i) out[i] = gain * y[i - delay];
  return out;
}

// --- the option style ------------------------------------------------------------

struct ToolCase {
  // name is what --help and --version must print. path is the command line, which may begin with a
  // variable assignment, as for tavro-headless.
  std::string name, path;
  std::vector<std::string> missingInput;  // arguments naming an input that does not exist
  std::vector<std::string> brokenJson;    // arguments naming a devices file that does not parse
};

// Every nonexistent path is built from dir and contains "absent", which the test then looks for in
// each error message. A tool whose macro is not defined is left out of the list.
std::vector<ToolCase> ToolCases(const fs::path& dir) {
  const std::string absent = Quote(dir / "absent"), broken = Quote(dir / "broken.json");
  std::vector<ToolCase> tools = {
      {"tavro-filterinfo", TAVRO_FILTERINFO, {absent + ".xml"}, {}},
      {"tavro-make-filters", TAVRO_MAKE_FILTERS, {}, {}},
      {"tavro-render", TAVRO_RENDER, {"--filter " + absent + ".xml --in " + absent + ".wav --out " + Quote(dir / "o.wav")}, {}},
#ifdef TAVRO_DEVCTL
      {"tavro-devctl", TAVRO_DEVCTL, {"play " + absent + ".flac"}, {}},
#endif
#ifdef TAVRO_GAUGE
      {"tavro-gauge", TAVRO_GAUGE, {"reload " + absent + ".filter"}, {}},
#endif
#ifdef TAVRO_IMPORT
      {"tavro-import", TAVRO_IMPORT, {"--out " + Quote(dir / "o.xml") + " --channel Left=" + absent + ".wav"}, {}},
#endif
#ifdef TAVRO_DEVICES
      {"tavro-devices", TAVRO_DEVICES, {"--audio-providers=none --simulated-devices=" + absent + ".json"},
       {"--audio-providers=none --simulated-devices=" + broken}},
#endif
#ifdef TAVRO_HEADLESS
      {"tavro-headless", "XDG_CONFIG_HOME=" + Quote(dir / "config") + " " + TAVRO_HEADLESS,
       {"--audio-providers=none --simulated-devices=" + absent + ".json"},
       {"--audio-providers=none --simulated-devices " + broken}},
#endif
#ifdef TAVRO_GALLERY
      {"tavro-gallery", TAVRO_GALLERY, {}, {}},
#endif
      // The build's own tools.
#ifdef TAVRO_TFACE
      {"tavro_tface", TAVRO_TFACE, {"--input " + absent + ".ttf --name Face --output " + Quote(dir / "o.tface")}, {}},
#endif
#ifdef TAVRO_ASSETZIP
      {"tavro_assetzip", TAVRO_ASSETZIP, {"--output " + Quote(dir / "o.zip") + " --stored " + absent + ".png"}, {}},
#endif
#ifdef TAVRO_ARTWORK
      {"tavro_artwork", TAVRO_ARTWORK, {"--fonts " + absent + " --output " + Quote(dir / "images")}, {}},
#endif
  };
  return tools;
}

TEST_F(Tools, EveryToolAnswersHelpAndVersionAndExitsWithTheStatusOfItsProblem) {
  // A devices file cut off in the middle of an object, for the brokenJson cases.
  Write("broken.json", R"({"devices": [ {"name": "Speakers", )");
  for (const ToolCase& tool : ToolCases(dir_)) {
    SCOPED_TRACE(tool.name);
    Output out = Run(tool.path + " --help");
    EXPECT_EQ(out.status, 0);
    EXPECT_NE(out.text.find("Usage: " + tool.name), std::string::npos) << out.text;
    EXPECT_EQ(out.error, "");
    out = Run(tool.path + " --version");
    EXPECT_EQ(out.status, 0);
    // The whole standard output must be the tool's name, a space, the version and one line break.
    EXPECT_EQ(out.text, tool.name + " 1.0.4\n");

    // One line on standard error that names the option or value.
    out = Run(tool.path + " --frobnicate");
    EXPECT_EQ(out.status, 64);
    EXPECT_EQ(out.text, "");
    // rfind at position 0 checks that the message starts with the tool's name and a colon.
    EXPECT_EQ(out.error.rfind(tool.name + ": ", 0), 0u) << out.error;
    EXPECT_NE(out.error.find("--frobnicate"), std::string::npos) << out.error;
    // The error output must hold exactly one line break.
    EXPECT_EQ(std::count(out.error.begin(), out.error.end(), '\n'), 1) << out.error;

    for (const std::string& arguments : tool.missingInput) {
      out = Run(tool.path + " " + arguments);
      EXPECT_EQ(out.status, 66) << arguments << ": " << out.error;
      EXPECT_NE(out.error.find("absent"), std::string::npos) << out.error;
    }
    for (const std::string& arguments : tool.brokenJson) {
      out = Run(tool.path + " " + arguments);
      EXPECT_EQ(out.status, 65) << arguments << ": " << out.text << out.error;
      EXPECT_NE(out.error.find("not valid JSON"), std::string::npos) << out.error;
      // A devices file that cannot be parsed must not be reported as an empty device list.
      EXPECT_EQ(out.text.find("no devices"), std::string::npos);
    }
  }

  // Bad values name their option.
  const struct {
    std::string command, named;
  } values[] = {
      {std::string(TAVRO_RENDER) + " --filter f --in i --out o.wav --kind fastest", "--kind"},
      {std::string(TAVRO_RENDER) + " --filter f --in i --out o.wav --channel-gain-db 17=1", "--channel-gain-db"},
      {std::string(TAVRO_RENDER) + " --filter f --in i --out o.mp3", "--out"},
      {std::string(TAVRO_RENDER) + " --filter f --in i --out o.flac --out-format float32", "--out-format"},
      {std::string(TAVRO_RENDER) + " --in i --out o.wav", "--filter"},
#ifdef TAVRO_DEVCTL
      {std::string(TAVRO_DEVCTL) + " volume loud", "loud"},
      {std::string(TAVRO_DEVCTL) + " frobnicate", "frobnicate"},
#endif
#ifdef TAVRO_GAUGE
      {std::string(TAVRO_GAUGE) + " lock maybe", "maybe"},
      {std::string(TAVRO_GAUGE) + " reload", "FILE"},
#endif
#ifdef TAVRO_DEVICES
      {std::string(TAVRO_DEVICES) + " --watch=forever", "--watch"},
#endif
  };
  // Each bad value must give 64, and the message must name the option or word at fault. For
  // "reload" with no argument, the message names the FILE placeholder.
  for (const auto& value : values) {
    const Output out = Run(value.command);
    EXPECT_EQ(out.status, 64) << value.command;
    EXPECT_NE(out.error.find(value.named), std::string::npos) << value.command << ": " << out.error;
  }
}

TEST_F(Tools, ShellCompletionOffersOptionsChoicesAndFilesAndInstallsUnderEveryName) {
  Write("song.flac", "");
  const std::string script = std::string(TAVRO_SOURCE_DIR) + "/tools/completion/tavro.bash";
  // Runs the completion function the way bash does. The script is $0, the words follow it,
  // COMP_CWORD points at the last word, and each reply is printed on its own line.
  auto complete = [&](const std::vector<std::string>& words) {
    std::string array;
    for (const std::string& word : words) array += " " + Quote(word);
    const Output out = Run("cd " + Quote(dir_) + " && bash -c 'source \"$0\"; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); "
                           "_tavro; printf \"%s\\n\" \"${COMPREPLY[@]}\"' " + Quote(script) + array);
    EXPECT_EQ(out.status, 0) << out.error;
    return out.text;
  };
  const std::string render = TAVRO_RENDER;
  EXPECT_EQ(complete({render, "--out-f"}), "--out-format\n");
  EXPECT_EQ(complete({render, "--kind", "m"}), "max-performance\nmin-latency\n");
  // "=" is a word of its own, the way bash splits "--out-format=int1".
  EXPECT_EQ(complete({render, "--out-format", "=", "int1"}), "int16\n");
  EXPECT_EQ(complete({render, "--in", "so"}), "song.flac\n");
  // When there are no replies, printf still prints one line break, so "\n" means COMPREPLY is
  // empty.
  EXPECT_EQ(complete({render, "--master-gain-db", ""}), "\n");  // a number to type
#ifdef TAVRO_DEVCTL
  EXPECT_EQ(complete({TAVRO_DEVCTL, "se"}), "set-format\n");
  EXPECT_EQ(complete({TAVRO_DEVCTL, "mute", ""}), "on\noff\n");
  EXPECT_EQ(complete({TAVRO_DEVCTL, "play", "so"}), "song.flac\n");
#endif

  // cmake --install puts it where bash-completion looks, under each tool's name.
  const Output installed =
      Run("cmake --install " + Quote(TAVRO_BINARY_DIR) + " --component completion --prefix " + Quote(dir_ / "usr"));
  ASSERT_EQ(installed.status, 0) << installed.error;
  // Each installed file must be identical to the source script.
  for (const char* tool : {"tavro-render", "tavro-devctl", "tavro-devices", "tavro-filterinfo", "tavro-make-filters",
                           "tavro-headless", "tavro-import"})
    EXPECT_EQ(ReadText(dir_ / "usr/share/bash-completion/completions" / tool), ReadText(script)) << tool;
}

// --- tavro-render ------------------------------------------------------------------

const char* const kUnityFilter =
    "<Tavro><Kesta><Channel Number=\"1\"><Coefficients Topology=\"FIIR\" Fs=\"48000\"><FIR NbrOfTaps=\"1\">"
    "<taps>1</taps></FIR><IIR NbrOfSections=\"1\"><section>0 0 0 0</section></IIR></Coefficients></Channel>"
    "<Channel Number=\"2\"><Coefficients Topology=\"FIIR\" Fs=\"48000\"><FIR NbrOfTaps=\"1\">"
    "<taps>1</taps></FIR><IIR NbrOfSections=\"1\"><section>0 0 0 0</section></IIR></Coefficients></Channel>"
    "</Kesta></Tavro>";

TEST_F(Tools, RenderWithAUnityFilterReproducesTheInputBitForBit) {
  const fs::path filter = Write("unity.xml", kUnityFilter);
  // 5000 stereo frames.
  const std::vector<float> input = Noise(2 * 5000, 1);  // not a whole number of blocks
  WriteFloatWav(dir_ / "in.wav", 48000, 2, input);
  Output out = Render(filter, dir_ / "in.wav", dir_ / "out.wav");
  ASSERT_EQ(out.status, 0) << out.error;
  EXPECT_NE(out.text.find("real-time factor"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("clipped samples: 0"), std::string::npos) << out.text;
  EXPECT_EQ(out.error, "");  // no progress line when standard error is not a terminal
  uint32_t channels;
  const std::vector<float> output = ReadFloatWav(dir_ / "out.wav", channels);
  EXPECT_EQ(channels, 2u);
  ASSERT_EQ(output.size(), input.size());
  // Compared bit for bit: a unity filter must not change a single float.
  EXPECT_EQ(std::memcmp(output.data(), input.data(), input.size() * 4), 0);

  // A rate the file has no coefficients for leaves the audio dry.
  WriteFloatWav(dir_ / "in44.wav", 44100, 2, input);
  // The filter has coefficients only at 48 kHz, so 44.1 kHz input gets none.
  out = Render(filter, dir_ / "in44.wav", dir_ / "out44.wav", "--master-gain-db 0");
  ASSERT_EQ(out.status, 0) << out.error;
  EXPECT_NE(out.error.find("the audio stays dry"), std::string::npos) << out.error;
  EXPECT_EQ(ReadFloatWav(dir_ / "out44.wav", channels), input);

  // Broken input is refused with a message, leaves no output, and nothing crashes.
  Write("bad.wav", std::string("RIFF\x10\0\0\0WAVEjunk", 16));
  out = Render(filter, dir_ / "bad.wav", dir_ / "x.wav");
  EXPECT_EQ(out.status, 65);
  EXPECT_NE(out.error.find("bad.wav"), std::string::npos) << out.error;
  EXPECT_EQ(Render(Write("bad.xml", "<Tavro/>"), dir_ / "in.wav", dir_ / "x.wav").status, 65);
  // Neither of the refused renders above may leave x.wav behind.
  EXPECT_FALSE(fs::exists(dir_ / "x.wav"));
  EXPECT_EQ(Render(filter, dir_ / "in.wav", dir_ / "in.wav").status, 64);  // never over its own input
  // A folder that does not exist gives 73, a status apart from bad input.
  EXPECT_EQ(Render(filter, dir_ / "in.wav", dir_ / "no/such/folder.wav").status, 73);
}

TEST_F(Tools, RenderMatchesADoubleReferenceWithTheExampleFilters) {
  ASSERT_EQ(Run(std::string(TAVRO_MAKE_FILTERS) + " " + Quote(dir_)).status, 0);
  const fs::path filter = dir_ / "Living room.xml";
  const std::string text = ReadText(filter);
  const std::vector<float> input = Noise(2 * 48000, 2);
  WriteFloatWav(dir_ / "in.wav", 48000, 2, input);
  // Each run pairs its options with the coefficient set and the gain handling the reference must
  // use. min-latency goes with the minimum-phase set, and --no-gain-delay goes with no gain or
  // delay. The other runs change only the variant.
  const struct {
    const char* options;
    bool minPhase, gainDelay;
  } runs[] = {{"", false, true}, {" --kind min-latency --variant scalar1 --no-gain-delay", true, false},
              {" --variant=simd", false, true}, {" --variant partitioned", false, true}};
  for (const auto& run : runs) {
    SCOPED_TRACE(run.options);
    // Parsed again for every run, with that run's phase kind.
    Coefficients coefficients(48000, run.minPhase);
    ASSERT_EQ(tavro::parser::FIIR::Parse(text.c_str(), coefficients), tavro::parser::FIIR::EResult::Ok);
    ASSERT_EQ(Render(filter, dir_ / "in.wav", dir_ / "out.wav", run.options).status, 0);
    uint32_t channels;
    const std::vector<float> output = ReadFloatWav(dir_ / "out.wav", channels);
    ASSERT_EQ(output.size(), input.size());
    for (uint32_t c = 0; c < 2; ++c) {
      const std::vector<double> reference = Reference(coefficients.channels[c], input, c, 2, 48000, run.gainDelay);
      double error = 0, power = 0;
      for (size_t i = 0; i < reference.size(); ++i) {
        // Error power and signal power are summed over the whole file, which gives one ratio per
        // channel. An error of 1e-11 of the power reads -110 dB and passes.
        error += (output[i * 2 + c] - reference[i]) * (output[i * 2 + c] - reference[i]);
        power += reference[i] * reference[i];
      }
      // The room-mode sections (poles at radius 0.9995) recirculate float
      // rounding for thousands of samples: -112..-120 dB measured, against
      // -120 dB for FIR-dominated filters (tests/dsp).
      EXPECT_LT(10 * std::log10(error / power), -108.0) << "channel " << c;
    }
  }
}

TEST_F(Tools, RenderOfAFlacInputEqualsTheRenderOfTheSameWavBitForBit) {
  ASSERT_EQ(Run(std::string(TAVRO_MAKE_FILTERS) + " " + Quote(dir_)).status, 0);
  const fs::path filter = dir_ / "Living room.xml";
  std::vector<int> samples(2 * 30000);
  std::mt19937 random(3);
  std::uniform_int_distribution<int> level(-(1 << 22), 1 << 22);
  // Values up to 2^22, shifted left by 8 bits, fill the top 24 of the 32 bits that libsndfile's
  // int samples use. Both 24-bit files therefore store them exactly, at up to half of full scale.
  for (int& sample : samples) sample = level(random) * 256;  // 24-bit values
  WriteWithLibrary(dir_ / "song.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 2, samples);
  WriteWithLibrary(dir_ / "song.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 48000, 2, samples);
  // With no options the output is WAV in the default format. With int24 it is 24-bit FLAC, and the
  // extension follows that choice.
  for (const char* options : {"", "--out-format int24"}) {
    SCOPED_TRACE(options);
    const std::string extension = *options ? ".flac" : ".wav";
    const Output fromWav = Render(filter, dir_ / "song.wav", dir_ / ("fromwav" + extension), options);
    // The FLAC run's output is named "corrected", which the summary text checked below must
    // contain.
    const Output fromFlac = Render(filter, dir_ / "song.flac", dir_ / ("corrected" + extension), options);
    ASSERT_EQ(fromWav.status, 0) << fromWav.error;
    ASSERT_EQ(fromFlac.status, 0) << fromFlac.error;
    // The same samples (the dither is the same sequence every run).
    SF_INFO a{}, b{};
    SNDFILE* wavOut = sf_open((dir_ / ("fromwav" + extension)).c_str(), SFM_READ, &a);
    SNDFILE* flacOut = sf_open((dir_ / ("corrected" + extension)).c_str(), SFM_READ, &b);
    ASSERT_TRUE(wavOut && flacOut);
    EXPECT_EQ(a.frames, 30000);
    EXPECT_EQ(b.frames, 30000);
    std::vector<int> first(size_t(a.frames) * 2), second(first.size());
    sf_readf_int(wavOut, first.data(), a.frames);
    sf_readf_int(flacOut, second.data(), b.frames);
    sf_close(wavOut);
    sf_close(flacOut);
    // Both renders must give the same integers, so the FLAC and WAV decoding must hand the filter
    // the same input.
    EXPECT_TRUE(first == second);
    if (*options) {
      EXPECT_EQ(b.format, SF_FORMAT_FLAC | SF_FORMAT_PCM_24);
      // It says what it did.
      EXPECT_NE(fromFlac.text.find("song.flac (FLAC"), std::string::npos) << fromFlac.text;
      EXPECT_NE(fromFlac.text.find("corrected.flac (FLAC, 24-bit integer, TPDF dither)"), std::string::npos)
          << fromFlac.text;
      EXPECT_NE(fromFlac.text.find("channel 2: peak -"), std::string::npos) << fromFlac.text;
    }
  }
}

TEST_F(Tools, RenderCountsTheSamplesThatClipInIntegerOutput) {
  const fs::path filter = Write("unity.xml", kUnityFilter);
  std::vector<float> input = Noise(2 * 4800, 4);
  // Sample i*2 is channel 1 of frame i, and i*2+1 is channel 2.
  for (size_t i : {100, 2000, 4000}) input[i * 2] = 1.5f;  // channel 1
  input[3000 * 2 + 1] = -2.0f;                              // channel 2
  WriteFloatWav(dir_ / "in.wav", 48000, 2, input);
  const Output out = Render(filter, dir_ / "in.wav", dir_ / "out.wav", "--out-format int16");
  ASSERT_EQ(out.status, 0) << out.error;
  // The peaks in dBFS are 20 log10(1.5) ≈ 3.52 and 20 log10(2) ≈ 6.02. In int16 output each of
  // these samples counts as clipped, 3 + 1 = 4 in all.
  EXPECT_NE(out.text.find("channel 1: peak 3.52 dBFS, 3 samples clipped"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("channel 2: peak 6.02 dBFS, 1 samples clipped"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("clipped samples: 4 (limited to full scale"), std::string::npos) << out.text;
}

TEST_F(Tools, RenderShowsItsProgressOnATerminalAndNotOnAPipe) {
  if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "script (util-linux) is not installed";
  const fs::path filter = Write("unity.xml", kUnityFilter);
  // 5 s of stereo at 48 kHz, so the progress line ends at "0:05.0 of 0:05.0".
  WriteFloatWav(dir_ / "in.wav", 48000, 2, Noise(2 * 48000 * 5, 5));
  const std::string command = std::string(TAVRO_RENDER) + " --filter " + Quote(filter) + " --in " +
                              Quote(dir_ / "in.wav") + " --out " + Quote(dir_ / "out.wav");
  // Under a pseudo-terminal: the line is redrawn in place, and cleared before the summary.
  const Output terminal = Run("script -qec \"" + command + "\" /dev/null");
  ASSERT_EQ(terminal.status, 0) << terminal.text;
  EXPECT_NE(terminal.text.find("\rtavro-render: 100.0%  0:05.0 of 0:05.0"), std::string::npos) << terminal.text;
  EXPECT_NE(terminal.text.find("x real time, 0:00.0 left"), std::string::npos) << terminal.text;
  // A carriage return followed by the erase-to-end-of-line escape clears the progress line.
  EXPECT_NE(terminal.text.find("\r\033[K"), std::string::npos);
  EXPECT_NE(terminal.text.find("real-time factor"), std::string::npos);
  // Through a pipe, standard error is not a terminal, so no percent sign may appear.
  const Output pipe = Run(command + " 2>&1 | cat");
  EXPECT_EQ(pipe.text.find('%'), std::string::npos) << pipe.text;
  EXPECT_NE(pipe.text.find("real-time factor"), std::string::npos);
}

// The peak resident size of a program run to its end, in KiB.
long PeakResidentKiB(const std::vector<std::string>& arguments) {
  // Runs the program with all three standard streams on /dev/null. execv takes argv[0] as a path
  // and does not search PATH.
  const pid_t child = fork();
  if (child == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  // wait4 collects the child's resource usage. The function returns -1 unless the program exits
  // normally with status 0; otherwise it returns ru_maxrss, which Linux gives in KiB.
  if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return usage.ru_maxrss;
}

TEST_F(Tools, RenderMemoryStaysTheSameWhateverTheLength) {
  ASSERT_EQ(Run(std::string(TAVRO_MAKE_FILTERS) + " " + Quote(dir_)).status, 0);
  std::map<int, long> peak;
  for (int seconds : {60, 600}) {
    // Mono 16-bit at 48 kHz, written a second at a time.
    const fs::path in = dir_ / ("in" + std::to_string(seconds) + ".wav");
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(in.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    std::vector<short> second(48000);
    // A fixed pattern that repeats for every second of the file.
    for (size_t i = 0; i < second.size(); ++i) second[i] = short((i * 7919) % 20000 - 10000);
    for (int s = 0; s < seconds; ++s) sf_writef_short(file, second.data(), 48000);
    sf_close(file);
    const fs::path out = dir_ / "out.wav";
    peak[seconds] = PeakResidentKiB(
        {TAVRO_RENDER, "--filter", (dir_ / "Desk.xml").string(), "--in", in.string(), "--out", out.string()});
    ASSERT_GT(peak[seconds], 0) << "the render failed";
    // Each input is removed before the next one is made. The 600 s file alone takes 600 × 48000 ×
    // 2 bytes, about 57.6 MB.
    fs::remove(in);
    fs::remove(out);
  }
  // The two peaks must differ by less than 10 % of the 60 s peak. With 20000 KiB for 60 s, the 600
  // s run must stay between 18000 and 22000 KiB.
  EXPECT_LT(std::fabs(double(peak[600] - peak[60])) / double(peak[60]), 0.10)
      << "peak resident size: " << peak[60] << " KiB for 60 s, " << peak[600] << " KiB for 600 s";
}

}  // namespace
