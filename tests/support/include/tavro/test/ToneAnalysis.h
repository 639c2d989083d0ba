#pragma once
// Measures how cleanly a sine tone came through a signal path, in float64 and
// independently of the code under test: THD+N (everything that is not the
// tone, over the whole band) and the largest single spurious component
// (a harmonic, an alias, an image), both in dB relative to the tone.
//
// The tone is fitted by least squares at its known frequency (amplitude,
// phase and an offset), so the window needs no whole number of periods; the
// residual is what the path added. Its spectrum (4-term Blackman-Harris
// window, power-of-two FFT) gives the largest component, scaled so that a
// sine in the residual reads as its amplitude relative to the tone's.
// Threading: any; allocates.

#include <cmath>
#include <complex>
#include <cstddef>
#include <utility>
#include <vector>

namespace tavro::test {

struct ToneMeasurement {
    double frequency = 0;           ///< of the fitted tone, Hz
    double amplitude = 0;           ///< of the fitted tone
    double thdPlusNoiseDb = 0;      ///< residual power / tone power
    double largestSpuriousDb = 0;   ///< largest residual component / tone amplitude
    double largestSpuriousHz = 0;   ///< where it is
};

namespace detail {

inline void fft(std::vector<std::complex<double>>& x)
{
    const std::size_t n = x.size();
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(x[i], x[j]);
    }
    for (std::size_t length = 2; length <= n; length <<= 1) {
        const double angle = -2.0 * M_PI / double(length);
        for (std::size_t start = 0; start < n; start += length)
            for (std::size_t k = 0; k < length / 2; ++k) {
                const std::complex<double> w = std::polar(1.0, angle * double(k));
                const auto a = x[start + k];
                const auto b = x[start + k + length / 2] * w;
                x[start + k] = a + b;
                x[start + k + length / 2] = a - b;
            }
    }
}

/// Least squares for a cos(wi) + b sin(wi) + c over x; the residual power.
inline double fitTone(const std::vector<double>& x, double w, double solution[3])
{
    const std::size_t n = x.size();
    double m[3][4] = {};
    for (std::size_t i = 0; i < n; ++i) {
        const double basis[3] = {std::cos(w * double(i)), std::sin(w * double(i)), 1.0};
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c)
                m[r][c] += basis[r] * basis[c];
            m[r][3] += basis[r] * x[i];
        }
    }
    for (int p = 0; p < 3; ++p) {
        for (int r = p + 1; r < 3; ++r) {
            const double f = m[r][p] / m[p][p];
            for (int c = p; c < 4; ++c)
                m[r][c] -= f * m[p][c];
        }
    }
    for (int r = 2; r >= 0; --r) {
        double s = m[r][3];
        for (int c = r + 1; c < 3; ++c)
            s -= m[r][c] * solution[c];
        solution[r] = s / m[r][r];
    }
    double residualPower = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double residual = x[i] - solution[0] * std::cos(w * double(i)) - solution[1] * std::sin(w * double(i)) - solution[2];
        residualPower += residual * residual;
    }
    return residualPower;
}

}  // namespace detail

/// Whether the tone's frequency is taken as given or fitted as well (within
/// 0.5 % of it): a converter whose ratio is slightly off plays the tone at
/// another pitch, which is a rate error, not distortion.
enum class ToneFrequency { Given, Fitted };

/// Measures `count` samples of `signal` (one channel, `stride` apart, from
/// `first`) that should hold a sine of `frequency` Hz at `rate` Hz. `count`
/// is rounded down to a power of two for the spectrum (at least 4096).
inline ToneMeasurement measureTone(const float* signal, std::size_t first, std::size_t count, std::size_t stride,
                                   double frequency, double rate, ToneFrequency fit = ToneFrequency::Given)
{
    std::size_t n = 4096;
    while (n * 2 <= count)
        n *= 2;
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = double(signal[(first + i) * stride]);

    double solution[3];
    if (fit == ToneFrequency::Fitted) {
        // The residual has one deep minimum near the true frequency: scan,
        // then narrow it down by golden sections.
        double best = frequency, bestPower = 1e300;
        for (int step = -200; step <= 200; ++step) {
            const double candidate = frequency * (1.0 + 0.005 * step / 200.0);
            const double power = detail::fitTone(x, 2.0 * M_PI * candidate / rate, solution);
            if (power < bestPower) {
                bestPower = power;
                best = candidate;
            }
        }
        double low = best - frequency * 0.005 / 200.0, high = best + frequency * 0.005 / 200.0;
        const double golden = (std::sqrt(5.0) - 1.0) / 2.0;
        for (int i = 0; i < 60; ++i) {
            const double a = high - golden * (high - low), b = low + golden * (high - low);
            if (detail::fitTone(x, 2.0 * M_PI * a / rate, solution) < detail::fitTone(x, 2.0 * M_PI * b / rate, solution))
                high = b;
            else
                low = a;
        }
        frequency = (low + high) / 2.0;
    }
    const double w = 2.0 * M_PI * frequency / rate;
    detail::fitTone(x, w, solution);

    ToneMeasurement result;
    result.frequency = frequency;
    result.amplitude = std::hypot(solution[0], solution[1]);
    double tonePower = 0, residualPower = 0;
    std::vector<std::complex<double>> spectrum(n);
    double windowSum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double tone = solution[0] * std::cos(w * double(i)) + solution[1] * std::sin(w * double(i));
        const double residual = x[i] - tone - solution[2];
        tonePower += tone * tone;
        residualPower += residual * residual;
        const double phase = 2.0 * M_PI * double(i) / double(n);
        const double window = 0.35875 - 0.48829 * std::cos(phase) + 0.14128 * std::cos(2 * phase) - 0.01168 * std::cos(3 * phase);
        windowSum += window;
        spectrum[i] = residual * window;
    }
    if (tonePower <= 0 || result.amplitude <= 0) {
        result.thdPlusNoiseDb = result.largestSpuriousDb = 0;
        return result;
    }
    result.thdPlusNoiseDb = residualPower > 0 ? 10.0 * std::log10(residualPower / tonePower) : -400.0;
    detail::fft(spectrum);
    double largest = 0;
    std::size_t where = 0;
    for (std::size_t k = 1; k < n / 2; ++k)
        if (std::abs(spectrum[k]) > largest) {
            largest = std::abs(spectrum[k]);
            where = k;
        }
    // A sine of amplitude a shows as a * windowSum / 2 at its bin.
    const double componentAmplitude = 2.0 * largest / windowSum;
    result.largestSpuriousDb = componentAmplitude > 0 ? 20.0 * std::log10(componentAmplitude / result.amplitude) : -400.0;
    result.largestSpuriousHz = double(where) * rate / double(n);
    return result;
}

}  // namespace tavro::test
