#pragma once
// Audio files through libsndfile. Reading: whatever the library reads (WAV
// in its plain and extensible layouts, RF64, W64, FLAC, AIFF, Ogg Vorbis and
// Opus, ...), frame by frame as interleaved floats; integer samples map to
// -1..1 (full scale 2^(bits-1)). Writing: WAV or FLAC, 32-bit float or 24- or
// 16-bit integer; integer output is dithered with TPDF (triangular, +-1 LSB)
// and limited to full scale, and every limited sample is counted.
//
// Threading: an object is used by one thread at a time; the calls allocate
// and do file I/O, so none of them belongs on a real-time thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavro::audio {

/// Why a file could not be opened for reading.
enum class Problem {
  None,
  CannotOpen,       ///< missing, not permitted, a folder
  NotAudio,         ///< the library does not recognise it, or it is malformed
  TooManyChannels,  ///< more than ReadOptions::maximumChannels
  TooLong,          ///< ReadAll: more samples than kMaxWholeSamples (said by the header, or found)
  NotFinite,        ///< ReadAll: a sample that is not a finite number (a broken float file)
};

struct ReadOptions {
  uint32_t maximumChannels = 0;  ///< 0: any number
};

/// The most samples (frames x channels) ReadAll holds: 1 GiB of floats,
/// 46 minutes of stereo at 48 kHz. A longer file is streamed with Reader.
inline constexpr uint64_t kMaxWholeSamples = uint64_t{1} << 28;

struct ReadFailure {
  Problem problem = Problem::None;
  std::string message;  ///< for the user; names the file first
};

/// An audio file open for reading: a regular file, or a pipe (streamed). A
/// folder, device or socket is refused (CannotOpen) with the reason.
class Reader {
 public:
  Reader();
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool Open(const std::string& path, ReadFailure& failure, const ReadOptions& options = {});
  uint32_t SampleRate() const;
  uint32_t Channels() const;
  /// Frames in the file; nothing when the file does not say (a stream).
  std::optional<uint64_t> Frames() const;
  /// "FLAC, 24-bit integer" and the like.
  std::string Description() const;
  /// Reads up to `frames` frames into `interleaved` (frames x channels);
  /// returns the number read, 0 at the end.
  size_t Read(float* interleaved, size_t frames);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// A whole file in memory. ReadAll refuses a file of more than
/// kMaxWholeSamples samples (at once when its header says so, so a header
/// that claims more than the file holds costs nothing) and a float file with
/// a sample that is not a finite number.
struct Audio {
  uint32_t sampleRate = 0;
  uint32_t channels = 0;
  std::vector<float> samples;  ///< frames x channels, interleaved
  uint64_t Frames() const { return channels ? samples.size() / channels : 0; }
};

bool ReadAll(const std::string& path, Audio& audio, ReadFailure& failure, const ReadOptions& options = {});

enum class Container { Wav, Flac };
enum class SampleFormat { Float32, Int24, Int16 };

/// The container a file name asks for by its extension (.wav, .flac; any case).
std::optional<Container> ContainerForPath(const std::string& path);
const char* ContainerName(Container container);
const char* SampleFormatName(SampleFormat format);

/// An audio file being written. A regular file (or a new one) is written
/// under a temporary name beside it and takes its name only when Close
/// succeeds, so a failed or abandoned write leaves an existing file as it
/// was and no half-written file behind. Anything else (a device such as
/// /dev/null, a pipe) is written in place.
class Writer {
 public:
  Writer();
  ~Writer();  ///< without a successful Close: the temporary file is removed
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  /// `expectedFrames`: the length when known (0: unknown); a WAV file that
  /// may pass 4 GiB is written as RF64 (and as plain WAV when it stays
  /// below). FLAC takes integer samples only.
  bool Open(const std::string& path, Container container, SampleFormat format, uint32_t sampleRate,
            uint32_t channels, uint64_t expectedFrames, std::string& error);
  /// Writes `frames` interleaved frames; false with Error() set on failure.
  /// A sample that is not a finite number is a failure in a float file
  /// (NotFinite() then says so; nothing of that block is written); integer
  /// formats write NaN as silence and infinities at full scale, counted in
  /// OverFullScale().
  bool Write(const float* interleaved, size_t frames);
  /// Whether Write failed on a sample that is not a finite number.
  bool NotFinite() const;
  /// Finishes the file and gives it its name.
  bool Close(std::string& error);
  const std::string& Error() const;

  /// Per channel: samples limited to full scale (integer formats), or
  /// samples beyond full scale that a float file keeps as they are.
  const std::vector<uint64_t>& OverFullScale() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// Writes a whole buffer as 32-bit float WAV.
bool WriteFloatWav(const std::string& path, const float* interleaved, uint64_t frames, uint32_t channels,
                   uint32_t sampleRate, std::string& error);

}  // namespace tavro::audio
