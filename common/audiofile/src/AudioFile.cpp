/*
 * Reads audio files into interleaved floats and writes WAV or FLAC through libsndfile, with each
 * Reader and Writer keeping its open file in a private State. Reader::Open gets a descriptor from
 * input::OpenInput, gives it to libsndfile and applies the channel limit. ReadAll builds on
 * Reader, reading in chunks under kMaxWholeSamples and then rejecting non-finite samples. A Writer
 * is used as Open, any number of Write calls, then Close: Open chooses the container and creates
 * the output in place or as a temporary beside it; Write checks or dithers each block and counts
 * samples over full scale; Close finishes the file and renames the temporary over the target. If
 * Close is skipped or fails, destroying the State closes the file and unlinks the temporary.
 */
#include "tavro/audio/AudioFile.h"

#include "tavro/input/InputFile.h"

#include <sndfile.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>

namespace tavro::audio {

namespace {

// Asks libsndfile for the name of a single major or subformat code; an empty string means the
// library has no name for it.
std::string FormatInfoName(int format) {
  SF_FORMAT_INFO info{};
  info.format = format;
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) != 0 || info.name == nullptr) return "";
  return info.name;
}

// A name beside `path` that no other writer uses: the process id and a
// counter, plus O_EXCL when it is created.
std::string TemporaryName(const std::string& path) {
  // The counter is atomic so that writers opening files at the same moment in one process still
  // get different names, such as "take.wav.partial-1234-0" and "take.wav.partial-1234-1".
  static std::atomic<unsigned> counter{0};
  return path + ".partial-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

// Small, fast and good enough for dither: xorshift32, uniform in [0, 1).
struct DitherSource {
  // The seed must be nonzero, because xorshift started from zero stays at zero.
  uint32_t state = 0x2545F491u;
  double Next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // Dividing by 2^32 maps the largest state, 2^32-1, to just below 1.
    return state * (1.0 / 4294967296.0);
  }
  // Triangular in (-1, 1): the sum of two uniform values.
  double Tpdf() { return Next() + Next() - 1.0; }
};

}  // namespace

// --- reading -------------------------------------------------------------------

struct Reader::State {
  SNDFILE* file = nullptr;
  SF_INFO info{};
  ~State() {
    if (file != nullptr) sf_close(file);
  }
};

Reader::Reader() = default;
Reader::~Reader() = default;

bool Reader::Open(const std::string& path, ReadFailure& failure, const ReadOptions& options) {
  // The old file is released first, so after a failed Open the accessors return 0 or empty.
  state_.reset();
  failure = ReadFailure{};
  input::EInputResult result;
  std::string reason;
  // The reason is worded to follow "it", which is how the message below puts it together.
  const int descriptor = input::OpenInput(path, input::EInputKind::RegularFileOrPipe, result, reason);
  if (descriptor < 0) {
    failure.problem = Problem::CannotOpen;
    failure.message = path + ": cannot open: it " + reason;
    return false;
  }
  auto state = std::make_unique<State>();
  // SF_TRUE gives the descriptor to libsndfile, and sf_close in ~State closes it. When sf_open_fd
  // fails, sf_strerror(nullptr) reports the last open error.
  state->file = sf_open_fd(descriptor, SFM_READ, &state->info, SF_TRUE);
  if (state->file == nullptr) {
    failure.problem = Problem::NotAudio;
    failure.message = path + ": not an audio file that can be read (" + sf_strerror(nullptr) + ")";
    return false;
  }
  // Returning here destroys the local State, which closes the file.
  if (options.maximumChannels != 0 && uint32_t(state->info.channels) > options.maximumChannels) {
    failure.problem = Problem::TooManyChannels;
    failure.message = path + ": " + std::to_string(state->info.channels) + " channels; at most " +
                      std::to_string(options.maximumChannels) + " are supported";
    return false;
  }
  state_ = std::move(state);
  return true;
}

uint32_t Reader::SampleRate() const { return state_ ? uint32_t(state_->info.samplerate) : 0; }
uint32_t Reader::Channels() const { return state_ ? uint32_t(state_->info.channels) : 0; }

std::optional<uint64_t> Reader::Frames() const {
  // A negative count or SF_COUNT_MAX is treated as an unknown length, as for a pipe.
  if (!state_ || state_->info.frames < 0 || state_->info.frames == SF_COUNT_MAX) return std::nullopt;
  return uint64_t(state_->info.frames);
}

std::string Reader::Description() const {
  if (!state_) return "";
  // The major name comes from the type mask and the encoding from the sub mask; if the encoding
  // has no name, only the major name is returned.
  const std::string major = FormatInfoName(state_->info.format & SF_FORMAT_TYPEMASK);
  const std::string minor = FormatInfoName(state_->info.format & SF_FORMAT_SUBMASK);
  return minor.empty() ? major : major + ", " + minor;
}

size_t Reader::Read(float* interleaved, size_t frames) {
  if (!state_) return 0;
  // sf_readf_float counts frames, not samples; a negative result is reported as 0, the same as the
  // end of the file.
  const sf_count_t read = sf_readf_float(state_->file, interleaved, sf_count_t(frames));
  return read > 0 ? size_t(read) : 0;
}

bool ReadAll(const std::string& path, Audio& audio, ReadFailure& failure, const ReadOptions& options) {
  Reader reader;
  if (!reader.Open(path, failure, options)) return false;
  audio.sampleRate = reader.SampleRate();
  audio.channels = reader.Channels();
  audio.samples.clear();
  auto refuse = [&](Problem problem, std::string message) {
    audio.samples.clear();
    audio.samples.shrink_to_fit();
    failure.problem = problem;
    failure.message = path + ": " + std::move(message);
    return false;
  };
  // This is the limit in frames: for stereo, 2^28 / 2 = 134217728 frames.
  const uint64_t most = kMaxWholeSamples / audio.channels;
  const std::string channels = " frames of " + std::to_string(audio.channels) + " channels";
  const std::string tooLong = "holds more than " + std::to_string(most) + channels + ", more than is read whole";
  const auto claimed = reader.Frames();
  // A header that claims too much is refused before anything is allocated.
  if (claimed && *claimed > most)
    return refuse(Problem::TooLong, "its header claims " + std::to_string(*claimed) + channels + "; at most " +
                                        std::to_string(most) + " are read whole");
  constexpr size_t kChunk = 8192;
  try {
    // A header may claim more than the file holds: reserve no more than
    // 64 MiB from its word; a longer file grows the buffer as it is read.
    if (claimed) audio.samples.reserve(std::min<size_t>(size_t(*claimed) * audio.channels, size_t{1} << 24));
    for (;;) {
      const size_t at = audio.samples.size();
      // This check runs before each chunk is added, so the size can go past the limit by up to one
      // chunk; the check after the loop catches that.
      if (at > kMaxWholeSamples) return refuse(Problem::TooLong, tooLong);
      // The buffer grows by room for a full chunk and is then cut back to what was actually read.
      // The size therefore always equals the samples held, and the final zero read adds nothing.
      audio.samples.resize(at + kChunk * audio.channels);
      const size_t read = reader.Read(audio.samples.data() + at, kChunk);
      audio.samples.resize(at + read * audio.channels);
      if (read == 0) break;
    }
  } catch (const std::bad_alloc&) {
    // A failed reserve or resize is reported as TooLong, and refuse releases the partial buffer.
    return refuse(Problem::TooLong, "too long to be held in memory");
  } catch (const std::length_error&) {
    return refuse(Problem::TooLong, "too long to be held in memory");
  }
  if (audio.samples.size() > kMaxWholeSamples) return refuse(Problem::TooLong, tooLong);
  // Positions are reported one-based: in stereo, i = 5 is sample 3 of channel 2.
  for (size_t i = 0; i < audio.samples.size(); ++i)
    if (!std::isfinite(audio.samples[i]))
      return refuse(Problem::NotFinite, "sample " + std::to_string(i / audio.channels + 1) + " of channel " +
                                            std::to_string(i % audio.channels + 1) + " is not a finite number");
  return true;
}

// --- writing -------------------------------------------------------------------

std::optional<Container> ContainerForPath(const std::string& path) {
  // Searching for '/' as well means a dot in a folder name is not mistaken for an extension:
  // "a.wav/take" gives nothing, while "Take.FLAC" gives Flac.
  const auto dot = path.find_last_of("./");
  if (dot == std::string::npos || path[dot] != '.') return std::nullopt;
  std::string extension = path.substr(dot + 1);
  for (char& c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (extension == "wav") return Container::Wav;
  if (extension == "flac") return Container::Flac;
  return std::nullopt;
}

const char* ContainerName(Container container) { return container == Container::Flac ? "FLAC" : "WAV"; }

const char* SampleFormatName(SampleFormat format) {
  switch (format) {
    case SampleFormat::Float32: return "32-bit float";
    case SampleFormat::Int24: return "24-bit integer";
    case SampleFormat::Int16: return "16-bit integer";
  }
  return "";
}

struct Writer::State {
  SNDFILE* file = nullptr;
  SampleFormat format = SampleFormat::Float32;
  uint32_t channels = 0;
  uint64_t frames = 0;     // written so far
  bool notFinite = false;  // Write met a sample that is not a finite number
  std::string path, temporary;  // temporary: empty when written in place
  std::string error;
  std::vector<uint64_t> overFullScale;
  // This scratch buffer for the integer path is reused across Write calls.
  std::vector<int> integers;
  DitherSource dither;

  ~State() {
    if (file != nullptr) sf_close(file);
    // The temporary is still set here only if Close did not complete the rename, so an abandoned
    // or failed write removes it.
    if (!temporary.empty()) ::unlink(temporary.c_str());
  }
};

Writer::Writer() = default;
Writer::~Writer() = default;

bool Writer::Open(const std::string& path, Container container, SampleFormat format, uint32_t sampleRate,
                  uint32_t channels, uint64_t expectedFrames, std::string& error) {
  state_.reset();
  // Rejecting zero channels also protects the per-channel division and modulo in Write.
  if (channels == 0 || sampleRate == 0) {
    error = path + ": no channels or no sample rate to write";
    return false;
  }
  if (container == Container::Flac && format == SampleFormat::Float32) {
    error = path + ": FLAC holds integer samples only (24 or 16 bits)";
    return false;
  }
  const int bytesPerSample = format == SampleFormat::Int16 ? 2 : format == SampleFormat::Int24 ? 3 : 4;
  SF_INFO info{};
  info.samplerate = int(sampleRate);
  info.channels = int(channels);
  // The room a WAV header keeps below 4 GiB, with a margin for its chunks.
  const bool mayPass4GiB =
      expectedFrames == 0 || expectedFrames * channels * uint64_t(bytesPerSample) > 0xFFFFFFFFull - 65536;
  info.format = container == Container::Flac ? SF_FORMAT_FLAC : mayPass4GiB ? SF_FORMAT_RF64 : SF_FORMAT_WAV;
  info.format |= format == SampleFormat::Int16 ? SF_FORMAT_PCM_16
                 : format == SampleFormat::Int24 ? SF_FORMAT_PCM_24
                                                 : SF_FORMAT_FLOAT;
  if (!sf_format_check(&info)) {
    error = path + ": cannot write " + std::to_string(channels) + " channels at " + std::to_string(sampleRate) +
            " Hz as " + ContainerName(container);
    return false;
  }

  auto state = std::make_unique<State>();
  state->path = path;
  struct stat existing {};
  // The file is written in place only when the path exists and is not a regular file; a missing
  // path or a regular file goes through a temporary.
  const bool inPlace = ::stat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode);
  int descriptor;
  if (inPlace) {
    descriptor = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  } else {
    state->temporary = TemporaryName(path);
    // O_EXCL fails on an existing name instead of overwriting it. The name is then cleared so that
    // ~State does not unlink a file it did not create.
    descriptor = ::open(state->temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (descriptor < 0) state->temporary.clear();
  }
  if (descriptor < 0) {
    error = path + ": cannot create: " + std::strerror(errno);
    return false;
  }
  // If this fails, ~State unlinks the empty temporary.
  state->file = sf_open_fd(descriptor, SFM_WRITE, &info, SF_TRUE);
  if (state->file == nullptr) {
    error = path + ": cannot write: " + sf_strerror(nullptr);
    return false;
  }
  if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_RF64)
    sf_command(state->file, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
  state->format = format;
  state->channels = channels;
  state->overFullScale.assign(channels, 0);
  state_ = std::move(state);
  return true;
}

bool Writer::Write(const float* interleaved, size_t frames) {
  if (!state_ || state_->file == nullptr) return false;
  State& s = *state_;
  const size_t count = frames * s.channels;
  sf_count_t written;
  if (s.format == SampleFormat::Float32) {
    // The whole block is checked before anything is written, so a failing block leaves the file
    // untouched. s.frames carries the sample number across calls.
    for (size_t i = 0; i < count; ++i)
      if (!std::isfinite(interleaved[i])) {
        s.notFinite = true;
        s.error = s.path + ": sample " + std::to_string(s.frames + i / s.channels + 1) + " of channel " +
                  std::to_string(i % s.channels + 1) + " is not a finite number";
        return false;
      }
    for (size_t frame = 0; frame < frames; ++frame)
      for (uint32_t c = 0; c < s.channels; ++c)
        if (!(std::fabs(interleaved[frame * s.channels + c]) <= 1.0f)) ++s.overFullScale[c];
    written = sf_writef_float(s.file, interleaved, sf_count_t(frames));
  } else {
    // Quantise to the file's bits with TPDF dither, then hand the library
    // full-scale 32-bit values, which it shifts down exactly.
    const int bits = s.format == SampleFormat::Int16 ? 16 : 24;
    // For 16 bits the scale is 32768 and the highest value 32767. For x = 0.5, 16384 + dither +
    // 0.5 is floored to 16383, 16384 or 16385.
    const double scale = double(1 << (bits - 1)), highest = scale - 1.0;
    s.integers.resize(count);
    for (size_t i = 0; i < count; ++i) {
      const double x = interleaved[i];
      double q = std::floor(x * scale + s.dither.Tpdf() + 0.5);
      // NaN fails both comparisons, so it takes this branch.
      if (!(q >= -scale && q <= highest)) {  // NaN counts too, and becomes silence
        ++s.overFullScale[i % s.channels];
        q = std::isnan(x) ? 0.0 : q > 0 ? highest : -scale;
      }
      // Shifting left by 32 - bits fills the int: for 16 bits, -32768 × 65536 = -2^31 and 32767 ×
      // 65536 both fit.
      s.integers[i] = int(q) * (1 << (32 - bits));
    }
    written = sf_writef_int(s.file, s.integers.data(), sf_count_t(frames));
  }
  // The error set here also makes Close refuse, so a short write never becomes the named file.
  if (written != sf_count_t(frames)) {
    s.error = s.path + ": cannot write: " + sf_strerror(s.file);
    return false;
  }
  s.frames += frames;
  return true;
}

bool Writer::NotFinite() const { return state_ && state_->notFinite; }

bool Writer::Close(std::string& error) {
  if (!state_) {
    error = "no file is open";
    return false;
  }
  State& s = *state_;
  // After any earlier failure Close stops here and leaves the temporary for ~State to remove, so
  // an existing file keeps its contents.
  if (!s.error.empty()) {
    error = s.error;
    return false;
  }
  // The handle is cleared so that ~State does not close it a second time.
  const int result = sf_close(s.file);
  s.file = nullptr;
  if (result != 0) {
    error = s.path + ": cannot finish the file: " + sf_error_number(result);
    return false;
  }
  if (!s.temporary.empty()) {
    // The temporary sits in the same folder, so the rename replaces the target in one step. If it
    // fails, the temporary is still set and ~State removes it.
    if (::rename(s.temporary.c_str(), s.path.c_str()) != 0) {
      error = s.path + ": cannot create: " + std::strerror(errno);
      return false;
    }
    s.temporary.clear();
  }
  return true;
}

const std::string& Writer::Error() const {
  // A static empty string gives a valid reference when no file was ever opened.
  static const std::string none;
  return state_ ? state_->error : none;
}

const std::vector<uint64_t>& Writer::OverFullScale() const {
  static const std::vector<uint64_t> none;
  return state_ ? state_->overFullScale : none;
}

bool WriteFloatWav(const std::string& path, const float* interleaved, uint64_t frames, uint32_t channels,
                   uint32_t sampleRate, std::string& error) {
  Writer writer;
  // The comma expression copies Write's error into `error` and yields false. Close is then
  // skipped, and the Writer's destructor removes the temporary.
  return writer.Open(path, Container::Wav, SampleFormat::Float32, sampleRate, channels, frames, error) &&
         (writer.Write(interleaved, size_t(frames)) || (error = writer.Error(), false)) && writer.Close(error);
}

}  // namespace tavro::audio
