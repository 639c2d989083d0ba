/*
 * Implements the import tool's double-precision signal work. Resample wraps libsoxr's one-shot
 * call and scales the samples, and ResamplerReachSeconds measures how far its output spreads
 * before an impulse. Filter and DecayLength run impulse responses through cascaded biquads.
 * Spectrum and Inverse allocate FFTW buffers and make a fresh estimate plan on every call;
 * MinimumPhase, MagnitudesDb, Analyse and PeakGainDb all build on them. CutResponse shortens a
 * response through CutAt, lengthening the cut until MagnitudesDb shows it matches.
 */
#include "Design.h"

#include <fftw3.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>

namespace tavro::import {

namespace {

constexpr double kPi = 3.14159265358979323846;

// The smallest power of two not below n: 1000 gives 1024, and 0 or 1 give 1.
size_t PowerOfTwoAtLeast(size_t n) {
  size_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

// Lets unique_ptr release fftw_malloc buffers with fftw_free on every return path.
struct FftwFree {
  void operator()(void* p) const { fftw_free(p); }
};
using Reals = std::unique_ptr<double[], FftwFree>;
using Complexes = std::unique_ptr<fftw_complex[], FftwFree>;

Reals MakeReals(size_t n) { return Reals(static_cast<double*>(fftw_malloc(sizeof(double) * n))); }
Complexes MakeComplexes(size_t n) { return Complexes(static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * n))); }

// Real-to-complex transform of `input` zero-padded to `size`: size/2+1 bins.
std::vector<std::complex<double>> Spectrum(const std::vector<double>& input, size_t size) {
  // Input longer than size is truncated and shorter input is zero-padded. FFTW's forward transform
  // is unscaled.
  Reals time = MakeReals(size);
  Complexes bins = MakeComplexes(size / 2 + 1);
  std::fill(time.get(), time.get() + size, 0.0);
  std::copy(input.begin(), input.begin() + std::min(input.size(), size), time.get());
  fftw_plan plan = fftw_plan_dft_r2c_1d(int(size), time.get(), bins.get(), FFTW_ESTIMATE);
  fftw_execute(plan);
  fftw_destroy_plan(plan);
  std::vector<std::complex<double>> out(size / 2 + 1);
  for (size_t k = 0; k < out.size(); ++k) out[k] = {bins[k][0], bins[k][1]};
  return out;
}

// Complex-to-real inverse of a size/2+1-bin spectrum, scaled by 1/size.
std::vector<double> Inverse(const std::vector<std::complex<double>>& spectrum, size_t size) {
  // FFTW's complex-to-real transform overwrites its input, so the bins are copied first. Dividing
  // by size makes Spectrum followed by Inverse return the original samples.
  Complexes bins = MakeComplexes(size / 2 + 1);
  Reals time = MakeReals(size);
  for (size_t k = 0; k < size / 2 + 1; ++k) bins[k][0] = spectrum[k].real(), bins[k][1] = spectrum[k].imag();
  fftw_plan plan = fftw_plan_dft_c2r_1d(int(size), bins.get(), time.get(), FFTW_ESTIMATE);
  fftw_execute(plan);
  fftw_destroy_plan(plan);
  std::vector<double> out(time.get(), time.get() + size);
  for (double& v : out) v /= double(size);
  return out;
}

}  // namespace

// Equal rates return the response as it is. Resampling 1000 samples from 44100 to 96000 Hz
// reserves ceil(2176.87)+1 = 2178 slots and keeps the `done` count soxr reports.
std::vector<double> Resample(const std::vector<double>& response, double from, double to, std::string& error) {
  if (from == to) return response;
  const size_t outputLength = size_t(std::ceil(double(response.size()) * to / from));
  std::vector<double> output(outputLength + 1, 0.0);
  size_t done = 0;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, SOXR_LINEAR_PHASE);
  quality.passband_end = 0.95;  // flat to 20.9 kHz from 44.1 kHz
  const soxr_error_t failed = soxr_oneshot(from, to, 1, response.data(), response.size(), nullptr, output.data(),
                                           output.size(), &done, &io, &quality, nullptr);
  if (failed) {
    error = std::string("resampling failed: ") + failed;
    return {};
  }
  output.resize(done);
  // Resampling multiplies the tap count by to/from, and the sum of the taps is the DC gain.
  // Scaling by from/to (0.459 for 44100 to 96000) keeps that gain.
  for (double& v : output) v *= from / to;
  return output;
}

// Resamples a unit impulse placed 16384 samples in to every other rate in kRates. It then takes
// the first output sample above 1e-6 of the output's peak and returns the largest lead over the
// impulse's time.
double ResamplerReachSeconds(double from) {
  double reach = 0;
  const size_t centre = 16384;
  std::vector<double> impulse(2 * centre, 0.0);
  impulse[centre] = 1.0;
  for (uint32_t to : kRates) {
    if (to == from) continue;
    std::string error;
    const std::vector<double> copy = Resample(impulse, from, to, error);
    double peak = 0;
    for (double v : copy) peak = std::max(peak, std::fabs(v));
    size_t first = 0;
    while (first < copy.size() && std::fabs(copy[first]) <= 1e-6 * peak) ++first;
    reach = std::max(reach, double(centre) / from - double(first) / to);
  }
  return reach;
}

void Filter(const std::vector<Biquad>& biquads, std::vector<double>& signal) {
  for (const Biquad& q : biquads) {
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (double& v : signal) {
      const double y = q.b0 * v + q.b1 * x1 + q.b2 * x2 - q.a1 * y1 - q.a2 * y2;
      x2 = x1, x1 = v, y2 = y1, y1 = y;
      v = y;
    }
  }
}

// No biquads means a single unit tap. Otherwise the result is one past the last sample above 1e-10
// of the peak, which is `limit` when the response never dies away within it.
size_t DecayLength(const std::vector<Biquad>& biquads, size_t limit) {
  if (biquads.empty()) return 1;
  std::vector<double> impulse(limit, 0.0);
  impulse[0] = 1.0;
  Filter(biquads, impulse);
  double peak = 0;
  for (double v : impulse) peak = std::max(peak, std::fabs(v));
  size_t length = 1;
  for (size_t i = 0; i < impulse.size(); ++i)
    if (std::fabs(impulse[i]) > 1e-10 * peak) length = i + 1;
  return length;
}

namespace {

// Copies the first `taps` samples, padding with zeros when `full` is shorter. The fade applies
// only when meaningful response follows the cut.
Cut CutAt(const std::vector<double>& full, size_t taps, size_t last, double sampleRate) {
  Cut cut;
  cut.taps.assign(full.begin(), full.begin() + std::min(taps, full.size()));
  cut.taps.resize(taps, 0.0);
  if (taps < last) {
    // One millisecond, capped at a quarter of the taps: 48 samples at 48 kHz, but 25 when taps is
    // 100.
    const size_t length = std::min(size_t(std::lround(sampleRate / 1000.0)), taps / 4);
    for (size_t i = 0; i < length; ++i)
      cut.taps[taps - length + i] *= 0.5 + 0.5 * std::cos(kPi * double(i + 1) / double(length + 1));
    cut.faded = length > 0;
  }
  double error = 0, total = 0;
  for (size_t i = 0; i < full.size(); ++i) {
    const double d = full[i] - (i < taps ? cut.taps[i] : 0.0);
    error += d * d;
    total += full[i] * full[i];
  }
  // Counts everything beyond the cut as error. When nothing differs, errorDb keeps its -400
  // default.
  if (error > 0 && total > 0) cut.errorDb = 10.0 * std::log10(error / total);
  return cut;
}

}  // namespace

// `last` ends at the final sample above 1e-12 of the peak, and a response that is all zeros still
// yields one tap. A requested count is clamped to [1, longest], so asking for 100000 taps of a
// 20000-sample response gives 20000 taps without a fade.
Cut CutResponse(const std::vector<double>& full, size_t requestedTaps, double sampleRate) {
  // What follows the last sample above 1e-12 of the peak is rounding (a
  // minimum-phase response computed from a flat magnitude, say), not response.
  double largest = 0;
  for (double v : full) largest = std::max(largest, std::fabs(v));
  size_t last = full.size();
  while (last > 0 && std::fabs(full[last - 1]) <= 1e-12 * largest) --last;
  const size_t longest = std::max<size_t>(1, last);
  if (requestedTaps != 0) return CutAt(full, std::max<size_t>(1, std::min(requestedTaps, longest)), last, sampleRate);

  const double total = std::inner_product(full.begin(), full.begin() + last, full.begin(), 0.0);
  double kept = 0;
  size_t taps = 0;
  while (taps < last && kept < kKeptEnergy * total) kept += full[taps] * full[taps], ++taps;
  const size_t limit = std::min(kMaximumTaps, longest);
  taps = std::min(taps + size_t(std::lround(sampleRate / 1000.0)), limit);
  // The magnitude on a dense grid, where it is within 40 dB of its peak.
  const auto frequencies = LogFrequencies(20.0, std::min(20000.0, 0.475 * sampleRate), 2000);
  const std::vector<double> target = MagnitudesDb(full, sampleRate, frequencies);
  const double peak = *std::max_element(target.begin(), target.end());
  // Each round grows the cut by a quarter plus 16 taps (1000, 1266, 1598, ...). It stops when the
  // worst error within 40 dB of the peak is at most kCutToleranceDb. At the limit it returns
  // without checking.
  for (;;) {
    Cut cut = CutAt(full, std::max<size_t>(taps, 1), last, sampleRate);
    if (taps >= limit) return cut;
    const std::vector<double> made = MagnitudesDb(cut.taps, sampleRate, frequencies);
    double worst = 0;
    for (size_t i = 0; i < frequencies.size(); ++i)
      if (target[i] > peak - 40.0) worst = std::max(worst, std::fabs(made[i] - target[i]));
    if (worst <= kCutToleranceDb) return cut;
    taps = std::min(limit, taps + taps / 4 + 16);
  }
}

// The reference alone decides which of the 400 points count, so swapping the arguments can change
// the result.
double MagnitudeDifferenceDb(const std::vector<double>& reference, const std::vector<double>& other,
                             double sampleRate, double rangeDb) {
  const auto frequencies = LogFrequencies(20.0, std::min(20000.0, 0.475 * sampleRate), 400);
  const std::vector<double> a = MagnitudesDb(reference, sampleRate, frequencies),
                            b = MagnitudesDb(other, sampleRate, frequencies);
  const double peak = *std::max_element(a.begin(), a.end());
  double worst = 0;
  for (size_t i = 0; i < frequencies.size(); ++i)
    if (a[i] > peak - rangeDb) worst = std::max(worst, std::fabs(a[i] - b[i]));
  return worst;
}

std::vector<double> MinimumPhase(const std::vector<double>& response) {
  // A long transform keeps the cepstrum from folding over on itself.
  const size_t size = std::min<size_t>(PowerOfTwoAtLeast(std::max<size_t>(8 * response.size(), 1 << 16)), 1 << 21);
  std::vector<std::complex<double>> spectrum = Spectrum(response, size);
  double peak = 0;
  for (const auto& bin : spectrum) peak = std::max(peak, std::abs(bin));
  // The magnitude's logarithm, floored 120 dB below its peak (a zero has none).
  const double floor = std::max(peak * 1e-6, 1e-300);
  std::vector<std::complex<double>> logarithm(spectrum.size());
  for (size_t k = 0; k < spectrum.size(); ++k) logarithm[k] = std::log(std::max(std::abs(spectrum[k]), floor));
  std::vector<double> cepstrum = Inverse(logarithm, size);
  // Fold the anticausal half onto the causal one.
  for (size_t n = 1; n < size / 2; ++n) cepstrum[n] *= 2.0;
  std::fill(cepstrum.begin() + size / 2 + 1, cepstrum.end(), 0.0);
  std::vector<std::complex<double>> folded = Spectrum(cepstrum, size);
  for (auto& bin : folded) bin = std::exp(bin);
  std::vector<double> minimum = Inverse(folded, size);
  minimum.resize(size / 2);
  return minimum;
}

namespace {

// Bins at most 0.5 Hz apart (and twice as many as the response is long),
// read at `frequencies` between bins.
size_t AnalysisSize(size_t length, double sampleRate) {
  // At 48 kHz, a short response uses 131072 bins, about 0.37 Hz apart. The size is capped at 2^23.
  return std::min<size_t>(PowerOfTwoAtLeast(std::max<size_t>(2 * length, size_t(2 * sampleRate))), 1 << 23);
}

std::complex<double> Between(const std::vector<std::complex<double>>& bins, double frequency, double sampleRate,
                             size_t size) {
  // Interpolates linearly between neighbouring complex bins. Clamping `below` to the next-to-last
  // bin keeps below+1 valid, so Nyquist reads the last bin with t = 1.
  const double position = frequency / sampleRate * double(size);
  const size_t below = std::min(size_t(position), bins.size() - 2);
  const double t = position - double(below);
  return (1 - t) * bins[below] + t * bins[below + 1];
}

}  // namespace

std::vector<double> MagnitudesDb(const std::vector<double>& response, double sampleRate,
                                 const std::vector<double>& frequencies) {
  const size_t size = AnalysisSize(response.size(), sampleRate);
  const std::vector<std::complex<double>> bins = Spectrum(response, size);
  std::vector<double> out;
  for (double f : frequencies) {
    const double magnitude = std::abs(Between(bins, f, sampleRate, size));
    // A zero magnitude reads as -400 dB, not minus infinity.
    out.push_back(magnitude > 0 ? 20.0 * std::log10(magnitude) : -400.0);
  }
  return out;
}

Response Analyse(const std::vector<double>& response, double sampleRate, const std::vector<double>& frequencies) {
  // H and the transform of n h[n] give the group delay.
  const size_t size = AnalysisSize(response.size(), sampleRate);
  std::vector<double> ramp(response.size());
  for (size_t n = 0; n < response.size(); ++n) ramp[n] = double(n) * response[n];
  // The group delay in samples is Re(G/H), where G is the transform of n·h[n]. A response of a
  // single tap at n = 10 gives G = 10·H, which is 10 samples or 0.208 ms at 48 kHz. A zero
  // magnitude reports 0 s.
  const std::vector<std::complex<double>> h = Spectrum(response, size), g = Spectrum(ramp, size);
  Response out;
  out.frequencies = frequencies;
  for (double f : frequencies) {
    const std::complex<double> hv = Between(h, f, sampleRate, size), gv = Between(g, f, sampleRate, size);
    const double magnitude = std::abs(hv);
    out.magnitudeDb.push_back(magnitude > 0 ? 20.0 * std::log10(magnitude) : -400.0);
    out.groupDelay.push_back(magnitude > 0 ? (gv / hv).real() / sampleRate : 0.0);
  }
  return out;
}

std::vector<double> LogFrequencies(double from, double to, size_t count) {
  std::vector<double> out(count);
  for (size_t i = 0; i < count; ++i)
    out[i] = from * std::pow(to / from, count > 1 ? double(i) / double(count - 1) : 0.0);
  return out;
}

double PeakGainDb(const std::vector<double>& response) {
  // Checks only the bins of a transform at least four times the length (minimum 16384), not the
  // values between them.
  const size_t size = PowerOfTwoAtLeast(std::max<size_t>(4 * response.size(), 1 << 14));
  double peak = 0;
  for (const auto& bin : Spectrum(response, size)) peak = std::max(peak, std::abs(bin));
  return peak > 0 ? 20.0 * std::log10(peak) : -400.0;
}

}  // namespace tavro::import
