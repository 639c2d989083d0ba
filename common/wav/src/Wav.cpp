/*
 * Reads a whole file into memory, walks its RIFF chunks from offset 12 taking the fmt fields, and
 * stops at the first data chunk. It then checks the format against the supported set and the
 * caller's options, and converts each sample to float through Sample. The writer builds the header
 * in a string, then writes the samples as little-endian 32-bit floats in blocks of 4096, and
 * checks the stream state once at close.
 */
#include "tavro/wav/Wav.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace tavro::wav {

namespace {

// Little-endian assembly from single bytes, so the result does not depend on the host's byte
// order.
uint16_t U16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t U32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

void Put16(std::string& out, uint16_t v) { out.append({char(v & 0xff), char(v >> 8)}); }
void Put32(std::string& out, uint32_t v) {
  out.append({char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char(v >> 24)});
}

constexpr uint16_t kPcm = 1, kFloat = 3, kExtensible = 0xFFFE;

bool Fail(ReadFailure& failure, Problem problem, std::string message) {
  failure.problem = problem;
  failure.message = std::move(message);
  return false;
}

// Integer PCM is scaled by 2 to the power bits-1: 16-bit -32768 gives -1.0 and 32767 gives about
// 0.99997; 8-bit 0 gives -1.0 and 255 gives about 0.992. 64-bit floats are narrowed to float.
float Sample(const uint8_t* p, uint16_t format, uint16_t bits) {
  if (format == kFloat && bits == 32) {
    const uint32_t raw = U32(p);
    float value;
    std::memcpy(&value, &raw, 4);
    return value;
  }
  if (format == kFloat) {
    const uint64_t raw = uint64_t(U32(p)) | uint64_t(U32(p + 4)) << 32;
    double wide;
    std::memcpy(&wide, &raw, 8);
    return static_cast<float>(wide);
  }
  switch (bits) {
    case 8:  // unsigned, centred on 128
      return float(int(p[0]) - 128) / 128.0f;
    case 16:
      return int16_t(U16(p)) / 32768.0f;
    case 24: {
      // The three bytes fill the top of a 32-bit word and the arithmetic shift by 8 sign-extends
      // them: FF FF FF becomes -1.
      const int32_t v = int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) >> 8;
      return v / 8388608.0f;
    }
    default:
      // The division happens in double, where every int32 value is exact, before narrowing.
      return static_cast<float>(int32_t(U32(p)) / 2147483648.0);
  }
}

}  // namespace

bool Read(const std::string& path, Audio& audio, ReadFailure& failure, const ReadOptions& options) {
  failure = ReadFailure{};
  std::ifstream file(path, std::ios::binary);
  if (!file) return Fail(failure, Problem::CannotOpen, "cannot open " + path);
  // The whole file is loaded, with no size bound.
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    return Fail(failure, Problem::NotRiffWave, path + " is not a RIFF/WAVE file");
  uint16_t format = 0, channels = 0, bits = 0, blockAlign = 0;
  uint32_t rate = 0;
  const uint8_t* data = nullptr;
  size_t dataSize = 0;
  // A chunk is examined only when its full 8-byte header fits.
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const uint8_t* chunk = bytes.data() + at;
    const size_t size = U32(chunk + 4);
    // Every size read from the file is compared with this count of bytes left after the header
    // before any body byte is touched.
    const size_t available = bytes.size() - at - 8;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16 || size > available) return Fail(failure, Problem::MalformedFmtChunk, path + ": malformed fmt chunk");
      format = U16(chunk + 8);
      channels = U16(chunk + 10);
      rate = U32(chunk + 12);
      blockAlign = U16(chunk + 20);
      bits = U16(chunk + 22);
      if (format == kExtensible) {
        if (size < 40) {
          failure.format = format;
          failure.bits = bits;
          return Fail(failure, Problem::MalformedExtensibleChunk, path + ": malformed extensible fmt chunk");
        }
        // The sub-format starts 24 bytes into the fmt body, at chunk offset 32; size >= 40
        // guarantees those bytes exist.
        format = U16(chunk + 32);  // the sub-format GUID starts with the format code
      }
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      data = chunk + 8;
      dataSize = size < available ? size : available;  // a truncated file keeps what it has
      break;
    }
    // An oversized chunk other than data ends the walk; an oversized fmt chunk has already failed.
    if (size > available) break;
    // Chunk bodies are padded to even length: a 3-byte chunk at 12 puts the next one at 12 + 8 + 3
    // + 1 = 24.
    at += 8 + size + (size & 1);
  }
  // A fmt chunk whose format code is 0 is also reported here.
  if (!format) return Fail(failure, Problem::NoFmtChunk, path + ": no fmt chunk");
  if (!data) return Fail(failure, Problem::NoDataChunk, path + ": no data chunk");
  failure.format = format;
  failure.bits = bits;
  const bool supported = (format == kPcm && (bits == 8 || bits == 16 || bits == 24 || bits == 32)) ||
                         (format == kFloat && (bits == 32 || bits == 64));
  if (!supported)
    return Fail(failure, Problem::UnsupportedSampleFormat,
                path + ": unsupported sample format (format " + std::to_string(format) + ", " + std::to_string(bits) +
                    " bits); use PCM 8/16/24/32 bit or float 32/64 bit");
  const size_t bytesPerSample = bits / 8;
  // For example, 2 channels of 24 bits need a block size of 6.
  if (channels == 0 || rate == 0 ||
      (options.blockAlign == ReadOptions::BlockAlign::MustMatch && blockAlign != channels * bytesPerSample))
    return Fail(failure, Problem::InconsistentFormat, path + ": inconsistent format (channels, rate or block size)");
  if (options.maximumChannels != 0 && channels > options.maximumChannels)
    return Fail(failure, Problem::TooManyChannels,
                path + ": " + std::to_string(channels) + " channels; at most " +
                    std::to_string(options.maximumChannels) + " are supported");
  // The divisor is never zero here, since channels > 0 and bits >= 8. A trailing partial frame is
  // dropped: 13 data bytes at 2 channels of 16 bits give 3 frames.
  const size_t frames = dataSize / (bytesPerSample * channels);
  audio.sampleRate = rate;
  audio.channels = channels;
  audio.samples.resize(frames * channels);
  for (size_t i = 0; i < frames * channels; ++i) audio.samples[i] = Sample(data + i * bytesPerSample, format, bits);
  return true;
}

bool Read(const std::string& path, Audio& audio, std::string& error) {
  ReadFailure failure;
  if (Read(path, audio, failure)) return true;
  error = failure.message;
  return false;
}

bool WriteFloat(const std::string& path, const float* samples, uint64_t frames, uint32_t channels,
                uint32_t sampleRate, FloatHeader header, std::string& error) {
  if (channels == 0) {
    error = "no channels to write to " + path;
    return false;
  }
  const bool fact = header == FloatHeader::WithFact;
  const uint64_t count = frames * channels, dataBytes = count * 4;
  // The room each layout has always kept below 4 GiB for its header.
  if (dataBytes > 0xFFFFFFFFull - (fact ? 58 : 64)) {
    error = "output too large for a WAV file";
    return false;
  }
  std::string head;
  head += "RIFF";
  // Counts everything after the first 8 bytes: "WAVE" 4, fmt 8+16, data header 8 = 36; with fact 4
  // + 8+18 + 12 + 8 = 50.
  Put32(head, uint32_t((fact ? 50 : 36) + dataBytes));
  head += "WAVEfmt ";
  Put32(head, fact ? 18 : 16);
  Put16(head, kFloat);
  Put16(head, uint16_t(channels));
  Put32(head, sampleRate);
  // Byte rate, for example 48000 x 2 x 4 = 384000.
  Put32(head, sampleRate * channels * 4);
  Put16(head, uint16_t(channels * 4));
  Put16(head, 32);
  if (fact) {
    Put16(head, 0);  // no extension of the fmt chunk
    head += "fact";
    Put32(head, 4);
    // The frame count is stored in 32 bits.
    Put32(head, uint32_t(frames));
  }
  head += "data";
  Put32(head, uint32_t(dataBytes));
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(head.data(), std::streamsize(head.size()));
  // Little endian whatever the machine, a block at a time.
  char block[4096 * 4];
  // The loop stops once the stream fails; the check after close reports it.
  for (uint64_t at = 0; at < count && file;) {
    const uint64_t n = count - at < 4096 ? count - at : 4096;
    for (uint64_t i = 0; i < n; ++i) {
      uint32_t raw;
      // memcpy takes the float's bit pattern without breaking aliasing rules.
      std::memcpy(&raw, &samples[at + i], 4);
      char* le = block + 4 * i;
      le[0] = char(raw & 0xff);
      le[1] = char((raw >> 8) & 0xff);
      le[2] = char((raw >> 16) & 0xff);
      le[3] = char(raw >> 24);
    }
    file.write(block, std::streamsize(4 * n));
    at += n;
  }
  file.close();
  if (!file) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

bool WriteFloat(const std::string& path, const Audio& audio, std::string& error) {
  // Frames() ignores trailing samples that do not fill a whole frame.
  return WriteFloat(path, audio.samples.data(), audio.Frames(), audio.channels, audio.sampleRate, FloatHeader::WithFact,
                    error);
}

}  // namespace tavro::wav
