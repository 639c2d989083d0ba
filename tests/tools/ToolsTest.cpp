// tavro-make-filters and tavro-filterinfo (and tavro-render where built), run
// as programs on files in a temporary folder.
#include "tavro/parser/FIIR.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace {

struct Output {
  int status;
  std::string text;
};

Output RunTool(const std::string& command) {
  Output out{-1, {}};
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return out;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.text.append(buffer, n);
  const int status = pclose(pipe);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

std::string Quote(const fs::path& path) { return "'" + path.string() + "'"; }

class Tools : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tavro-tools-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
    return dir_ / name;
  }
  nlohmann::json Info(const fs::path& file, int expectedStatus) {
    const Output out = RunTool(std::string(TAVRO_FILTERINFO) + " " + Quote(file) + " --json --coefficients");
    EXPECT_EQ(out.status, expectedStatus) << out.text;
    return nlohmann::json::parse(out.text, nullptr, false);
  }
  fs::path dir_;
};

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
  EXPECT_EQ(info["sets"][0]["taps"], nlohmann::json::parse("[0.1, 0.2, 0.2]"));
  EXPECT_EQ(info["sets"][0]["sections"], nlohmann::json::parse("[[0.5, 0.25, 1, 0]]"));
  EXPECT_EQ(info["phaseKinds"], nlohmann::json::parse(R"({"nonMinimum": false, "minimum": true})"));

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
  for (const auto& f : failures) {
    info = Info(Write("bad.xml", f.text), f.result);
    EXPECT_EQ(info["result"], f.result);
    EXPECT_EQ(info["resultName"], f.name);
  }
  EXPECT_EQ(RunTool(std::string(TAVRO_FILTERINFO) + " " + Quote(dir_ / "absent.xml")).status, 66);
  EXPECT_EQ(RunTool(std::string(TAVRO_FILTERINFO)).status, 64);
}

TEST_F(Tools, ExampleFiltersAreValidAndComplete) {
  ASSERT_EQ(RunTool(std::string(TAVRO_MAKE_FILTERS) + " " + Quote(dir_)).status, 0);
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    SCOPED_TRACE(entry.path().string());
    ++files;
    const nlohmann::json info = Info(entry.path(), 0);
    ASSERT_FALSE(info.is_discarded());
    EXPECT_EQ(info["sampleRates"], nlohmann::json::parse("[44100, 48000, 88200, 96000]"));
    EXPECT_EQ(info["phaseKinds"], nlohmann::json::parse(R"({"nonMinimum": true, "minimum": true})"));
    EXPECT_EQ(info["channels"].size(), info["channelCount"].get<size_t>());
    EXPECT_EQ(info["sets"].size(), 8 * info["channelCount"].get<size_t>());
  }
  EXPECT_EQ(files, 3u);
}

// --- tavro-render -----------------------------------------------------------

void Put32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
void Put16(std::string& out, uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); }

void WriteFloatWav(const fs::path& path, uint32_t rate, uint16_t channels, const std::vector<float>& samples) {
  std::string h = "RIFF";
  Put32(h, uint32_t(36 + samples.size() * 4));
  h += "WAVEfmt ";
  Put32(h, 16);
  Put16(h, 3);
  Put16(h, channels);
  Put32(h, rate);
  Put32(h, rate * channels * 4);
  Put16(h, uint16_t(channels * 4));
  Put16(h, 32);
  h += "data";
  Put32(h, uint32_t(samples.size() * 4));
  std::ofstream out(path, std::ios::binary);
  out.write(h.data(), std::streamsize(h.size()));
  out.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * 4));
}

// The float samples of a WAV file that tavro-render wrote.
std::vector<float> ReadFloatWav(const fs::path& path, uint32_t& channels) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  channels = 0;
  if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0) return {};
  uint16_t format, count;
  std::memcpy(&format, bytes.data() + 20, 2);
  std::memcpy(&count, bytes.data() + 22, 2);
  const size_t data = bytes.find("data");
  if (format != 3 || data == std::string::npos) return {};
  uint32_t size;
  std::memcpy(&size, bytes.data() + data + 4, 4);
  std::vector<float> samples(size / 4);
  std::memcpy(samples.data(), bytes.data() + data + 8, samples.size() * 4);
  channels = count;
  return samples;
}

std::vector<float> Noise(size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
  std::vector<float> x(count);
  for (float& v : x) v = uniform(rng);
  return x;
}

struct Channel {
  float gainDb = 0, delayMs = 0;
  std::vector<float> taps, sections;
};

// The channels of a filter file with their coefficients at one rate and phase kind.
struct Coefficients : tavro::parser::FIIR::IFIIRCallback {
  Coefficients(int32_t rate, bool minPhase) : rate_(rate), minPhase_(minPhase) {}
  unsigned GetWantedParts() override { return 7; }
  bool OnHeader(const char*, const char*, int32_t, const char*, const char*, const char*) override { return true; }
  bool OnChannel(int32_t, const char*, int32_t number, float gain, float delay, float) override {
    current_ = uint32_t(number - 1);
    channels[current_].gainDb = gain;
    channels[current_].delayMs = delay;
    return true;
  }
  bool OnCoefficients(int32_t, int32_t rate, bool minPhase, const float* taps, unsigned n, const float* sections,
                      unsigned s) override {
    if (rate == rate_ && minPhase == minPhase_) {
      channels[current_].taps.assign(taps, taps + n);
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
  const size_t frames = in.size() / channels, n = c.taps.size(), s = c.sections.size() / 4;
  std::vector<double> x(frames), y(frames, 0.0), v1(s, 0.0), v2(s, 0.0);
  for (size_t i = 0; i < frames; ++i) x[i] = in[i * channels + channel];
  for (size_t i = 0; i < frames; ++i) {
    double sum = 0;
    for (size_t k = 0; k < n && k <= i; ++k) sum += c.taps[k] * x[i - k];
    const double u = i >= n ? x[i - n] : 0.0, u1 = i >= n + 1 ? x[i - n - 1] : 0.0;
    for (size_t q = 0; q < s; ++q) {
      const float* a = &c.sections[q * 4];
      const double v = a[2] * u + a[3] * u1 - a[0] * v1[q] - a[1] * v2[q];
      v2[q] = v1[q];
      v1[q] = v;
      sum += v;
    }
    y[i] = sum;
  }
  if (!gainDelay) return y;
  const double gain = std::pow(10.0, c.gainDb / 20.0);
  const size_t delay = size_t(c.delayMs * (rate / 1000.0f) + 0.5f);
  std::vector<double> out(frames, 0.0);
  for (size_t i = delay; i < frames; ++i) out[i] = gain * y[i - delay];
  return out;
}

TEST_F(Tools, RenderWithAUnityFilterReproducesTheInputBitForBit) {
  const fs::path filter = Write("unity.xml",
      "<Tavro><Kesta><Channel Number=\"1\"><Coefficients Topology=\"FIIR\" Fs=\"48000\"><FIR NbrOfTaps=\"1\">"
      "<taps>1</taps></FIR><IIR NbrOfSections=\"1\"><section>0 0 0 0</section></IIR></Coefficients></Channel>"
      "<Channel Number=\"2\"><Coefficients Topology=\"FIIR\" Fs=\"48000\"><FIR NbrOfTaps=\"1\">"
      "<taps>1</taps></FIR><IIR NbrOfSections=\"1\"><section>0 0 0 0</section></IIR></Coefficients></Channel>"
      "</Kesta></Tavro>");
  const std::vector<float> input = Noise(2 * 5000, 1);  // not a whole number of blocks
  WriteFloatWav(dir_ / "in.wav", 48000, 2, input);
  const Output out = RunTool(std::string(TAVRO_RENDER) + " --filter " + Quote(filter) + " --in " +
                             Quote(dir_ / "in.wav") + " --out " + Quote(dir_ / "out.wav"));
  ASSERT_EQ(out.status, 0) << out.text;
  EXPECT_NE(out.text.find("real-time factor"), std::string::npos);
  uint32_t channels;
  const std::vector<float> output = ReadFloatWav(dir_ / "out.wav", channels);
  EXPECT_EQ(channels, 2u);
  ASSERT_EQ(output.size(), input.size());
  EXPECT_EQ(std::memcmp(output.data(), input.data(), input.size() * 4), 0);

  // A rate the file has no coefficients for leaves the audio dry.
  WriteFloatWav(dir_ / "in44.wav", 44100, 2, input);
  ASSERT_EQ(RunTool(std::string(TAVRO_RENDER) + " --filter " + Quote(filter) + " --in " + Quote(dir_ / "in44.wav") +
                    " --out " + Quote(dir_ / "out44.wav") + " --master-gain-db 0").status, 0);
  EXPECT_EQ(ReadFloatWav(dir_ / "out44.wav", channels), input);

  // Unsupported or broken input is refused with a message, and nothing crashes.
  Write("bad.wav", "RIFF\x10\0\0\0WAVEjunk");
  EXPECT_EQ(RunTool(std::string(TAVRO_RENDER) + " --filter " + Quote(filter) + " --in " + Quote(dir_ / "bad.wav") +
                    " --out " + Quote(dir_ / "x.wav")).status, 1);
  EXPECT_EQ(RunTool(std::string(TAVRO_RENDER) + " --filter " + Quote(filter) + " --in " + Quote(dir_ / "in.wav") +
                    " --out " + Quote(dir_ / "x.wav") + " --variant nope").status, 2);
}

TEST_F(Tools, RenderMatchesADoubleReferenceWithTheExampleFilters) {
  ASSERT_EQ(RunTool(std::string(TAVRO_MAKE_FILTERS) + " " + Quote(dir_)).status, 0);
  const fs::path filter = dir_ / "Living room.xml";
  std::ifstream file(filter);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::vector<float> input = Noise(2 * 48000, 2);
  WriteFloatWav(dir_ / "in.wav", 48000, 2, input);
  const struct {
    const char* options;
    bool minPhase, gainDelay;
  } runs[] = {{"", false, true}, {" --kind min-latency --variant scalar1 --no-gain-delay", true, false},
              {" --variant simd", false, true}, {" --variant partitioned", false, true}};
  for (const auto& run : runs) {
    SCOPED_TRACE(run.options);
    Coefficients coefficients(48000, run.minPhase);
    ASSERT_EQ(tavro::parser::FIIR::Parse(text.c_str(), coefficients), tavro::parser::FIIR::EResult::Ok);
    ASSERT_EQ(RunTool(std::string(TAVRO_RENDER) + " --filter " + Quote(filter) + " --in " + Quote(dir_ / "in.wav") +
                      " --out " + Quote(dir_ / "out.wav") + run.options).status, 0);
    uint32_t channels;
    const std::vector<float> output = ReadFloatWav(dir_ / "out.wav", channels);
    ASSERT_EQ(output.size(), input.size());
    for (uint32_t c = 0; c < 2; ++c) {
      const std::vector<double> reference = Reference(coefficients.channels[c], input, c, 2, 48000, run.gainDelay);
      double error = 0, power = 0;
      for (size_t i = 0; i < reference.size(); ++i) {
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

}  // namespace
