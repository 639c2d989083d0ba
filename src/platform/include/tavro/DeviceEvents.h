#pragma once
// CDeviceEvents: tells the controller that the set of audio devices changed or
// that an output device's sample rate or stream format changed.
//
// Construction registers the device listener on every output device (nominal
// sample rate, stream configuration, physical format, streams; element 0,
// output side) and then the hardware listener on four system properties
// (device list, initing or exiting, sleeping allowed, unloading allowed).
// A device-list change calls onDevicesChanged(true) and then renews the
// device registrations on the new output device list. Destruction removes
// every registration.
//
// Threading: the three operations are called on the audio system's
// notification thread; implementations hand work to other threads. A
// notification can arrive while a derived object is still being built or torn
// down; a derived class whose operations touch its own members therefore
// constructs the base with EListen::Later and calls startListening() at the
// end of its own constructor, and calls stopListening() first in its
// destructor.

#include "tavro/hal/AudioSystem.h"

namespace tavro {

class CDeviceEvents {
public:
    /// When the registrations are made: in this constructor, or by startListening().
    enum class EListen { AtConstruction, Later };

    explicit CDeviceEvents(hal::AudioSystem& system = hal::AudioSystem::shared(),
                           EListen when = EListen::AtConstruction);
    virtual ~CDeviceEvents();
    CDeviceEvents(const CDeviceEvents&) = delete;
    CDeviceEvents& operator=(const CDeviceEvents&) = delete;

    /// The device list changed (always true here).
    virtual void onDevicesChanged(bool changed) {}
    /// A device's nominal sample rate changed.
    virtual void onDeviceSampleRateChanged(hal::DeviceId device, bool isInput) {}
    /// A device's physical format changed on its master element.
    virtual void onDeviceFormatChanged(hal::DeviceId device, bool isInput) {}

    /// Listener procedures registered with the audio system (client data: the object).
    static hal::Status DeviceListenerProc(hal::DeviceId device, std::uint32_t channel, hal::Direction direction,
                                          hal::Property property, void* clientData);
    static hal::Status HardwareListenerProc(hal::DeviceId device, std::uint32_t channel, hal::Direction direction,
                                            hal::Property property, void* clientData);

protected:
    /// Makes the registrations (once; later calls do nothing).
    void startListening();
    /// Removes every registration; later notifications are not delivered.
    /// Safe to call more than once.
    void stopListening();
    hal::AudioSystem& audioSystem() const { return system_; }

private:
    void addDeviceListeners();
    void removeDeviceListeners();

    hal::AudioSystem& system_;
    bool listening_ = false;
};

}  // namespace tavro
