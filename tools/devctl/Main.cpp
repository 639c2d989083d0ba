// tavro-devctl: shows and sets the virtual device's format, volume, mute, rate
// following and the default output device through the daemon's device service,
// and plays an audio file or a tone to the virtual device through a playback
// stream.
//
// Exit codes: 0 done, 1 the operation failed, 3 the daemon does not run, 4 the
// virtual device does not exist (no controller connected), 64 a bad command or
// value, 65 a file that is not audio it can play, 66 a file it cannot read.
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

#include "tavro/audio/AudioFile.h"
#include "tavro/cli/Cli.h"
#include "tavro/driver/PlaybackStream.h"

using namespace tavro;

namespace {

// Exit statuses for the daemon-facing paths; bad commands and file problems use the CLI helper
// codes instead (64, 65, 66).
enum ExitCode { kDone = 0, kFailed = 1, kNoDaemon = 3, kNoDevice = 4 };

// Turns a daemon result into the words printed after the operation's name; any code without a case
// gets "failed", and fail still prints the raw code in hex so an unlisted code can be told apart.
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

// Only kIOReturnNoDevice maps to exit 4; every other result, including a timeout or a closed
// connection during an operation, exits 1, because exit 3 is kept for a failed connect.
int fail(const std::string& what, IOReturn result)
{
    std::fprintf(stderr, "tavro-devctl: %s: %s (0x%08X)\n", what.c_str(), describe(result), result);
    return result == kIOReturnNoDevice ? kNoDevice : kFailed;
}

// Fetches the device info once and prints it; a successful call can still report that the virtual
// device is absent.
int show(driver::DeviceServiceClient& service)
{
    driver::DeviceInfo info;
    if (IOReturn result = service.getDeviceInfo(info); result != kIOReturnSuccess)
        return fail("show", result);
    // The call succeeded but no controller has made the device; this is reported like
    // kIOReturnNoDevice, exit 4, but without a hex code because no call failed.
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
    // volumeDecibels is printed as a value scaled by 65536: a raw 98304 prints as 1.5 dB.
    std::printf("volume:      %u of %u (%.1f dB)\n", d.volume, d.volumeMaximum, d.volumeDecibels / 65536.0);
    std::printf("mute:        %s\n", d.mute ? "on" : "off");
    std::printf("block:       %u frames, ring of %u frames\n", d.blockFrames, d.bufferFrames);
    std::printf("formats offered:\n");
    for (const auto& format : info.formats) {
        // Equal ends mean one fixed rate, printed as a single number; otherwise the range is
        // printed as min..max.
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
    // Whole frames only: 10 floats with 2 channels give 5 frames, and a trailing partial frame is
    // never written.
    const std::uint32_t total = std::uint32_t(frames.size() / stream.channels);
    // Fills the ring before start so playback begins with data; write returns how many frames it
    // took, which may be fewer than asked.
    std::uint32_t written = stream.write(frames.data(), total);
    if (IOReturn result = stream.start(); result != kIOReturnSuccess)
        return fail("start", result);
    auto lastProgress = std::chrono::steady_clock::now();
    std::uint32_t lastConsumed = stream.consumed();
    // Each pass tops up the ring, ends once everything is written and consumed, and otherwise
    // waits for room and checks that the daemon is still consuming.
    for (;;) {
        // Checked first on every pass, so a format change or a vanished device ends the loop
        // instead of waiting on a stream that no longer plays.
        if (stream.invalidated()) {
            std::fprintf(stderr, "tavro-devctl: play: the device's format changed or the device went away\n");
            return kFailed;
        }
        // Resumes at frame written; the float offset is that frame count times the stream's
        // channels.
        if (written < total)
            written += stream.write(frames.data() + std::size_t(written) * stream.channels, total - written);
        // Writing everything is not enough: the loop also waits until the stream reports nothing
        // pending, so the tool does not return while sound is still queued.
        if (written == total && stream.pending() == 0)
            break;
        stream.waitForRoom(100);
        // Any change of consumed counts as progress, not only an increase.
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

// Plays decoded audio without resampling: the device's rate must match the source's, either
// already or after asking the device to follow it.
int play(driver::DeviceServiceClient& service, const std::vector<float>& source, std::uint32_t sourceChannels, std::uint32_t sourceRate)
{
    driver::PlaybackStream stream;
    if (IOReturn result = stream.open(service); result != kIOReturnSuccess)
        return fail("open a stream", result);
    // When the rates differ, the device is asked to follow the source; on success the stream is
    // opened again so sampleRate and channels reflect the new format. If following is refused, the
    // check below reports the mismatch.
    if (sourceRate != stream.sampleRate && stream.followSource(sourceRate) == kIOReturnSuccess)
        if (IOReturn result = stream.open(service); result != kIOReturnSuccess)
            return fail("open a stream", result);
    // Still different after following was asked: the tool does not convert rates, so it stops with
    // exit 1 and points to set-format.
    if (sourceRate != stream.sampleRate) {
        std::fprintf(stderr,
                     "tavro-devctl: play: the sound is %u Hz but the device plays %u Hz (use set-format, or aplay -D tavro, which converts)\n",
                     sourceRate, stream.sampleRate);
        return kFailed;
    }
    // Channels: a mono sound goes to every channel; otherwise channel by channel, the rest silent.
    const std::size_t frames = source.size() / sourceChannels;
    // Zero-filled, so device channels beyond the source's stay silent and extra source channels
    // are dropped: stereo on a 4-channel device leaves channels 2 and 3 silent, and 6 channels on
    // a stereo device keep only 0 and 1.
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
    CLI::App app("Shows and sets the virtual device's format, volume, mute and the default output device, and "
                 "plays to it.",
                 "tavro-devctl");
    cli::Configure(app);
    // Exactly one subcommand is required, so the parsed() checks below select one, and the code
    // after the last check runs only for tone.
    app.require_subcommand(1);
    CLI::App* listCommand = app.add_subcommand("list", "list the devices of the device service");
    CLI::App* showCommand = app.add_subcommand("show", "the virtual device: formats, format, running, volume, mute");
    CLI::App* setFormatCommand = app.add_subcommand("set-format", "change the virtual device's format (e.g. 48000 2)");
    long rate = 0, channels = 0;
    // Only the bounds are checked here; whether the device offers the rate and channel count is
    // the daemon's answer (kIOReturnInvalid).
    setFormatCommand->add_option("RATE", rate, "sample rate in Hz")->required()->check(CLI::Range(1L, 1000000L));
    setFormatCommand->add_option("CHANNELS", channels, "channel count")->required()->check(CLI::Range(1L, 64L));
    CLI::App* volumeCommand = app.add_subcommand("volume", "set the volume: 0..65535, or decibels such as -6dB");
    std::string volumeText;
    // Returns an empty string to accept or the error text. Text ending in dB or db must have a
    // number before the suffix that parses fully and is finite ("-6dB" gives -6); any other text
    // must be a whole integer from 0 to 65535.
    volumeCommand->add_option("VALUE", volumeText, "0..65535 or DECIBELSdB")->required()->check([](const std::string& text) {
        char* end = nullptr;
        // The size must exceed 2, so "dB" by itself falls to the integer branch and is refused
        // there.
        if (text.size() > 2 && (text.compare(text.size() - 2, 2, "dB") == 0 || text.compare(text.size() - 2, 2, "db") == 0)) {
            const double decibels = std::strtod(text.c_str(), &end);
            return end == text.c_str() + text.size() - 2 && std::isfinite(decibels) ? std::string()
                                                                                   : text + " is not a decibel value";
        }
        // Cleared first so a leftover ERANGE cannot reject a good value; after strtol, errno shows
        // only this call's overflow.
        errno = 0;
        const long value = std::strtol(text.c_str(), &end, 10);
        return errno == 0 && end != text.c_str() && *end == 0 && value >= 0 && value <= 65535
                   ? std::string()
                   : "give 0..65535 or decibels such as -6dB, not " + text;
    });
    CLI::App* muteCommand = app.add_subcommand("mute", "mute or unmute");
    std::string muteText;
    // Limited to on and off, so comparing with "on" later is enough to decide the state.
    muteCommand->add_option("STATE", muteText, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
    CLI::App* followCommand =
        app.add_subcommand("follow", "whether the device takes the rate of the first application that plays");
    std::string followText;
    followCommand->add_option("STATE", followText, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
    CLI::App* defaultOutputCommand = app.add_subcommand("default", "show or set the default output device");
    std::string identifier;
    defaultOutputCommand->add_option("UNIQUE-ID", identifier, "the device to make the default");
    CLI::App* playCommand = app.add_subcommand(
        "play", "play an audio file to the virtual device (at its own rate when the device can follow it, otherwise "
                "only at the device's rate)");
    std::string file;
    playCommand->add_option("FILE", file, "any file libsndfile reads (WAV, FLAC, AIFF, Ogg...)")->required();
    CLI::App* toneCommand = app.add_subcommand("tone", "play a sine tone");
    long frequency = 440;
    double seconds = 1.0;
    // Both positionals are optional: without them the tone is 440 Hz for 1 second.
    toneCommand->add_option("HZ", frequency, "frequency")->check(CLI::Range(1L, 30000L));
    toneCommand->add_option("SECONDS", seconds, "duration")->check(CLI::Range(0.001, 3600.0));
    if (auto status = cli::Parse(app, argc, argv))
        return *status;

    // A file to play is read before the daemon is asked for anything.
    audio::Audio sound;
    // The file is read before connecting, so an unreadable or undecodable file exits 66 or 65 even
    // when the daemon is down.
    if (playCommand->parsed()) {
        if (auto status = cli::CheckReadable(app, file))
            return *status;
        audio::ReadFailure failure;
        audio::ReadOptions options;
        options.maximumChannels = 64;
        // CannotOpen maps to 66; every other read problem maps to 65.
        if (!audio::ReadAll(file, sound, failure, options))
            return cli::Fail(app, failure.problem == audio::Problem::CannotOpen ? EX_NOINPUT : EX_DATAERR,
                             "play: " + failure.message);
    }

    driver::DeviceServiceClient service;
    // Every connect failure exits 3; a timeout changes only the message.
    if (const IOReturn connected = service.connect(); connected != kIOReturnSuccess) {
        if (connected == kIOReturnTimeout)
            std::fprintf(stderr, "tavro-devctl: the TavroAudioProcessor daemon does not answer (stopped or stuck?)\n");
        else
            std::fprintf(stderr, "tavro-devctl: the TavroAudioProcessor daemon is not running\n");
        return kNoDaemon;
    }

    if (listCommand->parsed()) {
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
    if (showCommand->parsed())
        return show(service);
    if (setFormatCommand->parsed()) {
        const IOReturn result = service.setFormat(std::uint32_t(rate), std::uint32_t(channels));
        return result == kIOReturnSuccess ? kDone : fail("set-format " + std::to_string(rate) + " " + std::to_string(channels), result);
    }
    if (volumeCommand->parsed()) {
        // The validator already accepted the text, so a final B or b means the decibel form;
        // strtod stops at the "d", turning "-6dB" into -6.0.
        const bool decibels = volumeText.back() == 'B' || volumeText.back() == 'b';
        const IOReturn result = decibels ? service.setVolumeDecibels(std::strtod(volumeText.c_str(), nullptr))
                                         : service.setVolume(std::uint32_t(std::strtol(volumeText.c_str(), nullptr, 10)));
        return result == kIOReturnSuccess ? kDone : fail("volume", result);
    }
    // Mute and follow share one path: the flag picks the setter and the label used in an error.
    if (muteCommand->parsed() || followCommand->parsed()) {
        const bool mute = muteCommand->parsed();
        const IOReturn result = mute ? service.setMute(muteText == "on") : service.setFollowSources(followText == "on");
        return result == kIOReturnSuccess ? kDone : fail(mute ? "mute" : "follow", result);
    }
    if (defaultOutputCommand->parsed()) {
        // With a UNIQUE-ID the default is set; without one the current choice is printed, and an
        // empty reply prints "(none chosen)".
        if (!identifier.empty()) {
            const IOReturn result = service.setDefaultOutput(identifier);
            return result == kIOReturnSuccess ? kDone : fail("default", result);
        }
        std::string current;
        if (IOReturn result = service.getDefaultOutput(current); result != kIOReturnSuccess)
            return fail("default", result);
        std::printf("%s\n", current.empty() ? "(none chosen)" : current.c_str());
        return kDone;
    }
    if (playCommand->parsed())
        return play(service, sound.samples, sound.channels, sound.sampleRate);
    // tone
    driver::DeviceInfo info;
    // A successful reply with no device is turned into kIOReturnNoDevice, so tone exits 4 the same
    // way show does.
    if (IOReturn result = service.getDeviceInfo(info); result != kIOReturnSuccess || info.device.present == 0)
        return fail("tone", result == kIOReturnSuccess ? kIOReturnNoDevice : result);
    const std::uint32_t deviceRate = info.device.sampleRate;
    // Built at the device's current rate, so play needs no rate following. The length is seconds
    // times rate, truncated: 1 s at 48000 Hz gives 48000 samples. An amplitude of 0.25 is about
    // -12 dBFS.
    std::vector<float> sine(std::size_t(seconds * deviceRate));
    for (std::size_t i = 0; i < sine.size(); ++i)
        sine[i] = 0.25f * float(std::sin(2.0 * M_PI * double(frequency) * double(i) / deviceRate));
    // Passed as mono, so play copies the sine to every device channel.
    return play(service, sine, 1, deviceRate);
}
