// Reads a RIFF/WAVE file into interleaved float frames (tavro_wav: PCM of 8,
// 16, 24 or 32 bits and IEEE float of 32 or 64 bits, also in the extensible
// layout), with the device-control tool's limits and messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavro::devctl {

struct WavData {
    std::uint32_t sampleRate = 0;
    std::uint32_t channels = 0;
    std::vector<float> samples;  // interleaved
};

// False with a reason in error when the file cannot be read or is not a WAV it knows.
bool readWav(const std::string& path, WavData& wav, std::string& error);

}  // namespace tavro::devctl
