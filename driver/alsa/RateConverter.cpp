/*
 * Wraps one soxr resampler whose handle and rates form the object's state. setUp must run first,
 * since every other call returns 0 or does nothing while the handle is null. process feeds input,
 * flush drains the tail after the last input until it returns 0, and reset readies the same
 * converter for a new signal.
 */
#include "RateConverter.h"

#include <soxr.h>

namespace tavro::alsa {

RateConverter::~RateConverter()
{
    release();
}

bool RateConverter::setUp(double inputRate, double outputRate, unsigned channels)
{
    // Releasing first means a failed setUp leaves isSetUp false and both rates 0.
    release();
    if (!(inputRate > 0) || !(outputRate > 0) || channels == 0)
        return false;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    // One thread: the plugin runs inside the application's own threads.
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    converter = soxr_create(inputRate, outputRate, channels, &error, &io, &quality, &runtime);
    // Whenever false is returned, converter is null, even if an error came with a handle.
    if (error != nullptr || converter == nullptr) {
        if (converter != nullptr)
            soxr_delete(converter);
        converter = nullptr;
        return false;
    }
    input = inputRate;
    output = outputRate;
    return true;
}

void RateConverter::release()
{
    if (converter != nullptr)
        soxr_delete(converter);
    converter = nullptr;
    input = output = 0;
}

std::size_t RateConverter::process(const float* inputFrames, std::size_t inputCount, std::size_t& inputUsed, float* outputFrames,
                                   std::size_t outputCapacity) noexcept
{
    // Zeroed first so that every early return reports no input taken.
    inputUsed = 0;
    if (converter == nullptr || inputFrames == nullptr || outputCapacity == 0)
        return 0;
    std::size_t written = 0;
    // A null input would mean the end of the signal to soxr.
    if (soxr_process(converter, inputFrames, inputCount, &inputUsed, outputFrames, outputCapacity, &written) != nullptr)
        return 0;
    return written;
}

std::size_t RateConverter::flush(float* outputFrames, std::size_t outputCapacity) noexcept
{
    if (converter == nullptr || outputCapacity == 0)
        return 0;
    std::size_t used = 0, written = 0;
    // A null input with count 0 tells soxr the input has ended, so it emits what it still holds.
    if (soxr_process(converter, nullptr, 0, &used, outputFrames, outputCapacity, &written) != nullptr)
        return 0;
    return written;
}

double RateConverter::delay() const noexcept
{
    return converter != nullptr ? soxr_delay(converter) : 0.0;
}

void RateConverter::reset() noexcept
{
    // soxr_clear keeps the rates and channels that setUp chose.
    if (converter != nullptr)
        soxr_clear(converter);
}

}  // namespace tavro::alsa
