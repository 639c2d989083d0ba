#pragma once
// A small reader and writer of RIFF/WAVE files. In: PCM of 8, 16, 24 and 32
// bits and IEEE float of 32 and 64 bits, in the plain or the extensible
// format layout, with the chunks in any order. Out: IEEE float of 32 bits.
// Samples are interleaved floats; integer PCM maps to -1..1.
// Threading: no state; any thread (the functions allocate and do file I/O).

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

/// Why a file could not be read.
enum class Problem {
  None,
  CannotOpen,
  NotRiffWave,
  MalformedFmtChunk,         ///< shorter than 16 bytes, or longer than the file
  MalformedExtensibleChunk,  ///< format 0xFFFE with a fmt chunk shorter than 40 bytes
  NoFmtChunk,
  NoDataChunk,
  UnsupportedSampleFormat,  ///< see ReadFailure::format and ::bits
  InconsistentFormat,       ///< no channels, no rate, or a block size that does not match them
  TooManyChannels,          ///< more than ReadOptions::maximumChannels
};

/// What a reader may refuse beyond a broken or unsupported file.
struct ReadOptions {
  /// Whether the fmt chunk's block size must equal channels x bytes per sample.
  enum class BlockAlign { MustMatch, Ignore } blockAlign = BlockAlign::MustMatch;
  /// 0: any number of channels.
  uint32_t maximumChannels = 0;
};

struct ReadFailure {
  Problem problem = Problem::None;
  uint16_t format = 0;  ///< the format code (the sub-format's, for the extensible layout)
  uint16_t bits = 0;
  std::string message;  ///< for the user; names the file
};

/// Reads `path`. On failure returns false with the reason in `failure`.
bool Read(const std::string& path, Audio& audio, ReadFailure& failure, const ReadOptions& options = {});
/// Reads `path`. On failure returns false with a message for the user in `error`.
bool Read(const std::string& path, Audio& audio, std::string& error);

/// How a written file lays out its header.
enum class FloatHeader {
  Minimal,    ///< the 44-byte header: a 16-byte fmt chunk, then the data chunk
  WithFact,   ///< an 18-byte fmt chunk and a fact chunk (the frame count) before the data chunk
};

/// Writes `frames` x `channels` interleaved samples as 32-bit float WAV. On
/// failure returns false with a message in `error` (and may leave a partial file).
bool WriteFloat(const std::string& path, const float* samples, uint64_t frames, uint32_t channels,
                uint32_t sampleRate, FloatHeader header, std::string& error);
/// Writes `audio` as 32-bit float WAV with a fact chunk.
bool WriteFloat(const std::string& path, const Audio& audio, std::string& error);

}  // namespace tavro::wav
