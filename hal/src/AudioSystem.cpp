/*
 * Keeps the providers, the attached devices, the default output choice, three system values and
 * the listener registrations, and hands every change to listeners on one notification thread. That
 * thread starts in the constructor and is joined in the destructor. Changes go through
 * postPropertyChange into a queue, and notificationLoop takes them one at a time and gives them to
 * deliver. Devices, listeners and the queue each have their own mutex. Device and store calls are
 * made after the device list has been copied or the lock released, so a device or store may call
 * back into the system.
 */
#include "tavro/hal/AudioSystem.h"

#include <algorithm>
#include <pthread.h>

namespace tavro::hal {

namespace {
// Set only on a system's own notification thread, so isNotificationThread is true there and
// nowhere else. This lets waitForNotifications return at once when a listener calls it, instead of
// waiting for its own delivery.
thread_local const AudioSystem* tlNotifyingSystem = nullptr;
}

bool AudioSystem::Registration::operator==(const Registration& o) const {
    return device == o.device && property == o.property && element == o.element &&
           direction == o.direction && listener == o.listener && clientData == o.clientData;
}

AudioSystem::AudioSystem() { notifier_ = std::thread([this] { notificationLoop(); }); }

AudioSystem::~AudioSystem() {
    // Providers are stopped first, while postPropertyChange still accepts changes. Once quit_ is
    // set, new changes are dropped and the loop returns without delivering what is still queued.
    removeProviders();
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        quit_ = true;
    }
    queueChanged_.notify_all();
    if (notifier_.joinable()) notifier_.join();
}

AudioSystem& AudioSystem::shared() {
    // Function-local static: built on the first call and destroyed at program exit, which also
    // stops its providers.
    static AudioSystem system;
    return system;
}

void AudioSystem::addProvider(std::unique_ptr<Provider> provider) {
    if (!provider) return;
    Provider* raw = provider.get();
    {
        std::lock_guard<std::mutex> lock(providersMutex_);
        // The provider is listed under the lock but started after it is released. providersMutex_
        // is not recursive, so a start that calls providerNames would deadlock if the lock were
        // still held.
        providers_.push_back(std::move(provider));
    }
    raw->start(*this);
}

void AudioSystem::removeProviders() {
    std::vector<std::unique_ptr<Provider>> providers;
    {
        std::lock_guard<std::mutex> lock(providersMutex_);
        // The list is swapped out so that stop runs without the lock. Providers stop in reverse
        // order of addition, and clearing the local vector destroys them.
        providers.swap(providers_);
    }
    for (auto it = providers.rbegin(); it != providers.rend(); ++it) (*it)->stop();
    providers.clear();
}

std::vector<std::string> AudioSystem::providerNames() const {
    std::lock_guard<std::mutex> lock(providersMutex_);
    std::vector<std::string> names;
    for (const auto& p : providers_) names.emplace_back(p->name());
    return names;
}

DeviceId AudioSystem::attach(std::shared_ptr<Device> device) {
    if (!device) return kNoDevice;
    DeviceId id;
    {
        std::lock_guard<std::mutex> lock(devicesMutex_);
        // Ids only count up, so a removed device's id is never handed out again. The device learns
        // its id before it becomes visible in devices_.
        id = nextDeviceId_++;
        device->attached(this, id);
        devices_.emplace_back(id, std::move(device));
    }
    postPropertyChange(kNoDevice, Property::Devices, kMasterElement, Direction::Output);
    return id;
}

void AudioSystem::detach(DeviceId id) {
    std::shared_ptr<Device> device;
    {
        std::lock_guard<std::mutex> lock(devicesMutex_);
        auto it = std::find_if(devices_.begin(), devices_.end(), [&](const auto& e) { return e.first == id; });
        if (it == devices_.end()) return;
        device = it->second;
        devices_.erase(it);
    }
    // detached runs outside devicesMutex_. All listener registrations on the id are then dropped,
    // so a later removeListener for it returns kErrUnknownDevice.
    device->detached();
    {
        std::lock_guard<std::recursive_mutex> lock(listenersMutex_);
        registrations_.erase(std::remove_if(registrations_.begin(), registrations_.end(),
                                            [&](const Registration& r) { return r.device == id; }),
                             registrations_.end());
    }
    postPropertyChange(kNoDevice, Property::Devices, kMasterElement, Direction::Output);
}

void AudioSystem::postPropertyChange(DeviceId device, Property property, std::uint32_t channel,
                                     Direction direction) {
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        // After shutdown begins, changes are silently dropped and posted_ stops counting.
        if (quit_) return;
        queue_.push_back({device, property, channel, direction});
        ++posted_;
    }
    queueChanged_.notify_all();
}

void AudioSystem::setDefaultOutputStore(DefaultOutputStore* store) {
    std::lock_guard<std::mutex> lock(devicesMutex_);
    defaultStore_ = store;
}

std::vector<DeviceId> AudioSystem::devices() const {
    std::lock_guard<std::mutex> lock(devicesMutex_);
    std::vector<DeviceId> ids;
    for (const auto& e : devices_) ids.push_back(e.first);
    return ids;
}

// The device list is copied so that streamConfiguration runs without devicesMutex_. A device
// counts as an output only when its output buffers add up to at least one channel.
std::vector<DeviceId> AudioSystem::outputDevices() const {
    std::vector<std::pair<DeviceId, std::shared_ptr<Device>>> all;
    {
        std::lock_guard<std::mutex> lock(devicesMutex_);
        all = devices_;
    }
    std::vector<DeviceId> ids;
    for (const auto& e : all) {
        std::vector<BufferShape> buffers;
        e.second->streamConfiguration(Direction::Output, buffers);
        std::uint32_t channels = 0;
        for (const auto& b : buffers) channels += b.channels;
        if (channels > 0) ids.push_back(e.first);
    }
    return ids;
}

std::shared_ptr<Device> AudioSystem::device(DeviceId id) const {
    std::lock_guard<std::mutex> lock(devicesMutex_);
    for (const auto& e : devices_) {
        if (e.first == id) return e.second;
    }
    return nullptr;
}

DeviceId AudioSystem::findDevice(const std::string& uniqueIdentifier) const {
    std::vector<std::pair<DeviceId, std::shared_ptr<Device>>> all;
    {
        std::lock_guard<std::mutex> lock(devicesMutex_);
        all = devices_;
    }
    for (const auto& e : all) {
        if (e.second->uniqueIdentifier() == uniqueIdentifier) return e.first;
    }
    return kNoDevice;
}

// An identifier kept by the store overrides defaultOutput_. If it is empty or not attached, the
// first output device in attach order is used. Example: the store holds "sim:speakers", which is
// not attached, so outputs.front() is returned. kErrUnknownDevice is returned only when there is
// no output device at all.
Status AudioSystem::defaultOutputDevice(DeviceId& device) const {
    std::string chosen;
    DefaultOutputStore* store;
    {
        std::lock_guard<std::mutex> lock(devicesMutex_);
        store = defaultStore_;
        chosen = defaultOutput_;
    }
    if (store != nullptr) {
        std::string kept;
        if (store->loadDefaultOutput(kept)) chosen = kept;
    }
    device = chosen.empty() ? kNoDevice : findDevice(chosen);
    if (device == kNoDevice) {
        const auto outputs = outputDevices();
        if (!outputs.empty()) device = outputs.front();
    }
    return device == kNoDevice ? kErrUnknownDevice : kOk;
}

Status AudioSystem::setDefaultOutputDevice(DeviceId id) {
    auto d = device(id);
    if (!d) return kErrUnknownDevice;
    const std::string uid = d->uniqueIdentifier();
    DefaultOutputStore* store;
    bool changed;
    {
        std::lock_guard<std::mutex> lock(devicesMutex_);
        store = defaultStore_;
        changed = defaultOutput_ != uid;
        // When the store accepts the identifier, nothing is posted here. When there is no store or
        // it refuses, a change is posted only if the identifier differs from the previous one.
        defaultOutput_ = uid;  // also the fallback while the store is unreachable
    }
    // The store announces its own change when its service reports it.
    if (store != nullptr && store->storeDefaultOutput(uid)) return kOk;
    if (!changed) return kOk;
    postPropertyChange(kNoDevice, Property::DefaultOutputDevice, kMasterElement, Direction::Output);
    return kOk;
}

Status AudioSystem::systemValue(Property property, std::uint32_t& value) const {
    std::lock_guard<std::mutex> lock(devicesMutex_);
    switch (property) {
        case Property::IsInitingOrExiting: value = initingOrExiting_; return kOk;
        case Property::SleepingIsAllowed: value = sleepingAllowed_; return kOk;
        case Property::UnloadingIsAllowed: value = unloadingAllowed_; return kOk;
        default: return kErrUnknownProperty;
    }
}

Status AudioSystem::setSystemValue(Property property, std::uint32_t value) {
    {
        std::lock_guard<std::mutex> lock(devicesMutex_);
        std::uint32_t* slot = nullptr;
        switch (property) {
            case Property::IsInitingOrExiting: slot = &initingOrExiting_; break;
            case Property::SleepingIsAllowed: slot = &sleepingAllowed_; break;
            case Property::UnloadingIsAllowed: slot = &unloadingAllowed_; break;
            default: return kErrUnknownProperty;
        }
        // Writing the same value posts nothing, so listeners see only real changes.
        if (*slot == value) return kOk;
        *slot = value;
    }
    postPropertyChange(kNoDevice, property, kMasterElement, Direction::Output);
    return kOk;
}

// System listeners (kNoDevice) are accepted without a device check. Identical registrations (all
// six fields equal) are kept once, so a single removeListener undoes any number of identical adds.
Status AudioSystem::addListener(DeviceId device, Property property, std::uint32_t element,
                                Direction direction, PropertyListener listener, void* clientData) {
    if (listener == nullptr) return kErrBadArgument;
    if (device != kNoDevice && !this->device(device)) return kErrUnknownDevice;
    const Registration r{device, property, element, direction, listener, clientData};
    std::lock_guard<std::recursive_mutex> lock(listenersMutex_);
    if (std::find(registrations_.begin(), registrations_.end(), r) == registrations_.end())
        registrations_.push_back(r);
    return kOk;
}

Status AudioSystem::removeListener(DeviceId device, Property property, std::uint32_t element,
                                   Direction direction, PropertyListener listener, void* clientData) {
    const Registration r{device, property, element, direction, listener, clientData};
    // Taking the lock also waits for a delivery in progress on the notification thread.
    std::lock_guard<std::recursive_mutex> lock(listenersMutex_);
    auto it = std::find(registrations_.begin(), registrations_.end(), r);
    if (it == registrations_.end()) {
        // A missing registration gives kErrUnknownDevice when its device is gone, otherwise
        // kErrBadArgument. The recursive lock lets a listener remove itself or others from inside
        // deliver.
        return device != kNoDevice && !this->device(device) ? kErrUnknownDevice : kErrBadArgument;
    }
    registrations_.erase(it);
    return kOk;
}

// Counts every element, direction and client for the pair.
std::size_t AudioSystem::listenerCount(DeviceId device, Property property) const {
    std::lock_guard<std::recursive_mutex> lock(listenersMutex_);
    return static_cast<std::size_t>(std::count_if(registrations_.begin(), registrations_.end(), [&](const Registration& r) {
        return r.device == device && r.property == property;
    }));
}

void AudioSystem::waitForNotifications() {
    if (isNotificationThread()) return;
    std::unique_lock<std::mutex> lock(queueMutex_);
    // Waits only for what was posted before this call. Example: posted_ 5 and delivered_ 3 means
    // waiting until two more deliveries finish. Later posts are not waited for, and shutdown also
    // releases the wait.
    const std::uint64_t target = posted_;
    queueChanged_.wait(lock, [&] { return delivered_ >= target || quit_; });
}

bool AudioSystem::isNotificationThread() const { return tlNotifyingSystem == this; }

void AudioSystem::notificationLoop() {
    tlNotifyingSystem = this;
    // Linux limits thread names to 15 characters, hence the short name.
    pthread_setname_np(pthread_self(), "AudioNotificat");
    std::unique_lock<std::mutex> lock(queueMutex_);
    for (;;) {
        queueChanged_.wait(lock, [&] { return quit_ || !queue_.empty(); });
        if (quit_) return;
        const Change change = queue_.front();
        queue_.pop_front();
        // The queue lock is released during delivery so listeners can post changes without
        // deadlocking. delivered_ is counted and waiters are woken only after the listeners have
        // returned.
        lock.unlock();
        deliver(change);
        lock.lock();
        ++delivered_;
        queueChanged_.notify_all();
    }
}

void AudioSystem::deliver(const Change& change) {
    std::lock_guard<std::recursive_mutex> lock(listenersMutex_);
    std::vector<Registration> matching;
    // System changes match on device and property alone. Device changes also need the same
    // direction, and either the master element (which hears every channel) or the changed channel.
    // Example: a listener on element 0 receives a change to channel 2, while one on element 1 does
    // not.
    for (const auto& r : registrations_) {
        if (r.device != change.device || r.property != change.property) continue;
        if (change.device != kNoDevice) {
            if (r.direction != change.direction) continue;
            if (r.element != kMasterElement && r.element != change.channel) continue;
        }
        matching.push_back(r);
    }
    // Listeners run from a copy because a listener may add or remove registrations, which would
    // invalidate iteration over registrations_.
    for (const auto& r : matching) {
        // A listener that ran before may have removed this one.
        if (std::find(registrations_.begin(), registrations_.end(), r) == registrations_.end()) continue;
        r.listener(change.device, change.channel, change.direction, change.property, r.clientData);
    }
}

}  // namespace tavro::hal
