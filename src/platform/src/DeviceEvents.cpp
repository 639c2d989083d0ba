/*
 * Registers callbacks with hal::AudioSystem for sample-rate, format and stream changes on each
 * output device and for system-wide properties such as the device list. It turns them into
 * onDeviceFormatChanged, onDeviceSampleRateChanged and onDevicesChanged calls on the registering
 * object. Listening starts in the constructor or later through startListening. stopListening, also
 * run by the destructor, unregisters with the same arguments. When the device list changes, the
 * per-device listeners are rebuilt against the new list.
 */
#include "tavro/DeviceEvents.h"

#include "tavro/Log.h"

namespace tavro {

namespace {
using hal::Direction;
using hal::Property;

// Watched on every output device, though the callback acts only on physical format and nominal
// sample rate.
constexpr Property kDeviceProperties[] = {Property::NominalSampleRate, Property::StreamConfiguration,
                                          Property::PhysicalFormat, Property::Streams};
constexpr Property kSystemProperties[] = {Property::Devices, Property::IsInitingOrExiting,
                                          Property::SleepingIsAllowed, Property::UnloadingIsAllowed};
}  // namespace

CDeviceEvents::CDeviceEvents(hal::AudioSystem& system, EListen when) : system_(system) {
    if (when == EListen::AtConstruction) startListening();
}

void CDeviceEvents::startListening() {
    // listening_ makes repeated calls harmless, so no callback is registered twice for the same
    // property.
    if (listening_) return;
    addDeviceListeners();
    for (Property p : kSystemProperties)
        system_.addListener(hal::kNoDevice, p, hal::kMasterElement, Direction::Output, &HardwareListenerProc, this);
    listening_ = true;
}

CDeviceEvents::~CDeviceEvents() { stopListening(); }

void CDeviceEvents::stopListening() {
    if (!listening_) return;
    // The flag is cleared first, so a second stop call returns at once.
    listening_ = false;
    removeDeviceListeners();
    for (Property p : kSystemProperties)
        system_.removeListener(hal::kNoDevice, p, hal::kMasterElement, Direction::Output, &HardwareListenerProc, this);
}

void CDeviceEvents::addDeviceListeners() {
    for (hal::DeviceId device : system_.outputDevices()) {
        for (Property p : kDeviceProperties)
            system_.addListener(device, p, hal::kMasterElement, Direction::Output, &DeviceListenerProc, this);
    }
}

void CDeviceEvents::removeDeviceListeners() {
    for (hal::DeviceId device : system_.outputDevices()) {
        for (Property p : kDeviceProperties)
            system_.removeListener(device, p, hal::kMasterElement, Direction::Output, &DeviceListenerProc, this);
    }
}

hal::Status CDeviceEvents::DeviceListenerProc(hal::DeviceId device, std::uint32_t channel, Direction direction,
                                              Property property, void* clientData) {
    // clientData is the this pointer handed to addListener.
    auto* self = static_cast<CDeviceEvents*>(clientData);
    const bool isInput = direction == Direction::Input;
    switch (property) {
        case Property::PhysicalFormat:
            TLOG_DEBUG("DeviceListenerProc: kAudioStreamPropertyPhysicalFormat, inDevice " << device
                                                                                         << ", inChannel = " << channel);
            // Physical format changes reach onDeviceFormatChanged only for channel 0; other
            // channels are only logged.
            if (channel == 0) self->onDeviceFormatChanged(device, isInput);
            break;
        // Stream format changes are only logged.
        case Property::StreamFormat:
            TLOG_DEBUG("DeviceListenerProc (NH!): kAudioDevicePropertyStreamFormat, inDevice "
                       << device << ", inChannel = " << channel);
            break;
        case Property::NominalSampleRate:
            TLOG_DEBUG("DeviceListenerProc: kAudioDevicePropertyNominalSampleRate, inDevice "
                       << device << ", inChannel = " << channel);
            self->onDeviceSampleRateChanged(device, isInput);
            break;
        default:
            break;
    }
    // Each path returns hal::kOk, whatever the property.
    return hal::kOk;
}

hal::Status CDeviceEvents::HardwareListenerProc(hal::DeviceId, std::uint32_t, Direction, Property property,
                                                void* clientData) {
    auto* self = static_cast<CDeviceEvents*>(clientData);
    // Of the system properties, only the device list triggers work; the others are ignored here.
    if (property != Property::Devices) return hal::kOk;
    TLOG_INFO("HardwareListenerProc: kAudioHardwarePropertyDevices");
    // Clients hear of the change first; then the per-device listeners are removed and added again
    // across the current list of output devices.
    self->onDevicesChanged(true);
    self->removeDeviceListeners();
    self->addDeviceListeners();
    return hal::kOk;
}

}  // namespace tavro
