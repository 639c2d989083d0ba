#pragma once
// Helpers of the end-to-end tests: programs run as a user runs them (with the
// test's ALSA configuration, their output in a file, a time-out), and the WAV
// files they play and capture. Written apart from the audio-file library on purpose, so a
// fault there cannot hide itself. Threading: the test's thread.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace tavro::test {

/// The ALSA configuration of the tests: the system's, then the build's snippet
/// that defines the "tavro" PCM.
inline std::string alsaConfigPath()
{
    return std::string("/usr/share/alsa/alsa.conf:") + TAVRO_ALSA_SNIPPET;
}

inline bool haveProgram(const char* name)
{
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

/// A text file's content; empty when it cannot be read.
inline std::string readFile(const std::string& path)
{
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

/// What a started program reads: the test's own input, or nothing.
enum class ProgramInput { Inherit, Null };

/// How a program is started besides the test's ALSA configuration.
struct SpawnOptions {
    ProgramInput input = ProgramInput::Inherit;
    uid_t runAs = uid_t(-1);  ///< another user's id (the test must run as root)
    std::vector<std::pair<std::string, std::string>> environment;  ///< variables set for the program
};

/// Starts a program (searched in PATH) with the test's ALSA configuration,
/// its standard output and error going to outputFile.
inline pid_t spawn(const std::vector<std::string>& arguments, const std::string& outputFile,
                   const SpawnOptions& options)
{
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("ALSA_CONFIG_PATH", alsaConfigPath().c_str(), 1);
        for (const auto& [name, value] : options.environment)
            setenv(name.c_str(), value.c_str(), 1);
        const int file = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(file, 1);
        dup2(file, 2);
        if (options.input == ProgramInput::Null) {
            const int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
        }
        if (options.runAs != uid_t(-1) && options.runAs != geteuid() &&
            (setgroups(0, nullptr) != 0 || setgid(options.runAs) != 0 || setuid(options.runAs) != 0))
            _exit(126);
        std::vector<char*> argv;
        for (const auto& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

inline pid_t spawn(const std::vector<std::string>& arguments, const std::string& outputFile,
                   ProgramInput input = ProgramInput::Inherit)
{
    SpawnOptions options;
    options.input = input;
    return spawn(arguments, outputFile, options);
}

/// Waits for a started program: its exit code, or -1 when it had to be
/// killed after timeoutSeconds (or did not exit normally).
inline int finish(pid_t pid, int timeoutSeconds)
{
    for (int i = 0; i < timeoutSeconds * 100; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

/// spawn, then finish.
inline int run(const std::vector<std::string>& arguments, const std::string& outputFile, int timeoutSeconds = 60,
               ProgramInput input = ProgramInput::Inherit)
{
    return finish(spawn(arguments, outputFile, input), timeoutSeconds);
}

/// The sample format of a WAV file the tests write.
enum class WavSamples { Pcm16, Float32 };

/// A WAV file with the 44-byte header: format 3 (float, 32 bits) or 1 (PCM,
/// 16 bits), `bytes` bytes of interleaved samples from `data`.
inline void writeWav(const std::string& path, std::uint32_t rate, std::uint16_t channels, const void* data,
                     std::uint32_t bytes, WavSamples samples)
{
    auto put32 = [](std::ofstream& out, std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto put16 = [](std::ofstream& out, std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const bool floating = samples == WavSamples::Float32;
    std::ofstream out(path, std::ios::binary);
    const std::uint16_t bits = floating ? 32 : 16;
    out.write("RIFF", 4);
    put32(out, 36 + bytes);
    out.write("WAVEfmt ", 8);
    put32(out, 16);
    put16(out, floating ? 3 : 1);
    put16(out, channels);
    put32(out, rate);
    put32(out, rate * channels * bits / 8);
    put16(out, std::uint16_t(channels * bits / 8));
    put16(out, bits);
    out.write("data", 4);
    put32(out, bytes);
    out.write(static_cast<const char*>(data), bytes);
}

/// A 32-bit float WAV file of interleaved samples.
inline void writeFloatWav(const std::string& path, const std::vector<float>& samples, std::uint32_t channels,
                          std::uint32_t rate)
{
    writeWav(path, rate, std::uint16_t(channels), samples.data(), std::uint32_t(samples.size() * 4),
             WavSamples::Float32);
}

/// Interleaved stereo at `rate`: `leadFrames` of silence, then `frames` of a
/// sine of `hz` at `amplitude` on both channels, faded in and out over
/// `rampFrames` (a raised cosine), so that the edges add no clicks.
inline std::vector<float> fadedStereoSine(std::uint32_t rate, std::uint32_t leadFrames, std::uint32_t frames, float hz,
                                          float amplitude, std::uint32_t rampFrames)
{
    constexpr float pi = 3.14159265358979f;
    std::vector<float> samples(2 * std::size_t(leadFrames), 0.0f);
    samples.reserve(samples.size() + 2 * std::size_t(frames));
    for (std::uint32_t f = 0; f < frames; ++f) {
        float envelope = 1.0f;
        if (f < rampFrames)
            envelope = 0.5f - 0.5f * std::cos(pi * float(f) / float(rampFrames));
        else if (f >= frames - rampFrames)
            envelope = 0.5f - 0.5f * std::cos(pi * float(frames - f) / float(rampFrames));
        const float value = amplitude * envelope * std::sin(2.0f * pi * hz * float(f) / float(rate));
        samples.push_back(value);
        samples.push_back(value);
    }
    return samples;
}

/// Where a recording turned from filtered to dry, found from the end by a
/// per-block distance from the dry signal: the first block of the dry run
/// that ends at `endBlock` (blocks closer than `dryBelow`), and the distances
/// of the three blocks before it (filtered, still filtered, the fade).
struct FilterOffBlocks {
    std::size_t firstDry = 0;
    double filtered = 0, beforeFade = 0, fade = 0;
};
template <class BlockDistance>
FilterOffBlocks findFilterOff(BlockDistance distance, std::size_t endBlock, double dryBelow)
{
    FilterOffBlocks found;
    found.firstDry = endBlock;
    while (found.firstDry > 0 && distance(found.firstDry - 1) < dryBelow)
        --found.firstDry;
    if (found.firstDry >= 3) {
        found.filtered = distance(found.firstDry - 3);
        found.beforeFade = distance(found.firstDry - 2);
        found.fade = distance(found.firstDry - 1);
    }
    return found;
}

/// The float samples of a 32-bit float WAV file (any chunk layout), its
/// channel count in `channels` and, when asked, its rate; empty when unreadable.
inline std::vector<float> readFloatWav(const std::string& path, std::uint32_t& channels, std::uint32_t* rate = nullptr)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    channels = 0;
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0)
        return {};
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        std::uint32_t size = 0;
        std::memcpy(&size, &bytes[at + 4], 4);
        if (std::memcmp(&bytes[at], "fmt ", 4) == 0) {
            std::uint16_t count = 0;
            std::memcpy(&count, &bytes[at + 10], 2);
            channels = count;
            if (rate != nullptr)
                std::memcpy(rate, &bytes[at + 12], 4);
        } else if (std::memcmp(&bytes[at], "data", 4) == 0 && at + 8 + size <= bytes.size()) {
            std::vector<float> samples(size / 4);
            std::memcpy(samples.data(), &bytes[at + 8], samples.size() * 4);
            return samples;
        }
        at += 8 + size + (size & 1);
    }
    return {};
}

/// Where a played signal starts: the index of the first non-zero sample.
inline std::size_t firstNonZero(const std::vector<float>& samples)
{
    for (std::size_t i = 0; i < samples.size(); ++i)
        if (samples[i] != 0.0f)
            return i;
    return samples.size();
}

/// A capture against what was expected, each taken from its first non-zero
/// sample: whether the capture holds all of the expected signal, the largest
/// difference and the expected signal's peak.
struct Comparison {
    bool complete = false;
    double worst = 0, peak = 0;
};
inline Comparison compareFromFirstSound(const std::vector<float>& captured, const std::vector<float>& expected)
{
    Comparison result;
    const std::size_t start = firstNonZero(captured), expectedStart = firstNonZero(expected);
    if (start >= captured.size() || expectedStart >= expected.size() ||
        captured.size() - start < expected.size() - expectedStart)
        return result;
    result.complete = true;
    for (std::size_t i = expectedStart; i < expected.size(); ++i) {
        const double difference = std::abs(double(captured[start + i - expectedStart]) - double(expected[i]));
        result.worst = difference > result.worst ? difference : result.worst;
        result.peak = std::abs(double(expected[i])) > result.peak ? std::abs(double(expected[i])) : result.peak;
    }
    return result;
}

}  // namespace tavro::test
