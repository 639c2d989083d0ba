/*
 * Builds simulated output devices from JSON descriptions and attaches them to an AudioSystem
 * through SimulatedProvider. Each device runs its own thread, which calls renderCycle once per
 * buffer, paced to the sample clock or as fast as it can, and which on stopping can write what the
 * procedures produced, with the device's volume and mute applied, to a float WAV file. Parsing
 * goes through field, parseFormat and parseVolume, which throw SimulatedDeviceError, caught by
 * loadDevicesFile and addDevice. Faults given in the description or later through setFaults make
 * starts, format changes or running-state reads fail.
 */
#include "tavro/hal/SimulatedProvider.h"

#include "tavro/Log.h"
#include "tavro/hal/HostTime.h"
#include "tavro/audio/AudioFile.h"
#include "tavro/input/InputFile.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <pthread.h>
#include <sched.h>
#include <thread>

namespace tavro::hal {

using nlohmann::json;

namespace {

// Limit on channels per format and across all streams of a device; gains_ has one entry per
// channel up to it.
constexpr std::uint32_t kMaxSimulatedChannels = 64;

// Every parse error is thrown through here and caught where a whole file or device is read.
[[noreturn]] void fail(const std::string& message) { throw SimulatedDeviceError{message}; }

template <typename T>
T field(const json& object, const char* key, T fallback, const std::string& where) {
    // A missing key and an explicit null both give the fallback.
    if (!object.contains(key) || object[key].is_null()) return fallback;
    const json& v = object[key];
    if constexpr (std::is_same_v<T, bool>) {
        if (!v.is_boolean()) fail(where + "." + key + " must be true or false");
        return v.get<bool>();
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!v.is_string()) fail(where + "." + key + " must be a string");
        return v.get<std::string>();
    } else if constexpr (std::is_floating_point_v<T>) {
        // Floating values must be finite and not negative; 0 is allowed.
        if (!v.is_number() || v.get<double>() < 0 || !std::isfinite(v.get<double>()))
            fail(where + "." + key + " must be a number of at least 0");
        return v.get<T>();
    } else {
        // Integers must lie in 0 to 0xFFFFFFFF, so the cast to a 32-bit type keeps their value.
        if (!v.is_number_integer() || v.get<long long>() < 0 || v.get<long long>() > 0xFFFFFFFFll)
            fail(where + "." + key + " must be a whole number of at least 0");
        return static_cast<T>(v.get<long long>());
    }
}

StreamDescription parseFormat(const json& j, const std::string& where, bool needRate) {
    if (!j.is_object()) fail(where + " must be an object");
    // The current format defaults to 48000 Hz; an available format defaults to rate 0, which its
    // caller treats as a range to be supplied.
    const double rate = field<double>(j, "sampleRate", needRate ? 48000.0 : 0.0, where);
    const auto channels = field<std::uint32_t>(j, "channels", 2, where);
    const auto bits = field<std::uint32_t>(j, "bitsPerChannel", 32, where);
    // float defaults to true only at 32 bits, so {"bitsPerChannel":16} gives 16-bit integer and an
    // empty object gives 2-channel 32-bit float.
    const bool isFloat = field<bool>(j, "float", bits == 32, where);
    if (channels == 0 || channels > kMaxSimulatedChannels) fail(where + ".channels must be 1 to 64");
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32) fail(where + ".bitsPerChannel must be 8, 16, 24 or 32");
    if (isFloat && bits != 32) fail(where + ": float formats have 32 bits per channel");
    if (needRate && rate <= 0) fail(where + ".sampleRate must be above 0");
    return makeLinearPCM(rate, channels, bits, isFloat);
}

std::optional<VolumeElement> parseVolume(const json& j, const std::string& where) {
    // null means the element does not exist.
    if (j.is_null()) return std::nullopt;
    if (!j.is_object()) fail(where + " must be an object or null");
    VolumeElement e;
    e.settable = field<bool>(j, "settable", true, where);
    auto number = [&](const char* key, float fallback) {
        if (!j.contains(key)) return fallback;
        if (!j[key].is_number()) fail(where + "." + key + " must be a number");
        return j[key].get<float>();
    };
    e.minimumDecibels = number("minimum", -96.0f);
    e.maximumDecibels = number("maximum", 0.0f);
    // decibels defaults to the maximum and is then clamped: with the default range, -120 becomes
    // -96.
    e.decibels = number("decibels", e.maximumDecibels);
    if (e.minimumDecibels > e.maximumDecibels) fail(where + ": minimum above maximum");
    e.decibels = std::clamp(e.decibels, e.minimumDecibels, e.maximumDecibels);
    return e;
}

// Zero fields in a refuse entry match anything, so an entry naming only sampleRate 96000 refuses
// every 96000 Hz format.
bool refuses(const SimulatedFaults& faults, const StreamDescription& f) {
    for (const auto& r : faults.refuseFormats) {
        if ((r.sampleRate == 0 || r.sampleRate == f.sampleRate) &&
            (r.channelsPerFrame == 0 || r.channelsPerFrame == f.channelsPerFrame) &&
            (r.bitsPerChannel == 0 || r.bitsPerChannel == f.bitsPerChannel))
            return true;
    }
    return false;
}

// Converts decibels to a linear amplitude factor: 0 dB gives 1, -20 dB gives 0.1.
float decibelsToGain(float db) { return std::pow(10.0f, db / 20.0f); }

}  // namespace

// --- the device -------------------------------------------------------------------

class SimulatedDevice : public Device {
public:
    // Deadlines are kept only for a paced device; the gains start from the initial volume and
    // mute.
    SimulatedDevice(DeviceState state, bool paced, bool deadlines, std::string captureFile, double captureSeconds,
                    SimulatedFaults faults)
        : Device(std::move(state)), paced_(paced), deadlines_(paced && deadlines), captureFile_(std::move(captureFile)),
          captureSeconds_(captureSeconds), faults_(std::move(faults)) {
        refreshGains(snapshot());
    }

    // Ends and joins the IO thread before the members it uses are destroyed.
    ~SimulatedDevice() override { joinThread(); }

    Status isRunning(std::uint32_t& running) const override {
        {
            std::lock_guard<std::mutex> lock(faultsMutex_);
            // With this fault the running state cannot be read at all.
            if (faults_.failRunningState) return kErrHardware;
        }
        return Device::isRunning(running);
    }

    void setFaults(const SimulatedFaults& faults) {
        std::lock_guard<std::mutex> lock(faultsMutex_);
        faults_ = faults;
    }
    std::uint64_t cycles() const { return cycles_.load(std::memory_order_acquire); }

    // Treats a format set from outside as if the hardware changed it: the state is replaced, the
    // IO restarted if it differs, and notices posted, with no check against the available formats.
    void changeFormatFromOutside(std::uint32_t stream, const StreamDescription& format) {
        externalPhysicalFormat(stream, format);
    }
    void announceFromOutside(Property property, std::uint32_t channel) { notify(property, channel); }

protected:
    Status applyPhysicalFormat(std::uint32_t, const StreamDescription& format) override {
        std::lock_guard<std::mutex> lock(faultsMutex_);
        // A format the fault list matches is refused before the base records it.
        return refuses(faults_, format) ? kErrUnsupportedFormat : kOk;
    }
    Status applyVolume(std::uint32_t element, float decibels) override {
        // The base records the value after this returns; the gains need it now.
        DeviceState s = snapshot();
        // Element 0 is taken as the master and any other as channelVolumes[element - 1] of the
        // copied state.
        auto& e = element == 0 ? s.masterVolume : s.channelVolumes[element - 1];
        e->decibels = decibels;
        refreshGains(s);
        return kOk;
    }
    Status applyMute(bool muted) override {
        muted_.store(muted, std::memory_order_release);
        return kOk;
    }

    Status startIO() override {
        {
            std::lock_guard<std::mutex> lock(faultsMutex_);
            // refuseStart counts down: a value of 2 makes the next two starts fail with
            // kErrHardware and the third succeed.
            if (faults_.refuseStart > 0) {
                --faults_.refuseStart;
                return kErrHardware;
            }
        }
        // Any previous thread is ended first, since the members below are rebuilt for the new one.
        joinThread();
        // Everything the cycle touches is made here, before the thread runs.
        const DeviceState state = snapshot();
        frames_ = state.bufferFrameSize;
        // Every stream runs at the first stream's rate; a device with no streams uses 48000.
        rate_ = state.streams.empty() ? 48000.0 : state.streams.front().physicalFormat.sampleRate;
        safetyOffset_ = state.safetyOffset;
        streamBuffers_.clear();
        buffers_ = BufferList{};
        totalChannels_ = 0;
        for (const auto& s : state.streams) {
            if (buffers_.count == kMaxBuffers) break;
            const std::uint32_t ch = s.physicalFormat.channelsPerFrame;
            // Each stream gets one interleaved float buffer of channels × frames values, e.g. 2 ×
            // 512 = 1024 floats.
            streamBuffers_.emplace_back(static_cast<std::size_t>(ch) * frames_, 0.0f);
            totalChannels_ += ch;
        }
        for (auto& b : streamBuffers_) {
            Buffer& out = buffers_.buffers[buffers_.count];
            // Channels are recovered as size / frames, the inverse of the size chosen above.
            out.channels = static_cast<std::uint32_t>(b.size() / frames_);
            out.byteSize = static_cast<std::uint32_t>(b.size() * sizeof(float));
            out.data = b.data();
            ++buffers_.count;
        }
        if (!captureFile_.empty()) {
            // Capacity is seconds × rate truncated to whole frames, e.g. 10 × 48000 = 480000
            // frames of totalChannels_ floats each.
            const auto capacityFrames = static_cast<std::size_t>(captureSeconds_ * rate_);
            // Left unfilled: only the frames the IO thread writes are kept, and a
            // long capture's pages are not all touched before the device starts
            // (filling 10 minutes of 16 channels took seconds).
            capture_.reset();
            capture_.reset(new float[capacityFrames * totalChannels_]);
            captureCapacityFrames_ = capacityFrames;
            capturedFrames_ = 0;
        }
        // quit_ is cleared before the thread starts, otherwise run would leave its loop at once.
        quit_.store(false, std::memory_order_release);
        thread_ = std::thread([this] { run(); });
        return kOk;
    }

    void stopIO(bool fromIOThread) override {
        quit_.store(true, std::memory_order_release);
        // From inside a cycle only quit_ is set: the loop ends after that cycle and the thread is
        // left for a later joinThread.
        if (!fromIOThread) joinThread();
    }

private:
    void joinThread() {
        quit_.store(true, std::memory_order_release);
        // The join is skipped on the IO thread itself, since a thread cannot join itself.
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    }

    void refreshGains(const DeviceState& s) {
        // A channel's gain is the master gain times its own: master -6 dB and channel -6 dB give
        // about 0.5 × 0.5 = 0.25; channels without an element of their own get the master gain
        // alone.
        const float master = s.masterVolume ? decibelsToGain(s.masterVolume->decibels) : 1.0f;
        for (std::uint32_t c = 0; c < kMaxSimulatedChannels; ++c) {
            float g = master;
            if (c < s.channelVolumes.size() && s.channelVolumes[c]) g *= decibelsToGain(s.channelVolumes[c]->decibels);
            gains_[c].store(g, std::memory_order_relaxed);
        }
        // A device without a mute control counts as unmuted.
        muted_.store(s.mute.value_or(false), std::memory_order_release);
    }

    void run() {
        pthread_setname_np(pthread_self(), "SimulatedIO");
        if (paced_) {
            sched_param param{};
            param.sched_priority = 10;
            pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);  // where the system allows it
        }
        setRunning(true);
        const std::uint64_t start = hostTimeNow();
        // Output time lies one buffer plus the safety offset after now: 512 + 0 frames at 48000 Hz
        // is 10666667 ns.
        const std::uint64_t latency = framesToNanoseconds(frames_ + safetyOffset_, rate_);
        const std::uint64_t period = framesToNanoseconds(frames_, rate_);
        std::uint64_t frame = 0;
        while (!quit_.load(std::memory_order_acquire)) {
            // Each deadline is computed from the total frame count since start rather than by
            // adding periods, so rounding does not accumulate.
            const std::uint64_t deadline = start + framesToNanoseconds(frame, rate_);
            if (paced_) sleepUntilHostTime(deadline);
            const std::uint64_t entered = hostTimeNow();
            TimeStamp now;
            now.sampleTime = static_cast<double>(frame);
            // A paced device stamps the ideal deadline, a freewheeling one its actual entry time.
            now.hostTime = paced_ ? deadline : entered;
            now.flags = kTimeStampSampleTimeValid | kTimeStampHostTimeValid;
            TimeStamp output = now;
            output.sampleTime += frames_ + safetyOffset_;
            output.hostTime += latency;
            if (deadlines_) {
                // The deadline for finishing is the start of the next cycle.
                now.deadline = deadline + period;
                now.flags |= kTimeStampDeadlineValid;
            }
            renderCycle(now, output, buffers_);
            const std::uint64_t rendered = hostTimeNow();
            // The capture reads the buffers the procedures have just filled.
            captureCycle();
            // A device that falls behind catches up with cycles back to back;
            // each of them started late.
            cycleMeasured(paced_ && entered > deadline ? entered - deadline : 0, hostTimeNow() - rendered,
                          paced_ ? period : 0);
            frame += frames_;
            cycles_.fetch_add(1, std::memory_order_acq_rel);
            // A freewheeling device yields between cycles instead of sleeping.
            if (!paced_) std::this_thread::yield();
        }
        // Running turns false before the file is written, so the flag drops as soon as the loop
        // ends.
        setRunning(false);
        if (!captureFile_.empty()) {
            std::string error;
            // The file is written once, at thread end, holding only the frames captured; the rate
            // is truncated to a whole number.
            if (!audio::WriteFloatWav(captureFile_, capture_.get(), capturedFrames_, totalChannels_,
                                      static_cast<std::uint32_t>(rate_), error))
                TLOG_ERROR("Simulated device: cannot write capture file " << error);
        }
    }

    void captureCycle() noexcept {
        if (captureFile_.empty() || totalChannels_ == 0) return;
        const std::size_t room = captureCapacityFrames_ - capturedFrames_;
        // Once the capacity is full, room is 0 and later cycles write nothing.
        const std::size_t n = std::min<std::size_t>(room, frames_);
        const bool muted = muted_.load(std::memory_order_acquire);
        // Captured frames interleave the channels of all streams: with streams of 2 and 4
        // channels, stream 1's channel 0 lands in column 2 of 6.
        float* out = capture_.get() + capturedFrames_ * totalChannels_;
        std::uint32_t firstChannel = 0;
        for (std::uint32_t b = 0; b < buffers_.count; ++b) {
            const Buffer& buffer = buffers_.buffers[b];
            const auto* in = static_cast<const float*>(buffer.data);
            for (std::size_t f = 0; f < n; ++f) {
                for (std::uint32_t c = 0; c < buffer.channels; ++c) {
                    const std::uint32_t channel = firstChannel + c;
                    // Mute writes silence; otherwise the current gain is loaded for each sample,
                    // so a volume change can take effect partway through a cycle.
                    const float gain = muted ? 0.0f : gains_[channel % kMaxSimulatedChannels].load(std::memory_order_relaxed);
                    out[f * totalChannels_ + channel] = in[f * buffer.channels + c] * gain;
                }
            }
            firstChannel += buffer.channels;
        }
        capturedFrames_ += n;
    }

    const bool paced_;
    const bool deadlines_;
    const std::string captureFile_;
    const double captureSeconds_;
    mutable std::mutex faultsMutex_;
    SimulatedFaults faults_;

    std::thread thread_;
    std::atomic<bool> quit_{true};
    // Counts completed cycles; read through SimulatedProvider::cycles.
    std::atomic<std::uint64_t> cycles_{0};
    // Written by refreshGains on control threads and read by captureCycle on the IO thread.
    std::atomic<float> gains_[kMaxSimulatedChannels];
    std::atomic<bool> muted_{false};
    // Owned by the IO thread while it runs; set up by startIO before.
    std::uint32_t frames_ = 512;
    double rate_ = 48000;
    std::uint32_t safetyOffset_ = 0;
    std::uint32_t totalChannels_ = 0;
    std::vector<std::vector<float>> streamBuffers_;
    BufferList buffers_;
    std::unique_ptr<float[]> capture_;
    std::size_t captureCapacityFrames_ = 0;
    std::size_t capturedFrames_ = 0;
};

namespace {

std::shared_ptr<SimulatedDevice> parseDevice(const json& j, const std::string& where) {
    if (!j.is_object()) fail(where + " must be an object");
    DeviceState state;
    state.name = field<std::string>(j, "name", "", where);
    if (state.name.empty()) fail(where + ".name is missing");
    // The unique identifier defaults to "sim:" followed by the name, so two devices with one name
    // clash in addParsed unless one sets its own.
    state.uniqueIdentifier = field<std::string>(j, "uniqueIdentifier", "sim:" + state.name, where);
    state.bufferFrameSize = field<std::uint32_t>(j, "bufferFrameSize", 512, where);
    // Without a range the state's own defaults apply, and they must pass the check below too.
    if (j.contains("bufferFrameSizeRange")) {
        const json& r = j["bufferFrameSizeRange"];
        if (!r.is_array() || r.size() != 2 || !r[0].is_number_unsigned() || !r[1].is_number_unsigned())
            fail(where + ".bufferFrameSizeRange must be [minimum, maximum]");
        state.bufferFrameSizeMinimum = r[0].get<std::uint32_t>();
        state.bufferFrameSizeMaximum = r[1].get<std::uint32_t>();
    }
    // The range must start above 0 and contain the buffer size, e.g. [64, 4096] with 512.
    if (state.bufferFrameSizeMinimum == 0 || state.bufferFrameSizeMinimum > state.bufferFrameSizeMaximum ||
        state.bufferFrameSize < state.bufferFrameSizeMinimum || state.bufferFrameSize > state.bufferFrameSizeMaximum)
        fail(where + ".bufferFrameSize lies outside its range");
    state.safetyOffset = field<std::uint32_t>(j, "safetyOffset", 0, where);
    const std::string pacing = field<std::string>(j, "pacing", "realtime", where);
    if (pacing != "realtime" && pacing != "freewheel") fail(where + ".pacing must be \"realtime\" or \"freewheel\"");
    // deadline has an effect only with realtime pacing.
    const bool deadlines = field<bool>(j, "deadline", false, where);

    if (j.contains("streams")) {
        const json& streams = j["streams"];
        if (!streams.is_array() || streams.size() > kMaxBuffers) fail(where + ".streams must be a list of at most 16");
        for (std::size_t i = 0; i < streams.size(); ++i) {
            const std::string w = where + ".streams[" + std::to_string(i) + "]";
            if (!streams[i].is_object()) fail(w + " must be an object");
            StreamState s;
            // A stream without a format gets 2-channel float at 48000 Hz.
            s.physicalFormat = streams[i].contains("format") ? parseFormat(streams[i]["format"], w + ".format", true)
                                                             : makeFloat32(48000, 2);
            if (streams[i].contains("availableFormats")) {
                const json& list = streams[i]["availableFormats"];
                if (!list.is_array()) fail(w + ".availableFormats must be a list");
                for (std::size_t k = 0; k < list.size(); ++k) {
                    const std::string wk = w + ".availableFormats[" + std::to_string(k) + "]";
                    RangedFormat f;
                    f.format = parseFormat(list[k], wk, false);
                    const double rate = f.format.sampleRate;
                    // An available format either names one rate or leaves it 0 and gives
                    // sampleRateMinimum and sampleRateMaximum; a bound left out takes the named
                    // rate.
                    f.rateRange.minimum = field<double>(list[k], "sampleRateMinimum", rate, wk);
                    f.rateRange.maximum = field<double>(list[k], "sampleRateMaximum", rate, wk);
                    if (f.rateRange.maximum <= 0 || f.rateRange.minimum > f.rateRange.maximum)
                        fail(wk + ": give a sampleRate or a range");
                    s.availableFormats.push_back(f);
                }
            } else {
                // Without a list, the current format is offered at four fixed rates.
                for (double rate : {44100.0, 48000.0, 88200.0, 96000.0}) {
                    RangedFormat f;
                    f.format = s.physicalFormat;
                    f.format.sampleRate = rate;
                    f.rateRange = {rate, rate};
                    s.availableFormats.push_back(f);
                }
            }
            state.streams.push_back(std::move(s));
        }
    } else {
        // Without a streams key the device has one 2-channel float stream at 48000 Hz offering the
        // same four rates.
        StreamState s;
        s.physicalFormat = makeFloat32(48000, 2);
        for (double rate : {44100.0, 48000.0, 88200.0, 96000.0}) {
            s.availableFormats.push_back({makeFloat32(rate, 2), {rate, rate}});
        }
        state.streams.push_back(std::move(s));
    }
    // The limit applies to all streams together, since gains and captures index channels across
    // streams.
    if (totalChannels(state) > kMaxSimulatedChannels) fail(where + ": more than 64 channels in all");

    // A volume object sets only the controls it lists; "volume": null gives no control; no volume
    // key gives a default master element.
    if (j.contains("volume") && !j["volume"].is_null()) {
        const json& v = j["volume"];
        if (!v.is_object()) fail(where + ".volume must be an object");
        state.masterVolume = v.contains("master") ? parseVolume(v["master"], where + ".volume.master") : std::nullopt;
        if (v.contains("channels")) {
            // There may be fewer channel entries than channels but never more; a null entry leaves
            // that channel without a control.
            if (!v["channels"].is_array() || v["channels"].size() > totalChannels(state))
                fail(where + ".volume.channels must be a list of at most one entry per channel");
            for (std::size_t c = 0; c < v["channels"].size(); ++c)
                state.channelVolumes.push_back(parseVolume(v["channels"][c], where + ".volume.channels[" + std::to_string(c) + "]"));
        }
    } else if (!j.contains("volume")) {
        state.masterVolume = VolumeElement{};
    }
    // No mute key gives an unmuted mute control; "mute": null gives none.
    if (!j.contains("mute")) state.mute = false;
    else if (!j["mute"].is_null()) state.mute = field<bool>(j, "mute", false, where);

    std::string captureFile;
    // A capture without a file records nothing; seconds defaults to 10 and is capped at 600.
    double captureSeconds = 10;
    if (j.contains("capture") && !j["capture"].is_null()) {
        const json& c = j["capture"];
        if (!c.is_object()) fail(where + ".capture must be an object");
        captureFile = field<std::string>(c, "file", "", where + ".capture");
        captureSeconds = field<double>(c, "seconds", 10.0, where + ".capture");
        if (captureSeconds > 600) fail(where + ".capture.seconds must be at most 600");
    }

    SimulatedFaults faults;
    if (j.contains("faults") && !j["faults"].is_null()) {
        const json& f = j["faults"];
        if (!f.is_object()) fail(where + ".faults must be an object");
        faults.refuseStart = field<std::uint32_t>(f, "refuseStart", 0, where + ".faults");
        faults.failRunningState = field<bool>(f, "failRunningState", false, where + ".faults");
        if (f.contains("refuseFormats")) {
            if (!f["refuseFormats"].is_array()) fail(where + ".faults.refuseFormats must be a list");
            for (const json& r : f["refuseFormats"]) {
                if (!r.is_object()) fail(where + ".faults.refuseFormats entries must be objects");
                StreamDescription d;
                // Fields left out are 0 and match any value in refuses.
                d.sampleRate = field<double>(r, "sampleRate", 0, where + ".faults.refuseFormats");
                d.channelsPerFrame = field<std::uint32_t>(r, "channels", 0, where + ".faults.refuseFormats");
                d.bitsPerChannel = field<std::uint32_t>(r, "bitsPerChannel", 0, where + ".faults.refuseFormats");
                faults.refuseFormats.push_back(d);
            }
        }
    }
    // Any pacing other than realtime is freewheel here, the only other value that passed the
    // check.
    return std::make_shared<SimulatedDevice>(std::move(state), pacing == "realtime", deadlines, captureFile, captureSeconds,
                                             std::move(faults));
}

// Reads and parses a devices file into devices (not yet attached).
DevicesFileCheck loadDevicesFile(const std::string& file, std::vector<std::shared_ptr<SimulatedDevice>>& devices,
                                 std::string& error) {
    std::string text, reason;
    const auto read = tavro::input::ReadWholeFile(file, tavro::input::kMaxSmallFileBytes, text, &reason);
    if (read != tavro::input::EInputResult::Ok) {
        error = file + " " + reason;
        return DevicesFileCheck::Unreadable;
    }
    try {
        json j;
        try {
            j = json::parse(text);
        } catch (const json::exception& e) {
            // JSON errors become SimulatedDeviceError, so the one handler below covers both kinds.
            fail(file + " is not valid JSON: " + e.what());
        }
        if (!j.is_object() || !j.contains("devices") || !j["devices"].is_array())
            fail(file + ": expected an object with a \"devices\" list");
        for (std::size_t i = 0; i < j["devices"].size(); ++i)
            devices.push_back(parseDevice(j["devices"][i], "devices[" + std::to_string(i) + "]"));
    } catch (const SimulatedDeviceError& e) {
        error = e.message;
        // One bad device discards the whole file: nothing parsed before it is kept.
        devices.clear();
        return DevicesFileCheck::Malformed;
    }
    return DevicesFileCheck::Ok;
}

}  // namespace

// --- the provider ---------------------------------------------------------------------

SimulatedProvider::SimulatedProvider() = default;
SimulatedProvider::SimulatedProvider(std::string jsonFile) : file_(std::move(jsonFile)) {}
// Destruction detaches every device still attached.
SimulatedProvider::~SimulatedProvider() { stop(); }

void SimulatedProvider::start(AudioSystem& system) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The system is recorded even without a file, so devices can still be added later through
        // addDevice.
        system_ = &system;
    }
    if (file_.empty()) return;
    std::vector<std::shared_ptr<SimulatedDevice>> parsed;
    std::string error;
    if (loadDevicesFile(file_, parsed, error) != DevicesFileCheck::Ok) {
        TLOG_ERROR("Simulated devices: " << error);
        std::lock_guard<std::mutex> lock(mutex_);
        // A file that fails attaches no devices and leaves its message in lastError_.
        lastError_ = error;
        return;
    }
    // Devices are attached in file order; a duplicate unique identifier is logged and skipped.
    for (auto& d : parsed) addParsed(d);
}

// Parses a file without attaching anything; the devices built are dropped on return.
DevicesFileCheck checkDevicesFile(const std::string& file, std::string& error) {
    std::vector<std::shared_ptr<SimulatedDevice>> parsed;
    return loadDevicesFile(file, parsed, error);
}

void SimulatedProvider::stop() {
    std::map<std::string, std::pair<DeviceId, std::shared_ptr<SimulatedDevice>>> devices;
    AudioSystem* system;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The map is emptied under the lock and the devices are detached after it is released, so
        // AudioSystem::detach is never called with mutex_ held.
        devices.swap(devices_);
        system = system_;
        system_ = nullptr;
    }
    if (system == nullptr) return;
    for (auto& [uid, entry] : devices) system->detach(entry.first);
}

std::string SimulatedProvider::lastError() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastError_;
}

DeviceId SimulatedProvider::addParsed(std::shared_ptr<SimulatedDevice> device) {
    const std::string uid = device->uniqueIdentifier();
    AudioSystem* system;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Adding needs a started provider.
        if (system_ == nullptr) {
            lastError_ = "the provider is not started";
            return kNoDevice;
        }
        if (devices_.count(uid) != 0) {
            lastError_ = "a device with the unique identifier \"" + uid + "\" exists already";
            TLOG_ERROR("Simulated devices: " << lastError_);
            return kNoDevice;
        }
        system = system_;
        // The entry is reserved with kNoDevice before attaching, so a second add of the same
        // identifier during the attach is refused.
        devices_[uid] = {kNoDevice, device};
    }
    // attach runs with mutex_ released.
    const DeviceId id = system->attach(device);
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = devices_.find(uid);
    // If removeDevice erased the entry during the attach, the id is returned but not stored back.
    if (it != devices_.end()) it->second.first = id;
    return id;
}

DeviceId SimulatedProvider::addDevice(const std::string& text) {
    try {
        json j;
        try {
            j = json::parse(text);
        } catch (const json::exception& e) {
            fail(std::string("not valid JSON: ") + e.what());
        }
        // parseDevice errors reach the handler below as SimulatedDeviceError.
        return addParsed(parseDevice(j, "device"));
    } catch (const SimulatedDeviceError& e) {
        TLOG_ERROR("Simulated devices: " << e.message);
        std::lock_guard<std::mutex> lock(mutex_);
        lastError_ = e.message;
        return kNoDevice;
    }
}

bool SimulatedProvider::removeDevice(const std::string& uid) {
    DeviceId id;
    AudioSystem* system;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = devices_.find(uid);
        // An unknown identifier and a stopped provider both give false.
        if (it == devices_.end() || system_ == nullptr) return false;
        id = it->second.first;
        system = system_;
        // The entry is erased under the lock and the device detached after releasing it.
        devices_.erase(it);
    }
    system->detach(id);
    return true;
}

std::shared_ptr<SimulatedDevice> SimulatedProvider::find(const std::string& uid) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = devices_.find(uid);
    return it == devices_.end() ? nullptr : it->second.second;
}

bool SimulatedProvider::changeSampleRate(const std::string& uid, double rate) {
    auto d = find(uid);
    // The negated test refuses NaN as well as rates of 0 or below.
    if (!d || !(rate > 0)) return false;
    const DeviceState s = d->snapshot();
    // Each stream gets the rate with its other fields kept, as a separate external change, so each
    // stream can restart the IO and post its own notices.
    for (std::uint32_t i = 0; i < s.streams.size(); ++i) {
        StreamDescription f = s.streams[i].physicalFormat;
        f.sampleRate = rate;
        d->changeFormatFromOutside(i, f);
    }
    return true;
}

bool SimulatedProvider::changeFormat(const std::string& uid, std::uint32_t stream, const StreamDescription& format) {
    auto d = find(uid);
    std::uint32_t count = 0;
    if (!d || d->streamCount(Direction::Output, count) != kOk || stream >= count) return false;
    // Channels must be 1 to 64 and the rate above 0; the format is not checked against the
    // stream's available formats.
    if (format.channelsPerFrame == 0 || format.channelsPerFrame > kMaxSimulatedChannels || !(format.sampleRate > 0))
        return false;
    d->changeFormatFromOutside(stream, format);
    return true;
}

bool SimulatedProvider::announce(const std::string& uid, Property property, std::uint32_t channel) {
    auto d = find(uid);
    if (!d) return false;
    // Posts a notice without changing any state.
    d->announceFromOutside(property, channel);
    return true;
}

bool SimulatedProvider::setFaults(const std::string& uid, const SimulatedFaults& faults) {
    auto d = find(uid);
    if (!d) return false;
    d->setFaults(faults);
    return true;
}

std::uint64_t SimulatedProvider::cycles(const std::string& uid) const {
    auto d = find(uid);
    // An unknown identifier reads as 0 cycles.
    return d ? d->cycles() : 0;
}

}  // namespace tavro::hal
