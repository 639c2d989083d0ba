#pragma once
// The audio system as the controller sees it: the devices of every installed
// provider under one set of ids, the system properties, and the property
// listeners of the system and of each device.
//
// Notifications: every change (a device appearing or going, a format, rate,
// running-state, volume or mute change, a system property) is queued and
// delivered by the system's one notification thread "AudioNotifications",
// never on the thread that made the change. A listener may add and remove
// listeners (its own too) while it runs. After removeListener returns on any
// other thread, the removed listener is not running and will not be called.
//
// Threading: every operation may be called from any thread except IO threads.
// Listeners run with the listener registry locked: do not add or remove
// listeners while holding a lock that a listener takes.

#include "tavro/hal/Device.h"
#include "tavro/hal/Types.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavro::hal {

class AudioSystem;

/// A source of devices. Started when installed; attaches its devices to the
/// system and detaches them when they go or when the provider stops.
class Provider {
public:
    virtual ~Provider() = default;
    /// Short name: "simulated", "real", "virtual".
    virtual const char* name() const = 0;
    virtual void start(AudioSystem& system) = 0;
    /// Detaches every device of the provider; no IO runs afterwards.
    virtual void stop() = 0;
};

/// Keeps the default output device outside the process (the driver's device
/// service), so every client agrees on it. Empty text: none chosen.
class DefaultOutputStore {
public:
    virtual ~DefaultOutputStore() = default;
    virtual bool loadDefaultOutput(std::string& uniqueIdentifier) = 0;
    virtual bool storeDefaultOutput(const std::string& uniqueIdentifier) = 0;
};

class AudioSystem {
public:
    AudioSystem();
    /// Stops the providers (in reverse order), then the notification thread.
    ~AudioSystem();
    AudioSystem(const AudioSystem&) = delete;
    AudioSystem& operator=(const AudioSystem&) = delete;

    /// The process-wide system the controller uses; starts without providers.
    static AudioSystem& shared();

    // --- providers -------------------------------------------------------------
    /// Takes the provider and starts it.
    void addProvider(std::unique_ptr<Provider> provider);
    /// Stops and drops every provider (reverse order).
    void removeProviders();
    std::vector<std::string> providerNames() const;

    // --- for providers ---------------------------------------------------------
    /// Gives the device an id, lists it and announces the device-list change.
    DeviceId attach(std::shared_ptr<Device> device);
    /// Stops the device's IO, drops it and its listeners and announces the change.
    void detach(DeviceId device);
    /// Queues a property change for the notification thread.
    void postPropertyChange(DeviceId device, Property property, std::uint32_t channel,
                            Direction direction);
    /// Where the default output device is kept (not owned; null: in this process).
    void setDefaultOutputStore(DefaultOutputStore* store);

    // --- system properties -------------------------------------------------------
    /// Ids of all devices, in the order they were attached.
    std::vector<DeviceId> devices() const;
    /// Ids of the devices whose output side has at least one channel.
    std::vector<DeviceId> outputDevices() const;
    /// The device with that id; null when there is none (kErrUnknownDevice).
    std::shared_ptr<Device> device(DeviceId id) const;
    /// The device with that unique identifier; kNoDevice when there is none.
    DeviceId findDevice(const std::string& uniqueIdentifier) const;
    /// The chosen default output device when it is listed, else the first
    /// output device; kNoDevice (and kErrUnknownDevice) when there is none.
    Status defaultOutputDevice(DeviceId& device) const;
    Status setDefaultOutputDevice(DeviceId device);
    /// IsInitingOrExiting, SleepingIsAllowed, UnloadingIsAllowed.
    Status systemValue(Property property, std::uint32_t& value) const;
    Status setSystemValue(Property property, std::uint32_t value);

    // --- listeners -------------------------------------------------------------
    /// Registers `listener` for changes of `property` on the system (device
    /// kNoDevice) or on a device. A registration on element 0 hears every
    /// element of its side; one on element n only element n. Registering the
    /// same (device, property, element, side, listener, client data) twice
    /// keeps one registration.
    Status addListener(DeviceId device, Property property, std::uint32_t element,
                       Direction direction, PropertyListener listener, void* clientData);
    Status removeListener(DeviceId device, Property property, std::uint32_t element,
                          Direction direction, PropertyListener listener, void* clientData);
    /// Registrations of a property on an object (tests, diagnostics).
    std::size_t listenerCount(DeviceId device, Property property) const;
    /// Returns once every change posted before the call has been delivered
    /// (returns at once on the notification thread).
    void waitForNotifications();
    /// Whether the caller runs on the notification thread.
    bool isNotificationThread() const;

private:
    struct Registration {
        DeviceId device;
        Property property;
        std::uint32_t element;
        Direction direction;
        PropertyListener listener;
        void* clientData;
        bool operator==(const Registration& other) const;
    };
    struct Change {
        DeviceId device;
        Property property;
        std::uint32_t channel;
        Direction direction;
    };
    void notificationLoop();
    void deliver(const Change& change);

    mutable std::mutex providersMutex_;
    std::vector<std::unique_ptr<Provider>> providers_;

    mutable std::mutex devicesMutex_;
    std::vector<std::pair<DeviceId, std::shared_ptr<Device>>> devices_;
    DeviceId nextDeviceId_ = 1;
    std::string defaultOutput_;  // unique identifier, when kept here
    DefaultOutputStore* defaultStore_ = nullptr;
    std::uint32_t initingOrExiting_ = 0;
    std::uint32_t sleepingAllowed_ = 1;
    std::uint32_t unloadingAllowed_ = 1;

    // Held while listeners run, so a removal on another thread waits for them;
    // recursive so listeners may register and unregister.
    mutable std::recursive_mutex listenersMutex_;
    std::vector<Registration> registrations_;

    std::mutex queueMutex_;
    std::condition_variable queueChanged_;
    std::deque<Change> queue_;
    std::uint64_t posted_ = 0;
    std::uint64_t delivered_ = 0;
    bool quit_ = false;
    std::thread notifier_;
};

}  // namespace tavro::hal
