/*
 * Converts between RIFF/WAVE bytes and the interleaved float Audio struct. Read loads the whole
 * file into memory, walks the chunks after the 12-byte header to collect the format fields and
 * locate the data chunk, validates them, then turns each sample into a float near -1 to 1.
 * WriteFloat builds a fixed 58-byte header (an 18-byte fmt body, a fact chunk and the data chunk
 * header) and appends each float as four bytes. Every multi-byte value is assembled byte by byte
 * in little-endian order, so host byte order never matters.
 */
#include "Wav.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace tavro::wav {

namespace {

uint16_t U16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t U32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

void Put16(std::string& out, uint16_t v) { out.append({char(v & 0xff), char(v >> 8)}); }
void Put32(std::string& out, uint32_t v) {
  out.append({char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char(v >> 24)});
}

constexpr uint16_t kPcm = 1, kFloat = 3, kExtensible = 0xFFFE;

}  // namespace

bool Read(const std::string& path, Audio& audio, std::string& error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = "cannot open " + path;
    return false;
  }
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    error = path + " is not a RIFF/WAVE file";
    return false;
  }
  uint16_t format = 0, channels = 0, bits = 0, blockAlign = 0;
  uint32_t rate = 0;
  const uint8_t* data = nullptr;
  size_t dataSize = 0;
  // Each chunk is an 8-byte header (id, size) and a body padded to an even length; the walk ends
  // at the first data chunk, so a fmt chunk placed after it is never read.
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const uint8_t* chunk = bytes.data() + at;
    const size_t size = U32(chunk + 4);
    const size_t available = bytes.size() - at - 8;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16 || size > available) {
        error = path + ": malformed fmt chunk";
        return false;
      }
      format = U16(chunk + 8);
      channels = U16(chunk + 10);
      rate = U32(chunk + 12);
      blockAlign = U16(chunk + 20);
      bits = U16(chunk + 22);
      if (format == kExtensible) {
        if (size < 40) {
          error = path + ": malformed extensible fmt chunk";
          return false;
        }
        format = U16(chunk + 32);  // the sub-format GUID starts with the format code
      }
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      data = chunk + 8;
      dataSize = size < available ? size : available;  // a truncated file keeps what it has
      break;
    }
    // A chunk claiming more bytes than remain ends the walk, which keeps `at` inside the buffer.
    if (size > available) break;
    at += 8 + size + (size & 1);
  }
  if (!format) {
    error = path + ": no fmt chunk";
    return false;
  }
  if (!data) {
    error = path + ": no data chunk";
    return false;
  }
  const bool supported = (format == kPcm && (bits == 16 || bits == 24 || bits == 32)) ||
                          (format == kFloat && (bits == 32 || bits == 64));
  if (!supported) {
    error = path + ": unsupported sample format (format " + std::to_string(format) + ", " + std::to_string(bits) +
            " bits); use PCM 16/24/32 bit or float 32/64 bit";
    return false;
  }
  // For example, stereo 24-bit needs a blockAlign of 6; this check also makes every sample read
  // below fall inside the data chunk.
  if (channels == 0 || rate == 0 || blockAlign != channels * (bits / 8)) {
    error = path + ": inconsistent format (channels, rate or block size)";
    return false;
  }
  const size_t bytesPerSample = bits / 8;
  // Trailing bytes that do not fill a whole frame are dropped.
  const size_t frames = dataSize / blockAlign;
  audio.sampleRate = rate;
  audio.channels = channels;
  audio.samples.resize(frames * channels);
  for (size_t i = 0; i < frames * channels; ++i) {
    const uint8_t* p = data + i * bytesPerSample;
    float value = 0.0f;
    if (format == kFloat && bits == 32) {
      uint32_t raw = U32(p);
      std::memcpy(&value, &raw, 4);
    } else if (format == kFloat) {
      uint64_t raw = uint64_t(U32(p)) | uint64_t(U32(p + 4)) << 32;
      double d;
      std::memcpy(&d, &raw, 8);
      value = static_cast<float>(d);
    } else if (bits == 16) {
      // -32768 maps to exactly -1.0 and 32767 to just under 1.0.
      value = int16_t(U16(p)) / 32768.0f;
    } else if (bits == 24) {
      // The three bytes fill the top of a 32-bit word, and shifting back down by 8 carries the
      // sign bit, so 0xFFFFFF becomes -1 before scaling by 2^23.
      const int32_t v = int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) >> 8;
      value = v / 8388608.0f;
    } else {
      value = static_cast<float>(int32_t(U32(p)) / 2147483648.0);
    }
    audio.samples[i] = value;
  }
  return true;
}

bool WriteFloat(const std::string& path, const Audio& audio, std::string& error) {
  const uint64_t dataBytes = uint64_t(audio.samples.size()) * 4;
  // The RIFF size field is 32 bits, so the data plus the 58-byte header must fit in it.
  if (dataBytes > 0xFFFFFFFFull - 58) {
    error = "output too large for a WAV file";
    return false;
  }
  std::string header;
  header += "RIFF";
  Put32(header, uint32_t(50 + dataBytes));
  header += "WAVEfmt ";
  Put32(header, 18);
  Put16(header, kFloat);
  Put16(header, uint16_t(audio.channels));
  Put32(header, audio.sampleRate);
  // Byte rate is frames per second times 4 bytes per sample, e.g. 48000 Hz stereo gives 384000.
  Put32(header, audio.sampleRate * audio.channels * 4);
  Put16(header, uint16_t(audio.channels * 4));
  Put16(header, 32);
  // An extension size of zero is why the fmt body is 18 bytes rather than 16.
  Put16(header, 0);
  header += "fact";
  Put32(header, 4);
  Put32(header, uint32_t(audio.Frames()));
  header += "data";
  Put32(header, uint32_t(dataBytes));
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(header.data(), std::streamsize(header.size()));
  for (float v : audio.samples) {
    uint32_t raw;
    std::memcpy(&raw, &v, 4);
    const char le[4] = {char(raw & 0xff), char((raw >> 8) & 0xff), char((raw >> 16) & 0xff), char(raw >> 24)};
    file.write(le, 4);
  }
  // A failed open or any failed write leaves the stream failed, so this single check covers them
  // all.
  if (!file) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace tavro::wav
