// tavro-import: makes a filter file the controller reads from what other
// room-correction programs export: per channel an impulse response (any
// audio file libsndfile reads, at any rate) and/or a parametric EQ as text.
// For each of the controller's rates it resamples the response, runs it
// through the EQ's biquads designed at that rate, cuts the result to a tap
// count with a short fade, and writes two coefficient sets: the response as
// given ("Maximum performance") and its minimum-phase version with the same
// magnitude ("Minimum latency"). It reports the tap counts, the error of the
// cut, the magnitude difference of the two sets and the peak gain, and can
// draw what it imported (--plot).
#include "Design.h"
#include "FilterWriter.h"
#include "Peq.h"
#include "Plot.h"

#include "tavro/audio/AudioFile.h"
#include "tavro/cli/Cli.h"
#include "tavro/filter/FilterFile.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace tavro::import;

// Matches the limit named in the usage error below.
constexpr size_t kMaximumChannels = 16;
// Plot curves are built only during the pass over kRates whose rate equals this value.
constexpr double kPlotRate = 48000;

// What the user gave for one channel.
struct ChannelInput {
  std::string name;
  std::string responseFile;  // empty: none (a unit impulse)
  uint32_t responseIndex = 0;  // 1-based channel of the file; 0: not named
  std::string eqFile;
  double gainDb = 0, delayMs = 0;
  // Read:
  std::vector<double> response{1.0};
  double responseRate = 0;  // 0: the unit impulse, the same at every rate
  double leadInMs = 0;      // silence put before a response that starts too soon to resample whole
  Equaliser equaliser;
};

// One coefficient set as designed, with what the report says of it.
struct DesignedSet {
  Cut cut;
  double magnitudeDifferenceDb = 0;  // minimum-phase set only: against the other set
};

// "NAME=VALUE"; false when there is no '=' or no name.
bool SplitNamed(const std::string& text, std::string& name, std::string& value) {
  // An '=' at position 0 means there is no name. An empty value still passes here; CheckNamed
  // refuses it.
  const auto equals = text.find('=');
  if (equals == std::string::npos || equals == 0) return false;
  name = text.substr(0, equals);
  value = text.substr(equals + 1);
  return true;
}

// Returning an empty string accepts the argument, as CLI11 validators do; any other text is the
// error shown to the user.
std::string CheckNamed(const std::string& text) {
  std::string name, value;
  return SplitNamed(text, name, value) && !value.empty() ? "" : "expected NAME=VALUE, not " + text;
}

std::string CheckNamedNumber(const std::string& text) {
  std::string name, value;
  char* end = nullptr;
  if (!SplitNamed(text, name, value)) return "expected NAME=NUMBER, not " + text;
  const double number = std::strtod(value.c_str(), &end);
  // end != start refuses an empty number, *end == '\0' refuses text such as "3dB", and isfinite
  // refuses "inf".
  return end != value.c_str() && *end == '\0' && std::isfinite(number) ? "" : "expected NAME=NUMBER, not " + text;
}

// printf into a string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  va_list copy;
  va_copy(copy, arguments);
  // The first call only measures the length, so it uses a copy of the argument list, which a
  // vsnprintf call consumes. The second call writes size + 1 bytes, and the last of them is the
  // terminating null that std::string keeps room for.
  std::string text(size_t(std::vsnprintf(nullptr, 0, format, copy)), '\0');
  va_end(copy);
  std::vsnprintf(text.data(), text.size() + 1, format, arguments);
  va_end(arguments);
  return text;
}

std::string Today() {
  char text[16];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

std::string Decibels(double db) {
  char text[32];
  // An error of -300 dB or below is printed as "exact".
  if (db <= -300) return "exact";
  std::snprintf(text, sizeof text, "%.1f dB", db);
  return text;
}

// A band whose frequency is not below half the rate is left out with a warning; the other bands
// keep their file order.
std::vector<Biquad> Biquads(const ChannelInput& channel, double rate, std::vector<std::string>& warnings) {
  std::vector<Biquad> biquads;
  for (const Band& band : channel.equaliser.bands) {
    if (const auto biquad = Design(band, rate)) {
      biquads.push_back(*biquad);
    } else {
      warnings.push_back(Format("channel %s: the %s band at %g Hz (line %d) is left out at %g Hz (above %g Hz)",
                                channel.name.c_str(), BandTypeName(band.type), band.frequency, band.line, rate,
                                rate / 2));
    }
  }
  return biquads;
}

// The channel's full response at `rate`: the impulse response resampled,
// through the EQ, times the preamp; at most four times the longest set.
std::vector<double> FullResponse(const ChannelInput& channel, double rate, std::vector<std::string>& warnings,
                                 std::string& error) {
  std::vector<double> response = channel.response;
  // Only a response read from a file is resampled; the unit impulse is the same at every rate.
  if (channel.responseRate != 0) response = Resample(channel.response, channel.responseRate, rate, error);
  // An empty result is taken as a failed resample, and the caller reports `error`.
  if (response.empty()) return {};
  const std::vector<Biquad> biquads = Biquads(channel, rate, warnings);
  const size_t limit = 4 * kMaximumTaps;
  // Zeros are added for the biquads' decay so the EQ's ringing is not cut off, within the limit.
  // For example, 1000 samples plus a decay of 5000 give 6000 when that is under the limit.
  response.resize(std::min(response.size() + DecayLength(biquads, limit), limit), 0.0);
  Filter(biquads, response);
  // The preamp is converted from dB to a linear factor: -6 dB gives about 0.501.
  const double preamp = std::pow(10.0, channel.equaliser.preampDb / 20.0);
  for (double& v : response) v *= preamp;
  return response;
}

// The response as given, for the plot: the impulse response at its own rate
// and the EQ at the plot's rate, each analysed where it was defined.
PlotCurve InputCurve(const ChannelInput& channel, const std::vector<double>& frequencies,
                     std::vector<std::string>& warnings) {
  PlotCurve curve;
  curve.label = "input";
  curve.frequencies = frequencies;
  // The unit impulse has no rate of its own, so it is analysed at the plot's rate.
  const double responseRate = channel.responseRate != 0 ? channel.responseRate : kPlotRate;
  const Response response = Analyse(channel.response, responseRate, frequencies);
  // The EQ alone, as a unit impulse run through the biquads and long enough to hold their decay.
  std::vector<double> eq(1, 1.0);
  const std::vector<Biquad> biquads = Biquads(channel, kPlotRate, warnings);
  eq.resize(DecayLength(biquads, 4 * kMaximumTaps), 0.0);
  Filter(biquads, eq);
  const Response equaliser = Analyse(eq, kPlotRate, frequencies);
  for (size_t i = 0; i < frequencies.size(); ++i) {
    // Points at or above the response's own Nyquist frequency are NaN, so Line leaves them out; a
    // 32 kHz response stops at 16 kHz.
    const bool defined = frequencies[i] < 0.5 * responseRate;
    curve.magnitudeDb.push_back(defined ? response.magnitudeDb[i] + equaliser.magnitudeDb[i] +
                                              channel.equaliser.preampDb
                                        : NAN);
    curve.groupDelay.push_back(defined ? response.groupDelay[i] + equaliser.groupDelay[i] : NAN);
  }
  return curve;
}

PlotCurve ResultCurve(const char* label, const std::vector<double>& taps, const std::vector<double>& frequencies) {
  const Response response = Analyse(taps, kPlotRate, frequencies);
  PlotCurve curve{label, frequencies, response.magnitudeDb, response.groupDelay};
  // The group delay means nothing where the response is gone.
  const double peak = *std::max_element(response.magnitudeDb.begin(), response.magnitudeDb.end());
  for (size_t i = 0; i < frequencies.size(); ++i)
    if (response.magnitudeDb[i] < peak - 60.0) curve.groupDelay[i] = NAN;
  return curve;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Makes a filter file the controller reads from other room-correction programs' impulse responses "
               "and parametric EQs.",
               "tavro-import");
  tavro::cli::Configure(app);
  app.footer(
      "Channels are numbered in the order of their first --channel, then of the channels that only have --eq.\n"
      "EQ text: \"Filter 1: ON PK Fc 63.5 Hz Gain -5.0 dB Q 4.00\" lines (PK, LS, HS, LP, HP, NO, AP; Q or BW Oct;\n"
      "a shelf's slope as \"LS 12dB\"), and \"Preamp: -6 dB\".");
  std::string out, name, technology = "Imported by tavro-import", plot;
  std::vector<std::string> responses, eqs, gains, delays;
  // 0 means --taps was not given and is passed on as such to CutResponse.
  size_t taps = 0;
  app.add_option("--out", out, "the filter file to write (.xml)")->required()->type_name("FILE");
  app.add_option("--channel", responses, "a channel's impulse response: any audio file, at any rate; INDEX "
                                         "(1 = first) picks one channel of a multi-channel file")
      ->type_name("NAME=FILE[:INDEX]")
      ->check(CheckNamed);
  app.add_option("--eq", eqs, "a channel's parametric EQ as text")->type_name("NAME=FILE")->check(CheckNamed);
  app.add_option("--gain-db", gains, "a channel's gain in dB")->type_name("NAME=DB")->check(CheckNamedNumber);
  app.add_option("--delay-ms", delays, "a channel's delay in ms")->type_name("NAME=MS")->check(CheckNamedNumber);
  app.add_option("--name", name, "the filter's name (default: the file's name)");
  app.add_option("--technology", technology, "the label shown with the filter")->capture_default_str();
  app.add_option("--taps", taps,
                 "taps per set (default: enough to hold 99.99 % of the energy, at most 65536)")
      ->check(CLI::Range(size_t(1), kMaximumTaps));
  app.add_option("--plot", plot, "draw magnitude and group delay at 48 kHz (.png or .svg)")->type_name("FILE");
  if (auto status = tavro::cli::Parse(app, argc, argv)) return *status;

  // The channels, in order.
  std::vector<ChannelInput> channels;
  // The pointer points into `channels` and is used only before the next push_back, which may move
  // the elements.
  auto find = [&](const std::string& channelName) -> ChannelInput* {
    for (ChannelInput& channel : channels)
      if (channel.name == channelName) return &channel;
    return nullptr;
  };
  for (const std::string& text : responses) {
    ChannelInput channel;
    // CheckNamed has already accepted the text, so the split succeeds here.
    SplitNamed(text, channel.name, channel.responseFile);
    if (find(channel.name)) return tavro::cli::Fail(app, EX_USAGE, "--channel: " + channel.name + " is named twice");
    // FILE:INDEX when what follows the last colon is a number.
    const auto colon = channel.responseFile.find_last_of(':');
    if (colon != std::string::npos && colon + 1 < channel.responseFile.size() &&
        channel.responseFile.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
      channel.responseIndex = uint32_t(std::stoul(channel.responseFile.substr(colon + 1)));
      channel.responseFile.resize(colon);
      if (channel.responseIndex == 0) return tavro::cli::Fail(app, EX_USAGE, "--channel: INDEX counts from 1");
    }
    channels.push_back(channel);
  }
  // An EQ for a name not yet seen adds a new channel, which is why EQ-only channels are numbered
  // after all --channel ones.
  for (const std::string& text : eqs) {
    std::string channelName, file;
    SplitNamed(text, channelName, file);
    ChannelInput* channel = find(channelName);
    if (channel == nullptr) {
      channels.push_back({});
      channel = &channels.back();
      channel->name = channelName;
    } else if (!channel->eqFile.empty()) {
      return tavro::cli::Fail(app, EX_USAGE, "--eq: " + channelName + " is named twice");
    }
    channel->eqFile = file;
  }
  if (channels.empty()) return tavro::cli::Fail(app, EX_USAGE, "no channel: give --channel or --eq (see --help)");
  if (channels.size() > kMaximumChannels)
    return tavro::cli::Fail(app, EX_USAGE, std::to_string(channels.size()) + " channels; at most 16 are supported");
  // Gains and delays are applied only once all channels exist, and each must name one of them. A
  // repeated name overwrites the earlier value.
  for (const auto& [texts, option] : {std::pair{&gains, "--gain-db"}, std::pair{&delays, "--delay-ms"}})
    for (const std::string& text : *texts) {
      std::string channelName, value;
      SplitNamed(text, channelName, value);
      ChannelInput* channel = find(channelName);
      if (channel == nullptr)
        return tavro::cli::Fail(app, EX_USAGE, std::string(option) + ": no channel named " + channelName);
      (std::string(option) == "--gain-db" ? channel->gainDb : channel->delayMs) = std::strtod(value.c_str(), nullptr);
      if (channel->delayMs < 0) return tavro::cli::Fail(app, EX_USAGE, "--delay-ms: a delay cannot be negative");
      // The bounds the controller's reader keeps.
      if (!tavro::filter::IsUsableGainDb(float(channel->gainDb)))
        return tavro::cli::Fail(app, EX_USAGE,
                                Format("--gain-db: a gain from %.0f to +%.0f dB, not %s", tavro::filter::kMinGainDb,
                                       tavro::filter::kMaxGainDb, text.c_str()));
      if (!tavro::filter::IsUsableDelayMs(float(channel->delayMs)))
        return tavro::cli::Fail(app, EX_USAGE,
                                Format("--delay-ms: a delay of at most %.0f ms, not %s", tavro::filter::kMaxDelayMs,
                                       text.c_str()));
    }
  std::optional<PlotFormat> plotFormat;
  if (!plot.empty()) {
    // Only all-lower or all-upper extensions are recognised.
    const std::string extension = std::filesystem::path(plot).extension().string();
    if (extension == ".png" || extension == ".PNG") plotFormat = PlotFormat::Png;
    else if (extension == ".svg" || extension == ".SVG") plotFormat = PlotFormat::Svg;
    else return tavro::cli::Fail(app, EX_USAGE, "--plot: name a .png or .svg file, not " + plot);
  }

  // Read what was given.
  for (ChannelInput& channel : channels) {
    if (!channel.responseFile.empty()) {
      if (auto status = tavro::cli::CheckReadable(app, channel.responseFile)) return *status;
      tavro::audio::Audio audio;
      tavro::audio::ReadFailure failure;
      if (!tavro::audio::ReadAll(channel.responseFile, audio, failure))
        return tavro::cli::Fail(app, failure.problem == tavro::audio::Problem::CannotOpen ? EX_NOINPUT : EX_DATAERR,
                                failure.message);
      // A file with several channels must name one; a mono file without an index uses its only
      // channel.
      if (audio.channels > 1 && channel.responseIndex == 0)
        return tavro::cli::Fail(app, EX_USAGE,
                                "--channel: " + channel.responseFile + " has " + std::to_string(audio.channels) +
                                    " channels; name one as " + channel.name + "=" + channel.responseFile + ":INDEX");
      const uint32_t index = channel.responseIndex == 0 ? 0 : channel.responseIndex - 1;
      if (index >= audio.channels)
        return tavro::cli::Fail(app, EX_USAGE,
                                "--channel: " + channel.responseFile + " has no channel " +
                                    std::to_string(channel.responseIndex));
      channel.response.clear();
      // Samples are interleaved: channel `index` of frame f is at f * channels + index.
      for (uint64_t f = 0; f < audio.Frames(); ++f) channel.response.push_back(audio.samples[f * audio.channels + index]);
      channel.responseRate = audio.sampleRate;
      // Refusing a silent response also guarantees that the scan for the first sample below stops,
      // since some sample then exceeds a millionth of the peak.
      if (std::none_of(channel.response.begin(), channel.response.end(), [](double v) { return v != 0.0; }))
        return tavro::cli::Fail(app, EX_DATAERR, channel.responseFile + ": the impulse response is silent");
      // The resampler's filter reaches a few milliseconds before each sample;
      // a response that starts sooner than that is moved later at every rate
      // (its own included, so that the sets stay alike), and nothing is lost.
      double peak = 0;
      for (double v : channel.response) peak = std::max(peak, std::fabs(v));
      size_t first = 0;
      while (std::fabs(channel.response[first]) <= 1e-6 * peak) ++first;
      // The reach is in samples, rounded up. If it comes to 192 samples and the first sample is
      // 50, 142 zeros go in front, which is 2.96 ms at 48000 Hz.
      const double reach = std::ceil(ResamplerReachSeconds(channel.responseRate) * channel.responseRate);
      if (double(first) < reach) {
        const size_t leadIn = size_t(reach) - first;
        channel.response.insert(channel.response.begin(), leadIn, 0.0);
        channel.leadInMs = 1000.0 * double(leadIn) / channel.responseRate;
      }
    }
    if (!channel.eqFile.empty()) {
      if (auto status = tavro::cli::CheckReadable(app, channel.eqFile)) return *status;
      std::ifstream file(channel.eqFile);
      const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      std::string error;
      if (!ParseEqualiser(text, channel.equaliser, error))
        return tavro::cli::Fail(app, EX_DATAERR, channel.eqFile + ": " + error);
    }
  }

  // Design every set.
  FilterDocument document;
  // Without --name the project is called after the output file's stem: "room.xml" gives "room".
  document.projectName = name.empty() ? std::filesystem::path(out).stem().string() : name;
  document.technology = technology;
  document.creationDate = Today();
  document.fileName = std::filesystem::path(out).filename().string();
  std::vector<std::string> warnings;
  std::vector<PlotChannel> plotted;
  const std::vector<double> plotFrequencies = LogFrequencies(20.0, 20000.0, 500);
  std::string report;
  for (size_t c = 0; c < channels.size(); ++c) {
    const ChannelInput& input = channels[c];
    FilterChannel channel;
    channel.name = input.name;
    // Channels are numbered from 1 in the order they were collected above.
    channel.number = int(c + 1);
    channel.gainDb = float(input.gainDb);
    channel.delayMs = float(input.delayMs);
    report += Format("channel %zu %s:", c + 1, input.name.c_str());
    if (!input.responseFile.empty())
      report += Format(" impulse response %s (%g Hz, %zu samples)", input.responseFile.c_str(), input.responseRate,
                       input.response.size());
    if (input.leadInMs > 0)
      report += Format(", %.2f ms later (it starts too soon to resample whole)", input.leadInMs);
    if (!input.eqFile.empty())
      report += Format("%s %zu EQ bands from %s (preamp %.1f dB)", input.responseFile.empty() ? "" : " +",
                       input.equaliser.bands.size(), input.eqFile.c_str(), input.equaliser.preampDb);
    report += "\n     rate   maximum performance          minimum latency              magnitude difference\n";
    // Starts far below any real gain so the first rate's peak replaces it.
    double peakDb = -400;
    for (uint32_t rate : kRates) {
      std::string error;
      std::vector<std::string> rateWarnings;
      const std::vector<double> full = FullResponse(input, rate, rateWarnings, error);
      // A failed response at any rate stops the run before anything is written.
      if (full.empty()) return tavro::cli::Fail(app, EX_SOFTWARE, input.name + ": " + error);
      warnings.insert(warnings.end(), rateWarnings.begin(), rateWarnings.end());
      // Both sets get the same taps argument. The minimum-phase version is made from the full,
      // uncut response and then cut.
      const Cut linear = CutResponse(full, taps, rate);
      const Cut minimum = CutResponse(MinimumPhase(full), taps, rate);
      const double difference = MagnitudeDifferenceDb(linear.taps, minimum.taps, rate);
      peakDb = std::max(peakDb, PeakGainDb(full));
      // For each rate the linear set goes in first and then the minimum-phase set.
      for (const Cut* set : {&linear, &minimum}) {
        CoefficientSet coefficients;
        coefficients.sampleRate = rate;
        coefficients.minimumPhase = set == &minimum;
        coefficients.taps.assign(set->taps.begin(), set->taps.end());
        channel.sets.push_back(std::move(coefficients));
      }
      report += Format("    %5u   %6zu taps, cut %-9s   %6zu taps, cut %-9s   %.3f dB\n", rate, linear.taps.size(),
                       Decibels(linear.errorDb).c_str(), minimum.taps.size(), Decibels(minimum.errorDb).c_str(),
                       difference);
      if (plotFormat && rate == uint32_t(kPlotRate)) {
        PlotChannel picture;
        picture.name = input.name;
        // InputCurve's warnings repeat those already gathered for this rate, so they are dropped.
        std::vector<std::string> repeated;  // said already
        picture.input = InputCurve(input, plotFrequencies, repeated);
        picture.result = ResultCurve("max. performance", linear.taps, plotFrequencies);
        picture.minimumPhase = ResultCurve("min. latency", minimum.taps, plotFrequencies);
        plotted.push_back(std::move(picture));
      }
    }
    // The peak is rounded to 0.01 dB: 3.14159 becomes 3.14.
    channel.maxFilterGainDb = float(std::round(peakDb * 100.0) / 100.0);
    report += Format("    peak gain %+.2f dB", peakDb);
    if (input.gainDb != 0 || input.delayMs != 0)
      report += Format("; channel gain %.2f dB, delay %.3f ms", input.gainDb, input.delayMs);
    report += "\n";
    if (peakDb > 0)
      warnings.push_back(Format("channel %s boosts by up to %.1f dB: keep the controller's DSP gain at -%.1f dB or "
                                "below, or it may clip",
                                input.name.c_str(), peakDb, peakDb));
    document.channels.push_back(std::move(channel));
  }

  // Checked before the plot and the filter file, so a non-finite value leaves neither on disk.
  if (const std::string what = NonFiniteValue(document); !what.empty())
    return tavro::cli::Fail(app, EX_DATAERR, what + " is not a finite number; nothing is written");
  std::string error;
  // The plot is drawn first; if it fails, the filter file is not written.
  if (plotFormat && !DrawPlot(plot, *plotFormat, document.projectName + ": imported, at 48 kHz", plotted, error))
    return tavro::cli::Fail(app, EX_CANTCREAT, "--plot: " + error);
  if (!WriteFilterFile(out, document, error)) return tavro::cli::Fail(app, EX_CANTCREAT, error);

  // The count shown is two sets per rate.
  std::printf("tavro-import: \"%s\", %zu channel%s, %zu coefficient sets -> %s%s%s\n", document.projectName.c_str(),
              document.channels.size(), document.channels.size() == 1 ? "" : "s", 2 * kRates.size(), out.c_str(),
              plotFormat ? ", plot " : "", plotFormat ? plot.c_str() : "");
  std::fputs(report.c_str(), stdout);
  // Warnings go to stderr after the report, each prefixed with the program's name.
  for (const std::string& warning : warnings) std::fprintf(stderr, "tavro-import: warning: %s\n", warning.c_str());
  return EX_OK;
}
