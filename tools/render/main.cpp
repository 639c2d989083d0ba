// tavro-render: runs a WAV file through a filter file offline, exactly as the
// render cycle does (512-frame blocks at the file's rate, identity routing,
// filtering on, gain and delay from the filter file unless overridden), and
// writes a 32-bit float WAV of the same length and channel count.
#include "tavro/wav/Wav.h"
#include "tavro/Log.h"
#include "tavro/dsp/FilteringEngine.h"
#include "tavro/filter/FIIRFilter.h"
#include "tavro/filter/FilterFile.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kBlockFrames = 512;
constexpr uint32_t kEngineChannels = 16;

void Usage() {
  std::fprintf(stderr,
               "usage: tavro-render --filter FILE --in IN.wav --out OUT.wav\n"
               "         [--kind max-performance|min-latency]\n"
               "         [--variant auto|simd|scalar2|scalar1|avx2|avx512|partitioned]\n"
               "         [--no-gain-delay] [--master-gain-db X]\n"
               "         [--channel-gain-db C=X]... [--channel-delay-ms C=X]...\n"
               "C is the channel number as in the filter file (1 = first channel).\n");
}

bool ParseNumber(const char* text, double& value) {
  char* end = nullptr;
  value = std::strtod(text, &end);
  return end != text && *end == '\0' && std::isfinite(value);
}

// "C=X" with C a channel number 1..16.
bool ParseChannelValue(const char* text, std::map<uint32_t, double>& into) {
  const char* equals = std::strchr(text, '=');
  if (!equals) return false;
  const std::string channel(text, equals);
  char* end = nullptr;
  const long number = std::strtol(channel.c_str(), &end, 10);
  double value;
  if (channel.empty() || *end != '\0' || number < 1 || number > long(kEngineChannels) || !ParseNumber(equals + 1, value))
    return false;
  into[uint32_t(number - 1)] = value;
  return true;
}

float DbToLinear(double db) { return static_cast<float>(std::pow(10.0, db / 20.0)); }

}  // namespace

int main(int argc, char** argv) {
  std::string filterPath, inPath, outPath;
  bool minLatency = false, gainDelay = true;
  FiirVariant variant = Auto;
  double masterGainDb = 0.0;
  std::map<uint32_t, double> gainOverrides, delayOverrides;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = true;
    if (arg == "--no-gain-delay") {
      gainDelay = false;
      continue;
    }
    if (!next) ok = false;
    else if (arg == "--filter") filterPath = next;
    else if (arg == "--in") inPath = next;
    else if (arg == "--out") outPath = next;
    else if (arg == "--kind") {
      ok = std::strcmp(next, "max-performance") == 0 || std::strcmp(next, "min-latency") == 0;
      minLatency = std::strcmp(next, "min-latency") == 0;
    } else if (arg == "--variant") {
      ok = false;
      for (FiirVariant v : {Auto, Simd, ScalarDirectForm2, ScalarDirectForm1, Avx2Fma, Avx512, Partitioned})
        if (std::strcmp(next, FiirVariantName(v)) == 0) variant = v, ok = true;
      if (ok && !FiirVariantSupported(variant)) {
        std::fprintf(stderr, "tavro-render: this processor cannot run the %s variant\n", next);
        return 2;
      }
    } else if (arg == "--master-gain-db") ok = ParseNumber(next, masterGainDb);
    else if (arg == "--channel-gain-db") ok = ParseChannelValue(next, gainOverrides);
    else if (arg == "--channel-delay-ms") ok = ParseChannelValue(next, delayOverrides);
    else ok = false;
    if (!ok) {
      std::fprintf(stderr, "tavro-render: bad argument %s%s%s\n", arg.c_str(), next ? " " : "", next ? next : "");
      Usage();
      return 2;
    }
    ++i;
  }
  if (filterPath.empty() || inPath.empty() || outPath.empty()) {
    Usage();
    return 2;
  }

  // The collector reports refusals through the controller's log; here the
  // result code below says it.
  tavro::logging::initialiseLibrary();
  tavro::logging::setRootLevel(log4cplus::OFF_LOG_LEVEL);

  tavro::wav::Audio audio;
  std::string error;
  if (!tavro::wav::Read(inPath, audio, error)) {
    std::fprintf(stderr, "tavro-render: %s\n", error.c_str());
    return 1;
  }
  if (audio.channels > kEngineChannels) {
    std::fprintf(stderr, "tavro-render: %s has %u channels; at most %u are supported\n", inPath.c_str(),
                 audio.channels, kEngineChannels);
    return 1;
  }

  tavro::filter::CFIIRFilter collector(variant);
  tavro::parser::FIIR::EResult parseResult;
  if (tavro::filter::ReadFilterFile(filterPath, collector, &parseResult) != tavro::filter::EResult::Ok) {
    std::fprintf(stderr, "tavro-render: cannot use %s: %s (%d)\n", filterPath.c_str(),
                 parseResult == tavro::parser::FIIR::EResult::Ok ? "cannot read the file"
                                                                 : tavro::parser::FIIR::ResultName(parseResult),
                 static_cast<int>(parseResult));
    return 1;
  }
  const tavro::filter::FilterTable& table = minLatency ? collector.minimumPhaseTable : collector.nonMinimumPhaseTable;

  tavrodsp::CFilteringEngine engine(kEngineChannels);
  engine.AddSampleRates({44100, 48000, 88200, 96000});
  if (!engine.Setup(audio.sampleRate, kBlockFrames, audio.channels, uint32_t(audio.sampleRate * 0.1))) {
    std::fprintf(stderr, "tavro-render: out of memory\n");
    return 1;
  }
  uint32_t filtered = 0;
  FiirVariant running = variant;  // Auto resolves per filter, by its tap count
  for (const auto& [key, channel] : table) {
    if (key >= audio.channels) {
      std::fprintf(stderr, "tavro-render: filter channel %u is beyond the %u channels of %s: not used\n", key + 1,
                   audio.channels, inPath.c_str());
      continue;
    }
    const auto at = channel.filters.find(audio.sampleRate);
    if (at != channel.filters.end()) {
      engine.SetFilter(audio.sampleRate, key, at->second);
      running = FiirGetVariant(at->second);
      ++filtered;
    }
    engine.SetChannelGain(key, DbToLinear(channel.gainDb));
    engine.SetChannelDelay(key, channel.delayMs);
  }
  if (filtered == 0)
    std::fprintf(stderr, "tavro-render: %s has no %s coefficients for %u Hz: the audio stays dry\n",
                 filterPath.c_str(), minLatency ? "minimum-phase" : "non-minimum-phase", audio.sampleRate);
  else if (filtered < audio.channels)
    std::fprintf(stderr, "tavro-render: %u of %u channels have a filter for %u Hz; the others stay dry\n", filtered,
                 audio.channels, audio.sampleRate);
  for (const auto& [channel, db] : gainOverrides) engine.SetChannelGain(channel, DbToLinear(db));
  for (const auto& [channel, ms] : delayOverrides) engine.SetChannelDelay(channel, float(ms));
  engine.SetGainDelayEnabled(gainDelay);
  engine.SetMasterGain(DbToLinear(masterGainDb));

  const uint32_t channels = audio.channels;
  std::vector<float> block(size_t{kBlockFrames} * channels, 0.0f);
  std::vector<uint32_t> masks(channels);
  for (uint32_t c = 0; c < channels; ++c) masks[c] = c < 32 ? 1u << c : 0u;

  // The engine fades a new filter in over one block: let the filters become
  // current and fade in on silence, then clear every signal state (the
  // channels stay active), so that OUT is filtered from its first sample.
  const float master = engine.GetMasterGain();
  engine.SetMasterGain(1.0f);
  for (int primer = 0; primer < 2; ++primer) {
    std::fill(block.begin(), block.end(), 0.0f);
    for (uint32_t c = 0; c < channels; ++c)
      engine.ProcessChannel(block.data(), block.data(), kBlockFrames, c, channels, nullptr);
  }
  engine.ResetAll();
  engine.SetMasterGain(master);

  const uint64_t frames = audio.Frames();
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t first = 0; first < frames; first += kBlockFrames) {
    const uint32_t count = uint32_t(std::min<uint64_t>(kBlockFrames, frames - first));
    float* samples = audio.samples.data() + first * channels;
    tavrodsp::CFilteringEngine::MixChannels(samples, block.data(), 0, count, channels, channels, masks.data());
    for (uint32_t c = 0; c < channels; ++c)
      engine.ProcessChannel(block.data(), block.data(), count, c, channels, nullptr);
    std::copy(block.begin(), block.begin() + size_t{count} * channels, samples);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  if (!tavro::wav::WriteFloat(outPath, audio, error)) {
    std::fprintf(stderr, "tavro-render: %s\n", error.c_str());
    return 1;
  }
  const double audioSeconds = double(frames) / audio.sampleRate;
  std::printf("%llu frames x %u channels at %u Hz, variant %s: real-time factor %.1f\n",
              static_cast<unsigned long long>(frames), channels, audio.sampleRate,
              FiirVariantName(running == Auto ? FiirAutoVariant() : running),
              seconds > 0 ? audioSeconds / seconds : 0.0);
  return 0;
}
