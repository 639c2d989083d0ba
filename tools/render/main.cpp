// tavro-render: runs an audio file through a filter file offline, exactly as
// the render cycle does (512-frame blocks at the file's rate, identity
// routing, filtering on, gain and delay from the filter file unless
// overridden), and writes a file of the same length and channel count.
// It streams block by block, so its memory stays the same whatever the
// file's length. On a terminal it shows its progress on standard error; it
// ends with a summary on standard output (peak level per channel, clipped
// samples, real-time factor).
#include "tavro/Log.h"
#include "tavro/audio/AudioFile.h"
#include "tavro/cli/Cli.h"
#include "tavro/dsp/FilteringEngine.h"
#include "tavro/filter/FIIRFilter.h"
#include "tavro/filter/FilterFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Every read, filtering call and buffer row uses this block size; the last block of a file may be
// shorter, and its frame count is passed on as it is.
constexpr uint32_t kBlockFrames = 512;
// The engine is built with this many channels, the reader refuses inputs with more, and
// ParseChannelValue accepts channel numbers only up to this count.
constexpr uint32_t kEngineChannels = 16;

// Accepts only when strtod consumed the whole text, at least one character of it, and the result
// is finite: "-6.5" passes, while "", "3dB", "nan" and an overflowing "1e999" (which gives
// infinity) fail.
bool ParseNumber(const std::string& text, double& value) {
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return end != text.c_str() && *end == '\0' && std::isfinite(value);
}

// "C=X" with C a channel number 1..16 and X a number.
bool ParseChannelValue(const std::string& text, uint32_t& channel, double& value) {
  // The text is split at the first '=': "3=-6" gives the channel text "3" and the value "-6",
  // while "3=-6=1" fails because "-6=1" is not a whole number.
  const auto equals = text.find('=');
  if (equals == std::string::npos) return false;
  const std::string number = text.substr(0, equals);
  char* end = nullptr;
  const long parsed = std::strtol(number.c_str(), &end, 10);
  // The empty check rejects "=5" explicitly; the range check turns "0=…" and "17=…" into failures.
  if (number.empty() || *end != '\0' || parsed < 1 || parsed > long(kEngineChannels) ||
      !ParseNumber(text.substr(equals + 1), value))
    return false;
  // Channels are one-based on the command line and zero-based in the engine: "1=-3" sets channel
  // 0.
  channel = uint32_t(parsed - 1);
  return true;
}

// A channel's gain or delay from the command line, within the bounds a
// filter file's values keep (so that no gain turns the output infinite).
std::string CheckChannelValue(const std::string& text, bool gain) {
  // Used as a CLI11 validator: an empty string accepts the text, and any other string is the error
  // message shown to the user.
  uint32_t channel;
  double value;
  if (!ParseChannelValue(text, channel, value))
    return "expected C=X with C a channel 1..16 and X a number, not " + text;
  if (gain && !tavro::filter::IsUsableGainDb(float(value)))
    return "a gain from " + std::to_string(int(tavro::filter::kMinGainDb)) + " to +" +
           std::to_string(int(tavro::filter::kMaxGainDb)) + " dB, not " + text;
  if (!gain && !tavro::filter::IsUsableDelayMs(float(value)))
    return "a delay of at most " + std::to_string(int(tavro::filter::kMaxDelayMs)) + " ms, not " + text;
  return "";
}

// Amplitude ratio from decibels: 0 dB gives 1.0, -6 dB gives about 0.501, +6 dB about 1.995.
float DbToLinear(double db) { return static_cast<float>(std::pow(10.0, db / 20.0)); }

// 83.4 s as "1:23.4"; hours when there are any.
std::string Duration(double seconds) {
  // Worked case: 83.4 s gives whole 83, minutes 1, seconds 83.4 - 60 = 23.4, so "1:23.4"; 5.2 s
  // gives "0:05.2"; 3725.7 s gives "1:02:05", because the hours form drops the fraction.
  char text[32];
  const long whole = long(seconds);
  if (whole >= 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
  else
    std::snprintf(text, sizeof text, "%ld:%04.1f", whole / 60, seconds - double(whole / 60 * 60));
  return text;
}

// The progress line on a terminal: redrawn in place at most ten times a second.
class Progress {
 public:
  // The progress line is drawn only when standard error is a terminal, so redirected output gets
  // no carriage returns. The start time taken here is the base for the real-time factor.
  Progress(uint64_t totalFrames, uint32_t sampleRate)
      : enabled_(::isatty(STDERR_FILENO) == 1), total_(totalFrames), rate_(sampleRate), start_(Clock::now()) {}

  void Update(uint64_t done, bool final = false) {
    if (!enabled_) return;
    const auto now = Clock::now();
    // The first call always draws; later ones are skipped within 100 ms of the previous draw
    // unless final is set, which forces the closing state onto the screen.
    if (!final && drawn_ && now - lastDrawn_ < std::chrono::milliseconds(100)) return;
    lastDrawn_ = now;
    drawn_ = true;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    const double audio = double(done) / rate_;
    // Seconds of audio per second of wall time: 10 s rendered in 2 s gives 5.0; it stays 0 until
    // time has passed, which also hides the factor and the time left.
    const double factor = elapsed > 0 ? audio / elapsed : 0.0;
    char factorText[32] = "";
    if (factor > 0) std::snprintf(factorText, sizeof factorText, ", %.1fx real time", factor);
    // total_ is 0 when the reader could not tell the length, and then only the rendered duration
    // is shown, without a percentage.
    if (total_ > 0) {
      const double fraction = double(done) / double(total_);
      // Time left is the remaining audio divided by the factor: 60 s of audio left at 5x gives 12
      // s, shown as "0:12.0".
      const std::string left = factor > 0 ? ", " + Duration((double(total_ - done) / rate_) / factor) + " left" : "";
      // "\r" returns to the start of the line and "\033[K" erases the rest of it, so a shorter
      // redraw leaves no stale characters behind.
      std::fprintf(stderr, "\rtavro-render: %5.1f%%  %s of %s%s%s\033[K", 100.0 * fraction, Duration(audio).c_str(),
                   Duration(double(total_) / rate_).c_str(), factorText, left.c_str());
    } else {
      std::fprintf(stderr, "\rtavro-render: %s%s\033[K", Duration(audio).c_str(), factorText);
    }
    std::fflush(stderr);
  }

  // Clears the line so that the summary starts on a clean one.
  void Finish() {
    if (enabled_ && drawn_) std::fprintf(stderr, "\r\033[K");
  }

 private:
  const bool enabled_;
  const uint64_t total_;
  const uint32_t rate_;
  const Clock::time_point start_;
  Clock::time_point lastDrawn_;
  bool drawn_ = false;
};

// Compares device and inode, so two different spellings of one path, or a link, still count as the
// same file. It gives false when either stat fails, as it does for an output that does not exist
// yet.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat first {}, second {};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Runs an audio file through a filter file offline, as the controller's render cycle does, and "
               "writes the result.",
               "tavro-render");
  tavro::cli::Configure(app);
  std::string filterPath, inPath, outPath, kind = "max-performance", variantName = "auto", outFormat;
  bool noGainDelay = false;
  double masterGainDb = 0.0;
  std::vector<std::string> gainOverrides, delayOverrides;
  app.add_option("--filter", filterPath, "the filter file")->required()->type_name("FILE");
  app.add_option("--in", inPath, "the input: any file libsndfile reads (WAV, RF64, W64, FLAC, AIFF, Ogg...)")
      ->required()
      ->type_name("FILE");
  app.add_option("--out", outPath, "the output: .wav or .flac")->required()->type_name("FILE");
  app.add_option("--out-format", outFormat,
                 "sample format of the output (default: float32, for FLAC int24); integer output is dithered")
      ->check(CLI::IsMember({"float32", "int24", "int16"}));
  app.add_option("--kind", kind, "coefficient set: maximum performance or minimum latency")
      ->check(CLI::IsMember({"max-performance", "min-latency"}))
      ->capture_default_str();
  std::vector<std::string> variants;
  // The accepted --variant names are exactly the names of kFiirVariants.
  for (FiirVariant v : kFiirVariants)
    variants.push_back(FiirVariantName(v));
  app.add_option("--variant", variantName, "filter implementation")
      ->check(CLI::IsMember(variants))
      ->capture_default_str();
  app.add_flag("--no-gain-delay", noGainDelay, "leave out the channels' gains and delays");
  app.add_option("--master-gain-db", masterGainDb, "master gain in dB (at most 0)")
      ->check(CLI::Range(double(tavro::filter::kMinGainDb), 0.0));
  app.add_option("--channel-gain-db", gainOverrides, "a channel's gain in dB (C = 1 for the first channel)")
      ->type_name("C=DB")
      ->check([](const std::string& text) { return CheckChannelValue(text, true); });
  app.add_option("--channel-delay-ms", delayOverrides, "a channel's delay in ms")
      ->type_name("C=MS")
      ->check([](const std::string& text) { return CheckChannelValue(text, false); });
  // A status means parsing ended the run, for help or for a bad option, and it becomes the exit
  // code.
  if (auto status = tavro::cli::Parse(app, argc, argv)) return *status;

  FiirVariant variant = Auto;
  // Maps the checked name back to its variant; Auto stays when no name matches.
  for (FiirVariant v : kFiirVariants)
    if (variantName == FiirVariantName(v)) variant = v;
  if (!FiirVariantSupported(variant))
    return tavro::cli::Fail(app, EX_UNAVAILABLE, "this processor cannot run the " + variantName + " variant");
  const bool minLatency = kind == "min-latency";
  std::map<uint32_t, double> gains, delays;
  // The result of ParseChannelValue is ignored here because each text already passed
  // CheckChannelValue during parsing. A repeated channel overwrites: "2=-3" followed by "2=-6"
  // leaves -6.
  for (const auto& [texts, into] : {std::pair{&gainOverrides, &gains}, std::pair{&delayOverrides, &delays}})
    for (const std::string& text : *texts) {
      uint32_t channel;
      double value;
      ParseChannelValue(text, channel, value);
      (*into)[channel] = value;
    }

  const auto container = tavro::audio::ContainerForPath(outPath);
  // An empty result means the output path names neither container.
  if (!container)
    return tavro::cli::Fail(app, EX_USAGE, "--out: name the output .wav or .flac, not " + outPath);
  // The default sample format depends on the container: int24 for FLAC, float32 otherwise.
  if (outFormat.empty()) outFormat = *container == tavro::audio::Container::Flac ? "int24" : "float32";
  const auto format = outFormat == "int16"   ? tavro::audio::SampleFormat::Int16
                      : outFormat == "int24" ? tavro::audio::SampleFormat::Int24
                                             : tavro::audio::SampleFormat::Float32;
  if (*container == tavro::audio::Container::Flac && format == tavro::audio::SampleFormat::Float32)
    return tavro::cli::Fail(app, EX_USAGE, "--out-format: FLAC holds integer samples only; use int24 or int16");
  // The output is refused before anything is opened when it names the input, even through another
  // path.
  if (SameFile(inPath, outPath)) return tavro::cli::Fail(app, EX_USAGE, "--out names the input file");
  if (auto status = tavro::cli::CheckReadable(app, filterPath)) return *status;
  if (auto status = tavro::cli::CheckReadable(app, inPath, tavro::input::EInputKind::RegularFileOrPipe))
    return *status;

  // The collector reports refusals through the controller's log; here the
  // result code below says it.
  tavro::logging::initialiseLibrary();
  // Logging is switched off entirely, so any failure reaches the user only through the exit codes
  // and messages below.
  tavro::logging::setRootLevel(log4cplus::OFF_LOG_LEVEL);

  tavro::audio::Reader reader;
  tavro::audio::ReadFailure failure;
  tavro::audio::ReadOptions readOptions;
  // The limit keeps every input channel on its own engine channel, so no input channel is left
  // without one.
  readOptions.maximumChannels = kEngineChannels;
  // An input that cannot be opened counts as missing (EX_NOINPUT); any other read problem counts
  // as bad data (EX_DATAERR).
  if (!reader.Open(inPath, failure, readOptions))
    return tavro::cli::Fail(app, failure.problem == tavro::audio::Problem::CannotOpen ? EX_NOINPUT : EX_DATAERR,
                            failure.message);

  tavro::filter::CFIIRFilter collector(variant);
  tavro::parser::FIIR::EResult parseResult;
  std::string problem;
  const tavro::filter::EResult readResult =
      tavro::filter::ReadFilterFile(filterPath, collector, &parseResult, &problem);
  if (readResult == tavro::filter::EResult::FileUnreadable)
    return tavro::cli::Fail(app, EX_NOINPUT, filterPath + " " + problem);
  if (readResult != tavro::filter::EResult::Ok)
    return tavro::cli::Fail(app, EX_DATAERR,
                            "cannot use " + filterPath + ": " + tavro::parser::FIIR::ResultName(parseResult) + " (" +
                                std::to_string(static_cast<int>(parseResult)) + ")");
  // The coefficient set is chosen by --kind: min-latency takes the minimum-phase table, and the
  // default takes the non-minimum-phase one.
  const tavro::filter::FilterTable& table = minLatency ? collector.minimumPhaseTable : collector.nonMinimumPhaseTable;

  const uint32_t channels = reader.Channels(), rate = reader.SampleRate();
  tavrodsp::CFilteringEngine engine(kEngineChannels);
  engine.AddSampleRates({44100, 48000, 88200, 96000});
  // A Setup failure is reported as lack of memory; at 48000 Hz the last argument works out to
  // 4800.
  if (!engine.Setup(rate, kBlockFrames, channels, uint32_t(rate * 0.1)))
    return tavro::cli::Fail(app, EX_OSERR, "out of memory");
  uint32_t filtered = 0;
  FiirVariant running = variant;  // Auto resolves per filter, by its tap count
  // Filter channels past the file's channel count are skipped with a warning. A filter is set only
  // when the table holds coefficients for the file's exact rate, but the gain and delay from the
  // filter file apply either way.
  for (const auto& [key, channel] : table) {
    if (key >= channels) {
      std::fprintf(stderr, "tavro-render: filter channel %u is beyond the %u channels of %s: not used\n", key + 1,
                   channels, inPath.c_str());
      continue;
    }
    const auto at = channel.filters.find(rate);
    if (at != channel.filters.end()) {
      engine.SetFilter(rate, key, at->second);
      // The last filter set decides the variant named in the summary, so with Auto it shows what
      // that filter resolved to.
      running = FiirGetVariant(at->second);
      ++filtered;
    }
    engine.SetChannelGain(key, DbToLinear(channel.gainDb));
    engine.SetChannelDelay(key, channel.delayMs);
  }
  if (filtered == 0)
    std::fprintf(stderr, "tavro-render: %s has no %s coefficients for %u Hz: the audio stays dry\n",
                 filterPath.c_str(), minLatency ? "minimum-phase" : "non-minimum-phase", rate);
  else if (filtered < channels)
    std::fprintf(stderr, "tavro-render: %u of %u channels have a filter for %u Hz; the others stay dry\n", filtered,
                 channels, rate);
  // Command-line gains and delays are applied after those from the filter file, so they win for
  // their channels.
  for (const auto& [channel, db] : gains) engine.SetChannelGain(channel, DbToLinear(db));
  for (const auto& [channel, ms] : delays) engine.SetChannelDelay(channel, float(ms));
  // --no-gain-delay disables both the filter file's values and the command-line overrides, since
  // both were set above.
  engine.SetGainDelayEnabled(!noGainDelay);
  engine.SetMasterGain(DbToLinear(masterGainDb));

  // The total is 0 when the reader does not know the length; the progress line then shows no
  // percentage.
  const uint64_t totalFrames = reader.Frames().value_or(0);
  tavro::audio::Writer writer;
  std::string error;
  if (!writer.Open(outPath, *container, format, rate, channels, totalFrames, error))
    return tavro::cli::Fail(app, EX_CANTCREAT, error);

  // Both buffers are interleaved, one row of channels per frame: 2 channels give 1024 floats.
  std::vector<float> input(size_t{kBlockFrames} * channels, 0.0f), block(input.size(), 0.0f);
  std::vector<uint32_t> masks(channels);
  // One bit per channel, so output channel c takes only input channel c: the identity routing.
  for (uint32_t c = 0; c < channels; ++c) masks[c] = 1u << c;

  // The engine fades a new filter in over one block: let the filters become
  // current and fade in on silence, then clear every signal state (the
  // channels stay active), so that the output is filtered from its first sample.
  const float master = engine.GetMasterGain();
  engine.SetMasterGain(1.0f);
  // Two silent blocks are run through every channel with the master gain at unity; the master gain
  // saved above is restored afterwards.
  for (int primer = 0; primer < 2; ++primer) {
    std::fill(block.begin(), block.end(), 0.0f);
    for (uint32_t c = 0; c < channels; ++c)
      engine.ProcessChannel(block.data(), block.data(), kBlockFrames, c, channels, nullptr);
  }
  // Clears the signal state left by the priming blocks, so that none of it reaches the first real
  // block.
  engine.ResetAll();
  engine.SetMasterGain(master);

  std::vector<float> peaks(channels, 0.0f);
  Progress progress(totalFrames, rate);
  uint64_t frames = 0;
  double filteringSeconds = 0;
  const auto start = Clock::now();
  for (;;) {
    // Read returns the number of frames it delivered; zero ends the loop.
    const uint32_t count = uint32_t(reader.Read(input.data(), kBlockFrames));
    if (count == 0) break;
    // The engine plays a block that is not finite as silence; a file renderer
    // says so instead of writing a quietly damaged output.
    for (size_t i = 0; i < size_t{count} * channels; ++i)
      if (!std::isfinite(input[i])) {
        progress.Finish();
        return tavro::cli::Fail(app, EX_DATAERR,
                                inPath + ": sample " + std::to_string(frames + i / channels + 1) + " of channel " +
                                    std::to_string(i % channels + 1) + " is not a finite number; nothing is written");
      }
    // Only routing and filtering are timed, not reading, checking, peak metering or writing; that
    // is the second real-time factor in the summary.
    const auto filteringStart = Clock::now();
    tavrodsp::CFilteringEngine::MixChannels(input.data(), block.data(), 0, count, channels, channels, masks.data());
    for (uint32_t c = 0; c < channels; ++c)
      engine.ProcessChannel(block.data(), block.data(), count, c, channels, nullptr);
    filteringSeconds += std::chrono::duration<double>(Clock::now() - filteringStart).count();
    // Peaks are taken from the float output before the writer converts it, so they can exceed full
    // scale.
    for (size_t frame = 0; frame < count; ++frame)
      for (uint32_t c = 0; c < channels; ++c)
        peaks[c] = std::max(peaks[c], std::fabs(block[frame * channels + c]));
    // A non-finite output sample is bad data; any other write failure is an I/O error. Finish runs
    // first in both cases so that the message starts on a clean line.
    if (!writer.Write(block.data(), count)) {
      progress.Finish();
      if (writer.NotFinite())
        return tavro::cli::Fail(app, EX_DATAERR,
                                writer.Error() + "; nothing is written (does the input hold one, or is a gain too high?)");
      return tavro::cli::Fail(app, EX_IOERR, writer.Error());
    }
    frames += count;
    progress.Update(frames);
  }
  // The closing update bypasses the 100 ms throttle so that the final position is drawn.
  progress.Update(frames, true);
  if (!writer.Close(error)) {
    progress.Finish();
    return tavro::cli::Fail(app, EX_IOERR, error);
  }
  // The wall time runs from after priming to after Close, including reads and writes.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  progress.Finish();

  // What it did.
  const double audioSeconds = double(frames) / rate;
  std::printf("tavro-render: %s (%s; %u Hz, %u channels, %s)\n", inPath.c_str(), reader.Description().c_str(), rate,
              channels, Duration(audioSeconds).c_str());
  std::printf("  through %s (%s, %u of %u channels filtered, variant %s)\n", filterPath.c_str(),
              minLatency ? "minimum latency" : "maximum performance", filtered, channels,
              FiirVariantName(running == Auto ? FiirAutoVariant() : running));
  std::printf("  into %s (%s, %s%s)\n", outPath.c_str(), tavro::audio::ContainerName(*container),
              tavro::audio::SampleFormatName(format),
              format == tavro::audio::SampleFormat::Float32 ? "" : ", TPDF dither");
  // Per-channel counts from the writer, indexed like peaks.
  const std::vector<uint64_t>& over = writer.OverFullScale();
  uint64_t clipped = 0;
  for (uint32_t c = 0; c < channels; ++c) {
    clipped += over[c];
    char level[32];
    // A zero peak is shown as "silent" because log10(0) is minus infinity; a peak of 0.5 gives
    // -6.02 dBFS.
    if (peaks[c] > 0)
      std::snprintf(level, sizeof level, "%.2f dBFS", 20.0 * std::log10(double(peaks[c])));
    else
      std::snprintf(level, sizeof level, "silent");
    std::printf("  channel %u: peak %s", c + 1, level);
    if (over[c] > 0)
      std::printf(", %llu samples %s", static_cast<unsigned long long>(over[c]),
                  format == tavro::audio::SampleFormat::Float32 ? "above full scale" : "clipped");
    std::printf("\n");
  }
  // Float files keep samples above full scale, so the note says they clip on playback; integer
  // output limits them at full scale.
  if (format == tavro::audio::SampleFormat::Float32)
    std::printf("  clipped samples: %llu%s\n", static_cast<unsigned long long>(clipped),
                clipped ? " (above full scale; kept in the float file, they clip when played)" : "");
  else
    std::printf("  clipped samples: %llu%s\n", static_cast<unsigned long long>(clipped),
                clipped ? " (limited to full scale; lower --master-gain-db to avoid them)" : "");
  // The filtering alone last: the peer benchmark reads that one.
  std::printf("  %llu frames in %.2f s: real-time factor %.1f (the filtering alone: real-time factor %.1f)\n",
              static_cast<unsigned long long>(frames), seconds, seconds > 0 ? audioSeconds / seconds : 0.0,
              filteringSeconds > 0 ? audioSeconds / filteringSeconds : 0.0);
  return EX_OK;
}
