// tavro-make-filters OUTDIR: writes example filter files of our own for the
// tests and the demo. Each file has several channels, coefficient sets for
// 44100, 48000, 88200 and 96000 Hz in both phase kinds, a short FIR and one or
// two room-mode cuts as IIR sections.
// tavro-make-filters --load=CHANNELS,TAPS,RATE OUTDIR: writes one filter of a
// given cost instead, "load-<CHANNELS>x<TAPS>-<RATE>.xml": every channel has
// TAPS taps (the direct sound and a faint decaying tail, so the sound passes
// nearly unchanged) at that one rate, in both phase kinds. Benchmarks and the
// real-time tests load the filtering engine with it.
#include "tavro/cli/Cli.h"

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

struct ChannelPlan {
  const char* name;
  int number;
  double gainDb, delayMs;
  std::vector<double> modesHz;  // room modes to cut
};

struct FilePlan {
  const char* fileName;
  const char* projectName;
  int baseTaps;  // non-minimum-phase tap count at 44.1/48 kHz; doubled at 88.2/96 kHz
  std::vector<ChannelPlan> channels;
};

std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", static_cast<float>(value));
  return text;
}

// FIR part. Minimum phase: the direct sound at tap 0 and a short decaying
// high-frequency tilt. Other: a linear-phase version of the same tilt,
// centred in the filter (a windowed-sinc low-pass mixed with a pass-through).
std::vector<double> FirTaps(int taps, bool minPhase, double rate, int channel) {
  std::vector<double> h(taps, 0.0);
  const double cutoff = (9000.0 + 1500.0 * channel) / rate;  // normalised
  if (minPhase) {
    h[0] = 0.8;
    const double decay = std::exp(-2.0 * kPi * cutoff);
    for (int k = 1; k < taps; ++k) h[k] = 0.2 * (1.0 - decay) * std::pow(decay, k - 1);
  } else {
    const int centre = (taps - 1) / 2;
    for (int k = 0; k < taps; ++k) {
      const double t = k - centre;
      const double sinc = t == 0 ? 2.0 * cutoff : std::sin(2.0 * kPi * cutoff * t) / (kPi * t);
      const double window = 0.42 - 0.5 * std::cos(2.0 * kPi * k / (taps - 1)) + 0.08 * std::cos(4.0 * kPi * k / (taps - 1));
      h[k] = 0.2 * sinc * window;
    }
    h[centre] += 0.8;
  }
  return h;
}

// A band-pass resonator at `hz` with a negative gain: added to the direct
// sound it cuts the mode. Returns a1, a2, b0, b1.
std::vector<double> ModeCut(double hz, double rate, double q, double gain) {
  const double omega = 2.0 * kPi * hz / rate;
  const double r = std::exp(-omega / (2.0 * q));
  const double b0 = gain * (1.0 - r * r) / 2.0;
  return {-2.0 * r * std::cos(omega), r * r, b0, -b0};
}

bool WriteTo(const std::filesystem::path& path, const FilePlan& plan) {
  std::ofstream out(path);
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Tavro>\n"
      << " <Kesta ProjectName=\"" << plan.projectName
      << "\" Technology=\"FIIR room correction (example)\" ChannelCount=\"" << plan.channels.size()
      << "\" CreationDate=\"2026-12-12\" FileName=\"" << plan.fileName
      << "\" NumberRepresentation=\"float32\">\n";
  for (const ChannelPlan& channel : plan.channels) {
    out << "  <Channel Name=\"" << channel.name << "\" Number=\"" << channel.number << "\" GaindB=\""
        << Number(channel.gainDb) << "\" Delayms=\"" << Number(channel.delayMs) << "\" MaxFilterGaindB=\"6\">\n";
    for (int rate : {44100, 48000, 88200, 96000}) {
      for (int minPhase : {0, 1}) {
        const int taps = (minPhase ? plan.baseTaps / 4 : plan.baseTaps) * (rate > 50000 ? 2 : 1) + channel.number;
        out << "   <Coefficients Topology=\"FIIR\" Fs=\"" << rate << "\" MinPhase=\"" << minPhase << "\">\n"
            << "    <FIR NbrOfTaps=\"" << taps << "\"><taps>[";
        const std::vector<double> h = FirTaps(taps, minPhase != 0, rate, channel.number);
        for (int k = 0; k < taps; ++k) out << (k ? " " : "") << Number(h[k]);
        out << "]</taps></FIR>\n    <IIR NbrOfSections=\"" << channel.modesHz.size() << "\">";
        for (double hz : channel.modesHz) {
          const std::vector<double> s = ModeCut(hz, rate, 6.0, -0.5);
          out << "<section>[" << Number(s[0]) << " " << Number(s[1]) << " " << Number(s[2]) << " "
              << Number(s[3]) << "]</section>";
        }
        out << "</IIR>\n   </Coefficients>\n";
      }
    }
    out << "  </Channel>\n";
  }
  out << " </Kesta>\n</Tavro>\n";
  out.close();
  return static_cast<bool>(out);
}

// Written under a temporary name and renamed when complete, so that a full
// disk leaves no half-written filter file under the name.
bool Write(const std::filesystem::path& directory, const FilePlan& plan) {
  const std::filesystem::path path = directory / plan.fileName;
  std::filesystem::path temporary = path;
  temporary += ".partial-" + std::to_string(::getpid());
  if (!WriteTo(temporary, plan)) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return false;
  }
  std::error_code error, ignored;
  std::filesystem::rename(temporary, path, error);
  if (error) std::filesystem::remove(temporary, ignored);
  return !error;
}

bool WriteLoad(const std::filesystem::path& path, int channels, int taps, int rate) {
  std::ofstream out(path);
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Tavro>\n"
      << " <Kesta ProjectName=\"Load\" Technology=\"FIIR room correction (load)\" ChannelCount=\"" << channels
      << "\" CreationDate=\"2026-12-12\" FileName=\"" << path.filename().string()
      << "\" NumberRepresentation=\"float32\">\n";
  std::uint32_t noise = 12345;
  for (int channel = 1; channel <= channels; ++channel) {
    out << "  <Channel Name=\"Channel " << channel << "\" Number=\"" << channel
        << "\" GaindB=\"0\" Delayms=\"0\" MaxFilterGaindB=\"6\">\n";
    std::string text;
    for (int k = 0; k < taps; ++k) {
      noise = noise * 1664525u + 1013904223u;
      const double tail = (double(noise >> 8) / double(1u << 24) - 0.5) * 1e-3 * std::exp(-8.0 * k / taps);
      text += (k ? " " : "") + Number(k == 0 ? 0.9 : tail);
    }
    for (int minPhase : {0, 1})
      out << "   <Coefficients Topology=\"FIIR\" Fs=\"" << rate << "\" MinPhase=\"" << minPhase << "\">\n"
          << "    <FIR NbrOfTaps=\"" << taps << "\"><taps>[" << text << "]</taps></FIR>\n"
          << "    <IIR NbrOfSections=\"1\"><section>[0 0 0 0]</section></IIR>\n   </Coefficients>\n";
    out << "  </Channel>\n";
  }
  out << " </Kesta>\n</Tavro>\n";
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Writes three example filter files (1, 2 and 6 channels; 44.1 to 96 kHz; both phase kinds) into a "
               "folder.",
               "tavro-make-filters");
  tavro::cli::Configure(app);
  std::string folder, load;
  app.add_option("OUTDIR", folder, "the folder (made when missing)")->required();
  app.add_option("--load", load,
                 "write one filter of this cost instead, load-CHANNELSxTAPS-RATE.xml: every channel has TAPS taps "
                 "(a direct sound and a faint tail) at that one rate")
      ->type_name("CHANNELS,TAPS,RATE");
  if (auto status = tavro::cli::Parse(app, argc, argv)) return *status;
  int channels = 0, taps = 0, rate = 0;
  char rest = 0;
  if (!load.empty() && (std::sscanf(load.c_str(), "%d,%d,%d%c", &channels, &taps, &rate, &rest) != 3 || channels < 1 ||
                        channels > 16 || taps < 1 || taps > 1 << 20 || rate < 8000 || rate > 192000))
    return tavro::cli::Fail(app, EX_USAGE,
                            "--load needs 1 to 16 channels, 1 to 1048576 taps and a rate of 8000 to 192000 Hz");
  const std::filesystem::path directory = folder;
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return tavro::cli::Fail(app, EX_CANTCREAT, "cannot make " + folder + ": " + error.message());
  if (!load.empty()) {
    const std::filesystem::path path = directory / ("load-" + std::to_string(channels) + "x" + std::to_string(taps) + "-" +
                                                    std::to_string(rate) + ".xml");
    if (!WriteLoad(path, channels, taps, rate))
      return tavro::cli::Fail(app, EX_CANTCREAT, "cannot write " + path.string());
    std::printf("%s\n", path.c_str());
    return 0;
  }
  const std::vector<FilePlan> plans = {
      {"Living room.xml", "Living room", 512,
       {{"Left", 1, -1.5, 0.0, {42.0, 87.5}}, {"Right", 2, -2.0, 0.35, {44.0}}}},
      {"Studio 5.1.xml", "Studio 5.1", 1024,
       {{"Left", 1, -3.0, 0.0, {38.0, 71.0}},
        {"Right", 2, -3.0, 0.1, {38.5, 70.0}},
        {"Centre", 3, -4.5, 0.6, {55.0}},
        {"LFE", 4, 0.0, 1.2, {31.0, 48.0}},
        {"Surround left", 5, -6.0, 2.5, {64.0}},
        {"Surround right", 6, -6.0, 2.4, {66.0}}}},
      {"Desk.xml", "Desk", 64, {{"Mono", 1, 0.0, 0.0, {120.0}}}},
  };
  for (const FilePlan& plan : plans) {
    if (!Write(directory, plan)) {
      return tavro::cli::Fail(app, EX_CANTCREAT, "cannot write " + (directory / plan.fileName).string());
    }
    std::printf("%s\n", (directory / plan.fileName).c_str());
  }
  return 0;
}
