// tavro-devctl: shows and sets the virtual device's format, volume, mute and
// the default output device through the daemon's device service, and plays a
// WAV file or a tone to the virtual device through a playback stream.
//
// Exit codes: 0 done, 1 the operation failed, 2 usage error, 3 the daemon does
// not run, 4 the virtual device does not exist (no controller connected).
#include <poll.h>

#include <chrono>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "WavFile.h"
#include "tavro/driver/PlaybackStream.h"

using namespace tavro;

namespace {

enum ExitCode { kDone = 0, kFailed = 1, kUsage = 2, kNoDaemon = 3, kNoDevice = 4 };

void usage(FILE* out)
{
    std::fprintf(out,
                 "usage: tavro-devctl COMMAND\n"
                 "  list                         list the devices of the device service\n"
                 "  show                         the virtual device: formats, format, running, volume, mute\n"
                 "  set-format RATE CHANNELS     change the virtual device's format (e.g. 48000 2)\n"
                 "  volume VALUE|DECIBELSdB      set the volume (0..65535, or e.g. -6dB)\n"
                 "  mute on|off                  mute or unmute\n"
                 "  follow on|off                whether the device takes the rate of the first application that plays\n"
                 "  default [UNIQUE-ID]          show or set the default output device\n"
                 "  play FILE.wav                play a WAV file to the virtual device (at its own rate when the device\n"
                 "                               can follow it, otherwise only at the device's rate)\n"
                 "  tone [HZ [SECONDS]]          play a sine tone (default 440 Hz, 1 s)\n");
}

const char* describe(IOReturn result)
{
    switch (result) {
    case kIOReturnSuccess: return "done";
    case kIOReturnInvalid: return "the virtual device does not offer that format";
    case kIOReturnBadArgument: return "value out of range";
    case kIOReturnNoDevice: return "the virtual device does not exist (is the controller running?)";
    case kIOReturnNotReady: return "the stream is no longer valid (the device's format changed)";
    case kIOReturnBusy: return "another application plays at the device's rate";
    case kIOReturnUnsupported: return "the device does not follow sources (tavro-devctl follow on)";
    case kIOReturnTimeout: return "the daemon did not answer";
    case kIOReturnNotAttached: return "the daemon closed the connection";
    default: return "failed";
    }
}

int fail(const std::string& what, IOReturn result)
{
    std::fprintf(stderr, "tavro-devctl: %s: %s (0x%08X)\n", what.c_str(), describe(result), result);
    return result == kIOReturnNoDevice ? kNoDevice : kFailed;
}

bool parseNumber(const char* text, long minimum, long maximum, long& value)
{
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text, &end, 10);
    return errno == 0 && end != text && *end == 0 && value >= minimum && value <= maximum;
}

int show(driver::DeviceServiceClient& service)
{
    driver::DeviceInfo info;
    if (IOReturn result = service.getDeviceInfo(info); result != kIOReturnSuccess)
        return fail("show", result);
    if (info.device.present == 0) {
        std::fprintf(stderr, "tavro-devctl: %s\n", describe(kIOReturnNoDevice));
        return kNoDevice;
    }
    const auto& d = info.device;
    std::printf("name:        %s\nidentifier:  %s\nmanufacturer: %s\n", d.name, d.uniqueIdentifier, d.manufacturer);
    std::printf("format:      %u Hz, %u channels, %u bits\n", d.sampleRate, d.channels, d.bitsPerChannel);
    std::printf("sources:     %s\n", d.followsSources ? "followed (the first application to play sets the rate; others are converted)"
                                                        : "not followed (applications are converted to the device's rate)");
    std::printf("running:     %s\n", !d.running     ? "no"
                                    : d.freeRunning ? "yes, free-running (no output device plays it; what plays is discarded)"
                                                    : "yes, playing to the output device");
    std::printf("volume:      %u of %u (%.1f dB)\n", d.volume, d.volumeMaximum, d.volumeDecibels / 65536.0);
    std::printf("mute:        %s\n", d.mute ? "on" : "off");
    std::printf("block:       %u frames, ring of %u frames\n", d.blockFrames, d.bufferFrames);
    std::printf("formats offered:\n");
    for (const auto& format : info.formats) {
        if (format.sampleRateMinimum == format.sampleRateMaximum)
            std::printf("  %u Hz, %u channels\n", format.sampleRateMinimum, format.channels);
        else
            std::printf("  %u..%u Hz, %u channels\n", format.sampleRateMinimum, format.sampleRateMaximum, format.channels);
    }
    return kDone;
}

// Plays interleaved frames in the stream's format; waits until the daemon consumed them all.
int playFrames(driver::PlaybackStream& stream, const std::vector<float>& frames)
{
    const std::uint32_t total = std::uint32_t(frames.size() / stream.channels);
    std::uint32_t written = stream.write(frames.data(), total);
    if (IOReturn result = stream.start(); result != kIOReturnSuccess)
        return fail("start", result);
    auto lastProgress = std::chrono::steady_clock::now();
    std::uint32_t lastConsumed = stream.consumed();
    for (;;) {
        if (stream.invalidated()) {
            std::fprintf(stderr, "tavro-devctl: play: the device's format changed or the device went away\n");
            return kFailed;
        }
        if (written < total)
            written += stream.write(frames.data() + std::size_t(written) * stream.channels, total - written);
        if (written == total && stream.pending() == 0)
            break;
        stream.waitForRoom(100);
        if (stream.consumed() != lastConsumed) {
            lastConsumed = stream.consumed();
            lastProgress = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - lastProgress > std::chrono::seconds(3)) {
            std::fprintf(stderr, "tavro-devctl: play: the virtual device consumes nothing (is the controller's output running?)\n");
            return kFailed;
        }
    }
    stream.stop();
    return kDone;
}

int play(driver::DeviceServiceClient& service, const std::vector<float>& source, std::uint32_t sourceChannels, std::uint32_t sourceRate)
{
    driver::PlaybackStream stream;
    if (IOReturn result = stream.open(service); result != kIOReturnSuccess)
        return fail("open a stream", result);
    if (sourceRate != stream.sampleRate && stream.followSource(sourceRate) == kIOReturnSuccess)
        if (IOReturn result = stream.open(service); result != kIOReturnSuccess)
            return fail("open a stream", result);
    if (sourceRate != stream.sampleRate) {
        std::fprintf(stderr,
                     "tavro-devctl: play: the sound is %u Hz but the device plays %u Hz (use set-format, or aplay -D tavro, which converts)\n",
                     sourceRate, stream.sampleRate);
        return kFailed;
    }
    // Channels: a mono sound goes to every channel; otherwise channel by channel, the rest silent.
    const std::size_t frames = source.size() / sourceChannels;
    std::vector<float> mapped(frames * stream.channels, 0.0f);
    for (std::size_t f = 0; f < frames; ++f)
        for (std::uint32_t c = 0; c < stream.channels; ++c)
            if (sourceChannels == 1)
                mapped[f * stream.channels + c] = source[f];
            else if (c < sourceChannels)
                mapped[f * stream.channels + c] = source[f * sourceChannels + c];
    return playFrames(stream, mapped);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        usage(argc < 2 ? stderr : stdout);
        return argc < 2 ? kUsage : kDone;
    }
    const std::string command = argv[1];
    const int extra = argc - 2;
    const bool known = command == "list" || command == "show" || command == "set-format" || command == "volume" || command == "mute" ||
                       command == "default" || command == "play" || command == "tone" || command == "follow";
    if (!known) {
        std::fprintf(stderr, "tavro-devctl: unknown command %s\n", command.c_str());
        usage(stderr);
        return kUsage;
    }
    driver::DeviceServiceClient service;
    if (const IOReturn connected = service.connect(); connected != kIOReturnSuccess) {
        if (connected == kIOReturnTimeout)
            std::fprintf(stderr, "tavro-devctl: the TavroAudioProcessor daemon does not answer (stopped or stuck?)\n");
        else
            std::fprintf(stderr, "tavro-devctl: the TavroAudioProcessor daemon is not running\n");
        return kNoDaemon;
    }

    if (command == "list" && extra == 0) {
        std::vector<service::DeviceEntry> devices;
        if (IOReturn result = service.getDevices(devices); result != kIOReturnSuccess)
            return fail("list", result);
        for (const auto& device : devices)
            std::printf("%s\t%s%s%s\n", device.uniqueIdentifier, device.name, device.isDefaultOutput ? "\t(default)" : "",
                        device.running ? "\t(running)" : "");
        if (devices.empty())
            std::printf("no devices (the virtual device appears while the controller is connected)\n");
        return kDone;
    }
    if (command == "show" && extra == 0)
        return show(service);
    if (command == "set-format" && extra == 2) {
        long rate = 0, channels = 0;
        if (!parseNumber(argv[2], 1, 1000000, rate) || !parseNumber(argv[3], 1, 64, channels)) {
            std::fprintf(stderr, "tavro-devctl: set-format needs a rate in Hz and a channel count\n");
            return kUsage;
        }
        const IOReturn result = service.setFormat(std::uint32_t(rate), std::uint32_t(channels));
        return result == kIOReturnSuccess ? kDone : fail("set-format " + std::to_string(rate) + " " + std::to_string(channels), result);
    }
    if (command == "volume" && extra == 1) {
        const std::string text = argv[2];
        IOReturn result;
        if (text.size() > 2 && (text.compare(text.size() - 2, 2, "dB") == 0 || text.compare(text.size() - 2, 2, "db") == 0)) {
            char* end = nullptr;
            const double decibels = std::strtod(text.c_str(), &end);
            if (end != text.c_str() + text.size() - 2 || !std::isfinite(decibels)) {
                std::fprintf(stderr, "tavro-devctl: volume: %s is not a decibel value\n", text.c_str());
                return kUsage;
            }
            result = service.setVolumeDecibels(decibels);
        } else {
            long value = 0;
            if (!parseNumber(argv[2], 0, 65535, value)) {
                std::fprintf(stderr, "tavro-devctl: volume: give 0..65535 or decibels such as -6dB\n");
                return kUsage;
            }
            result = service.setVolume(std::uint32_t(value));
        }
        return result == kIOReturnSuccess ? kDone : fail("volume", result);
    }
    if ((command == "mute" || command == "follow") && extra == 1) {
        const std::string value = argv[2];
        if (value != "on" && value != "off") {
            std::fprintf(stderr, "tavro-devctl: %s: say on or off\n", command.c_str());
            return kUsage;
        }
        const IOReturn result = command == "mute" ? service.setMute(value == "on") : service.setFollowSources(value == "on");
        return result == kIOReturnSuccess ? kDone : fail(command, result);
    }
    if (command == "default" && extra <= 1) {
        if (extra == 1) {
            const IOReturn result = service.setDefaultOutput(argv[2]);
            return result == kIOReturnSuccess ? kDone : fail("default", result);
        }
        std::string identifier;
        if (IOReturn result = service.getDefaultOutput(identifier); result != kIOReturnSuccess)
            return fail("default", result);
        std::printf("%s\n", identifier.empty() ? "(none chosen)" : identifier.c_str());
        return kDone;
    }
    if (command == "play" && extra == 1) {
        devctl::WavData wav;
        std::string error;
        if (!devctl::readWav(argv[2], wav, error)) {
            std::fprintf(stderr, "tavro-devctl: play: %s\n", error.c_str());
            return kFailed;
        }
        return play(service, wav.samples, wav.channels, wav.sampleRate);
    }
    if (command == "tone" && extra <= 2) {
        long frequency = 440;
        double seconds = 1.0;
        if (extra >= 1 && !parseNumber(argv[2], 1, 30000, frequency)) {
            std::fprintf(stderr, "tavro-devctl: tone: frequency 1..30000 Hz\n");
            return kUsage;
        }
        if (extra == 2) {
            char* end = nullptr;
            seconds = std::strtod(argv[3], &end);
            if (*end != 0 || !(seconds > 0.0 && seconds <= 3600.0)) {
                std::fprintf(stderr, "tavro-devctl: tone: duration in seconds, up to 3600\n");
                return kUsage;
            }
        }
        driver::DeviceInfo info;
        if (IOReturn result = service.getDeviceInfo(info); result != kIOReturnSuccess || info.device.present == 0)
            return fail("tone", result == kIOReturnSuccess ? kIOReturnNoDevice : result);
        const std::uint32_t rate = info.device.sampleRate;
        std::vector<float> tone(std::size_t(seconds * rate));
        for (std::size_t i = 0; i < tone.size(); ++i)
            tone[i] = 0.25f * float(std::sin(2.0 * M_PI * double(frequency) * double(i) / rate));
        return play(service, tone, 1, rate);
    }
    std::fprintf(stderr, "tavro-devctl: wrong arguments for %s\n", command.c_str());
    usage(stderr);
    return kUsage;
}
