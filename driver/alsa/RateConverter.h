// Sample-rate conversion for the ALSA plugin: an application that plays at
// another rate than the virtual device runs is converted here, with libsoxr
// at its very-high-quality setting (28-bit precision, float32 in and out).
//
// Why libsoxr: a 15 kHz tone converted from 44.1 to 48 kHz keeps THD+N at
// -150 dB and its largest spurious component at -160 dB; alsa-lib's own
// "plug" converters pass through 16-bit samples (samplerate_best and
// speexrate_best: THD+N -89 dB) and take their ratio from the period sizes
// (the tone comes out 0.045 % flat), the linear default leaves an alias 12 dB
// below the tone. bench/driver/ResampleQualityBench.cpp measures all of them.
//
// Threading: one thread at a time (the application's). setUp allocates;
// process, flush, delay and reset work in what setUp made.
#pragma once

#include <cstddef>

struct soxr;

namespace tavro::alsa {

class RateConverter {
public:
    RateConverter() = default;
    RateConverter(const RateConverter&) = delete;
    RateConverter& operator=(const RateConverter&) = delete;
    ~RateConverter();

    /// Converts interleaved frames of `channels` channels from inputRate to
    /// outputRate (Hz). False when the converter cannot be made.
    bool setUp(double inputRate, double outputRate, unsigned channels);
    void release();
    bool isSetUp() const { return converter != nullptr; }
    double inputRate() const { return input; }
    double outputRate() const { return output; }

    /// Converts what fits: takes up to inputFrames (inputUsed says how many)
    /// and writes at most outputCapacity frames; returns the frames written.
    /// It takes no more input than its output room allows.
    std::size_t process(const float* inputFrames, std::size_t inputCount, std::size_t& inputUsed, float* outputFrames,
                        std::size_t outputCapacity) noexcept;
    /// After the last input: writes what the converter still holds, at most
    /// outputCapacity frames per call; 0 once everything is out.
    std::size_t flush(float* outputFrames, std::size_t outputCapacity) noexcept;
    /// Output frames the converter holds (taken in, not yet written out).
    double delay() const noexcept;
    /// Ready for a new signal (the same rates and channels).
    void reset() noexcept;

private:
    soxr* converter = nullptr;
    double input = 0;
    double output = 0;
};

}  // namespace tavro::alsa
