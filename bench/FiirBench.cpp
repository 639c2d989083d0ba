// FiirProcess throughput per variant, tap count and channel count, against
// the machine's FMA peak measured in the same run; and the filter-file
// reader's speed against a plain strtod loop over the same numbers.
//
//   efficiency = FIR multiply-adds per second / peak multiply-adds per second
//
// The peak comes from a register-blocked AVX2 FMA kernel (12 independent
// accumulators of 8 lanes), measured once before the benchmarks; the AVX-512
// variant is also compared with the same kernel on 16 lanes (efficiency512).
#include "tavro/dsp/Fiir.h"
#include "tavro/parser/FIIR.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr uint32_t kBlock = 512;
double peakMacsPerSecond = 0.0;      // AVX2 FMA, the reference for every variant
double peak512MacsPerSecond = 0.0;   // AVX-512 FMA, where the processor has it

#if defined(__x86_64__)
// Twelve independent accumulators cover the FMA latency on both FMA pipes;
// the empty asm keeps the compiler from folding or shortening the loop.
__attribute__((target("avx2,fma"), noinline)) double PeakKernel(long iterations) {
  __m256 a0 = _mm256_set1_ps(0.0f), a1 = _mm256_set1_ps(0.1f), a2 = _mm256_set1_ps(0.2f),
         a3 = _mm256_set1_ps(0.3f), a4 = _mm256_set1_ps(0.4f), a5 = _mm256_set1_ps(0.5f),
         a6 = _mm256_set1_ps(0.6f), a7 = _mm256_set1_ps(0.7f), a8 = _mm256_set1_ps(0.8f),
         a9 = _mm256_set1_ps(0.9f), a10 = _mm256_set1_ps(1.0f), a11 = _mm256_set1_ps(1.1f);
  __m256 m = _mm256_set1_ps(0.9999f), c = _mm256_set1_ps(1e-6f);
  for (long k = 0; k < iterations; ++k) {
    asm volatile("" : "+x"(m), "+x"(c));
    a0 = _mm256_fmadd_ps(a0, m, c);
    a1 = _mm256_fmadd_ps(a1, m, c);
    a2 = _mm256_fmadd_ps(a2, m, c);
    a3 = _mm256_fmadd_ps(a3, m, c);
    a4 = _mm256_fmadd_ps(a4, m, c);
    a5 = _mm256_fmadd_ps(a5, m, c);
    a6 = _mm256_fmadd_ps(a6, m, c);
    a7 = _mm256_fmadd_ps(a7, m, c);
    a8 = _mm256_fmadd_ps(a8, m, c);
    a9 = _mm256_fmadd_ps(a9, m, c);
    a10 = _mm256_fmadd_ps(a10, m, c);
    a11 = _mm256_fmadd_ps(a11, m, c);
  }
  __m256 s = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)),
                           _mm256_add_ps(_mm256_add_ps(a4, a5), _mm256_add_ps(a6, a7)));
  s = _mm256_add_ps(s, _mm256_add_ps(_mm256_add_ps(a8, a9), _mm256_add_ps(a10, a11)));
  alignas(32) float out[8];
  _mm256_store_ps(out, s);
  return out[0];
}

__attribute__((target("avx512f"), noinline)) double PeakKernel512(long iterations) {
  __m512 a[12];
  for (int i = 0; i < 12; ++i) a[i] = _mm512_set1_ps(0.1f * i);
  __m512 m = _mm512_set1_ps(0.9999f), c = _mm512_set1_ps(1e-6f);
  for (long k = 0; k < iterations; ++k) {
    asm volatile("" : "+v"(m), "+v"(c));
#pragma GCC unroll 12
    for (int i = 0; i < 12; ++i) a[i] = _mm512_fmadd_ps(a[i], m, c);
  }
  __m512 s = a[0];
  for (int i = 1; i < 12; ++i) s = _mm512_add_ps(s, a[i]);
  alignas(64) float out[16];
  _mm512_store_ps(out, s);
  return out[0];
}
#endif

// Multiply-adds per second of the register-blocked kernel, best of 5 rounds.
double MeasurePeak(bool wide) {
#if defined(__x86_64__)
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return 0.0;
  if (wide && !__builtin_cpu_supports("avx512f")) return 0.0;
  double best = 0.0;
  for (int round = 0; round < 5; ++round) {
    const long iterations = 5'000'000;
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(wide ? PeakKernel512(iterations) : PeakKernel(iterations));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::max(best, iterations * 12.0 * (wide ? 16.0 : 8.0) / seconds);
  }
  return best;
#else
  return 0.0;
#endif
}

void BM_PeakFma(benchmark::State& state) {
#if defined(__x86_64__)
  for (auto _ : state) benchmark::DoNotOptimize(PeakKernel(1'000'000));
  state.counters["GMAC/s"] = benchmark::Counter(12.0 * 8.0 * 1e6 * state.iterations() / 1e9,
                                                benchmark::Counter::kIsRate);
#endif
}
BENCHMARK(BM_PeakFma)->MinTime(0.2);

// Skips a benchmark whose variant this machine cannot run.
bool SkipUnsupported(benchmark::State& state, FiirVariant variant) {
  if (FiirVariantSupported(variant)) return false;
  state.SkipWithError("variant not supported here");
  return true;
}

// A test filter's taps, uniform in +-0.01, drawn from `rng`.
std::vector<float> RandomTaps(std::mt19937& rng, uint32_t taps) {
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> h(taps);
  for (float& v : h) v = uniform(rng) * 0.01f;
  return h;
}

// One 512-frame block through each of `channels` filters in turn.
void BM_FiirProcess(benchmark::State& state) {
  const auto variant = static_cast<FiirVariant>(state.range(0));
  const auto taps = static_cast<uint32_t>(state.range(1));
  const auto channels = static_cast<uint32_t>(state.range(2));
  if (SkipUnsupported(state, variant)) return;
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  const std::vector<float> h = RandomTaps(rng, taps);
  std::vector<FiirHandle> filters(channels);
  for (FiirHandle& f : filters) {
    FiirCreate(variant, &f);
    FiirSetTaps(f, h.data(), taps);
    FiirAddSection(f, -1.9f, 0.95f, 0.01f, -0.01f);
    FiirAddSection(f, -1.8f, 0.90f, 0.01f, -0.01f);
    FiirFinalize(f);
  }
  std::vector<float> block(size_t{kBlock} * channels);
  for (float& v : block) v = uniform(rng);
  std::vector<float> out(block.size());
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t c = 0; c < channels; ++c) FiirProcess(filters[c], block.data(), out.data(), kBlock, c, channels);
    benchmark::ClobberMemory();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double macsPerSecond = double(taps) * kBlock * channels * state.iterations() / seconds;
  state.counters["GMAC/s"] = macsPerSecond / 1e9;  // direct-convolution equivalent for Partitioned
  // Share of one core that these channels take at 96 kHz.
  state.counters["coreAt96k"] = seconds / (double(kBlock) / 96000.0 * state.iterations());
  if (peakMacsPerSecond > 0) state.counters["efficiency"] = macsPerSecond / peakMacsPerSecond;
  if (variant == Avx512 && peak512MacsPerSecond > 0)
    state.counters["efficiency512"] = macsPerSecond / peak512MacsPerSecond;
  state.SetLabel(std::string(FiirVariantName(variant)) + (channels == 16 ? " 16ch" : " 1ch"));
  for (FiirHandle f : filters) FiirRelease(f);
}
BENCHMARK(BM_FiirProcess)
    ->ArgsProduct({{Auto, Simd, ScalarDirectForm2, ScalarDirectForm1, Avx2Fma, Avx512, Partitioned, NonUniform},
                   {64, 256, 1024, 1536, 2048, 4096, 16384, 65536},
                   {1, 16}})
    ->ArgNames({"variant", "N", "channels"})
    ->MinTime(0.05);

// Block by block cost of one long filter: the average, the 99th percentile
// and the worst 512-frame block over whole periods of the largest growing
// level (16 blocks at 65536 taps), each against the average. Uniform
// partitions cost the same every block; the growing ones must stay close.
void BM_FiirBlockCost(benchmark::State& state) {
  const auto variant = static_cast<FiirVariant>(state.range(0));
  const auto taps = static_cast<uint32_t>(state.range(1));
  if (SkipUnsupported(state, variant)) return;
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  const std::vector<float> h = RandomTaps(rng, taps);
  FiirHandle filter = nullptr;
  FiirCreate(variant, &filter);
  FiirSetTaps(filter, h.data(), taps);
  FiirFinalize(filter);
  std::vector<float> block(kBlock);
  for (float& v : block) v = uniform(rng);
  std::vector<float> out(kBlock);
  // 64 blocks hold a whole number of periods of every non-uniform level (the
  // longest level, 32768 taps, has 64): block b of every iteration does the
  // same share of the work.
  constexpr int kBlocksPerIteration = 64;
  std::vector<double> times;
  times.reserve(size_t{1} << 20);
  std::vector<double> fastestAtPhase(kBlocksPerIteration, 1e9);
  for (auto _ : state) {
    for (int b = 0; b < kBlocksPerIteration; ++b) {
      const auto start = std::chrono::steady_clock::now();
      FiirProcess(filter, block.data(), out.data(), kBlock, 0, 1);
      benchmark::ClobberMemory();
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (times.size() < times.capacity()) times.push_back(seconds);
      fastestAtPhase[b] = std::min(fastestAtPhase[b], seconds);
    }
  }
  FiirRelease(filter);
  if (times.empty()) return;
  double sum = 0.0;
  for (double t : times) sum += t;
  const double average = sum / times.size();
  std::sort(times.begin(), times.end());
  const double p99 = times[times.size() * 99 / 100], worst = times.back();
  state.counters["avgUs"] = average * 1e6;
  state.counters["p99Us"] = p99 * 1e6;
  state.counters["worstUs"] = worst * 1e6;
  state.counters["p99/avg"] = p99 / average;
  state.counters["worst/avg"] = worst / average;
  // The work itself, without this shared machine's preemptions and stalls:
  // each block of the period at its fastest over all iterations. The most
  // expensive block against the period's average shows how evenly the large
  // transforms are spread.
  const double phaseSum = std::accumulate(fastestAtPhase.begin(), fastestAtPhase.end(), 0.0);
  const double phaseWorst = *std::max_element(fastestAtPhase.begin(), fastestAtPhase.end());
  state.counters["phaseWorst/avg"] = phaseWorst / (phaseSum / kBlocksPerIteration);
  state.counters["coreAt96k"] = average / (double(kBlock) / 96000.0);
  state.SetLabel(FiirVariantName(variant));
}
BENCHMARK(BM_FiirBlockCost)
    ->ArgsProduct({{Partitioned, NonUniform}, {16384, 65536}})
    ->ArgNames({"variant", "N"})
    ->MinTime(1.0);

// A large filter file: 16 channels x 4 rates x 2 phase kinds x 16384 taps.
const std::string& LargeFile() {
  static const std::string text = [] {
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::string t = "<?xml version=\"1.0\"?><Tavro><Kesta ProjectName=\"Bench\" ChannelCount=\"16\">";
    char number[32];
    for (int c = 1; c <= 16; ++c) {
      t += "<Channel Name=\"C\" Number=\"" + std::to_string(c) + "\">";
      for (int rate : {44100, 48000, 88200, 96000})
        for (int minPhase : {0, 1}) {
          t += "<Coefficients Topology=\"FIIR\" Fs=\"" + std::to_string(rate) + "\" MinPhase=\"" +
               std::to_string(minPhase) + "\"><FIR NbrOfTaps=\"16384\"><taps>[";
          for (int k = 0; k < 16384; ++k) {
            std::snprintf(number, sizeof number, "%.9g ", uniform(rng) * std::exp(-k / 3000.0f));
            t += number;
          }
          t += "]</taps></FIR><IIR NbrOfSections=\"2\"><section>[-1.9 0.95 0.01 -0.01]</section>"
               "<section>[-1.8 0.9 0.01 -0.01]</section></IIR></Coefficients>";
        }
      t += "</Channel>";
    }
    return t + "</Kesta></Tavro>";
  }();
  return text;
}

struct CountingCallback : tavro::parser::FIIR::IFIIRCallback {
  unsigned GetWantedParts() override { return 7; }
  bool OnHeader(const char*, const char*, int32_t, const char*, const char*, const char*) override { return true; }
  bool OnChannel(int32_t, const char*, int32_t, float, float, float) override { return true; }
  bool OnCoefficients(int32_t, int32_t, bool, const float* taps, unsigned n, const float*, unsigned) override {
    sum += taps[n - 1];
    return true;
  }
  double sum = 0;
};

void BM_ParseLargeFile(benchmark::State& state) {
  const std::string& text = LargeFile();
  for (auto _ : state) {
    CountingCallback callback;
    if (tavro::parser::FIIR::Parse(text.c_str(), callback) != tavro::parser::FIIR::EResult::Ok)
      state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(callback.sum);
  }
  state.SetBytesProcessed(int64_t(text.size()) * state.iterations());
}
BENCHMARK(BM_ParseLargeFile)->Unit(benchmark::kMillisecond)->MinTime(0.5);

// The baseline: strtod over every number of the same text, nothing else.
void BM_StrtodSameNumbers(benchmark::State& state) {
  const std::string& text = LargeFile();
  std::vector<size_t> starts;
  for (size_t p = text.find("<taps>["); p != std::string::npos; p = text.find("<taps>[", p)) {
    p += 7;
    const size_t end = text.find(']', p);
    for (size_t q = p; q < end; q = text.find(' ', q) + 1) starts.push_back(q);
  }
  for (auto _ : state) {
    double sum = 0;
    for (size_t s : starts) sum += std::strtod(text.c_str() + s, nullptr);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(int64_t(text.size()) * state.iterations());
}
BENCHMARK(BM_StrtodSameNumbers)->Unit(benchmark::kMillisecond)->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  peakMacsPerSecond = MeasurePeak(false);
  peak512MacsPerSecond = MeasurePeak(true);
  std::printf("AVX2 FMA peak (this run): %.1f GMAC/s per core\n", peakMacsPerSecond / 1e9);
  if (peak512MacsPerSecond > 0)
    std::printf("AVX-512 FMA peak (this run): %.1f GMAC/s per core\n", peak512MacsPerSecond / 1e9);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
