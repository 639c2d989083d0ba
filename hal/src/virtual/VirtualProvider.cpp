/*
 * Bridges a driver's device service into the audio system. Impl keeps a request connection
 * (ServiceLink, shared with the device) and a separate notification connection. A watcher thread
 * reads that notification connection, reconnects every 500 ms while it is down, and attaches or
 * detaches a single VirtualDevice to match what the service reports. The device turns format,
 * volume and mute changes into service requests. When IO starts, it opens a playback stream on its
 * own connection and runs an IO thread that renders cycles into a scratch buffer and writes them
 * to the stream. An eventfd lets stop() cut short blocking requests; stop() joins the watcher
 * before it drops the device and closes the connections.
 */
#include "tavro/hal/VirtualProvider.h"

#include "tavro/Log.h"
#include "tavro/driver/DeviceServiceClient.h"
#include "tavro/driver/PlaybackStream.h"
#include "tavro/hal/HostTime.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

namespace tavro::hal {

namespace svc = tavro::service;
using tavro::driver::DeviceInfo;
using tavro::driver::DeviceServiceClient;

namespace {

// Fixed-size fields may have no terminator, so strnlen bounds the copy at the field size; an
// 8-byte field holding "abc" and zeros gives "abc".
std::string text(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }

// The service sends 16.16 fixed point, so -393216 becomes -6.0 dB.
float decibelsFromFixed(std::int32_t fixed) { return static_cast<float>(fixed) / 65536.0f; }

StreamDescription formatOf(std::uint32_t rate, std::uint32_t channels) {
    return makeFloat32(static_cast<double>(rate), channels);
}

// Entries with no channels, a zero maximum rate or a minimum above the maximum are skipped. A
// fixed rate (48000..48000) gives a format at 48000, while a range (44100..96000) gives a format
// with rate 0 and the range in rateRange.
std::vector<RangedFormat> formatsOf(const DeviceInfo& info) {
    std::vector<RangedFormat> formats;
    for (const svc::FormatEntry& e : info.formats) {
        if (e.channels == 0 || e.sampleRateMaximum == 0 || e.sampleRateMinimum > e.sampleRateMaximum) continue;
        RangedFormat f;
        f.format = formatOf(e.sampleRateMinimum == e.sampleRateMaximum ? e.sampleRateMinimum : 0, e.channels);
        f.rateRange = {static_cast<double>(e.sampleRateMinimum), static_cast<double>(e.sampleRateMaximum)};
        formats.push_back(f);
    }
    return formats;
}

DeviceState stateOf(const DeviceInfo& info) {
    const svc::DeviceInfoPayload& d = info.device;
    DeviceState s;
    s.name = text(d.name, sizeof d.name);
    s.uniqueIdentifier = text(d.uniqueIdentifier, sizeof d.uniqueIdentifier);
    StreamState stream;
    stream.physicalFormat = formatOf(d.sampleRate, d.channels);
    stream.availableFormats = formatsOf(info);
    s.streams.push_back(stream);
    // A zero block size falls back to 512, and the maximum widens to the block, so a block of 8192
    // gives a maximum of 8192 instead of 4096.
    const std::uint32_t block = d.blockFrames != 0 ? d.blockFrames : 512;
    s.bufferFrameSize = block;
    s.bufferFrameSizeMinimum = 64;
    s.bufferFrameSizeMaximum = std::max<std::uint32_t>(4096, block);
    VolumeElement volume;
    volume.settable = true;
    volume.minimumDecibels = decibelsFromFixed(d.decibelsMinimum);
    volume.maximumDecibels = decibelsFromFixed(d.decibelsMaximum);
    // std::clamp needs lo <= hi, so reversed bounds are ordered before the reported volume is
    // clamped into them.
    if (volume.minimumDecibels > volume.maximumDecibels) std::swap(volume.minimumDecibels, volume.maximumDecibels);
    volume.decibels = std::clamp(decibelsFromFixed(d.volumeDecibels), volume.minimumDecibels, volume.maximumDecibels);
    s.masterVolume = volume;
    s.mute = d.mute != 0;
    return s;
}

// The request connection, shared by the provider and its device so that a
// device handle kept after the provider went still fails cleanly.
struct ServiceLink {
    std::mutex mutex;
    DeviceServiceClient client;

    // Requests from the provider and from device handles run under one mutex, so they never
    // overlap each other or the close() calls in stop and disconnected. After a close, this
    // returns kIOReturnNotAttached.
    IOReturn call(const std::function<IOReturn(DeviceServiceClient&)>& request) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!client.isConnected()) return kIOReturnNotAttached;
        return request(client);
    }
};

}  // namespace

// --- the device -------------------------------------------------------------------

class VirtualDevice : public Device {
public:
    VirtualDevice(DeviceState state, std::shared_ptr<ServiceLink> service)
        : Device(std::move(state)), service_(std::move(service)) {}
    // The IO thread uses stream_ and streamClient_, so it is joined here before those members are
    // destroyed.
    ~VirtualDevice() override {
        stopAllIO();
        joinThread();
    }

    // Changes the service announced.
    void formatChanged(std::uint32_t rate, std::uint32_t channels) {
        StreamDescription now;
        // If the current format cannot be read, the notification is ignored, and an unchanged
        // format is not announced again.
        if (physicalFormat(Direction::Output, 0, now) != kOk) return;
        const StreamDescription next = formatOf(rate, channels);
        if (next != now) externalPhysicalFormat(0, next);
    }
    void formatsChanged(const DeviceInfo& info) { externalAvailableFormats(0, formatsOf(info)); }
    // engineRunning_ records the service's state. While the IO thread runs, only the thread calls
    // setRunning, and on exit it applies this recorded value.
    void runningChanged(bool running) {
        engineRunning_.store(running);
        if (!ioActive_.load()) setRunning(running);
    }
    void volumeChanged(std::int32_t fixed) { externalVolume(kMasterElement, decibelsFromFixed(fixed)); }
    void muteChanged(bool muted) { externalMute(muted); }

protected:
    // The stream index is ignored and the rate is truncated to an integer. Invalid or bad-argument
    // replies map to unsupported format, and every other failure, including a closed link, maps to
    // a hardware error.
    Status applyPhysicalFormat(std::uint32_t, const StreamDescription& format) override {
        const auto rate = static_cast<std::uint32_t>(format.sampleRate);
        const IOReturn r = service_->call([&](DeviceServiceClient& c) { return c.setFormat(rate, format.channelsPerFrame); });
        if (r == kIOReturnInvalid || r == kIOReturnBadArgument) return kErrUnsupportedFormat;
        return r == kIOReturnSuccess ? kOk : kErrHardware;
    }
    Status applyVolume(std::uint32_t, float decibels) override {
        const IOReturn r = service_->call([&](DeviceServiceClient& c) { return c.setVolumeDecibels(decibels); });
        return r == kIOReturnSuccess ? kOk : kErrHardware;
    }
    Status applyMute(bool muted) override {
        const IOReturn r = service_->call([&](DeviceServiceClient& c) { return c.setMute(muted); });
        return r == kIOReturnSuccess ? kOk : kErrHardware;
    }

    Status startIO() override {
        // A thread that ended itself through stopIO(true) is joined here before its members are
        // replaced.
        joinThread();
        // The stream gets a connection of its own: its requests come from this
        // control thread now and from the IO thread's clean-up later.
        auto client = std::make_unique<DeviceServiceClient>();
        auto stream = std::make_unique<tavro::driver::PlaybackStream>();
        // On any failure the local unique_ptrs free the client and stream, and no member is
        // touched.
        if (client->connect() != kIOReturnSuccess || stream->open(*client) != kIOReturnSuccess ||
            stream->start() != kIOReturnSuccess) {
            TLOG_ERROR("Cannot open a playback stream on the virtual device");
            return kErrHardware;
        }
        // The device's buffer size (starting from 512) is capped at the stream capacity, so 1024
        // with a capacity of 768 gives 768. The scratch buffer holds that many interleaved frames.
        std::uint32_t frames = 512;
        bufferFrameSize(frames);
        frames_ = std::min(frames, stream->capacity);
        scratch_.assign(static_cast<std::size_t>(frames_) * stream->channels, 0.0f);
        streamClient_ = std::move(client);
        stream_ = std::move(stream);
        // Both flags are set before the thread exists, so a runningChanged during IO already
        // leaves setRunning to the thread.
        quit_.store(false);
        ioActive_.store(true);
        thread_ = std::thread([this] { run(); });
        return kOk;
    }

    void stopIO(bool fromIOThread) override {
        quit_.store(true);
        // From the IO thread itself only the flag is set, since a thread cannot join itself. The
        // next startIO or the destructor joins it.
        if (!fromIOThread) joinThread();
    }

private:
    void joinThread() {
        quit_.store(true);
        // Joining the calling thread would throw, so the id check skips it.
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    }

    // Each pass either waits up to 100 for room for one block or renders exactly frames_ frames.
    // The sample time counts frames written since start. The output time is pushed ahead by the
    // frames still queued, so 960 queued at 48000 Hz lands 20 ms later.
    void run() {
        pthread_setname_np(pthread_self(), "VirtualIO");
        setRunning(true);
        const std::uint32_t channels = stream_->channels;
        const double rate = stream_->sampleRate;
        std::uint64_t frame = 0;
        while (!quit_.load(std::memory_order_acquire)) {
            if (stream_->invalidated()) break;  // format changed or device gone
            if (stream_->room() < frames_) {
                stream_->waitForRoom(100);
                continue;
            }
            TimeStamp now;
            now.sampleTime = static_cast<double>(frame);
            now.hostTime = hostTimeNow();
            now.flags = kTimeStampSampleTimeValid | kTimeStampHostTimeValid;
            TimeStamp out = now;
            const std::uint32_t queued = stream_->pending();
            out.sampleTime += queued;
            out.hostTime += framesToNanoseconds(queued, rate);
            BufferList list;
            list.count = 1;
            list.buffers[0].channels = channels;
            // byteSize spans the whole scratch buffer, frames_ times channels floats.
            list.buffers[0].byteSize = static_cast<std::uint32_t>(scratch_.size() * sizeof(float));
            list.buffers[0].data = scratch_.data();
            renderCycle(now, out, list);
            stream_->write(scratch_.data(), frames_);
            frame += frames_;
        }
        stream_->stop();
        stream_->close();
        streamClient_->close();
        // ioActive_ is cleared before the final setRunning, so later runningChanged calls drive
        // setRunning directly again.
        ioActive_.store(false);
        setRunning(engineRunning_.load());
    }

    std::shared_ptr<ServiceLink> service_;
    std::atomic<bool> engineRunning_{false};
    std::atomic<bool> ioActive_{false};
    std::atomic<bool> quit_{true};
    std::thread thread_;
    std::unique_ptr<DeviceServiceClient> streamClient_;
    std::unique_ptr<tavro::driver::PlaybackStream> stream_;
    std::uint32_t frames_ = 512;
    std::vector<float> scratch_;
};

// --- the provider ------------------------------------------------------------------

class VirtualProvider::Impl {
public:
    // If eventfd fails, interrupt_ stays -1 and every read and write of it is skipped.
    explicit Impl(VirtualProvider& owner) : owner_(owner), interrupt_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        // stop() ends a request to a daemon that does not answer at once.
        service_->client.setInterruptDescriptor(interrupt_);
        events_.setInterruptDescriptor(interrupt_);
    }
    ~Impl() {
        if (interrupt_ >= 0) close(interrupt_);
    }

    void start(AudioSystem& system) {
        system_ = &system;
        quit_.store(false);
        std::uint64_t cleared = 0;
        // Drains the count left by an earlier stop(), otherwise the first requests after a restart
        // would be interrupted at once. The descriptor is non-blocking, so an empty counter does
        // not stall.
        if (interrupt_ >= 0) (void)!read(interrupt_, &cleared, sizeof cleared);
        system.setDefaultOutputStore(&owner_);
        // List the device now if it exists, then follow it.
        tryConnect();
        watcher_ = std::thread([this] { watch(); });
    }

    void stop() {
        // Calling stop without start, or a second time, does nothing because system_ is null.
        if (system_ == nullptr) return;
        {
            // Setting quit_ under wakeMutex_ keeps the watcher from checking its predicate and
            // then missing the notify.
            std::lock_guard<std::mutex> lock(wakeMutex_);
            quit_.store(true);
        }
        wake_.notify_all();
        const std::uint64_t one = 1;
        // A readable eventfd ends the watcher's pending request, so the join below does not wait
        // for an unresponsive daemon.
        if (interrupt_ >= 0) (void)!write(interrupt_, &one, sizeof one);
        if (watcher_.joinable()) watcher_.join();
        system_->setDefaultOutputStore(nullptr);
        dropDevice();
        {
            std::lock_guard<std::mutex> lock(service_->mutex);
            service_->client.close();
        }
        connected_.store(false);
        events_.close();
        system_ = nullptr;
    }

    bool connected() const { return connected_.load(); }

    IOReturn call(const std::function<IOReturn(DeviceServiceClient&)>& request) { return service_->call(request); }

    bool loadDefault(std::string& uid) {
        return call([&](DeviceServiceClient& c) { return c.getDefaultOutput(uid); }) == kIOReturnSuccess;
    }
    bool storeDefault(const std::string& uid) {
        return call([&](DeviceServiceClient& c) { return c.setDefaultOutput(uid); }) == kIOReturnSuccess;
    }

private:
    // The request side connects first, then the notification side subscribes to all events. If
    // either step fails, both are closed so the next attempt starts from nothing.
    bool tryConnect() {
        {
            std::lock_guard<std::mutex> lock(service_->mutex);
            if (service_->client.connect() != kIOReturnSuccess) return false;
        }
        if (events_.connect() != kIOReturnSuccess || events_.subscribe(svc::kEventMaskAll) != kIOReturnSuccess) {
            events_.close();
            std::lock_guard<std::mutex> lock(service_->mutex);
            service_->client.close();
            return false;
        }
        connected_.store(true);
        TLOG_INFO("Connected to the driver's device service");
        refresh();
        return true;
    }

    void disconnected() {
        TLOG_WARN("The driver's device service went away");
        events_.close();
        {
            std::lock_guard<std::mutex> lock(service_->mutex);
            service_->client.close();
        }
        connected_.store(false);
        dropDevice();
    }

    // Lists or drops the device to match what the service says now.
    void refresh() {
        DeviceInfo info;
        const IOReturn r = call([&](DeviceServiceClient& c) { return c.getDeviceInfo(info); });
        // The device counts as present only on a successful reply with the present flag set and
        // nonzero channels; anything else drops it.
        const bool present = r == kIOReturnSuccess && info.device.present != 0 && info.device.channels != 0;
        if (!present) {
            dropDevice();
            return;
        }
        // An existing device is updated in place: available formats first, then the physical
        // format, then the running state.
        if (device_) {
            device_->formatsChanged(info);
            device_->formatChanged(info.device.sampleRate, info.device.channels);
            device_->runningChanged(info.device.running != 0);
            return;
        }
        auto device = std::make_shared<VirtualDevice>(stateOf(info), service_);
        // The running state is set before attach, so the system first sees the device already in
        // that state.
        device->runningChanged(info.device.running != 0);
        device_ = device;
        deviceId_ = system_->attach(device);
    }

    void dropDevice() {
        if (!device_) return;
        // Detaching goes through deviceId_, which is reset to kNoDevice afterwards, so a second
        // dropDevice returns early.
        system_->detach(deviceId_);
        device_.reset();
        deviceId_ = kNoDevice;
    }

    void handle(const svc::ServiceNotification& n) {
        switch (n.event) {
            case svc::kEventDeviceAppeared: refresh(); break;
            case svc::kEventDeviceGone: dropDevice(); break;
            case svc::kEventFormatChanged:
                if (device_) device_->formatChanged(n.values[0], n.values[1]);
                break;
            case svc::kEventFormatsChanged: refresh(); break;
            case svc::kEventRunningChanged:
                if (device_) device_->runningChanged(n.values[0] != 0);
                break;
            case svc::kEventVolumeChanged:
                // The volume comes in the second value, in the same 16.16 fixed point as
                // decibelsFromFixed expects.
                if (device_) device_->volumeChanged(static_cast<std::int32_t>(n.values[1]));
                break;
            case svc::kEventMuteChanged:
                if (device_) device_->muteChanged(n.values[0] != 0);
                break;
            case svc::kEventDefaultOutputChanged:
                // The default output belongs to no device, so the change is posted with kNoDevice.
                system_->postPropertyChange(kNoDevice, Property::DefaultOutputDevice, kMasterElement, Direction::Output);
                break;
            default: break;  // stream events belong to the stream's owner
        }
    }

    // While disconnected, it retries every 500 ms and stop() wakes it early. While connected, it
    // first handles queued notifications without blocking, then polls the socket for 100 ms so
    // quit_ is checked at least that often.
    void watch() {
        pthread_setname_np(pthread_self(), "VirtualDeviceWa");
        while (!quit_.load()) {
            if (!events_.isConnected()) {
                if (!tryConnect()) {
                    std::unique_lock<std::mutex> lock(wakeMutex_);
                    wake_.wait_for(lock, std::chrono::milliseconds(500), [&] { return quit_.load(); });
                }
                continue;
            }
            svc::ServiceNotification n{};
            while (events_.receiveNotification(n, 0)) handle(n);  // queued ones first
            pollfd entry{events_.socket(), POLLIN, 0};
            const int ready = poll(&entry, 1, 100);
            if (ready <= 0) continue;
            if ((entry.revents & POLLIN) != 0 && events_.receiveNotification(n, 0)) {
                handle(n);
                continue;
            }
            // A socket that reports POLLIN but yields no notification is treated like a hangup or
            // error, as a lost connection.
            if ((entry.revents & (POLLHUP | POLLERR | POLLIN)) != 0) disconnected();
        }
    }

    VirtualProvider& owner_;
    AudioSystem* system_ = nullptr;
    int interrupt_ = -1;  // an eventfd: readable while stopping
    std::atomic<bool> quit_{false};
    std::mutex wakeMutex_;
    std::condition_variable wake_;
    std::thread watcher_;
    // Shared with every VirtualDevice, so a device kept by the system after stop() still reaches a
    // closed link instead of a destroyed one.
    std::shared_ptr<ServiceLink> service_ = std::make_shared<ServiceLink>();  // requests
    std::atomic<bool> connected_{false};
    DeviceServiceClient events_;   // notifications (watcher thread only)
    std::shared_ptr<VirtualDevice> device_;  // watcher thread (and start/stop)
    DeviceId deviceId_ = kNoDevice;
};

VirtualProvider::VirtualProvider() : impl_(std::make_unique<Impl>(*this)) {}
// stop() returns at once if the provider was never started.
VirtualProvider::~VirtualProvider() { stop(); }
void VirtualProvider::start(AudioSystem& system) { impl_->start(system); }
void VirtualProvider::stop() { impl_->stop(); }
bool VirtualProvider::connected() const { return impl_->connected(); }
bool VirtualProvider::loadDefaultOutput(std::string& uid) { return impl_->loadDefault(uid); }
bool VirtualProvider::storeDefaultOutput(const std::string& uid) { return impl_->storeDefault(uid); }

}  // namespace tavro::hal
