// tavro_wav: every sample format in, float out, odd chunk layouts, and each
// refusal with its problem.
#include "tavro/wav/Wav.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace tavro::wav;

// Little-endian field writers, the byte order RIFF uses throughout; they build every fixture and
// also the expected bytes of the write tests.
void Put16(std::string& out, uint16_t v) { out.append({char(v & 0xff), char(v >> 8)}); }
void Put32(std::string& out, uint32_t v) {
  out.append({char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char(v >> 24)});
}

// A chunk is its four-character id, the body size as a 32-bit count, then the body. An odd body
// gets one zero pad byte that the size field leaves out, so a 3-byte body takes 12 bytes in all.
std::string Chunk(const std::string& id, const std::string& body) {
  std::string out = id;
  Put32(out, uint32_t(body.size()));
  out += body;
  if (body.size() & 1) out += '\0';
  return out;
}

// Byte rate and, unless blockAlign is given, block size are derived from whole bytes per sample,
// so 12 bits count as 1 byte and 4 bits as 0. A nonzero blockAlign lets a test declare a
// mismatched block size.
std::string Fmt(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits, uint16_t blockAlign = 0,
                uint16_t subFormat = 0) {
  std::string body;
  Put16(body, format);
  Put16(body, channels);
  Put32(body, rate);
  Put32(body, rate * channels * (bits / 8));
  Put16(body, blockAlign ? blockAlign : uint16_t(channels * (bits / 8)));
  Put16(body, bits);
  // For the extensible tag the body grows from 16 to 40 bytes: extension size 22, valid bits equal
  // to the container bits, channel mask 3, then subFormat as the first two bytes of the 16-byte
  // sub-format field, completed by 14 fixed bytes.
  if (format == 0xFFFE) {
    Put16(body, 22);
    Put16(body, bits);
    Put32(body, 3);
    Put16(body, subFormat);
    body += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  }
  return Chunk("fmt ", body);
}

// The RIFF size counts the WAVE tag plus every chunk, so it is four more than the chunks' length.
std::string Riff(const std::string& chunks) {
  std::string out = "RIFF";
  Put32(out, uint32_t(4 + chunks.size()));
  return out + "WAVE" + chunks;
}

// Each test writes its files into a folder of its own, removed after it.
std::string NewFolder() {
  // mkdtemp replaces the XXXXXX in place, hence the writable array. On failure the empty result
  // makes SetUp fail the test and the destructor skip removal.
  char pattern[] = "/tmp/tavro-wav-XXXXXX";
  const char* made = mkdtemp(pattern);
  return made != nullptr ? made : "";
}

class Wav : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  ~Wav() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // Each call writes a new numbered file (f0.wav, f1.wav, ...), so the cases of one test never
  // overwrite one another and each failure names its own path.
  std::string File(const std::string& bytes) {
    const std::string path = dir_ + "/f" + std::to_string(count_++) + ".wav";
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  const std::string dir_ = NewFolder();
  int count_ = 0;
};

TEST_F(Wav, ReadsEveryFormatToTheSameFloats) {
  // -1, -0.5, 0 and +0.5 of full scale in each format, two channels.
  std::string pcm8, pcm16, pcm24, pcm32, float32, float64;
  // v/4 gives -1, -0.5, 0 and 0.5. Each integer format scales v to a quarter of its full scale,
  // e.g. 16-bit -4*8192 = -32768 and unsigned 8-bit 128-4*32 = 0, so every format should decode to
  // the same floats.
  for (int v : {-4, -2, 0, 2}) {
    pcm8 += char(128 + v * 32);
    Put16(pcm16, uint16_t(int16_t(v * 8192)));
    const int32_t s24 = v * 2097152;
    // 24-bit samples are the low three little-endian bytes of the 32-bit value; -4*2097152 =
    // -8388608 is the 24-bit minimum.
    pcm24.append({char(s24 & 0xff), char((s24 >> 8) & 0xff), char((s24 >> 16) & 0xff)});
    Put32(pcm32, uint32_t(int32_t(v * 536870912)));
    const float f = v / 4.0f;
    uint32_t raw32;
    std::memcpy(&raw32, &f, 4);
    Put32(float32, raw32);
    const double d = v / 4.0;
    uint64_t raw64;
    std::memcpy(&raw64, &d, 8);
    // A double goes out as its low 32 bits and then its high 32 bits, which is little-endian byte
    // order.
    Put32(float64, uint32_t(raw64));
    Put32(float64, uint32_t(raw64 >> 32));
  }
  // Every case holds four samples in two channels, so two frames. The truncated case declares 16
  // data bytes but holds 9, and the read should keep the two whole 4-byte frames and drop the
  // stray byte. The 3-byte LIST chunk checks that its pad byte is skipped.
  const struct {
    const char* name;
    std::string file;
  } cases[] = {
      {"pcm8", Riff(Fmt(1, 2, 8000, 8) + Chunk("data", pcm8))},
      {"pcm16", Riff(Fmt(1, 2, 8000, 16) + Chunk("data", pcm16))},
      {"pcm24", Riff(Fmt(1, 2, 8000, 24) + Chunk("data", pcm24))},
      {"pcm32", Riff(Fmt(1, 2, 8000, 32) + Chunk("data", pcm32))},
      {"float32", Riff(Fmt(3, 2, 8000, 32) + Chunk("data", float32))},
      {"float64", Riff(Fmt(3, 2, 8000, 64) + Chunk("data", float64))},
      {"extensible pcm24", Riff(Fmt(0xFFFE, 2, 8000, 24, 0, 1) + Chunk("data", pcm24))},
      {"extensible float32", Riff(Fmt(0xFFFE, 2, 8000, 32, 0, 3) + Chunk("data", float32))},
      {"other chunks first, odd-sized", Riff(Chunk("LIST", "abc") + Fmt(1, 2, 8000, 16) + Chunk("fact", "1234") +
                                             Chunk("data", pcm16))},
      {"truncated data keeps whole frames", Riff(Fmt(1, 2, 8000, 16) + "data" + std::string("\x10\0\0\0", 4) +
                                                  pcm16 + "x")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Audio audio;
    ReadFailure failure;
    // ASSERT leaves the whole test at the first unreadable case, since the checks below would only
    // repeat the failure.
    ASSERT_TRUE(Read(File(c.file), audio, failure)) << failure.message;
    EXPECT_EQ(audio.sampleRate, 8000u);
    EXPECT_EQ(audio.channels, 2u);
    EXPECT_EQ(audio.Frames(), 2u);
    // Exact float equality can hold because each value is a power-of-two fraction that every
    // format represents exactly.
    EXPECT_EQ(audio.samples, (std::vector<float>{-1.0f, -0.5f, 0.0f, 0.5f}));
  }
}

TEST_F(Wav, RefusesBrokenAndUnsupportedFilesWithTheProblem) {
  const std::string pcm16(8, '\0');
  // Each fixture breaks one rule. The short fmt chunk has a 10-byte body; the other declares 64
  // bytes where 20 follow. The short extensible one keeps the 0xFFFE tag but cuts its body to 16
  // bytes with a rewritten size. No channels passes blockAlign 4 so only the count is wrong, and
  // block size declares 6 where 4 is needed.
  const struct {
    const char* name;
    std::string file;
    Problem problem;
  } cases[] = {
      {"not RIFF", "RIFX\x10\0\0\0WAVEjunk", Problem::NotRiffWave},
      {"too short", "RIFF", Problem::NotRiffWave},
      {"fmt too short", Riff(Chunk("fmt ", "0123456789") + Chunk("data", pcm16)), Problem::MalformedFmtChunk},
      {"fmt beyond the end", Riff(std::string("fmt \x40\0\0\0", 8) + std::string(20, '\0')), Problem::MalformedFmtChunk},
      {"short extensible", Riff(Fmt(0xFFFE, 2, 8000, 16).substr(0, 8 + 16).replace(4, 4, std::string("\x10\0\0\0", 4)) +
                                Chunk("data", pcm16)),
       Problem::MalformedExtensibleChunk},
      {"no fmt", Riff(Chunk("data", pcm16)), Problem::NoFmtChunk},
      {"no data", Riff(Fmt(1, 2, 8000, 16)), Problem::NoDataChunk},
      {"ADPCM", Riff(Fmt(2, 2, 8000, 4) + Chunk("data", pcm16)), Problem::UnsupportedSampleFormat},
      {"PCM 12", Riff(Fmt(1, 2, 8000, 12) + Chunk("data", pcm16)), Problem::UnsupportedSampleFormat},
      {"float 16", Riff(Fmt(3, 2, 8000, 16) + Chunk("data", pcm16)), Problem::UnsupportedSampleFormat},
      {"no channels", Riff(Fmt(1, 0, 8000, 16, 4) + Chunk("data", pcm16)), Problem::InconsistentFormat},
      {"no rate", Riff(Fmt(1, 2, 0, 16) + Chunk("data", pcm16)), Problem::InconsistentFormat},
      {"block size", Riff(Fmt(1, 2, 8000, 16, 6) + Chunk("data", pcm16)), Problem::InconsistentFormat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Audio audio;
    ReadFailure failure;
    const std::string path = File(c.file);
    EXPECT_FALSE(Read(path, audio, failure));
    EXPECT_EQ(failure.problem, c.problem);
    // rfind(path, 0) can only match at position 0, so this checks that the message starts with the
    // file's path.
    EXPECT_EQ(failure.message.rfind(path, 0), 0u) << failure.message;  // names the file first
  }
  Audio audio;
  ReadFailure failure;
  EXPECT_FALSE(Read(dir_ + "/absent.wav", audio, failure));
  EXPECT_EQ(failure.problem, Problem::CannotOpen);
  EXPECT_EQ(failure.message, "cannot open " + dir_ + "/absent.wav");
}

TEST_F(Wav, OptionsLetABlockSizeMismatchThroughAndLimitTheChannels) {
  std::string pcm16;
  // Four 16-bit samples, -0.5, 0.5, 0.25 and -0.25 of full scale, with the block size declared as
  // 6 instead of 4.
  for (int16_t v : {-16384, 16384, 8192, -8192}) Put16(pcm16, uint16_t(v));
  ReadOptions lenient;
  lenient.blockAlign = ReadOptions::BlockAlign::Ignore;
  lenient.maximumChannels = 1;
  Audio audio;
  ReadFailure failure;
  // With the block size ignored, the channel limit of 1 still refuses the 2-channel file.
  EXPECT_FALSE(Read(File(Riff(Fmt(1, 2, 8000, 16, 6) + Chunk("data", pcm16))), audio, failure, lenient));
  EXPECT_EQ(failure.problem, Problem::TooManyChannels);
  lenient.maximumChannels = 2;
  ASSERT_TRUE(Read(File(Riff(Fmt(1, 2, 8000, 16, 6) + Chunk("data", pcm16))), audio, failure, lenient));
  // The expected four samples show the frames being read 4 bytes apart, from channels and bits,
  // not from the declared 6.
  EXPECT_EQ(audio.samples, (std::vector<float>{-0.5f, 0.5f, 0.25f, -0.25f}));
}

TEST_F(Wav, WritesBothHeaderLayoutsAndReadsThemBack) {
  // Three frames of two channels; -0.0 and the out-of-range 3.0 check that the bit patterns are
  // kept and nothing is clamped.
  const std::vector<float> samples{0.25f, -1.0f, 0.5f, 1e-7f, -0.0f, 3.0f};
  const std::string minimal = dir_ + "/minimal.wav", fact = dir_ + "/fact.wav";
  std::string error;
  // The pointer form takes a frame count (3), not a sample count.
  ASSERT_TRUE(WriteFloat(minimal, samples.data(), 3, 2, 44100, FloatHeader::Minimal, error)) << error;
  Audio audio{44100, 2, samples};
  ASSERT_TRUE(WriteFloat(fact, audio, error)) << error;

  std::string data;
  for (float v : samples) {
    uint32_t raw;
    std::memcpy(&raw, &v, 4);
    Put32(data, raw);
  }
  std::string fmt16;
  Put16(fmt16, 3);
  Put16(fmt16, 2);
  Put32(fmt16, 44100);
  // 44100 frames a second of 2 channels x 4 bytes give a byte rate of 352800 and a block size of
  // 8.
  Put32(fmt16, 44100 * 8);
  Put16(fmt16, 8);
  Put16(fmt16, 32);
  std::string factBody;
  Put32(factBody, 3);
  EXPECT_EQ(Bytes(minimal), Riff(Chunk("fmt ", fmt16) + Chunk("data", data)));
  // 12 bytes of RIFF header, 24 of fmt chunk and 8 of data chunk header make the 44.
  EXPECT_EQ(Bytes(minimal).size(), 44u + data.size());
  // The fact layout writes an 18-byte fmt body (extension size 0) and a fact chunk holding the
  // frame count, 3.
  EXPECT_EQ(Bytes(fact), Riff(Chunk("fmt ", fmt16 + std::string(2, '\0')) + Chunk("fact", factBody) + Chunk("data", data)));

  for (const std::string& path : {minimal, fact}) {
    Audio back;
    ASSERT_TRUE(Read(path, back, error)) << error;
    EXPECT_EQ(back.sampleRate, 44100u);
    EXPECT_EQ(back.channels, 2u);
    // memcmp rather than float equality, so -0.0 must come back with its sign.
    EXPECT_EQ(std::memcmp(back.samples.data(), samples.data(), samples.size() * 4), 0);
  }
}

TEST_F(Wav, WriteRefusesWhatItCannotWrite) {
  const float sample = 0.0f;
  std::string error;
  EXPECT_FALSE(WriteFloat(dir_ + "/none.wav", &sample, 1, 0, 48000, FloatHeader::Minimal, error));
  // 2^30 frames of one 4-byte channel need 2^32 data bytes, past the 32-bit size fields. Only one
  // float lies behind the pointer, so this check must come before any sample is read.
  EXPECT_FALSE(WriteFloat(dir_ + "/huge.wav", &sample, 1ull << 30, 1, 48000, FloatHeader::Minimal, error));
  EXPECT_EQ(error, "output too large for a WAV file");
  EXPECT_FALSE(WriteFloat(dir_ + "/no/such/folder.wav", &sample, 1, 1, 48000, FloatHeader::WithFact, error));
  EXPECT_EQ(error, "cannot write " + dir_ + "/no/such/folder.wav");
}

}  // namespace
