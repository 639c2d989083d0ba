#include "WavFile.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace tavro::devctl {

namespace {

std::uint32_t u32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint16_t u16(const std::uint8_t* p)
{
    return std::uint16_t(p[0] | p[1] << 8);
}

}  // namespace

bool readWav(const std::string& path, WavData& wav, std::string& error)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot open " + path;
        return false;
    }
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        error = path + " is not a WAV file";
        return false;
    }
    std::uint16_t format = 0, channels = 0, bits = 0;
    std::uint32_t rate = 0;
    const std::uint8_t* data = nullptr;
    std::size_t dataSize = 0;
    for (std::size_t offset = 12; offset + 8 <= bytes.size();) {
        const std::uint8_t* chunk = bytes.data() + offset;
        const std::size_t size = u32(chunk + 4);
        const std::size_t available = bytes.size() - offset - 8;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (size < 16 || size > available) {
                error = path + ": broken format chunk";
                return false;
            }
            format = u16(chunk + 8);
            channels = u16(chunk + 10);
            rate = u32(chunk + 12);
            bits = u16(chunk + 22);
            if (format == 0xFFFE && size >= 40)
                format = u16(chunk + 8 + 24);  // the sub-format's first two bytes
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            data = chunk + 8;
            dataSize = size < available ? size : available;  // a truncated file plays what it has
            break;
        }
        offset += 8 + size + (size & 1);
    }
    if (format == 0 || data == nullptr) {
        error = path + ": no format or data chunk";
        return false;
    }
    const bool integer = format == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
    const bool floating = format == 3 && (bits == 32 || bits == 64);
    if (!integer && !floating) {
        error = path + ": unsupported sample format (" + std::to_string(format) + ", " + std::to_string(bits) + " bits)";
        return false;
    }
    if (channels == 0 || channels > 64 || rate == 0) {
        error = path + ": bad channel count or sample rate";
        return false;
    }
    const std::size_t width = bits / 8;
    const std::size_t count = dataSize / width / channels * channels;
    wav.sampleRate = rate;
    wav.channels = channels;
    wav.samples.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* p = data + i * width;
        float value = 0.0f;
        if (floating && bits == 32)
            std::memcpy(&value, p, 4);
        else if (floating) {
            double wide;
            std::memcpy(&wide, p, 8);
            value = float(wide);
        } else if (bits == 8)
            value = float(int(p[0]) - 128) / 128.0f;
        else if (bits == 16)
            value = float(std::int16_t(u16(p))) / 32768.0f;
        else if (bits == 24) {
            std::int32_t sample = std::int32_t(p[0]) | std::int32_t(p[1]) << 8 | std::int32_t(p[2]) << 16;
            if (sample & 0x800000)
                sample -= 0x1000000;
            value = float(sample) / 8388608.0f;
        }
        else
            value = float(double(std::int32_t(u32(p))) / 2147483648.0);
        wav.samples[i] = value;
    }
    return true;
}

}  // namespace tavro::devctl
