// The filtering engine at 96 kHz, 16 channels, 512-frame blocks: CPU time per
// second of audio (percent of one core) with N-tap filters, gain and delay on
// and a master gain, with the filters Auto picks (partitioned from 1536 taps)
// and with the widest direct kernel; the engine's own cost beyond
// FiirProcess, measured in the same loop; the spread of the cost per block of
// partitioned filters (worst and 99th percentile over the average); and the
// cost of a block without filters (dry + master gain).
#include "tavro/dsp/FilteringEngine.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kRate = 96000, kFrames = 512, kChannels = 16;
constexpr double kBlockSeconds = double(kFrames) / kRate;

std::vector<float> Noise(size_t count) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
  std::vector<float> x(count);
  for (float& v : x) v = uniform(rng);
  return x;
}

FiirHandle MakeFilter(uint32_t taps, FiirVariant variant = Auto) {
  const std::vector<float> h = Noise(taps);
  FiirHandle f = nullptr;
  FiirCreate(variant, &f);
  FiirSetTaps(f, h.data(), taps);
  FiirAddSection(f, -1.999f, 0.9991f, 2e-4f, -2e-4f);
  FiirAddSection(f, -1.998f, 0.9985f, 2e-4f, -2e-4f);
  FiirFinalize(f);
  return f;
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_EngineFiltering(benchmark::State& state) {
  const auto taps = static_cast<uint32_t>(state.range(0));
  const auto variant = state.range(1) ? FiirAutoVariant() : Auto;
  tavrodsp::CFilteringEngine engine(kChannels);
  engine.AddSampleRates({44100, 48000, 88200, 96000});
  engine.Setup(kRate, kFrames, kChannels, kRate / 10);
  std::vector<FiirHandle> filters, twins;  // twins: the same filters run bare, for the overhead
  for (uint32_t c = 0; c < kChannels; ++c) {
    filters.push_back(MakeFilter(taps, variant));
    twins.push_back(MakeFilter(taps, variant));
    engine.SetFilter(kRate, c, filters.back());
    engine.SetChannelGain(c, 0.8f);
    engine.SetChannelDelay(c, 0.5f * c);
  }
  engine.SetMasterGain(0.9f);
  const std::vector<float> source = Noise(size_t{kFrames} * kChannels);
  std::vector<float> block = source, bare = source;
  for (int warm = 0; warm < 3; ++warm)  // past the fade-in
    for (uint32_t c = 0; c < kChannels; ++c) engine.ProcessChannel(block.data(), block.data(), kFrames, c, kChannels, nullptr);
  double engineSeconds = 0, bareSeconds = 0;
  for (auto _ : state) {
    block = source;
    bare = source;
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t c = 0; c < kChannels; ++c) engine.ProcessChannel(block.data(), block.data(), kFrames, c, kChannels, nullptr);
    const auto middle = std::chrono::steady_clock::now();
    for (uint32_t c = 0; c < kChannels; ++c) FiirProcess(twins[c], bare.data(), bare.data(), kFrames, c, kChannels);
    const auto end = std::chrono::steady_clock::now();
    engineSeconds += Seconds(middle - start);
    bareSeconds += Seconds(end - middle);
    benchmark::DoNotOptimize(block.data());
    benchmark::DoNotOptimize(bare.data());
  }
  const double period = kBlockSeconds * state.iterations();
  state.counters["corePercent"] = 100.0 * engineSeconds / period;
  state.counters["overheadPercentOfBlock"] = 100.0 * (engineSeconds - bareSeconds) / period;
  state.SetLabel(FiirVariantName(FiirGetVariant(filters[0])));
  for (FiirHandle f : filters) FiirRelease(f);
  for (FiirHandle f : twins) FiirRelease(f);
}
BENCHMARK(BM_EngineFiltering)
    ->ArgsProduct({{4096, 16384, 65536}, {0, 1}})
    ->ArgNames({"N", "direct"})
    ->MinTime(0.3);

// Every block of 16 partitioned 65536-tap filters timed on its own, in CPU
// time of this thread (a shared machine's preemptions left out): each block
// does one frame of transforms, so the worst block should stay near the
// average.
double ThreadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + 1e-9 * double(now.tv_nsec);
}

void BM_EngineBlockSpread(benchmark::State& state) {
  const auto taps = static_cast<uint32_t>(state.range(0));
  tavrodsp::CFilteringEngine engine(kChannels);
  engine.AddSampleRates({96000});
  engine.Setup(kRate, kFrames, kChannels, kRate / 10);
  std::vector<FiirHandle> filters;
  for (uint32_t c = 0; c < kChannels; ++c) {
    filters.push_back(MakeFilter(taps));
    engine.SetFilter(kRate, c, filters.back());
  }
  const std::vector<float> source = Noise(size_t{kFrames} * kChannels);
  std::vector<float> block = source;
  std::vector<double> seconds;
  seconds.reserve(1 << 16);
  for (auto _ : state) {
    block = source;
    const double start = ThreadSeconds();
    for (uint32_t c = 0; c < kChannels; ++c) engine.ProcessChannel(block.data(), block.data(), kFrames, c, kChannels, nullptr);
    if (seconds.size() < seconds.capacity()) seconds.push_back(ThreadSeconds() - start);
    benchmark::DoNotOptimize(block.data());
  }
  if (seconds.size() > 10) seconds.erase(seconds.begin(), seconds.begin() + 4);  // the fade-in and warm-up
  double sum = 0;
  for (double s : seconds) sum += s;
  const double average = sum / seconds.size();
  std::sort(seconds.begin(), seconds.end());
  state.counters["corePercent"] = 100.0 * average / kBlockSeconds;
  state.counters["p99OverAverage"] = seconds[seconds.size() * 99 / 100] / average;
  state.counters["worstOverAverage"] = seconds.back() / average;
  state.SetLabel(FiirVariantName(FiirGetVariant(filters[0])));
  for (FiirHandle f : filters) FiirRelease(f);
}
BENCHMARK(BM_EngineBlockSpread)->Arg(65536)->ArgName("N")->MinTime(2.0);

void BM_EngineDry(benchmark::State& state) {
  tavrodsp::CFilteringEngine engine(kChannels);
  engine.AddSampleRates({44100, 48000, 88200, 96000});
  engine.Setup(kRate, kFrames, kChannels, kRate / 10);
  engine.SetMasterGain(0.9f);
  std::vector<float> block = Noise(size_t{kFrames} * kChannels), mixed(block.size());
  std::vector<uint32_t> masks(kChannels);
  for (uint32_t c = 0; c < kChannels; ++c) masks[c] = 1u << c;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    tavrodsp::CFilteringEngine::MixChannels(block.data(), mixed.data(), 0, kFrames, kChannels, kChannels, masks.data());
    for (uint32_t c = 0; c < kChannels; ++c) engine.ProcessChannel(mixed.data(), mixed.data(), kFrames, c, kChannels, nullptr);
    seconds += Seconds(std::chrono::steady_clock::now() - start);
    benchmark::DoNotOptimize(mixed.data());
  }
  state.counters["percentOfBlock"] = 100.0 * seconds / (kBlockSeconds * state.iterations());
}
BENCHMARK(BM_EngineDry)->MinTime(0.3);

}  // namespace

BENCHMARK_MAIN();
