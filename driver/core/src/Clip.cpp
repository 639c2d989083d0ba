#include <cmath>

#include "tavro/driver/TavroAudioDevice.h"

using namespace tavro;

// The family's mixer writes float frames; they go to the ring unchanged (no
// clipping, no conversion), except a sample that is not finite (NaN or an
// infinity), which becomes 0: one such sample would otherwise stay in every
// filter that the controller runs the block through.
IOReturn tavro_driver_TavroAudioEngine::clipOutputSamples(const void* mixBuffer, void* sampleBuffer, std::uint32_t firstSampleFrame,
                                                          std::uint32_t numSampleFrames, const StreamFormat* streamFormat,
                                                          AudioStream* audioStream)
{
    if (mixBuffer == nullptr || sampleBuffer == nullptr || streamFormat == nullptr)
        return kIOReturnBadArgument;
    const std::uint32_t channels = streamFormat->numChannels;
    // The ring has room for kMaxChannels channels per frame; nothing may reach beyond it.
    if (channels > kMaxChannels || std::uint64_t(firstSampleFrame) + numSampleFrames > getNumSampleFramesPerBuffer())
        return kIOReturnBadArgument;
    const std::size_t offset = std::size_t(firstSampleFrame) * channels;
    const float* source = static_cast<const float*>(mixBuffer) + offset;
    float* target = static_cast<float*>(sampleBuffer) + offset;
    const std::size_t count = std::size_t(numSampleFrames) * channels;
    for (std::size_t i = 0; i < count; ++i)
        target[i] = std::isfinite(source[i]) ? source[i] : 0.0f;
    return kIOReturnSuccess;
}
