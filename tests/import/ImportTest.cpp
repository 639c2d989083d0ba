// tavro-import: the EQ text as programs write it, and the tool run as a user
// runs it. Its coefficient sets are read back with the filter-file reader and
// checked against references computed here in double precision: a delayed
// impulse, the cookbook biquads evaluated on the unit circle, and the
// magnitude of the other set.
#include "Peq.h"

#include "tavro/filter/FIIRFilter.h"
#include "tavro/filter/FilterFile.h"
#include "tavro/parser/FIIR.h"
#include "tavro/test/Command.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using tavro::test::quoted;
// Angles below are built from this constant in double precision, so the references stay more exact
// than the float taps they are checked against.
constexpr double kPi = 3.14159265358979323846;
// The four rates at which every coefficient set is expected. With a linear-phase and a
// minimum-phase set per rate, each channel should hold 8 sets.
constexpr uint32_t kRates[] = {44100, 48000, 88200, 96000};

// --- the EQ text -----------------------------------------------------------------

TEST(EqualiserText, ReadsTheFormsProgramsWriteAndNamesTheLineItCannotRead) {
  using tavro::import::BandType;
  const std::string text =
      "Filter Settings file\n"
      "\n"
      "Room EQ V5.20\n"
      "Notes: a room, measured twice\n"
      "Preamp: -6.5 dB\r\n"
      "Filter  1: ON  PK       Fc   63.5 Hz  Gain  -5.0 dB  Q  4.00\n"
      "Filter  2: ON  None\n"
      "Filter  3: OFF PK       Fc   100 Hz  Gain  3.0 dB  Q  1.00\n"
      "Filter 4: ON LS 12dB Fc 80 Hz Gain 2.0 dB\n"
      "Filter 5: ON HSC 6 dB Fc 8 kHz Gain -2 dB\n"
      "Filter 6: ON PK Fc 1000 Hz Gain 1.5 dB BW Oct 1.0\n"
      "Filter 7: ON LPQ Fc 18000 Hz Q 0.5\n"
      "Filter 8: ON HP Fc 20 Hz\n"
      "Filter 9: ON NO Fc 50 Hz\n"
      "Filter: ON AP Fc 300 Hz Q 2\n";
  tavro::import::Equaliser equaliser;
  std::string error;
  // The parser fills `equaliser` and returns true; on failure it returns false and leaves the
  // message in `error`, which the assertion prints.
  ASSERT_TRUE(tavro::import::ParseEqualiser(text, equaliser, error)) << error;
  EXPECT_DOUBLE_EQ(equaliser.preampDb, -6.5);
  // Each expected band holds its type, its frequency in Hz (so "8 kHz" becomes 8000), its gain,
  // its Q and the 1-based line it came from. The Q of a shelf without Q comes from its slope. For
  // HSC 6 dB: A ≈ 0.891 and 1/A ≈ 1.122, so Q = 1/sqrt(2.013·1 + 2) ≈ 0.499. For "BW Oct 1.0": Q =
  // sqrt(2)/(2−1) ≈ 1.414.
  const struct {
    BandType type;
    double frequency, gainDb, q;
    int line;
  } expected[] = {
      {BandType::Peaking, 63.5, -5.0, 4.0, 6},
      {BandType::LowShelf, 80, 2.0, 1 / std::sqrt(2.0), 9},  // 12 dB per octave: the steepest shelf, S = 1
      // 6 dB per octave: S = 0.5 with A = 10^(-2/40).
      {BandType::HighShelf, 8000, -2.0,
       1 / std::sqrt((std::pow(10, -2.0 / 40) + std::pow(10, 2.0 / 40)) * (1 / 0.5 - 1) + 2), 10},
      {BandType::Peaking, 1000, 1.5, std::sqrt(2.0) / (2.0 - 1.0), 11},  // one octave
      {BandType::LowPass, 18000, 0, 0.5, 12},
      {BandType::HighPass, 20, 0, 1 / std::sqrt(2.0), 13},
      {BandType::Notch, 50, 0, 30, 14},
      {BandType::AllPass, 300, 0, 2, 15},
  };
  // Asserted first so that indexing `bands[i]` below stays in range. Eight bands out of ten Filter
  // lines means the OFF and None lines were dropped.
  ASSERT_EQ(equaliser.bands.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    const auto& band = equaliser.bands[i];
    EXPECT_EQ(band.type, expected[i].type);
    EXPECT_DOUBLE_EQ(band.frequency, expected[i].frequency);
    EXPECT_DOUBLE_EQ(band.gainDb, expected[i].gainDb);
    // Q is compared with a tolerance because both sides reach it through pow and sqrt, which may
    // round differently.
    EXPECT_NEAR(band.q, expected[i].q, 1e-12);
    EXPECT_EQ(band.line, expected[i].line);
  }

  const struct {
    const char* text;
    const char* error;
  } refused[] = {
      {"Filter 1: ON XX Fc 100 Hz", "line 1: unknown filter type XX"},
      {"\nFilter 1: ON PK Gain 3 dB Q 1", "line 2: no Fc"},
      {"Filter 1: ON PK Fc 100 Hz Q 1", "line 1: no Gain"},
      {"Filter 1: ON PK Fc 100 Hz Gain 3 dB", "line 1: no Q or BW"},
      {"Filter 1: ON PK Fc abc Hz Gain 3 dB Q 1", "line 1: Fc needs a frequency"},
      {"Filter 1: ON PK Fc 100 Hz Gain 3 dB Q 0", "line 1: Q needs a value above 0"},
      {"Filter 1: ON PK Fc 100 Hz Gain 3 dB Q 1 Extra", "line 1: unexpected Extra"},
      {"Preamp: loud", "line 1: Preamp needs a gain in dB"},
  };
  // The same `equaliser` and `error` are reused. `rfind(prefix, 0) == 0` is a starts-with test, so
  // the message may go on after the expected part.
  for (const auto& r : refused) {
    EXPECT_FALSE(tavro::import::ParseEqualiser(r.text, equaliser, error)) << r.text;
    EXPECT_EQ(error.rfind(r.error, 0), 0u) << error;
  }
}

// --- the tool --------------------------------------------------------------------

struct Set {
  // Taps are widened from float on copy so that Dft sums in double. Sections keep the reader's raw
  // floats.
  std::vector<double> taps;
  std::vector<float> sections;
};

struct Channel {
  std::string name;
  int number = 0;
  float gainDb = 0, delayMs = 0, maxFilterGainDb = 0;
  // One set per (rate, minimum phase) pair; `at()` throws on a missing pair, which fails the test
  // that asked for it.
  std::map<std::pair<uint32_t, bool>, Set> sets;  // (rate, minimum phase)
};

// Everything a filter file holds, as the reader hands it over.
struct FileContents : tavro::parser::FIIR::IFIIRCallback {
  unsigned GetWantedParts() override { return 7; }
  // Null strings become empty so the tests can compare without dereferencing null. The fourth and
  // sixth strings are ignored.
  bool OnHeader(const char* project, const char* technology, int32_t count, const char*, const char* file,
                const char*) override {
    projectName = project ? project : "";
    this->technology = technology ? technology : "";
    channelCount = count;
    fileName = file ? file : "";
    return true;
  }
  bool OnChannel(int32_t, const char* name, int32_t number, float gain, float delay, float maxGain) override {
    // Channels are appended in the order the reader reports them; their sets are filled by later
    // calls.
    channels.push_back({name ? name : "", number, gain, delay, maxGain, {}});
    return true;
  }
  bool OnCoefficients(int32_t, int32_t rate, bool minPhase, const float* taps, unsigned n, const float* sections,
                      unsigned s) override {
    // Coefficients go to the last channel reported, so a channel must come before its sets. Each
    // section is four floats, so 4·s values are copied. A repeated (rate, phase) pair overwrites
    // the earlier set.
    channels.back().sets[{uint32_t(rate), minPhase}] = {{taps, taps + n}, {sections, sections + 4 * s}};
    return true;
  }
  std::string projectName, technology, fileName;
  int channelCount = 0;
  std::vector<Channel> channels;
};

// H(f) of FIR taps, summed in double precision.
std::complex<double> Dft(const std::vector<double>& taps, double frequency, double rate) {
  // Rather than calling polar for every tap, a unit phasor is turned by one step per tap.
  const std::complex<double> step = std::polar(1.0, -2 * kPi * frequency / rate);
  std::complex<double> phasor = 1.0, sum = 0.0;
  for (size_t n = 0; n < taps.size(); ++n) {
    sum += taps[n] * phasor;
    phasor *= step;
    // Every 1024 taps the phasor is rebuilt from its exact angle, so rounding drift from repeated
    // multiplication cannot build up over long filters. For example, after tap 1023 it is set to
    // the angle for tap 1024.
    if ((n & 1023) == 1023) phasor = std::polar(1.0, -2 * kPi * frequency / rate * double(n + 1));
  }
  return sum;
}

// For example, a magnitude of 0.5 gives −6.02 dB. A magnitude of zero gives −infinity.
double Db(std::complex<double> value) { return 20 * std::log10(std::abs(value)); }

std::vector<double> Frequencies(double rate) {
  std::vector<double> out;
  // Steps of 4% from 20 Hz give 177 points up to 20 kHz. At every rate in kRates, 0.475·rate is
  // above 20000 (44100 gives 20947.5), so 20 kHz is the limit for all of them.
  for (double f = 20; f <= std::min(20000.0, 0.475 * rate); f *= 1.04) out.push_back(f);
  return out;
}

// The cookbook's biquads, written out again here, on the unit circle.
std::complex<double> Analytic(const std::string& type, double fc, double gainDb, double q, double f, double rate) {
  // `a` is 10^(gain/40), the square root of the linear gain. `s` is the shelf term
  // 2·sqrt(a)·alpha, and it is used only by LS and HS.
  const double w0 = 2 * kPi * fc / rate, c = std::cos(w0), alpha = std::sin(w0) / (2 * q);
  const double a = std::pow(10.0, gainDb / 40), s = 2 * std::sqrt(a) * alpha;
  double b[3], d[3];
  if (type == "PK") {
    b[0] = 1 + alpha * a, b[1] = -2 * c, b[2] = 1 - alpha * a, d[0] = 1 + alpha / a, d[1] = -2 * c, d[2] = 1 - alpha / a;
  } else if (type == "LS") {
    b[0] = a * ((a + 1) - (a - 1) * c + s), b[1] = 2 * a * ((a - 1) - (a + 1) * c), b[2] = a * ((a + 1) - (a - 1) * c - s);
    d[0] = (a + 1) + (a - 1) * c + s, d[1] = -2 * ((a - 1) + (a + 1) * c), d[2] = (a + 1) + (a - 1) * c - s;
  } else if (type == "HS") {
    b[0] = a * ((a + 1) + (a - 1) * c + s), b[1] = -2 * a * ((a - 1) + (a + 1) * c), b[2] = a * ((a + 1) + (a - 1) * c - s);
    d[0] = (a + 1) - (a - 1) * c + s, d[1] = 2 * ((a - 1) - (a + 1) * c), d[2] = (a + 1) - (a - 1) * c - s;
  } else if (type == "LP") {
    b[0] = (1 - c) / 2, b[1] = 1 - c, b[2] = (1 - c) / 2, d[0] = 1 + alpha, d[1] = -2 * c, d[2] = 1 - alpha;
  } else if (type == "HP") {
    b[0] = (1 + c) / 2, b[1] = -(1 + c), b[2] = (1 + c) / 2, d[0] = 1 + alpha, d[1] = -2 * c, d[2] = 1 - alpha;
  } else {  // NO
    b[0] = 1, b[1] = -2 * c, b[2] = 1, d[0] = 1 + alpha, d[1] = -2 * c, d[2] = 1 - alpha;
  }
  // H is evaluated as a ratio of polynomials in z⁻¹ = e^(−jω). Because it is a ratio, the
  // coefficients need no division by d[0].
  const std::complex<double> z1 = std::polar(1.0, -2 * kPi * f / rate), z2 = z1 * z1;
  return (b[0] + b[1] * z1 + b[2] * z2) / (d[0] + d[1] * z1 + d[2] * z2);
}

class Import : public ::testing::Test {
 protected:
  // Fails before any test body runs if the scratch folder gave no path.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  fs::path Text(const std::string& name, const std::string& text) {
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before its path is handed to the tool. A file of the same name is overwritten.
    std::ofstream(dir_ / name) << text;
    return dir_ / name;
  }
  // `samples` is interleaved, one value per channel per frame, so the frame count is
  // `samples.size()` divided by `channels`.
  fs::path Wav(const std::string& name, uint32_t rate, int channels, const std::vector<double>& samples) {
    SF_INFO info{};
    info.samplerate = int(rate);
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open((dir_ / name).c_str(), SFM_WRITE, &info);
    EXPECT_NE(file, nullptr);
    sf_writef_double(file, samples.data(), sf_count_t(samples.size() / size_t(channels)));
    sf_close(file);
    return dir_ / name;
  }
  tavro::test::CommandOutput RunImport(const std::string& arguments) {
    // The output always goes to `out.xml` in the scratch folder, and the tool runs with that
    // folder as its working directory. Arguments are passed through as written, so callers quote
    // their paths.
    return tavro::test::runCommand(std::string(TAVRO_IMPORT) + " --out " + quoted(dir_ / "out.xml") + " " + arguments,
                                   dir_);
  }
  FileContents Read() {
    std::ifstream in(dir_ / "out.xml");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    FileContents contents;
    // EXPECT rather than ASSERT, so a failed parse still returns whatever was read and the
    // caller's checks report too.
    EXPECT_EQ(tavro::parser::FIIR::Parse(text.c_str(), contents), tavro::parser::FIIR::EResult::Ok);
    return contents;
  }
  // Declared before `dir_` so it is built first; `dir_`'s initialiser depends on that order.
  const tavro::test::ScratchFolder scratch_;
  const fs::path dir_ = scratch_.path();
};

TEST_F(Import, AKnownImpulseImportsToItsOwnTapsAndToABandLimitedCopyAtTheOtherRates) {
  // 0.5 after 3000 samples at 48 kHz, in a file with silence after it.
  std::vector<double> impulse(8000, 0.0);
  impulse[3000] = 0.5;
  const auto out = RunImport("--channel Mono=" + quoted(Wav("impulse.wav", 48000, 1, impulse)));
  ASSERT_EQ(out.status, 0) << out.error;
  const FileContents file = Read();
  ASSERT_EQ(file.channels.size(), 1u);
  const Channel& channel = file.channels[0];
  // Four rates times two phase kinds.
  EXPECT_EQ(channel.sets.size(), 8u);

  const std::vector<double>& own = channel.sets.at({48000, false}).taps;
  // The 4,999 silent samples after the impulse are gone, but the 3000-sample delay before it is
  // kept.
  ASSERT_EQ(own.size(), 3001u);
  EXPECT_EQ(own[3000], 0.5);
  EXPECT_EQ(std::count(own.begin(), own.end(), 0.0), 3000);
  const std::vector<double>& ownMinimum = channel.sets.at({48000, true}).taps;
  // The expected minimum-phase set is the impulse without its delay: one tap of 0.5.
  ASSERT_EQ(ownMinimum.size(), 1u);  // a delay has no minimum phase
  EXPECT_NEAR(ownMinimum[0], 0.5, 1e-9);

  for (uint32_t rate : {44100u, 88200u, 96000u}) {
    SCOPED_TRACE(rate);
    const std::vector<double>& taps = channel.sets.at({rate, false}).taps;
    const auto peak = std::max_element(taps.begin(), taps.end(), [](double a, double b) { return std::fabs(a) < std::fabs(b); });
    // The peak should be at 3000·rate/48000. For example, 44100 gives 2756.25, and 96000 gives
    // 6000.
    EXPECT_NEAR(double(peak - taps.begin()), 3000.0 * rate / 48000, 0.5);  // the same delay, to the sample
    double worst = 0;
    // Reference: 20·log10(0.5) ≈ −6.02 dB at every frequency.
    for (double f : Frequencies(rate)) worst = std::max(worst, std::fabs(Db(Dft(taps, f, rate)) - 20 * std::log10(0.5)));
    EXPECT_LT(worst, 0.01) << "dB from a flat -6.02 dB, 20 Hz .. 20 kHz";
  }
}

TEST_F(Import, EachEqBandImportsToAnFirWithTheBandsAnalyticResponseAtEveryRate) {
  const struct {
    const char* line;
    const char* type;
    double fc, gainDb, q;
  } bands[] = {
      {"PK Fc 63.5 Hz Gain -5.0 dB Q 4.00", "PK", 63.5, -5.0, 4.0},
      {"PK Fc 2500 Hz Gain 6 dB Q 0.7", "PK", 2500, 6.0, 0.7},
      {"LS Fc 100 Hz Gain 4 dB", "LS", 100, 4.0, 1 / std::sqrt(2.0)},
      {"HS Fc 6000 Hz Gain -3 dB Q 0.9", "HS", 6000, -3.0, 0.9},
      {"LP Fc 15000 Hz", "LP", 15000, 0, 1 / std::sqrt(2.0)},
      {"HP Fc 40 Hz Q 0.6", "HP", 40, 0, 0.6},
      {"NO Fc 1000 Hz Q 5", "NO", 1000, 0, 5},
  };
  for (const auto& band : bands) {
    SCOPED_TRACE(band.line);
    // Each band gets a fresh one-line EQ file and a fresh run; `out.xml` is overwritten each time.
    const auto out = RunImport("--eq Speaker=" + quoted(Text("eq.txt", std::string("Filter 1: ON ") + band.line + "\n")));
    ASSERT_EQ(out.status, 0) << out.error;
    const FileContents file = Read();
    ASSERT_EQ(file.channels.size(), 1u);
    for (uint32_t rate : kRates) {
      const std::vector<double>& taps = file.channels[0].sets.at({rate, false}).taps;
      double worst = 0, at = 0;
      for (double f : Frequencies(rate)) {
        const double expected = Db(Analytic(band.type, band.fc, band.gainDb, band.q, f, rate));
        // Near the notch the reference drops steeply, and small errors there would give large dB
        // differences, so points below −30 dB are skipped.
        if (expected < -30) continue;  // the notch's depth
        const double difference = std::fabs(Db(Dft(taps, f, rate)) - expected);
        if (difference > worst) worst = difference, at = f;
      }
      EXPECT_LT(worst, 0.05) << rate << " Hz, " << taps.size() << " taps: worst at " << at << " Hz";
    }
  }
}

TEST_F(Import, TheMinimumPhaseSetKeepsTheMagnitudeAndHoldsItsEnergyFirst) {
  // A room-like response at 44.1 kHz: the direct sound 5 ms late, reflections,
  // a decaying tail; and six EQ bands.
  std::vector<double> response(8192, 0.0);
  // A fixed seed and a fixed linear congruential step make the noise the same on every run.
  uint32_t seed = 7;
  for (size_t n = 220; n < response.size(); ++n) {
    seed = seed * 1664525u + 1013904223u;
    // The top 24 bits of the seed give a value in [0, 1), centred by subtracting 0.5 and scaled to
    // ±0.05. It decays with a time constant of 900 samples, about 20 ms at 44.1 kHz. Sample 220 is
    // the 5 ms delay.
    response[n] = 0.1 * (double(seed >> 8) / double(1 << 24) - 0.5) * std::exp(-double(n - 220) / 900.0);
  }
  response[220] += 0.9, response[400] += 0.3, response[731] -= 0.2;
  const auto eq = Text("eq.txt",
                       "Preamp: -4 dB\n"
                       "Filter 1: ON PK Fc 45 Hz Gain -6 dB Q 5\n"
                       "Filter 2: ON PK Fc 110 Hz Gain -4 dB Q 3\n"
                       "Filter 3: ON PK Fc 240 Hz Gain 2 dB Q 2\n"
                       "Filter 4: ON LS Fc 60 Hz Gain 3 dB\n"
                       "Filter 5: ON HS Fc 9000 Hz Gain -2 dB\n"
                       "Filter 6: ON PK Fc 3000 Hz Gain -1.5 dB Q 1.4\n");
  // The WAV and the EQ are both named Room, so they are expected to combine into one channel.
  const auto out = RunImport("--channel Room=" + quoted(Wav("room.wav", 44100, 1, response)) + " --eq Room=" + quoted(eq));
  ASSERT_EQ(out.status, 0) << out.error;
  const FileContents file = Read();
  for (uint32_t rate : kRates) {
    SCOPED_TRACE(rate);
    const std::vector<double>& linear = file.channels[0].sets.at({rate, false}).taps;
    const std::vector<double>& minimum = file.channels[0].sets.at({rate, true}).taps;
    double worst = 0;
    // Both sets must have the same magnitude, to within 0.1 dB at every point.
    for (double f : Frequencies(rate)) worst = std::max(worst, std::fabs(Db(Dft(linear, f, rate)) - Db(Dft(minimum, f, rate))));
    EXPECT_LT(worst, 0.1) << "dB between the two sets";
    auto firstTenth = [](const std::vector<double>& taps) {
      double first = 0, all = 0;
      // Energy in the first tenth of the taps goes to `first` and the rest to `all`, so the result
      // is the first tenth's share of the whole. For example, with 1000 taps, taps 0..99 count as
      // the first tenth.
      for (size_t n = 0; n < taps.size(); ++n) (n < taps.size() / 10 ? first : all) += taps[n] * taps[n];
      return first / (first + all);
    };
    EXPECT_GT(firstTenth(minimum), 0.9);
    // The linear set keeps the 5 ms delay before its energy, so its share should be smaller.
    EXPECT_LT(firstTenth(linear), firstTenth(minimum));
  }
}

TEST_F(Import, TheWrittenFileReadsBackWithTheValuesWrittenAndWarnsOfABoost) {
  std::vector<double> stereo(2 * 400, 0.0);
  // Index 2·10 is frame 10 of channel 1, and 2·20+1 is frame 20 of channel 2.
  stereo[2 * 10] = 1.0, stereo[2 * 20 + 1] = 0.5;  // channel 1 and channel 2 of one file
  const fs::path pair = Wav("pair.wav", 96000, 2, stereo);
  const auto boost = Text("boost.txt", "Filter 1: ON PK Fc 1000 Hz Gain 6 dB Q 1\n");
  // The name and technology hold &, quotes and angle brackets, which must survive writing and
  // reading back. Single quotes keep the shell from reading them.
  const auto out = RunImport("--name 'Den & \"Study\" <2>' --technology 'REW <export>' --channel Left=" + quoted(pair) +
                           ":1 --channel Right=" + quoted(pair) + ":2 --eq Sub=" + quoted(boost) +
                           " --eq Left=" + quoted(boost) + " --gain-db Right=-1.5 --delay-ms Sub=2.25");
  ASSERT_EQ(out.status, 0) << out.error;
  EXPECT_NE(out.text.find("3 channels, 8 coefficient sets"), std::string::npos) << out.text;
  // Left has a +6 dB peak. Right has only its 0.5 sample, so its largest filter gain is about
  // −6.02 dB and it gets no warning.
  EXPECT_NE(out.error.find("warning: channel Left boosts by up to 6.0 dB: keep the controller's DSP gain at -6.0 dB"),
            std::string::npos)
      << out.error;
  EXPECT_EQ(out.error.find("channel Right boosts"), std::string::npos) << out.error;

  const FileContents file = Read();
  EXPECT_EQ(file.projectName, "Den & \"Study\" <2>");
  EXPECT_EQ(file.technology, "REW <export>");
  // The name of the `--out` file without its folder.
  EXPECT_EQ(file.fileName, "out.xml");
  EXPECT_EQ(file.channelCount, 3);
  ASSERT_EQ(file.channels.size(), 3u);
  const struct {
    const char* name;
    float gainDb, delayMs, maxGainDb;
  } expected[] = {{"Left", 0, 0, 6.0f}, {"Right", -1.5f, 0, -6.02f}, {"Sub", 0, 2.25f, 6.0f}};
  for (size_t c = 0; c < 3; ++c) {
    SCOPED_TRACE(expected[c].name);
    const Channel& channel = file.channels[c];
    EXPECT_EQ(channel.name, expected[c].name);
    // Numbers 1..3 in the order Left, Right, Sub, which is the order of `expected`.
    EXPECT_EQ(channel.number, int(c + 1));
    EXPECT_EQ(channel.gainDb, expected[c].gainDb);
    EXPECT_EQ(channel.delayMs, expected[c].delayMs);
    // A tolerance of 0.02, because 20·log10(0.5) is −6.0206, not −6.02.
    EXPECT_NEAR(channel.maxFilterGainDb, expected[c].maxGainDb, 0.02);
    ASSERT_EQ(channel.sets.size(), 8u);
    for (const auto& [key, set] : channel.sets)
      EXPECT_EQ(set.sections, std::vector<float>(4, 0.0f)) << "one all-zero section";
  }
  // Channel 2 of the file at its own rate: its one sample, later by the
  // silence that lets the other rates keep all of it (said in the report).
  const std::vector<double>& right = file.channels[1].sets.at({96000, false}).taps;
  // Every tap is zero except the last, which is Right's sample of 0.5.
  EXPECT_EQ(std::count(right.begin(), right.end(), 0.0), std::ptrdiff_t(right.size() - 1));
  EXPECT_EQ(right.back(), 0.5);
  EXPECT_NE(out.text.find("ms later (it starts too soon to resample whole)"), std::string::npos) << out.text;

  // The filter slots' summary and the collector that builds the filters take it.
  EXPECT_EQ(tavro::test::runCommand(std::string(TAVRO_FILTERINFO) + " " + quoted(dir_ / "out.xml"), dir_).status, 0);
  tavro::filter::CFIIRFilter collector;
  // The file must also load through the filter reader that fills `collector`'s tables.
  EXPECT_EQ(tavro::filter::ReadFilterFile((dir_ / "out.xml").string(), collector), tavro::filter::EResult::Ok);
  EXPECT_EQ(collector.minimumPhaseTable.size(), 3u);
  // Index 2 is Sub, the only channel given a delay.
  EXPECT_EQ(collector.nonMinimumPhaseTable.at(2).delayMs, 2.25f);
}

TEST_F(Import, RefusesWhatItCannotUseWithTheStatusOfItsProblem) {
  std::vector<double> stereo(2 * 100, 0.0);
  stereo[0] = 1.0;
  const std::string pair = quoted(Wav("pair.wav", 48000, 2, stereo));
  const std::string silent = quoted(Wav("silent.wav", 48000, 1, std::vector<double>(100, 0.0)));
  const std::string eq = quoted(Text("eq.txt", "Filter 1: ON PK Fc 100 Hz Gain 1 dB Q 1\n"));
  const std::string badEq = quoted(Text("bad.txt", "Preamp: 0 dB\nFilter 1: ON ZZ Fc 100 Hz\n"));
  Text("noise.wav", "this is not a sound");
  // In these cases, status 64 marks bad arguments, 65 an input that is present but unusable, and
  // 66 an input that cannot be opened.
  const struct {
    std::string arguments;
    int status;
    const char* said;
  } cases[] = {
      {"", 64, "no channel"},
      {"--channel Left=" + quoted(dir_ / "absent.wav"), 66, "absent.wav"},
      {"--eq Left=" + quoted(dir_ / "absent.txt"), 66, "absent.txt"},
      {"--channel Left=" + quoted(dir_ / "noise.wav"), 65, "noise.wav"},
      {"--channel Left=" + silent, 65, "silent"},
      {"--eq Left=" + badEq, 65, "line 2: unknown filter type ZZ"},
      {"--channel Left=" + pair, 64, "has 2 channels"},
      {"--channel Left=" + pair + ":3", 64, "has no channel 3"},
      {"--channel Left=" + pair + ":1 --channel Left=" + pair + ":2", 64, "named twice"},
      {"--eq Left=" + eq + " --gain-db Right=2", 64, "no channel named Right"},
      {"--eq Left=" + eq + " --gain-db Left", 64, "--gain-db"},
      {"--eq Left=" + eq + " --taps 0", 64, "--taps"},
      {"--eq Left=" + eq + " --plot picture.jpg", 64, "--plot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const auto out = RunImport(c.arguments);
    EXPECT_EQ(out.status, c.status) << out.error;
    EXPECT_NE(out.error.find(c.said), std::string::npos) << out.error;
    // Every case fails, so no output file may appear.
    EXPECT_FALSE(fs::exists(dir_ / "out.xml"));
  }
}

TEST_F(Import, DrawsWhatItImportedAsPngOrSvg) {
  std::vector<double> response(2000, 0.0);
  response[100] = 0.8, response[300] = 0.2;
  const std::string arguments = "--channel Left=" + quoted(Wav("left.wav", 44100, 1, response)) + " --eq Right=" +
                                quoted(Text("eq.txt", "Filter 1: ON PK Fc 80 Hz Gain -6 dB Q 3\n"));
  auto out = RunImport(arguments + " --plot " + quoted(dir_ / "picture.png"));
  ASSERT_EQ(out.status, 0) << out.error;
  const std::string png = tavro::test::fileText(dir_ / "picture.png");
  // The file must start with the PNG signature.
  EXPECT_EQ(png.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
  // More than 10,000 bytes, taken to mean a drawn picture rather than just a header.
  EXPECT_GT(png.size(), 10000u);
  out = RunImport(arguments + " --plot " + quoted(dir_ / "picture.svg"));
  ASSERT_EQ(out.status, 0) << out.error;
  const std::string svg = tavro::test::fileText(dir_ / "picture.svg");
  EXPECT_NE(svg.find("<svg"), std::string::npos);
  EXPECT_NE(svg.find("</svg>"), std::string::npos);
  // Run without RunImport so `out.xml` is not the target. A plot into a folder that does not exist
  // must end with status 73.
  EXPECT_EQ(tavro::test::runCommand(std::string(TAVRO_IMPORT) + " --out " + quoted(dir_ / "x.xml") + " " + arguments +
                                        " --plot " + quoted(dir_ / "no/such/folder.png"),
                                    dir_)
                .status,
            73);
}

}  // namespace
