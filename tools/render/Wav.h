#pragma once
// A small reader and writer of RIFF/WAVE files: PCM 16, 24 and 32 bit and
// IEEE float 32 and 64 bit in, IEEE float 32 out. Samples are interleaved.

#include <cstdint>
#include <string>
#include <vector>

namespace tavro::wav {

struct Audio {
  uint32_t sampleRate = 0;
  uint32_t channels = 0;
  std::vector<float> samples;  ///< frames x channels, interleaved
  uint64_t Frames() const { return channels ? samples.size() / channels : 0; }
};

/// Reads `path`. On failure returns false with a message for the user in `error`.
bool Read(const std::string& path, Audio& audio, std::string& error);
/// Writes `audio` as 32-bit float WAV. On failure returns false with a message.
bool WriteFloat(const std::string& path, const Audio& audio, std::string& error);

}  // namespace tavro::wav
