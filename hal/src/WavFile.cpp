/*
 * Writes interleaved float samples as a WAVE file: a 44-byte header followed by the raw sample
 * bytes. The helpers store header values least significant byte first.
 */
#include "WavFile.h"

#include <cstdio>
#include <cstring>

namespace tavro::hal {

namespace {
void put32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}
void put16(unsigned char* p, std::uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
}  // namespace

bool writeFloatWav(const std::string& path, const float* frames, std::uint64_t frameCount,
                   std::uint32_t channels, std::uint32_t sampleRate) {
    // Data size is frames × channels × 4 bytes: 48000 stereo frames give 384000. Zero channels is
    // rejected, and so is any size whose RIFF size field (36 + data) would not fit in 32 bits.
    const std::uint64_t dataBytes64 = frameCount * channels * 4ull;
    if (channels == 0 || dataBytes64 > 0xFFFFFFFFull - 64) return false;
    const auto dataBytes = static_cast<std::uint32_t>(dataBytes64);
    unsigned char header[44];
    std::memcpy(header, "RIFF", 4);
    put32(header + 4, 36 + dataBytes);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    put32(header + 16, 16);
    put16(header + 20, 3);  // IEEE float
    put16(header + 22, static_cast<std::uint16_t>(channels));
    put32(header + 24, sampleRate);
    // Byte rate is sampleRate × channels × 4, and block alignment is one frame of channels × 4
    // bytes.
    put32(header + 28, sampleRate * channels * 4);
    put16(header + 32, static_cast<std::uint16_t>(channels * 4));
    put16(header + 34, 32);
    std::memcpy(header + 36, "data", 4);
    put32(header + 40, dataBytes);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = std::fwrite(header, 1, sizeof header, f) == sizeof header;
    // Samples are stored little endian, as the machine holds them.
    if (ok && dataBytes > 0) ok = std::fwrite(frames, 1, dataBytes, f) == dataBytes;
    // The file is closed even after a failed write. A close failure, such as an unflushed buffer,
    // also yields false.
    ok = std::fclose(f) == 0 && ok;
    return ok;
}

}  // namespace tavro::hal
