#pragma once
// The signal work of tavro-import, in double precision: resampling an
// impulse response to each of the controller's rates (libsoxr, very high
// quality, linear phase), running it through the EQ's biquads, cutting the
// result to a length with a short fade, the minimum-phase version with the
// same magnitude (real cepstrum; FFTW), and responses for the report and the
// plot. Threading: no shared state except FFTW's planner, so one thread.

#include "Peq.h"

#include <array>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

namespace tavro::import {

/// The rates every coefficient set is made for.
constexpr std::array<uint32_t, 4> kRates = {44100, 48000, 88200, 96000};
/// The most taps a set gets.
constexpr size_t kMaximumTaps = 65536;
/// The share of the energy a set keeps at least when no tap count is asked for.
constexpr double kKeptEnergy = 0.9999;
/// The largest magnitude error a cut may make (20 Hz .. 20 kHz) when no tap
/// count is asked for, as long as kMaximumTaps allow.
constexpr double kCutToleranceDb = 0.02;

/// `response` (at `from` Hz) at `to` Hz with the same frequency response
/// below the lower Nyquist frequency: the samples are resampled and scaled
/// by from/to. Empty with `error` set when the resampler fails.
std::vector<double> Resample(const std::vector<double>& response, double from, double to, std::string& error);

/// How far before a sample its resampled copy at the other rates reaches
/// (above -120 dB), in seconds: a response that starts sooner loses that part.
double ResamplerReachSeconds(double from);

/// Runs `signal` through the biquads one after another (in place).
void Filter(const std::vector<Biquad>& biquads, std::vector<double>& signal);

/// How many samples the biquads' impulse response needs before it has died
/// away (below 1e-10 of its peak), at most `limit`.
size_t DecayLength(const std::vector<Biquad>& biquads, size_t limit);

/// A response cut to a tap count.
struct Cut {
  std::vector<double> taps;
  double errorDb = -400;  ///< energy of (full - cut) relative to the full response's
  bool faded = false;
};

/// Cuts `full` to `requestedTaps`; trailing zeros (and rounding noise below
/// 1e-12 of the peak) are dropped. When the
/// response goes on past the cut, the last millisecond (at most a quarter of
/// the taps) fades out with a half cosine. With 0 taps asked for, the cut
/// holds kKeptEnergy of the energy plus the fade, and grows (at most to
/// kMaximumTaps) until its magnitude is within kCutToleranceDb of the full
/// response's: a long, quiet resonance holds little energy but shapes the bass.
Cut CutResponse(const std::vector<double>& full, size_t requestedTaps, double sampleRate);

/// The largest magnitude difference in dB between two responses over 20 Hz ..
/// 20 kHz (below 0.95 of Nyquist), where `reference` is within `rangeDb` of
/// its peak (a notch's depth is not compared).
double MagnitudeDifferenceDb(const std::vector<double>& reference, const std::vector<double>& other,
                             double sampleRate, double rangeDb = 60.0);

/// The minimum-phase response with the magnitude of `response` (folded real
/// cepstrum), as long as the FFT allows; CutResponse shortens it.
std::vector<double> MinimumPhase(const std::vector<double>& response);

/// Magnitude in dB and group delay in seconds of `response` at `frequencies`.
struct Response {
  std::vector<double> frequencies, magnitudeDb, groupDelay;
};
Response Analyse(const std::vector<double>& response, double sampleRate, const std::vector<double>& frequencies);
/// Only the magnitude, in dB.
std::vector<double> MagnitudesDb(const std::vector<double>& response, double sampleRate,
                                 const std::vector<double>& frequencies);

/// `count` frequencies spaced evenly on a logarithmic axis.
std::vector<double> LogFrequencies(double from, double to, size_t count);

/// The largest gain of `response` at any frequency, in dB.
double PeakGainDb(const std::vector<double>& response);

}  // namespace tavro::import
