#pragma once
// The driver's virtual device ("TavroAudioProcessor", "Tavro_Processor") as
// the driver daemon's device service shows it.
//
// The device is listed only while it exists: the provider follows the
// service's notifications (appeared, gone, format, formats, running state,
// volume, mute, default output) and announces them as the layer's property
// changes. Format, volume and mute setters go to the service, which decides
// (a refused format is kErrUnsupportedFormat). IO procedures on the device
// play into it through a playback stream of the service, paced by what the
// controller consumes. The default output device is kept by the service.
//
// When the daemon is not running (or goes away) nothing is listed and the
// provider tries again every 500 ms on its thread "VirtualDeviceWatch".
//
// Threading: any thread except IO threads.

#include "tavro/hal/AudioSystem.h"

#include <memory>

namespace tavro::hal {

class VirtualProvider : public Provider, public DefaultOutputStore {
public:
    VirtualProvider();
    ~VirtualProvider() override;

    const char* name() const override { return "virtual"; }
    /// Connects (or starts trying to) and lists the device if it exists now.
    void start(AudioSystem& system) override;
    void stop() override;
    /// Whether the device service is reachable now.
    bool connected() const;

    bool loadDefaultOutput(std::string& uniqueIdentifier) override;
    bool storeDefaultOutput(const std::string& uniqueIdentifier) override;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavro::hal
