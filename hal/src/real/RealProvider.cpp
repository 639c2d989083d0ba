#include "tavro/hal/RealProvider.h"

#include "tavro/Log.h"
#include "tavro/hal/HostTime.h"

#include <alsa/asoundlib.h>
#include <sys/mman.h>
#include <jack/jack.h>
#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <map>
#include <thread>

namespace tavro::hal {

namespace {

constexpr std::uint32_t kMaxRealChannels = 64;
constexpr const char* kProcessorPcm = "tavro";

// libjack reports every failed connection on stderr; without a JACK server
// that would be one complaint per scan.
void quietJackMessages(const char*) {}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The ALSA PCM id behind each name JUCE shows (JUCE names a PCM by its
// description, or by its id when it has none).
std::map<std::string, std::string> alsaIdsByName() {
    std::map<std::string, std::string> ids;
    void** hints = nullptr;
    if (snd_device_name_hint(-1, "pcm", &hints) != 0) return ids;
    for (void** h = hints; *h != nullptr; ++h) {
        char* rawName = snd_device_name_get_hint(*h, "NAME");
        char* rawDesc = snd_device_name_get_hint(*h, "DESC");
        const std::string id = rawName ? rawName : "";
        std::string desc = rawDesc ? rawDesc : "";
        std::free(rawName);
        std::free(rawDesc);
        std::replace(desc.begin(), desc.end(), '\n', ';');
        juce::String name = juce::String(desc).replace(";", "; ");
        if (name.isEmpty()) name = id;
        if (!id.empty()) ids[name.toStdString()] = id;
    }
    snd_device_name_free_hint(hints);
    // Entries JUCE adds by itself when the hints lack them.
    ids.emplace("Default ALSA Output", "default");
    ids.emplace("Pulseaudio output", "pulse");
    return ids;
}

}  // namespace

bool RealProvider::feedsBackIntoProcessor(const std::string& alsaPcmName) {
    // The PCM's name itself, then its definition in the ALSA configuration.
    const std::string base = lower(alsaPcmName.substr(0, alsaPcmName.find(':')));
    if (base.find(kProcessorPcm) != std::string::npos) return true;
    if (snd_config_update() < 0 || snd_config == nullptr) return false;
    snd_config_t* definition = nullptr;
    if (snd_config_search_definition(snd_config, "pcm", alsaPcmName.c_str(), &definition) < 0) return false;
    snd_output_t* out = nullptr;
    bool found = false;
    if (snd_output_buffer_open(&out) == 0) {
        snd_config_save(definition, out);
        char* text = nullptr;
        const size_t size = snd_output_buffer_string(out, &text);
        found = lower(std::string(text ? text : "", size)).find(kProcessorPcm) != std::string::npos;
        snd_output_close(out);
    }
    snd_config_delete(definition);
    return found;
}

// --- one device ----------------------------------------------------------------

class RealDevice : public Device, private juce::AudioIODeviceCallback {
public:
    RealDevice(DeviceState state, std::unique_ptr<juce::AudioIODevice> device)
        : Device(std::move(state)), juceDevice_(std::move(device)) {
        masterGain_.store(1.0f);
    }
    ~RealDevice() override {
        stopAllIO();
        if (abandoned_.load()) {
            // Its JACK server died: libjack crashes on any call with the dead
            // client, so the JUCE device is left as it is (a small leak once
            // per server crash).
            juceDevice_.release();
            return;
        }
        juceDevice_->close();
    }

    /// Stops every later call into the JUCE device; before detaching a device
    /// whose server went away.
    void abandon() { abandoned_.store(true); }

    static std::shared_ptr<RealDevice> make(std::unique_ptr<juce::AudioIODevice> device, const std::string& name,
                                            const std::string& uid) {
        const auto channels = static_cast<std::uint32_t>(
            std::min<int>(device->getOutputChannelNames().size(), static_cast<int>(kMaxRealChannels)));
        if (channels == 0) return nullptr;
        std::vector<double> rates;
        for (double r : device->getAvailableSampleRates())
            if (r > 0) rates.push_back(r);
        if (rates.empty()) return nullptr;
        double rate = rates.front();
        for (double preferred : {48000.0, 44100.0})
            if (std::find(rates.begin(), rates.end(), preferred) != rates.end()) {
                rate = preferred;
                break;
            }
        DeviceState state;
        state.name = name;
        state.uniqueIdentifier = uid;
        StreamState stream;
        // Stereo first where the device has it (plug and dmix devices report
        // dozens of channels); all channels stay available.
        stream.physicalFormat = makeFloat32(rate, channels >= 2 ? 2 : channels);
        std::vector<std::uint32_t> counts;
        if (channels > 2) counts.push_back(2);
        counts.push_back(channels);
        for (std::uint32_t c : counts)
            for (double r : rates) stream.availableFormats.push_back({makeFloat32(r, c), {r, r}});
        state.streams.push_back(stream);
        // The sizes the device takes (JACK: only its server's period).
        std::vector<int> sizes;
        for (int size : device->getAvailableBufferSizes())
            if (size > 0) sizes.push_back(size);
        std::sort(sizes.begin(), sizes.end());
        state.bufferFrameSizeMinimum = sizes.empty() ? 16 : static_cast<std::uint32_t>(sizes.front());
        state.bufferFrameSizeMaximum = sizes.empty() ? 8192 : static_cast<std::uint32_t>(sizes.back());
        state.bufferFrameSize = std::clamp<std::uint32_t>(512, state.bufferFrameSizeMinimum, state.bufferFrameSizeMaximum);
        state.safetyOffset = 0;
        state.masterVolume = VolumeElement{true, 0.0f, -96.0f, 0.0f};
        state.mute = false;
        return std::make_shared<RealDevice>(std::move(state), std::move(device));
    }

    bool lostDevice() const { return error_.load(); }

protected:
    Status applyVolume(std::uint32_t, float decibels) override {
        masterGain_.store(std::pow(10.0f, decibels / 20.0f), std::memory_order_relaxed);
        return kOk;
    }
    Status applyMute(bool muted) override {
        muted_.store(muted, std::memory_order_relaxed);
        return kOk;
    }

    Status startIO() override {
        const DeviceState s = snapshot();
        const StreamDescription& f = s.streams.front().physicalFormat;
        juce::BigInteger outputs;
        outputs.setRange(0, static_cast<int>(f.channelsPerFrame), true);
        const juce::String problem =
            juceDevice_->open(juce::BigInteger(), outputs, f.sampleRate, static_cast<int>(s.bufferFrameSize));
        if (problem.isNotEmpty()) {
            TLOG_ERROR("Cannot open audio device '" << s.name << "': " << problem.toStdString());
            juceDevice_->close();
            return kErrHardware;
        }
        channels_ = f.channelsPerFrame;
        rate_ = juceDevice_->getCurrentSampleRate() > 0 ? juceDevice_->getCurrentSampleRate() : f.sampleRate;
        error_.store(false);
        sampleTime_ = 0;
        juceDevice_->start(this);
        if (!juceDevice_->isPlaying()) {
            TLOG_ERROR("Audio device '" << s.name << "' did not start: " << juceDevice_->getLastError().toStdString());
            juceDevice_->close();
            return kErrHardware;
        }
        setRunning(true);
        return kOk;
    }

    void stopIO(bool fromIOThread) override {
        if (abandoned_.load()) {
            setRunning(false);
            return;
        }
        if (fromIOThread) {
            // Stopping from inside a cycle would wait for that cycle: leave
            // the remaining cycles silent; the next start or the end closes it.
            return;
        }
        juceDevice_->stop();
        juceDevice_->close();
        setRunning(false);
    }

private:
    void audioDeviceAboutToStart(juce::AudioIODevice* device) override {
        // Control thread (inside start): make what the cycles use.
        const auto frames = static_cast<std::size_t>(std::max(device->getCurrentBufferSizeSamples(), 1));
        capacityFrames_ = std::max<std::size_t>(frames, 8192);
        interleaved_.assign(capacityFrames_ * channels_, 0.0f);
        // Never paged out while the cycles use it (where the memory-lock limit allows).
        (void)mlock(interleaved_.data(), interleaved_.size() * sizeof(float));
        latency_ = static_cast<std::uint32_t>(std::max(device->getOutputLatencyInSamples(), 0));
        expectedEntry_ = 0;
    }

    void audioDeviceIOCallbackWithContext(const float* const*, int, float* const* outputs, int outputCount,
                                          int frames, const juce::AudioIODeviceCallbackContext& context) override {
        const auto n = static_cast<std::size_t>(std::max(frames, 0));
        const std::uint32_t channels = std::min<std::uint32_t>(channels_, static_cast<std::uint32_t>(std::max(outputCount, 0)));
        if (n > capacityFrames_ || channels == 0) {
            for (int c = 0; c < outputCount; ++c) std::fill(outputs[c], outputs[c] + n, 0.0f);
            return;
        }
        const std::uint64_t entered = hostTimeNow();
        const std::uint64_t period = framesToNanoseconds(n, rate_);
        // JUCE gives no cycle start: one period after the previous callback
        // began stands in for it (when callbacks come earlier, it follows by
        // at most an eighth of a period per cycle, so that a small difference
        // of the two clocks does not add up).
        const std::uint64_t scheduled = expectedEntry_ != 0 && expectedEntry_ < entered ? expectedEntry_ : entered;
        expectedEntry_ = (expectedEntry_ == 0 ? entered : std::max(entered, expectedEntry_ - period / 8)) + period;
        TimeStamp now;
        now.sampleTime = static_cast<double>(sampleTime_);
        now.hostTime = context.hostTimeNs != nullptr ? *context.hostTimeNs : entered;
        now.flags = kTimeStampSampleTimeValid | kTimeStampHostTimeValid;
        TimeStamp out = now;
        out.sampleTime += static_cast<double>(latency_);
        out.hostTime += framesToNanoseconds(latency_, rate_);
        // The next cycle begins one period after this one: a cycle that is
        // not done by then is heard as a click.
        now.deadline = scheduled + period;
        now.flags |= kTimeStampDeadlineValid;
        BufferList list;
        list.count = 1;
        list.buffers[0].channels = channels;
        list.buffers[0].byteSize = static_cast<std::uint32_t>(n * channels * sizeof(float));
        list.buffers[0].data = interleaved_.data();
        renderCycle(now, out, list);
        const std::uint64_t rendered = hostTimeNow();
        sampleTime_ += n;
        const float gain = muted_.load(std::memory_order_relaxed) ? 0.0f : masterGain_.load(std::memory_order_relaxed);
        for (std::uint32_t c = 0; c < static_cast<std::uint32_t>(outputCount); ++c) {
            float* dest = outputs[c];
            if (dest == nullptr) continue;
            if (c >= channels) {
                std::fill(dest, dest + n, 0.0f);
                continue;
            }
            for (std::size_t f = 0; f < n; ++f) dest[f] = interleaved_[f * channels + c] * gain;
        }
        cycleMeasured(entered - scheduled, hostTimeNow() - rendered, period);
    }

    void audioDeviceStopped() override {}
    void audioDeviceError(const juce::String& message) override { error_.store(true); }

    std::unique_ptr<juce::AudioIODevice> juceDevice_;
    std::atomic<float> masterGain_;
    std::atomic<bool> muted_{false};
    std::atomic<bool> error_{false};
    std::atomic<bool> abandoned_{false};
    // Set up before the device starts; used by the IO thread only afterwards.
    std::uint32_t channels_ = 0;
    double rate_ = 48000;
    std::uint32_t latency_ = 0;
    std::uint64_t sampleTime_ = 0;
    std::uint64_t expectedEntry_ = 0;  // when the next callback is due (host time)
    std::size_t capacityFrames_ = 0;
    std::vector<float> interleaved_;
};

// --- the provider ------------------------------------------------------------------

class RealProvider::Impl {
public:
    explicit Impl(Families families) : families_(families) {}

    void start(AudioSystem& system) {
        system_ = &system;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = false;
        }
        scanner_ = std::thread([this] { scanLoop(); });
        // The devices present now are listed when start returns.
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [&] { return scansDone_ >= 1; });
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        if (scanner_.joinable()) scanner_.join();
    }

    void rescan() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!scanner_.joinable() || quit_) return;
        const std::uint64_t target = scansDone_ + 2;  // one that starts after this call
        scanRequested_ = true;
        wake_.notify_all();
        done_.wait(lock, [&] { return scansDone_ >= target || quit_; });
    }

private:
    struct Known {
        DeviceId id;
        std::shared_ptr<RealDevice> device;
    };

    void scanLoop() {
        pthread_setname_np(pthread_self(), "RealDeviceScan");
        {
            // JUCE's device types are made, used and destroyed on this thread only.
            juce::ScopedJuceInitialiser_GUI juce;
            jack_set_error_function(&quietJackMessages);
            jack_set_info_function(&quietJackMessages);
            if (families_ != Families::JackOnly)
                if (auto* t = juce::AudioIODeviceType::createAudioIODeviceType_ALSA()) types_.emplace_back(t);
            if (families_ != Families::AlsaOnly)
                if (auto* t = juce::AudioIODeviceType::createAudioIODeviceType_JACK()) types_.emplace_back(t);
            std::unique_lock<std::mutex> lock(mutex_);
            bool everything = true;
            while (!quit_) {
                lock.unlock();
                scanOnce(everything);
                lock.lock();
                ++scansDone_;
                done_.notify_all();
                wake_.wait_for(lock, std::chrono::milliseconds(500), [&] { return quit_ || scanRequested_; });
                everything = scanRequested_;
                scanRequested_ = false;
            }
            lock.unlock();
            for (auto& [uid, known] : known_) system_->detach(known.id);
            known_.clear();
            types_.clear();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        ++scansDone_;
        done_.notify_all();
    }

    void scanOnce(bool everything) {
        std::map<std::string, std::string> alsaIds;
        std::map<std::string, std::pair<juce::AudioIODeviceType*, std::string>> present;  // uid -> type, name
        // JUCE scans JACK by opening a short-lived client: do that every
        // other round only (about once a second) so JACK's graph stays calm.
        const bool jackRound = (scanRound_++ % 2) == 0;
        bool jackServerSeen = true;
        for (auto& type : types_) {
            const bool isJack = type->getTypeName() == "JACK";
            if (!isJack || jackRound || everything) type->scanForDevices();
            // A running server always lists some client that takes audio.
            if (isJack) jackServerSeen = !type->getDeviceNames(false).isEmpty();
            if (!isJack) alsaIds = alsaIdsByName();
            for (const juce::String& name : type->getDeviceNames(false)) {
                const std::string n = name.toStdString();
                if (isJack) {
                    // JACK lists only other clients (JUCE leaves out its own),
                    // and the driver has no JACK client.
                    present["jack:" + n] = {type.get(), n};
                } else {
                    auto it = alsaIds.find(n);
                    const std::string id = it != alsaIds.end() ? it->second : n;
                    if (feedsBackIntoProcessor(id)) continue;
                    present["alsa:" + id] = {type.get(), n};
                }
            }
        }
        // Gone, or failed while running (a JACK server that went away).
        for (auto it = known_.begin(); it != known_.end();) {
            if (present.count(it->first) == 0 || it->second.device->lostDevice()) {
                TLOG_INFO("Audio device gone: " << it->second.device->name());
                if (it->first.rfind("jack:", 0) == 0 && !jackServerSeen) it->second.device->abandon();
                system_->detach(it->second.id);
                it = known_.erase(it);
            } else {
                ++it;
            }
        }
        for (const auto& [uid, entry] : present) {
            if (known_.count(uid) != 0) continue;
            std::unique_ptr<juce::AudioIODevice> juceDevice(entry.first->createDevice(entry.second, ""));
            if (!juceDevice) continue;
            const bool isJack = uid.rfind("jack:", 0) == 0;
            auto device = RealDevice::make(std::move(juceDevice), isJack ? entry.second + " (JACK)" : entry.second, uid);
            if (!device) continue;
            TLOG_INFO("Audio device found: " << device->name());
            known_[uid] = {system_->attach(device), device};
        }
    }

    const Families families_;
    AudioSystem* system_ = nullptr;
    std::thread scanner_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    bool quit_ = false;
    bool scanRequested_ = false;
    std::uint64_t scansDone_ = 0;
    // Scanner thread only.
    std::vector<std::unique_ptr<juce::AudioIODeviceType>> types_;
    std::map<std::string, Known> known_;
    std::uint64_t scanRound_ = 0;
};

RealProvider::RealProvider(Families families) : impl_(std::make_unique<Impl>(families)) {}
RealProvider::~RealProvider() { stop(); }
void RealProvider::start(AudioSystem& system) { impl_->start(system); }
void RealProvider::stop() { impl_->stop(); }
void RealProvider::rescan() { impl_->rescan(); }

}  // namespace tavro::hal
