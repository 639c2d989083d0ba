#include <cstring>

#include "tavro/driver/TavroAudioDevice.h"

using namespace tavro;

// The family's mixer writes float frames; they go to the ring unchanged: no
// clipping, no conversion.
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
    const std::size_t offset = std::size_t(firstSampleFrame) * channels * 4;
    std::memcpy(static_cast<std::uint8_t*>(sampleBuffer) + offset, static_cast<const std::uint8_t*>(mixBuffer) + offset,
                std::size_t(numSampleFrames) * channels * 4);
    return kIOReturnSuccess;
}
