// tavro_audiofile: every container and sample format in, the same floats
// out; each refusal with its problem; the writer's TPDF dither and limiting
// against a double-precision reference; a file replaced only when a write
// completes.
#include "tavro/audio/AudioFile.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace tavro::audio;

// Builds WAV and AIFF files byte by byte with little- and big-endian writers, so the reader under
// test meets exact headers, odd-sized chunks and broken fields, and uses libsndfile itself for the
// containers too involved to build by hand. Each test gets a fresh folder under /tmp from the
// fixture, with numbered file names, and the folder is removed when the fixture is destroyed. The
// reader is checked for identical floats across every format and for the problem and file name in
// each refusal. The writer is checked for bit-exact float output, for the statistics of its dither
// and clipping on integer output, and for leaving the destination untouched unless a write reaches
// Close.
void Put16(std::string& out, uint16_t v) { out.append({char(v & 0xff), char(v >> 8)}); }
void Put32(std::string& out, uint32_t v) {
  out.append({char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char(v >> 24)});
}
// Big-endian counterparts for AIFF: most significant byte first, so 16 becomes 00 10.
void Put16Big(std::string& out, uint16_t v) { out.append({char(v >> 8), char(v & 0xff)}); }
void Put32Big(std::string& out, uint32_t v) {
  out.append({char(v >> 24), char((v >> 16) & 0xff), char((v >> 8) & 0xff), char(v & 0xff)});
}

// The size field counts only the body, and an odd body gets one zero pad byte after it; for
// example "abc" gives size 3 and 12 bytes in all.
std::string Chunk(const std::string& id, const std::string& body) {
  std::string out = id;
  Put32(out, uint32_t(body.size()));
  out += body;
  if (body.size() & 1) out += '\0';
  return out;
}

// Bytes per sample round up, so 12 bits take 2 bytes; for 2 channels of 16 bits at 8000 Hz the
// byte rate is 32000 and the block size 4. A non-zero blockAlign replaces the derived value so a
// test can write a mismatching header.
std::string Fmt(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits, uint16_t blockAlign = 0,
                uint16_t subFormat = 0) {
  const uint16_t bytes = uint16_t((bits + 7) / 8);
  std::string body;
  Put16(body, format);
  Put16(body, channels);
  Put32(body, rate);
  Put32(body, rate * channels * bytes);
  Put16(body, blockAlign ? blockAlign : uint16_t(channels * bytes));
  Put16(body, bits);
  // The extensible extension: a size of 22, valid bits equal to the container bits, channel mask
  // 3, then the sub-format code and 14 fixed bytes completing its 16-byte field.
  if (format == 0xFFFE) {
    Put16(body, 22);
    Put16(body, bits);
    Put32(body, 3);
    Put16(body, subFormat);
    body += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  }
  return Chunk("fmt ", body);
}

// The RIFF size counts "WAVE" and the chunks but not the 8-byte RIFF header itself.
std::string Riff(const std::string& chunks) {
  std::string out = "RIFF";
  Put32(out, uint32_t(4 + chunks.size()));
  return out + "WAVE" + chunks;
}

// AIFF: big-endian 16-bit PCM, the rate as an 80-bit extended float.
std::string Aiff(uint16_t channels, uint32_t frames, const std::string& bigEndianSamples) {
  // COMM holds the channel count, the frame count and 16 bits per sample, followed by the 10-byte
  // rate.
  std::string comm;
  Put16Big(comm, channels);
  Put32Big(comm, frames);
  Put16Big(comm, 16);
  comm += std::string("\x40\x0B\xFA\x00\x00\x00\x00\x00\x00\x00", 10);  // 8000
  std::string ssnd;
  // SSND begins with an offset and a block size, both zero, before the samples.
  Put32Big(ssnd, 0);
  Put32Big(ssnd, 0);
  ssnd += bigEndianSamples;
  std::string body = "AIFF";
  body += "COMM";
  Put32Big(body, uint32_t(comm.size()));
  body += comm + "SSND";
  Put32Big(body, uint32_t(ssnd.size()));
  body += ssnd;
  std::string out = "FORM";
  Put32Big(out, uint32_t(body.size()));
  return out + body;
}

// mkdtemp fills in the X's in place; the name is copied into the returned string before the array
// goes out of scope, and a failure gives an empty string, which SetUp turns into a failed test.
std::string NewFolder() {
  char pattern[] = "/tmp/tavro-audiofile-XXXXXX";
  const char* made = mkdtemp(pattern);
  return made != nullptr ? made : "";
}

// Writes integer samples (full scale 2^31) with libsndfile itself, bypassing
// the writer under test: fixtures for the containers not made by hand.
bool WriteWithLibrary(const std::string& path, int format, int channels, const std::vector<int>& samples) {
  // The rate is always 8000 Hz, matching what every test here expects back.
  SF_INFO info{};
  info.samplerate = 8000;
  info.channels = channels;
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) return false;
  // Frames are samples divided by channels, so the four-sample fixture in two channels is 2
  // frames.
  const sf_count_t frames = sf_count_t(samples.size() / size_t(channels));
  const bool written = sf_writef_int(file, samples.data(), frames) == frames;
  // sf_close runs even after a short write; success needs every frame written and the close to
  // succeed.
  return sf_close(file) == 0 && written;
}

// dir_ is made when the fixture is constructed, before SetUp, and the destructor deletes it with
// everything the test put in it, including files made directly under dir_ rather than through
// Path.
class AudioFile : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  ~AudioFile() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string File(const std::string& bytes, const std::string& extension = ".wav") {
    const std::string path = Path(extension);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // count_ increments on every call, so names f0, f1, … never repeat within a test.
  std::string Path(const std::string& extension) { return dir_ + "/f" + std::to_string(count_++) + extension; }
  static std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  const std::string dir_ = NewFolder();
  int count_ = 0;
};

// Each format encodes v/4 of full scale for v in -4, -2, 0, 2: unsigned 8-bit is 128 + 32v, giving
// 0, 64, 128, 192; 16-bit is 8192v, giving -32768 to 16384; 24-bit uses 2^21 and 32-bit 2^29. All
// must read back as -1, -0.5, 0, 0.5.
TEST_F(AudioFile, ReadsEveryContainerAndSampleFormatToTheSameFloats) {
  // -1, -0.5, 0 and +0.5 of full scale in each format, two channels.
  std::string pcm8, pcm16, pcm24, pcm32, float32, float64, aiff16;
  std::vector<int> full;
  for (int v : {-4, -2, 0, 2}) {
    pcm8 += char(128 + v * 32);
    Put16(pcm16, uint16_t(int16_t(v * 8192)));
    Put16Big(aiff16, uint16_t(int16_t(v * 8192)));
    const int32_t s24 = v * 2097152;
    pcm24.append({char(s24 & 0xff), char((s24 >> 8) & 0xff), char((s24 >> 16) & 0xff)});
    Put32(pcm32, uint32_t(int32_t(v * 536870912)));
    const float f = v / 4.0f;
    uint32_t raw32;
    std::memcpy(&raw32, &f, 4);
    Put32(float32, raw32);
    const double d = v / 4.0;
    uint64_t raw64;
    std::memcpy(&raw64, &d, 8);
    // The double's 64 bits go out as two little-endian halves, low half first.
    Put32(float64, uint32_t(raw64));
    Put32(float64, uint32_t(raw64 >> 32));
    full.push_back(v * 536870912);
  }
  // The truncated case declares 16 data bytes but supplies 8 sample bytes and one stray byte, so
  // reading must stop at the two whole frames; the LIST body "abc" checks that the pad byte is
  // skipped.
  const struct {
    const char* name;
    std::string path;
  } cases[] = {
      {"pcm8", File(Riff(Fmt(1, 2, 8000, 8) + Chunk("data", pcm8)))},
      {"pcm16", File(Riff(Fmt(1, 2, 8000, 16) + Chunk("data", pcm16)))},
      {"pcm24", File(Riff(Fmt(1, 2, 8000, 24) + Chunk("data", pcm24)))},
      {"pcm32", File(Riff(Fmt(1, 2, 8000, 32) + Chunk("data", pcm32)))},
      {"float32", File(Riff(Fmt(3, 2, 8000, 32) + Chunk("data", float32)))},
      {"float64", File(Riff(Fmt(3, 2, 8000, 64) + Chunk("data", float64)))},
      {"extensible pcm24", File(Riff(Fmt(0xFFFE, 2, 8000, 24, 0, 1) + Chunk("data", pcm24)))},
      {"extensible float32", File(Riff(Fmt(0xFFFE, 2, 8000, 32, 0, 3) + Chunk("data", float32)))},
      {"other chunks first, odd-sized",
       File(Riff(Chunk("LIST", "abc") + Fmt(1, 2, 8000, 16) + Chunk("fact", "1234") + Chunk("data", pcm16)))},
      {"truncated data keeps whole frames",
       File(Riff(Fmt(1, 2, 8000, 16) + "data" + std::string("\x10\0\0\0", 4) + pcm16 + "x"))},
      // The frame layout comes from channels and bits; a wrong block size is
      // not a reason to refuse a file whose samples are all there.
      {"block size that does not match", File(Riff(Fmt(1, 2, 8000, 16, 6) + Chunk("data", pcm16)))},
      {"12 valid bits in 16", File(Riff(Fmt(1, 2, 8000, 12) + Chunk("data", pcm16)))},
      {"AIFF", File(Aiff(2, 2, aiff16), ".aiff")},
  };
  // The floats are compared with exact equality, so any scaling error in a format fails here.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Audio audio;
    ReadFailure failure;
    ASSERT_TRUE(ReadAll(c.path, audio, failure)) << failure.message;
    EXPECT_EQ(audio.sampleRate, 8000u);
    EXPECT_EQ(audio.channels, 2u);
    EXPECT_EQ(audio.samples, (std::vector<float>{-1.0f, -0.5f, 0.0f, 0.5f}));
  }

  // The containers the library writes: lossless ones exactly, Vorbis closely.
  const struct {
    const char* name;
    int format;
    const char* extension;
    float tolerance;
  } written[] = {
      {"RF64", SF_FORMAT_RF64 | SF_FORMAT_PCM_24, ".wav", 0},
      {"W64", SF_FORMAT_W64 | SF_FORMAT_PCM_32, ".w64", 0},
      {"FLAC 16", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, ".flac", 0},
      {"FLAC 24", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, ".flac", 0},
      {"AIFF 24", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, ".aiff", 0},
  };
  // The streaming reader must report 2 channels and 2 frames and return both frames; a second read
  // at the end returns 0.
  for (const auto& w : written) {
    SCOPED_TRACE(w.name);
    const std::string path = Path(w.extension);
    ASSERT_TRUE(WriteWithLibrary(path, w.format, 2, full));
    Reader reader;
    ReadFailure failure;
    ASSERT_TRUE(reader.Open(path, failure)) << failure.message;
    EXPECT_EQ(reader.Channels(), 2u);
    EXPECT_EQ(reader.Frames(), 2u);
    EXPECT_FALSE(reader.Description().empty());
    float samples[4];
    ASSERT_EQ(reader.Read(samples, 8), 2u);
    EXPECT_EQ(std::vector<float>(samples, samples + 4), (std::vector<float>{-1.0f, -0.5f, 0.0f, 0.5f}));
    EXPECT_EQ(reader.Read(samples, 2), 0u);
  }

  // Ogg Vorbis: lossy, so a sine of a second compares within a small error.
  std::vector<int> sine(8000);
  // A 440 Hz sine at half of full scale, 8000 samples, one second at 8000 Hz.
  for (size_t i = 0; i < sine.size(); ++i) sine[i] = int(0.5 * std::sin(2 * M_PI * 440 * double(i) / 8000) * 2147483647.0);
  const std::string ogg = Path(".ogg");
  ASSERT_TRUE(WriteWithLibrary(ogg, SF_FORMAT_OGG | SF_FORMAT_VORBIS, 1, sine));
  Audio audio;
  ReadFailure failure;
  ASSERT_TRUE(ReadAll(ogg, audio, failure)) << failure.message;
  // Decoding must give back exactly as many samples as were written, with no padding or loss at
  // the ends.
  ASSERT_EQ(audio.samples.size(), sine.size());
  double error = 0, power = 0;
  for (size_t i = 0; i < sine.size(); ++i) {
    const double expected = sine[i] / 2147483648.0;
    error += (audio.samples[i] - expected) * (audio.samples[i] - expected);
    power += expected * expected;
  }
  // An error-to-signal ratio under -20 dB means the error power is below 1% of the signal power.
  EXPECT_LT(10 * std::log10(error / power), -20.0);
}

TEST_F(AudioFile, RefusesWhatItCannotReadWithTheProblem) {
  // Eight zero bytes are two frames of 16-bit stereo, enough to make each file otherwise
  // plausible.
  const std::string pcm16(8, '\0');
  const struct {
    const char* name;
    std::string path;
    Problem problem;
  } cases[] = {
      {"absent", dir_ + "/absent.wav", Problem::CannotOpen},
      {"a folder", dir_, Problem::CannotOpen},
      {"big-endian RIFX", File(std::string("RIFX\x10\0\0\0WAVEjunk", 16)), Problem::NotAudio},
      {"too short", File("RIFF"), Problem::NotAudio},
      {"text", File("just some words, no sound\n", ".txt"), Problem::NotAudio},
      {"fmt too short", File(Riff(Chunk("fmt ", "0123456789") + Chunk("data", pcm16))), Problem::NotAudio},
      {"no fmt", File(Riff(Chunk("data", pcm16))), Problem::NotAudio},
      {"no data", File(Riff(Fmt(1, 2, 8000, 16))), Problem::NotAudio},
      {"float 16", File(Riff(Fmt(3, 2, 8000, 16) + Chunk("data", pcm16))), Problem::NotAudio},
      {"no channels", File(Riff(Fmt(1, 0, 8000, 16, 4) + Chunk("data", pcm16))), Problem::NotAudio},
      {"no rate", File(Riff(Fmt(1, 2, 0, 16) + Chunk("data", pcm16))), Problem::NotAudio},
  };
  // Every refusal must name the file first: rfind at position 0 tests that the message starts with
  // the path and ": ".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Audio audio;
    ReadFailure failure;
    EXPECT_FALSE(ReadAll(c.path, audio, failure));
    EXPECT_EQ(failure.problem, c.problem);
    EXPECT_EQ(failure.message.rfind(c.path + ": ", 0), 0u) << failure.message;  // names the file first
  }

  // A limit on the channels: 3 channels pass a limit of 3, not one of 2.
  const std::string three = File(Riff(Fmt(1, 3, 8000, 16) + Chunk("data", std::string(12, '\0'))));
  // Three channels of 16-bit in 12 bytes give 2 frames, checked once the limit is raised.
  ReadOptions limit;
  limit.maximumChannels = 2;
  Audio audio;
  ReadFailure failure;
  EXPECT_FALSE(ReadAll(three, audio, failure, limit));
  EXPECT_EQ(failure.problem, Problem::TooManyChannels);
  limit.maximumChannels = 3;
  EXPECT_TRUE(ReadAll(three, audio, failure, limit));
  EXPECT_EQ(audio.Frames(), 2u);
}

TEST_F(AudioFile, FloatWavKeepsEveryBitAndCountsSamplesBeyondFullScale) {
  // Per channel, only -1.5 in channel 1 and 3.0 in channel 2 exceed full scale; the exact -1.0 and
  // 1.0 do not count, which gives {1, 1}. -0.0 and 1e-7 check that sign and tiny values survive.
  const std::vector<float> samples{0.25f, -1.0f, 0.5f, 1e-7f, -0.0f, 3.0f, -1.5f, 1.0f};
  const std::string path = dir_ + "/float.wav";
  Writer writer;
  std::string error;
  ASSERT_TRUE(writer.Open(path, Container::Wav, SampleFormat::Float32, 44100, 2, 4, error)) << error;
  ASSERT_TRUE(writer.Write(samples.data(), 4));
  EXPECT_EQ(writer.OverFullScale(), (std::vector<uint64_t>{1, 1}));
  ASSERT_TRUE(writer.Close(error)) << error;

  // A plain WAV file with format 3 (IEEE float), read apart from the library.
  const std::string bytes = Bytes(path);
  ASSERT_EQ(bytes.compare(0, 4, "RIFF"), 0);
  uint16_t format;
  // Offset 20 is the 12-byte RIFF header plus the 8-byte fmt chunk header, valid because the fmt
  // chunk comes first.
  std::memcpy(&format, bytes.data() + 20, 2);
  EXPECT_EQ(format, 3);
  const size_t data = bytes.find("data");
  ASSERT_NE(data, std::string::npos);
  // The file must end right after the 32 sample bytes, with no padding or trailing chunk.
  ASSERT_EQ(bytes.size(), data + 8 + samples.size() * 4);
  EXPECT_EQ(std::memcmp(bytes.data() + data + 8, samples.data(), samples.size() * 4), 0);

  Audio audio;
  ReadFailure failure;
  ASSERT_TRUE(ReadAll(path, audio, failure)) << failure.message;
  EXPECT_EQ(audio.sampleRate, 44100u);
  // memcmp rather than == so that -0.0 read back as 0.0 would fail.
  EXPECT_EQ(std::memcmp(audio.samples.data(), samples.data(), samples.size() * 4), 0);

  // A length that might pass 4 GiB starts as RF64 and ends as a plain WAV
  // file when it stays small.
  ASSERT_TRUE(WriteFloatWav(path, samples.data(), 4, 2, 48000, error)) << error;
  Writer large;
  // An expected 2^31 frames of 2 float channels is 16 GiB, beyond RIFF's 32-bit size, yet with
  // only 4 frames written the header must end as RIFF.
  ASSERT_TRUE(large.Open(dir_ + "/large.wav", Container::Wav, SampleFormat::Float32, 48000, 2, uint64_t(1) << 31,
                         error));
  ASSERT_TRUE(large.Write(samples.data(), 4));
  ASSERT_TRUE(large.Close(error)) << error;
  EXPECT_EQ(Bytes(dir_ + "/large.wav").compare(0, 4, "RIFF"), 0);
  ASSERT_TRUE(ReadAll(dir_ + "/large.wav", audio, failure)) << failure.message;
  EXPECT_EQ(audio.samples, samples);
}

TEST_F(AudioFile, IntegerOutputIsTpdfDitheredAndLimitedAgainstADoubleReference) {
  // A fixed seed makes the input the same in every run.
  std::mt19937 random(7);
  // Levels within ±0.9 leave room for the dither so only the planted samples clip.
  std::uniform_real_distribution<double> level(-0.9, 0.9);
  const size_t frames = 200000;
  std::vector<float> input(frames * 2);
  for (float& x : input) x = float(level(random));
  // Channel 2 has five samples beyond full scale (and one NaN, written as silence).
  for (size_t i : {10, 20, 30, 40}) input[i * 2 + 1] = i % 20 ? 1.5f : -1.25f;
  input[50 * 2 + 1] = std::nanf("");

  // 16-bit WAV and 24-bit FLAC, each checked against the same double reference.
  for (const auto& [format, container, bits] :
       {std::tuple{SampleFormat::Int16, Container::Wav, 16}, std::tuple{SampleFormat::Int24, Container::Flac, 24}}) {
    SCOPED_TRACE(bits);
    const std::string path = Path(container == Container::Flac ? ".flac" : ".wav");
    Writer writer;
    std::string error;
    ASSERT_TRUE(writer.Open(path, container, format, 48000, 2, frames, error)) << error;
    // Writes in blocks of 512 frames: 200000 is 390 × 512 + 320, and min sizes the last block at
    // 320.
    for (size_t at = 0; at < frames; at += 512)
      ASSERT_TRUE(writer.Write(input.data() + at * 2, std::min<size_t>(512, frames - at)));
    EXPECT_EQ(writer.OverFullScale(), (std::vector<uint64_t>{0, 5}));
    ASSERT_TRUE(writer.Close(error)) << error;

    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, bits == 16 ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_24);
    std::vector<int> read(frames * 2);
    // sf_readf_int scales every format to 32-bit integers.
    ASSERT_EQ(sf_readf_int(file, read.data(), sf_count_t(frames)), sf_count_t(frames));
    sf_close(file);

    // Full scale in LSBs: 32768 for 16 bits, 8388608 for 24 bits.
    const double scale = std::ldexp(1.0, bits - 1);
    double sum = 0, squares = 0;
    size_t counted = 0;
    for (size_t i = 0; i < read.size(); ++i) {
      // Dividing by 2^(32 - bits), 65536 for 16 bits, recovers the integer stored in the file.
      const double written = double(read[i] / (1 << (32 - bits)));
      const double reference = double(input[i]) * scale;
      if (std::isnan(input[i])) {
        EXPECT_EQ(written, 0.0);
      } else if (std::fabs(input[i]) > 1.0f) {
        // Clipping goes to the largest code for positive overs (32767 at 16 bits) and to the
        // smallest for negative ones (-32768).
        EXPECT_EQ(written, input[i] > 0 ? scale - 1 : -scale) << i;
      } else {
        const double difference = written - reference;
        // ±1 LSB of triangular dither plus at most 0.5 LSB of rounding bounds each error by 1.5
        // LSB.
        ASSERT_LE(std::fabs(difference), 1.5) << i;
        sum += difference;
        squares += difference * difference;
        ++counted;
      }
    }
    // TPDF dither of +-1 LSB plus rounding: mean 0, variance 1/6 + 1/12 LSB^2
    // (rounding alone would give 1/12).
    const double mean = sum / double(counted), variance = squares / double(counted) - mean * mean;
    EXPECT_NEAR(mean, 0.0, 0.01);
    // 0.25 is 1/6 + 1/12 LSB², the dither and rounding variances added.
    EXPECT_NEAR(variance, 0.25, 0.01);
  }
}

TEST_F(AudioFile, AWriteThatDoesNotCompleteLeavesTheFileAsItWas) {
  const std::vector<float> samples(64, 0.25f);
  std::string error;
  const std::string path = dir_ + "/kept.wav";
  // Existing content that a completed write would replace.
  std::ofstream(path) << "what was there";

  {
    // The writer is destroyed at the closing brace without Close.
    Writer abandoned;
    ASSERT_TRUE(abandoned.Open(path, Container::Wav, SampleFormat::Float32, 48000, 1, 64, error)) << error;
    ASSERT_TRUE(abandoned.Write(samples.data(), 64));
  }  // never closed
  EXPECT_EQ(Bytes(path), "what was there");
  size_t files = 0;
  // Only kept.wav may remain in the folder.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_)) ++files;
  EXPECT_EQ(files, 1u) << "a temporary file was left behind";

  Writer completed;
  ASSERT_TRUE(completed.Open(path, Container::Wav, SampleFormat::Float32, 48000, 1, 64, error)) << error;
  ASSERT_TRUE(completed.Write(samples.data(), 64));
  ASSERT_TRUE(completed.Close(error)) << error;
  Audio audio;
  ReadFailure failure;
  ASSERT_TRUE(ReadAll(path, audio, failure)) << failure.message;
  EXPECT_EQ(audio.samples, samples);

  // Devices are written in place.
  ASSERT_TRUE(WriteFloatWav("/dev/null", samples.data(), 64, 1, 48000, error)) << error;

  // Refusals, each naming the file.
  Writer refused;
  // A path whose parent folder is missing must fail with the path and "cannot create" first.
  EXPECT_FALSE(refused.Open(dir_ + "/no/such/folder.wav", Container::Wav, SampleFormat::Float32, 48000, 1, 0, error));
  EXPECT_EQ(error.rfind(dir_ + "/no/such/folder.wav: cannot create", 0), 0u) << error;
  // FLAC takes integer samples only, so Float32 is refused.
  EXPECT_FALSE(refused.Open(dir_ + "/x.flac", Container::Flac, SampleFormat::Float32, 48000, 1, 0, error));
  EXPECT_NE(error.find("integer samples only"), std::string::npos) << error;
  // Zero channels is refused, and a writer whose Open failed also refuses Write.
  EXPECT_FALSE(refused.Open(dir_ + "/none.wav", Container::Wav, SampleFormat::Float32, 48000, 0, 0, error));
  EXPECT_FALSE(refused.Write(samples.data(), 1));

  // Extensions match regardless of case.
  EXPECT_EQ(ContainerForPath("a/b.FLAC"), Container::Flac);
  EXPECT_EQ(ContainerForPath("song.wav"), Container::Wav);
  EXPECT_EQ(ContainerForPath("song.mp3"), std::nullopt);
  // Only the last path component's extension counts, so a folder named .wav does not.
  EXPECT_EQ(ContainerForPath("folder.wav/song"), std::nullopt);
}

}  // namespace
