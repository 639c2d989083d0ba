// tavro-devices: lists the audio devices of every provider the controller
// would use, with their formats, buffer sizes, volume and mute.
//
//   tavro-devices [--audio-providers=real,virtual,simulated]
//                 [--simulated-devices=FILE] [--watch=SECONDS]
//
// Providers are chosen as the controller chooses them (command line, then
// TAVRO_AUDIO_PROVIDERS / TAVRO_SIMULATED_DEVICES, then real,virtual).
// --watch keeps running and prints every device-list, format, running-state,
// volume and mute change for that many seconds.
#include "tavro/Log.h"
#include "tavro/hal/AudioSystem.h"
#include "tavro/hal/Providers.h"

#include <log4cplus/consoleappender.h>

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
    if (s.masterVolume)
        std::cout << "    volume: " << s.masterVolume->decibels << " dB (" << s.masterVolume->minimumDecibels << ".."
                  << s.masterVolume->maximumDecibels << (s.masterVolume->settable ? ", settable" : ", fixed") << ")\n";
    for (std::size_t c = 0; c < s.channelVolumes.size(); ++c)
        if (s.channelVolumes[c])
            std::cout << "    volume of channel " << c + 1 << ": " << s.channelVolumes[c]->decibels << " dB\n";
    if (s.mute) std::cout << "    mute: " << (*s.mute ? "on" : "off") << "\n";
}

std::mutex printMutex;

Status printChange(DeviceId device, std::uint32_t channel, Direction, Property property, void*) {
    std::lock_guard<std::mutex> lock(printMutex);
    if (device == kNoDevice) std::cout << "change: system " << propertyName(property) << std::endl;
    else std::cout << "change: device " << device << " " << propertyName(property) << " (element " << channel << ")" << std::endl;
    return kOk;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    int watchSeconds = 0;
    for (const auto& a : arguments) {
        if (a == "--help" || a == "-h") {
            std::cout << "usage: tavro-devices [--audio-providers=LIST] [--simulated-devices=FILE] [--watch=SECONDS]\n"
                         "LIST: comma-separated real, virtual, simulated or none (default real,virtual)\n";
            return 0;
        }
        if (a.rfind("--watch=", 0) == 0) {
            char* end = nullptr;
            const long seconds = std::strtol(a.c_str() + 8, &end, 10);
            if (end == nullptr || *end != '\0' || seconds < 0 || seconds > 86400) {
                std::cerr << "tavro-devices: --watch needs a number of seconds (0..86400)\n";
                return 2;
            }
            watchSeconds = static_cast<int>(seconds);
        } else if (a.rfind("--audio-providers=", 0) != 0 && a.rfind("--simulated-devices=", 0) != 0) {
            std::cerr << "tavro-devices: unknown argument " << a << " (see --help)\n";
            return 2;
        }
    }
    // Warnings and errors of the layer go to stderr.
    tavro::logging::initialiseLibrary();
    tavro::logging::rootLogger().addAppender(log4cplus::SharedAppenderPtr(new log4cplus::ConsoleAppender(true)));
    tavro::logging::setRootLevel(log4cplus::WARN_LOG_LEVEL);

    ProviderSelection selection;
    std::string error;
    if (!resolveProviderSelection(arguments, "", "", selection, error)) {
        std::cerr << "tavro-devices: " << error << "\n";
        return 2;
    }
    AudioSystem system;
    const auto added = installProviders(system, selection);
    std::cout << "providers (" << selection.source << "):";
    for (const auto& name : added) std::cout << " " << name;
    std::cout << "\n";
    system.waitForNotifications();

    DeviceId defaultOutput = kNoDevice;
    system.defaultOutputDevice(defaultOutput);
    const auto devices = system.devices();
    if (devices.empty()) std::cout << "no devices\n";
    for (DeviceId id : devices) printDevice(system, id, defaultOutput);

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
    return 0;
}
