// tavro-devices: lists the audio devices of every provider the controller
// would use, with their formats, buffer sizes, volume and mute.
//
//   tavro-devices [--audio-providers=real,virtual,simulated]
//                 [--simulated-devices=FILE] [--watch=SECONDS]
//                 [--tone=UNIQUE_IDENTIFIER] [--seconds=N]
//
// Providers are chosen as the controller chooses them (command line, then
// TAVRO_AUDIO_PROVIDERS / TAVRO_SIMULATED_DEVICES, then real,virtual).
// --watch keeps running and prints every device-list, format, running-state,
// volume and mute change for that many seconds. --tone plays a 440 Hz sine
// at -12 dBFS on every channel of that device for --seconds (default 2).
// A devices file that cannot be read exits 66, one that does not parse 65.
#include "tavro/Log.h"
#include "tavro/cli/Cli.h"
#include "tavro/hal/AudioSystem.h"
#include "tavro/hal/Providers.h"
#include "tavro/hal/SimulatedProvider.h"

#include <log4cplus/consoleappender.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace tavro::hal;

namespace {

// A non-zero fixed sampleRate wins; otherwise a range whose ends are equal prints as one rate.
// Only a true range prints as, for example, "44100..96000 Hz".
std::string rateText(const RangedFormat& f) {
    char text[64];
    if (f.format.sampleRate != 0 || f.rateRange.minimum == f.rateRange.maximum)
        std::snprintf(text, sizeof text, "%g Hz", f.format.sampleRate != 0 ? f.format.sampleRate : f.rateRange.minimum);
    else
        std::snprintf(text, sizeof text, "%g..%g Hz", f.rateRange.minimum, f.rateRange.maximum);
    return text;
}

void printDevice(AudioSystem& system, DeviceId id, DeviceId defaultOutput) {
    auto device = system.device(id);
    if (!device) return;
    const DeviceState s = device->snapshot();
    std::uint32_t running = 0;
    // Running is queried on its own; any status other than kOk prints "running state unknown"
    // rather than "stopped".
    const bool runningKnown = device->isRunning(running) == kOk;
    std::cout << "[" << id << "] " << s.name << (id == defaultOutput ? "  (default output)" : "") << "\n"
              << "    unique identifier: " << s.uniqueIdentifier << "\n"
              << "    buffer: " << s.bufferFrameSize << " frames (" << s.bufferFrameSizeMinimum << ".."
              << s.bufferFrameSizeMaximum << "), safety offset " << s.safetyOffset << " frames, "
              << (runningKnown ? (running ? "running" : "stopped") : "running state unknown") << "\n";
    for (std::size_t i = 0; i < s.streams.size(); ++i) {
        std::cout << "    stream " << i << ": " << describe(s.streams[i].physicalFormat) << "\n";
        for (const RangedFormat& f : s.streams[i].availableFormats)
            std::cout << "        available: " << rateText(f) << ", " << f.format.channelsPerFrame << " ch, "
                      << f.format.bitsPerChannel << " bit"
                      << ((f.format.formatFlags & kFormatFlagIsFloat) ? " float" : " integer") << "\n";
    }
    // Volume and mute are optional: a missing master volume, channel volume or mute is left out.
    // Channel numbers print 1-based.
    if (s.masterVolume)
        std::cout << "    volume: " << s.masterVolume->decibels << " dB (" << s.masterVolume->minimumDecibels << ".."
                  << s.masterVolume->maximumDecibels << (s.masterVolume->settable ? ", settable" : ", fixed") << ")\n";
    for (std::size_t c = 0; c < s.channelVolumes.size(); ++c)
        if (s.channelVolumes[c])
            std::cout << "    volume of channel " << c + 1 << ": " << s.channelVolumes[c]->decibels << " dB\n";
    if (s.mute) std::cout << "    mute: " << (*s.mute ? "on" : "off") << "\n";
}

// Taken by printChange, so two change notifications delivered at once still print whole lines.
std::mutex printMutex;

// A 440 Hz sine on every channel of every buffer.
struct Tone {
    // Current phase in radians, wrapped by subtracting 2π.
    double phase = 0;
    // Radians per frame, set by playTone: at 48000 Hz, 2π·440/48000 is about 0.0576.
    double step = 0;
    // The frame count comes from the first buffer, read as interleaved 4-byte floats: 4096 bytes
    // with 2 channels give 512 frames. Every buffer and channel gets the same sample for a frame,
    // and an empty list or zero channels writes nothing.
    static Status proc(DeviceId, const TimeStamp&, const TimeStamp&, BufferList& buffers, void* self) {
        auto* t = static_cast<Tone*>(self);
        const std::uint32_t frames = buffers.count > 0 && buffers.buffers[0].channels > 0
                                         ? buffers.buffers[0].byteSize / 4 / buffers.buffers[0].channels
                                         : 0;
        for (std::uint32_t f = 0; f < frames; ++f) {
            const auto v = static_cast<float>(0.25 * std::sin(t->phase));
            t->phase += t->step;
            // Wrapping keeps the phase small, so the sine stays accurate over long tones.
            if (t->phase > 2 * M_PI) t->phase -= 2 * M_PI;
            for (std::uint32_t b = 0; b < buffers.count; ++b) {
                auto* data = static_cast<float*>(buffers.buffers[b].data);
                for (std::uint32_t c = 0; c < buffers.buffers[b].channels; ++c) data[f * buffers.buffers[b].channels + c] = v;
            }
        }
        return kOk;
    }
};

// Exits 1 for an unknown identifier or when the IO proc cannot be created or started; otherwise it
// plays for the given seconds and exits 0.
int playTone(AudioSystem& system, const std::string& uniqueIdentifier, int seconds) {
    auto device = system.device(system.findDevice(uniqueIdentifier));
    if (!device) {
        std::cerr << "tavro-devices: no device with the unique identifier " << uniqueIdentifier << "\n";
        return 1;
    }
    double rate = 0;
    // The status is not checked; a rate left at 0 makes the step assume 48000 Hz.
    device->nominalSampleRate(rate);
    // tone is the callback's state, so it must outlive the IO proc; destroyIOProc runs on every
    // path before tone goes out of scope.
    Tone tone;
    tone.step = 2 * M_PI * 440.0 / (rate > 0 ? rate : 48000.0);
    IOProcId proc = kNoIOProc;
    Status st = device->createIOProc(&Tone::proc, &tone, proc);
    if (st == kOk) st = device->start(proc);
    if (st != kOk) {
        std::cerr << "tavro-devices: cannot play on " << uniqueIdentifier << ": " << statusName(st) << "\n";
        // Creation may have succeeded before start failed, so the proc is removed only when one
        // was made.
        if (proc != kNoIOProc) device->destroyIOProc(proc);
        return 1;
    }
    std::cout << "playing 440 Hz on " << device->name() << " for " << seconds << " s\n";
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    device->destroyIOProc(proc);
    return 0;
}

// kNoDevice marks a system-wide property such as the device list; std::endl flushes each line so
// watch output appears as the changes arrive.
Status printChange(DeviceId device, std::uint32_t channel, Direction, Property property, void*) {
    std::lock_guard<std::mutex> lock(printMutex);
    if (device == kNoDevice) std::cout << "change: system " << propertyName(property) << std::endl;
    else std::cout << "change: device " << device << " " << propertyName(property) << " (element " << channel << ")" << std::endl;
    return kOk;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app("Lists the audio devices of every provider the controller would use, with their formats.",
                 "tavro-devices");
    tavro::cli::Configure(app);
    std::string providers, devicesFile, toneDevice;
    int watchSeconds = 0, toneSeconds = 2;
    CLI::Option* providersOption =
        app.add_option("--audio-providers", providers,
                       "comma-separated real, virtual, simulated or none (default: the environment's "
                       "TAVRO_AUDIO_PROVIDERS, else real,virtual)")
            ->type_name("LIST");
    CLI::Option* devicesOption =
        app.add_option("--simulated-devices", devicesFile, "simulated devices described in a JSON file")
            ->type_name("FILE");
    app.add_option("--watch", watchSeconds, "keep running and print every change for this many seconds")
        ->check(CLI::Range(0, 86400));
    app.add_option("--tone", toneDevice, "play a 440 Hz tone on the device with this unique identifier")
        ->type_name("UNIQUE_IDENTIFIER");
    app.add_option("--seconds", toneSeconds, "how long the tone plays")->check(CLI::Range(0, 86400));
    if (auto status = tavro::cli::Parse(app, argc, argv)) return *status;

    // Only options the user gave are passed on, so the selection otherwise falls back to the
    // environment and then to real,virtual, as the header describes.
    std::vector<std::string> arguments;
    if (providersOption->count() > 0) arguments.push_back("--audio-providers=" + providers);
    if (devicesOption->count() > 0) arguments.push_back("--simulated-devices=" + devicesFile);
    ProviderSelection selection;
    std::string error;
    if (!resolveProviderSelection(arguments, "", "", selection, error))
        return tavro::cli::Fail(app, EX_USAGE, error);
    // The devices file is checked before any provider is installed: unreadable exits 66,
    // unparsable exits 65.
    if (!selection.simulatedDevicesFile.empty()) {
        const DevicesFileCheck check = checkDevicesFile(selection.simulatedDevicesFile, error);
        if (check != DevicesFileCheck::Ok)
            return tavro::cli::Fail(app, check == DevicesFileCheck::Unreadable ? EX_NOINPUT : EX_DATAERR, error);
    }

    // Warnings and errors of the layer go to stderr.
    tavro::logging::initialiseLibrary();
    // The argument true sends the layer's log to stderr, and the WARN level keeps info and debug
    // output off the listing.
    tavro::logging::rootLogger().addAppender(log4cplus::SharedAppenderPtr(new log4cplus::ConsoleAppender(true)));
    tavro::logging::setRootLevel(log4cplus::WARN_LOG_LEVEL);

    AudioSystem system;
    const auto added = installProviders(system, selection);
    std::cout << "providers (" << selection.source << "):";
    for (const auto& name : added) std::cout << " " << name;
    std::cout << "\n";
    system.waitForNotifications();

    DeviceId defaultOutput = kNoDevice;
    // The status is ignored; if the call fails, defaultOutput stays kNoDevice and no device is
    // marked as the default.
    system.defaultOutputDevice(defaultOutput);
    const auto devices = system.devices();
    if (devices.empty()) std::cout << "no devices\n";
    for (DeviceId id : devices) printDevice(system, id, defaultOutput);

    int result = 0;
    // The tone plays after the listing; its failure sets the exit status, but watching still
    // follows.
    if (!toneDevice.empty()) result = playTone(system, toneDevice, toneSeconds);

    // Listeners cover only the devices present now; a device added later appears only as a system
    // Devices change, with no format or volume changes of its own.
    if (watchSeconds > 0) {
        for (Property p : {Property::Devices, Property::DefaultOutputDevice})
            system.addListener(kNoDevice, p, kMasterElement, Direction::Output, &printChange, nullptr);
        for (DeviceId id : devices)
            for (Property p : {Property::NominalSampleRate, Property::PhysicalFormat, Property::IsRunning,
                               Property::VolumeDecibels, Property::Mute})
                system.addListener(id, p, kMasterElement, Direction::Output, &printChange, nullptr);
        std::this_thread::sleep_for(std::chrono::seconds(watchSeconds));
    }
    system.removeProviders();
    return result;
}
