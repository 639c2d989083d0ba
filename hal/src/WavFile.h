#pragma once
// Writes interleaved float32 frames as a WAVE file (format tag 3, IEEE float).

#include <cstdint>
#include <string>

namespace tavro::hal {

/// Returns false (and writes nothing usable) when the file cannot be written.
bool writeFloatWav(const std::string& path, const float* frames, std::uint64_t frameCount,
                   std::uint32_t channels, std::uint32_t sampleRate);

}  // namespace tavro::hal
