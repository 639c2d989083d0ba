/*
 * Holds one output device's state behind a mutex and answers property reads from it, while each
 * setter validates under the lock, calls an overridable apply hook without it, then stores the
 * value, restarts the IO and posts change notices. IO procedures live in a fixed set of slots
 * guarded by a second mutex. Starting the first of them calls startIO, stopping the last calls
 * stopIO, and between those the provider's thread calls renderCycle, which zeroes the buffers and
 * calls each started procedure. A thread-local marker and a sequence counter let calls made from
 * inside a cycle avoid waiting on that cycle. Notices reach the AudioSystem only between attached
 * and detached.
 */
#include "tavro/hal/Device.h"

#include "tavro/hal/AudioSystem.h"
#include "tavro/hal/HostTime.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace tavro::hal {

namespace {
// The device whose cycle runs on this thread, so that calls made from inside
// an IO procedure do not wait for that very cycle.
thread_local const Device* tlRenderingDevice = nullptr;

// An entry with a fixed rate accepts only that exact rate; an entry whose rate is 0 accepts any
// rate in its inclusive range, e.g. 88200 fits 44100–96000 but 192000 does not.
bool fits(const RangedFormat& entry, double rate) {
    if (entry.format.sampleRate != 0) return entry.format.sampleRate == rate;
    return rate >= entry.rateRange.minimum && rate <= entry.rateRange.maximum;
}
}  // namespace

// Sums the channels of every stream's physical format, e.g. streams of 2 and 6 channels give 8.
std::uint32_t totalChannels(const DeviceState& state) {
    std::uint32_t total = 0;
    for (const auto& s : state.streams) total += s.physicalFormat.channelsPerFrame;
    return total;
}

Device::Device(DeviceState initial) : state_(std::move(initial)) {}

Device::~Device() = default;

std::string Device::name() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return state_.name;
}

std::string Device::uniqueIdentifier() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return state_.uniqueIdentifier;
}

DeviceState Device::snapshot() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return state_;
}

// Only output streams exist, so an input query succeeds with a count of 0.
Status Device::streamCount(Direction direction, std::uint32_t& count) const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    count = direction == Direction::Output ? static_cast<std::uint32_t>(state_.streams.size()) : 0;
    return kOk;
}

Status Device::streamConfiguration(Direction direction, std::vector<BufferShape>& buffers) const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    buffers.clear();
    if (direction != Direction::Output) return kOk;
    for (const auto& s : state_.streams) {
        const std::uint32_t ch = s.physicalFormat.channelsPerFrame;
        // Each buffer is interleaved 32-bit float: 2 channels at a buffer size of 512 frames give
        // 2 × 512 × 4 = 4096 bytes.
        buffers.push_back({ch, ch * state_.bufferFrameSize * static_cast<std::uint32_t>(sizeof(float))});
    }
    return kOk;
}

Status Device::physicalFormat(Direction direction, std::uint32_t stream, StreamDescription& format) const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (direction != Direction::Output || stream >= state_.streams.size()) return kErrUnknownProperty;
    format = state_.streams[stream].physicalFormat;
    return kOk;
}

Status Device::streamFormat(Direction direction, std::uint32_t stream, StreamDescription& format) const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (direction != Direction::Output || stream >= state_.streams.size()) return kErrUnknownProperty;
    const auto& p = state_.streams[stream].physicalFormat;
    // Clients always see 32-bit float at the physical rate and channel count, whatever sample size
    // the physical format has.
    format = makeFloat32(p.sampleRate, p.channelsPerFrame);
    return kOk;
}

Status Device::availablePhysicalFormats(Direction direction, std::uint32_t stream,
                                        std::vector<RangedFormat>& formats) const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    formats.clear();
    // Input has no streams: asking for all of them gives an empty list, asking for one is an
    // error.
    if (direction != Direction::Output) return stream == kAllStreams ? kOk : kErrUnknownProperty;
    if (stream == kAllStreams) {
        // With kAllStreams the lists of every stream are joined in stream order, duplicates kept.
        for (const auto& s : state_.streams)
            formats.insert(formats.end(), s.availableFormats.begin(), s.availableFormats.end());
        return kOk;
    }
    if (stream >= state_.streams.size()) return kErrUnknownProperty;
    formats = state_.streams[stream].availableFormats;
    return kOk;
}

Status Device::nominalSampleRate(double& rate) const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (state_.streams.empty()) return kErrUnknownProperty;
    // The nominal rate is the first stream's physical rate.
    rate = state_.streams.front().physicalFormat.sampleRate;
    return kOk;
}

Status Device::bufferFrameSize(std::uint32_t& frames) const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    frames = state_.bufferFrameSize;
    return kOk;
}

Status Device::safetyOffset(Direction direction, std::uint32_t& frames) const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    frames = direction == Direction::Output ? state_.safetyOffset : 0;
    return kOk;
}

Status Device::isRunning(std::uint32_t& running) const {
    // Read without stateMutex_, since setRunning changes this flag on its own.
    running = running_.load(std::memory_order_acquire) ? 1 : 0;
    return kOk;
}

namespace {
// kMasterElement maps to the master volume and element n to channelVolumes[n - 1]; if element 0 is
// not the master, the unsigned subtraction wraps it to the largest value, which fails the range
// test and yields nullptr.
const std::optional<VolumeElement>* findElement(const DeviceState& state, std::uint32_t element) {
    if (element == kMasterElement) return &state.masterVolume;
    if (element - 1 < state.channelVolumes.size()) return &state.channelVolumes[element - 1];
    return nullptr;
}
}  // namespace

Status Device::volumeDecibels(Direction direction, std::uint32_t element, float& decibels) const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    const auto* e = direction == Direction::Output ? findElement(state_, element) : nullptr;
    // An element that is in the list but holds nullopt counts as absent, like one past the end.
    if (e == nullptr || !e->has_value()) return kErrUnknownProperty;
    decibels = (*e)->decibels;
    return kOk;
}

Status Device::isVolumeSettable(Direction direction, std::uint32_t element, bool& settable) const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    const auto* e = direction == Direction::Output ? findElement(state_, element) : nullptr;
    if (e == nullptr || !e->has_value()) return kErrUnknownProperty;
    settable = (*e)->settable;
    return kOk;
}

Status Device::mute(Direction direction, std::uint32_t element, std::uint32_t& muted) const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Mute exists only on the master element of the output side, and only when the state carries a
    // mute value.
    if (direction != Direction::Output || element != kMasterElement || !state_.mute.has_value())
        return kErrUnknownProperty;
    muted = *state_.mute ? 1 : 0;
    return kOk;
}

// Picks a format under stateMutex_, calls applyPhysicalFormat with the lock released, then stores
// the choice, restarts the IO and announces the change; a choice equal to the current format
// returns before the hook runs.
Status Device::setPhysicalFormat(Direction direction, std::uint32_t stream, const StreamDescription& request) {
    StreamDescription current;
    StreamDescription chosen;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (direction != Direction::Output || stream >= state_.streams.size()) return kErrUnknownProperty;
        // A rate of 0 is a wildcard; only negative rates are refused here.
        if (request.sampleRate < 0) return kErrBadArgument;
        const StreamState& s = state_.streams[stream];
        current = s.physicalFormat;
        // Among the available formats that fit every non-zero field of the
        // request, take the one that keeps most of the current values in the
        // wildcard fields; the first such entry on a tie.
        int bestScore = -1;
        for (const RangedFormat& entry : s.availableFormats) {
            const StreamDescription& f = entry.format;
            auto same = [](std::uint32_t want, std::uint32_t have) { return want == 0 || want == have; };
            if (!same(request.formatId, f.formatId) || !same(request.formatFlags, f.formatFlags) ||
                !same(request.bytesPerPacket, f.bytesPerPacket) || !same(request.framesPerPacket, f.framesPerPacket) ||
                !same(request.bytesPerFrame, f.bytesPerFrame) || !same(request.channelsPerFrame, f.channelsPerFrame) ||
                !same(request.bitsPerChannel, f.bitsPerChannel))
                continue;
            // Worked example: current 48000 Hz, 2 channels, fixed-rate entries 44100, 48000, 88200
            // and 96000. An all-zero request gives the 48000 entry score 4 + 2 + 1 + 1 = 8 while
            // the others keep their own rate and score 4, so 48000 wins and equals current; a
            // request for 96000 fits only the 96000 entry.
            double rate = request.sampleRate;
            // With a wildcard rate, keep the current rate if the entry allows it, else take the
            // entry's fixed rate, else the nearest end of its range, e.g. current 48000 against a
            // range of 88200–192000 gives 88200.
            if (rate == 0) {
                if (fits(entry, current.sampleRate)) rate = current.sampleRate;
                else if (f.sampleRate != 0) rate = f.sampleRate;
                else rate = std::clamp(current.sampleRate, entry.rateRange.minimum, entry.rateRange.maximum);
            }
            if (!fits(entry, rate)) continue;
            StreamDescription candidate = f;
            candidate.sampleRate = rate;
            int score = 0;
            // Rate weighs most, then channel count, then bit depth and flags equally; fields the
            // request fixed earn nothing, since every candidate already matches them.
            if (request.sampleRate == 0 && candidate.sampleRate == current.sampleRate) score += 4;
            if (request.channelsPerFrame == 0 && candidate.channelsPerFrame == current.channelsPerFrame) score += 2;
            if (request.bitsPerChannel == 0 && candidate.bitsPerChannel == current.bitsPerChannel) score += 1;
            if (request.formatFlags == 0 && candidate.formatFlags == current.formatFlags) score += 1;
            if (score > bestScore) {
                bestScore = score;
                chosen = candidate;
            }
        }
        // bestScore stays -1 only when no entry matched.
        if (bestScore < 0) return kErrUnsupportedFormat;
        // Nothing changes, so no hook, restart or notice.
        if (chosen == current) return kOk;
    }
    // The hook runs without stateMutex_, so a subclass may call snapshot or other locked reads
    // from it; its failure leaves the state untouched.
    if (Status st = applyPhysicalFormat(stream, chosen); st != kOk) return st;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // The state may have changed while unlocked, so the index is checked again and current is
        // re-read, so that the notice compares against the value actually replaced.
        if (stream >= state_.streams.size()) return kErrUnknownProperty;
        current = state_.streams[stream].physicalFormat;
        state_.streams[stream].physicalFormat = chosen;
    }
    // restartIO rebuilds the running IO for the new format and does nothing when no procedure is
    // started.
    restartIO();
    announceFormatChange(stream, current, chosen);
    return kOk;
}

Status Device::setNominalSampleRate(double rate) {
    // The negated test also refuses NaN.
    if (!(rate > 0)) return kErrBadArgument;
    std::uint32_t count = 0;
    // streamCount is used for its locked read; its status is always kOk.
    streamCount(Direction::Output, count);
    if (count == 0) return kErrUnknownProperty;
    StreamDescription request;
    request.sampleRate = rate;
    for (std::uint32_t s = 0; s < count; ++s) {
        // A failure returns at once: streams before it keep the new rate and later ones are not
        // tried.
        if (Status st = setPhysicalFormat(Direction::Output, s, request); st != kOk) return st;
    }
    return kOk;
}

Status Device::setBufferFrameSize(std::uint32_t frames) {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // Both range ends are inclusive.
        if (frames < state_.bufferFrameSizeMinimum || frames > state_.bufferFrameSizeMaximum) return kErrBadArgument;
        if (frames == state_.bufferFrameSize) return kOk;
    }
    // As in setPhysicalFormat, the hook runs without the lock and a failure leaves the state as it
    // was.
    if (Status st = applyBufferFrameSize(frames); st != kOk) return st;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        state_.bufferFrameSize = frames;
    }
    restartIO();
    // StreamConfiguration is posted as well because each buffer's byte size depends on the frame
    // count.
    notify(Property::BufferFrameSize);
    notify(Property::StreamConfiguration);
    return kOk;
}

Status Device::setVolumeDecibels(Direction direction, std::uint32_t element, float decibels) {
    float value = decibels;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        const auto* e = direction == Direction::Output ? findElement(state_, element) : nullptr;
        if (e == nullptr || !e->has_value()) return kErrUnknownProperty;
        if (!(*e)->settable) return kErrNotSettable;
        if (decibels != decibels) return kErrBadArgument;  // NaN
        // Out-of-range values are clamped, not refused: with a range of -96 to 0, a request of 6
        // is applied as 0.
        value = std::clamp(decibels, (*e)->minimumDecibels, (*e)->maximumDecibels);
    }
    if (Status st = applyVolume(element, value); st != kOk) return st;
    // externalVolume stores the value and posts a notice only if it differs from the recorded one.
    externalVolume(element, value);
    return kOk;
}

Status Device::setMute(Direction direction, std::uint32_t element, std::uint32_t muted) {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (direction != Direction::Output || element != kMasterElement || !state_.mute.has_value())
            return kErrUnknownProperty;
    }
    // Any non-zero value means muted.
    if (Status st = applyMute(muted != 0); st != kOk) return st;
    externalMute(muted != 0);
    return kOk;
}

// Default hooks accept every value; subclasses override them to act on a change or refuse it.
Status Device::applyPhysicalFormat(std::uint32_t, const StreamDescription&) { return kOk; }
Status Device::applyBufferFrameSize(std::uint32_t) { return kOk; }
Status Device::applyVolume(std::uint32_t, float) { return kOk; }
Status Device::applyMute(bool) { return kOk; }

// --- IO procedures --------------------------------------------------------------

Status Device::createIOProc(IOProc proc, void* clientData, IOProcId& id) {
    if (proc == nullptr) return kErrBadArgument;
    if (gone_.load()) return kErrUnknownDevice;
    std::lock_guard<std::mutex> lock(ioMutex_);
    // The first slot whose id is kNoIOProc is taken; when every slot is in use the call fails with
    // kErrTooManyIOProcs.
    for (auto& slot : procs_) {
        if (slot.id == kNoIOProc) {
            slot.id = nextProcId_++;
            // clientData is stored before proc, and proc with release order, so a cycle that loads
            // a non-null proc with acquire also sees its clientData.
            slot.clientData.store(clientData, std::memory_order_relaxed);
            slot.proc.store(proc, std::memory_order_release);
            id = slot.id;
            return kOk;
        }
    }
    return kErrTooManyIOProcs;
}

Status Device::destroyIOProc(IOProcId id) {
    if (id == kNoIOProc) return kErrBadArgument;
    {
        std::lock_guard<std::mutex> lock(ioMutex_);
        bool known = false;
        // The id is looked up first so that an unknown id is refused before stop runs.
        for (auto& slot : procs_) known = known || slot.id == id;
        if (!known) return kErrBadArgument;
    }
    // stop is called outside ioMutex_ because it takes that mutex itself; it ends the IO when this
    // is the last started procedure.
    stop(id);
    std::lock_guard<std::mutex> lock(ioMutex_);
    for (auto& slot : procs_) {
        if (slot.id != id) continue;
        // A cycle that read the slot before it was stopped may still be calling
        // it: wait for that cycle, unless this is that very cycle.
        if (tlRenderingDevice != this) {
            // The sequence is odd while a cycle runs; the cycle seen here has
            // ended once it moves on (later cycles no longer see the slot).
            const std::uint64_t seen = renderSequence_.load(std::memory_order_acquire);
            if ((seen & 1u) != 0) {
                while (renderSequence_.load(std::memory_order_acquire) == seen)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        // proc is cleared before the id, so the slot is no longer callable by the time it can be
        // reused.
        slot.proc.store(nullptr, std::memory_order_release);
        slot.clientData.store(nullptr, std::memory_order_relaxed);
        slot.id = kNoIOProc;
        return kOk;
    }
    return kErrBadArgument;
}

Status Device::start(IOProcId id) {
    if (gone_.load()) return kErrUnknownDevice;
    std::lock_guard<std::mutex> lock(ioMutex_);
    for (auto& slot : procs_) {
        if (slot.id != id || id == kNoIOProc) continue;
        if (slot.started.load()) return kOk;
        // Only the step from zero started procedures to one starts the IO; further starts only
        // mark their slot.
        const bool first = startedCount_.load() == 0;
        slot.started.store(true, std::memory_order_release);
        startedCount_.fetch_add(1, std::memory_order_acq_rel);
        if (first) {
            const Status st = startIO();
            // On failure the slot and the count are rolled back, so a later start calls startIO
            // again.
            if (st != kOk) {
                slot.started.store(false, std::memory_order_release);
                startedCount_.fetch_sub(1, std::memory_order_acq_rel);
                return st;
            }
        }
        return kOk;
    }
    return kErrBadArgument;
}

Status Device::stop(IOProcId id) {
    std::lock_guard<std::mutex> lock(ioMutex_);
    for (auto& slot : procs_) {
        if (slot.id != id || id == kNoIOProc) continue;
        if (!slot.started.load()) return kOk;
        // The last procedure ends the IO first, so that no cycle runs without
        // it after the cycle in flight (a freewheeling device would otherwise
        // play silent cycles until its thread notices).
        if (startedCount_.load(std::memory_order_acquire) == 1) stopIO(isIOThread());
        slot.started.store(false, std::memory_order_release);
        startedCount_.fetch_sub(1, std::memory_order_acq_rel);
        return kOk;
    }
    return kErrBadArgument;
}

void Device::stopAllIO() {
    // gone_ is set before the lock, so createIOProc and start refuse the device from here on, even
    // while this call waits for ioMutex_.
    gone_.store(true);
    std::lock_guard<std::mutex> lock(ioMutex_);
    bool any = false;
    for (auto& slot : procs_) {
        if (slot.started.exchange(false)) any = true;
    }
    startedCount_.store(0);
    // stopIO runs only if some procedure was started.
    if (any) stopIO(isIOThread());
}

void Device::restartIO() {
    // From inside a cycle of this device a restart is skipped, since stopping would end the IO
    // that is running this very call.
    if (isIOThread()) return;
    std::lock_guard<std::mutex> lock(ioMutex_);
    if (startedCount_.load() == 0 || gone_.load()) return;
    // The old IO is stopped as if from a control thread before startIO begins the new one.
    stopIO(false);
    // If the new IO cannot start, every procedure is marked stopped and the device is reported as
    // not running.
    if (startIO() != kOk) {
        for (auto& slot : procs_) slot.started.store(false);
        startedCount_.store(0);
        setRunning(false);
    }
}

bool Device::isIOThread() const { return tlRenderingDevice == this; }

const char* IOFigures::stageName(std::size_t stage) {
    static const char* const names[kStageCount] = {"start", "procedures", "provider"};
    // Stage indexes out of range give "?".
    return stage < kStageCount ? names[stage] : "?";
}

IOFigures Device::ioFigures() const {
    IOFigures figures;
    figures.times = cycleTimes_.run();
    figures.cycles = figures.times.cycles;
    figures.lateCallbacks = lateCallbacks_.load(std::memory_order_relaxed);
    return figures;
}

// proceduresTime_ holds the value the latest renderCycle wrote, so calling this after each
// renderCycle on the same thread pairs every cycle's stage times.
void Device::cycleMeasured(std::uint64_t startDelay, std::uint64_t providerWork, std::uint64_t period) noexcept {
    std::array<std::uint64_t, IOFigures::kStageCount> stages{};
    stages[IOFigures::kStart] = startDelay;
    stages[IOFigures::kProcedures] = proceduresTime_;
    stages[IOFigures::kProvider] = providerWork;
    cycleTimes_.record(stages, startDelay + proceduresTime_ + providerWork);
    // A cycle counts as late when it started a whole period or more after its deadline, e.g. about
    // 10.7 ms at 512 frames and 48000 Hz; a period of 0 turns the count off.
    if (period > 0 && startDelay >= period) lateCallbacks_.fetch_add(1, std::memory_order_relaxed);
}

void Device::renderCycle(const TimeStamp& now, const TimeStamp& outputTime, BufferList& buffers) noexcept {
    const std::uint64_t entered = hostTimeNow();
    // The sequence turns odd on entry and even on exit; destroyIOProc waits on that.
    renderSequence_.fetch_add(1, std::memory_order_acq_rel);
    // The previous marker is restored at the end, so a cycle of another device run inside this one
    // leaves the outer marker intact.
    const Device* previous = tlRenderingDevice;
    tlRenderingDevice = this;
    // Buffers are zeroed first, so with no started procedure the cycle outputs silence; no more
    // than kMaxBuffers are touched, whatever count says.
    for (std::uint32_t b = 0; b < buffers.count && b < kMaxBuffers; ++b) {
        if (buffers.buffers[b].data != nullptr) std::memset(buffers.buffers[b].data, 0, buffers.buffers[b].byteSize);
    }
    const DeviceId self = id();
    for (auto& slot : procs_) {
        // Slots are read without ioMutex_: started, proc and clientData are atomics, and a slot
        // being cleared shows a null proc and is skipped.
        if (!slot.started.load(std::memory_order_acquire)) continue;
        IOProc proc = slot.proc.load(std::memory_order_acquire);
        if (proc != nullptr) proc(self, now, outputTime, buffers, slot.clientData.load(std::memory_order_relaxed));
    }
    tlRenderingDevice = previous;
    renderSequence_.fetch_add(1, std::memory_order_acq_rel);
    // Measured from entry, so the zeroing is included.
    proceduresTime_ = hostTimeNow() - entered;
}

void Device::setRunning(bool running) {
    // exchange returns the old value, so IsRunning is posted only on a real change.
    if (running_.exchange(running, std::memory_order_acq_rel) != running) notify(Property::IsRunning);
}

void Device::externalPhysicalFormat(std::uint32_t stream, const StreamDescription& format) {
    StreamDescription before;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (stream >= state_.streams.size()) return;
        before = state_.streams[stream].physicalFormat;
        state_.streams[stream].physicalFormat = format;
    }
    // The IO restarts only when the format differs; announceFormatChange itself posts nothing for
    // equal formats.
    if (before != format) restartIO();
    announceFormatChange(stream, before, format);
}

void Device::externalAvailableFormats(std::uint32_t stream, std::vector<RangedFormat> formats) {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (stream >= state_.streams.size()) return;
        state_.streams[stream].availableFormats = std::move(formats);
    }
    notify(Property::AvailablePhysicalFormats);
}

void Device::externalVolume(std::uint32_t element, float decibels) {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        auto* e = const_cast<std::optional<VolumeElement>*>(findElement(state_, element));
        if (e == nullptr || !e->has_value()) return;
        // Equal values are neither stored nor posted, so repeated updates send no notice.
        if ((*e)->decibels == decibels) return;
        (*e)->decibels = decibels;
    }
    notify(Property::VolumeDecibels, element);
}

void Device::externalMute(bool muted) {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // A device without a mute control ignores the update.
        if (!state_.mute.has_value() || *state_.mute == muted) return;
        state_.mute = muted;
    }
    notify(Property::Mute);
}

void Device::announceFormatChange(std::uint32_t stream, const StreamDescription& before,
                                  const StreamDescription& after) const {
    if (before == after) return;
    // Only stream 0 sets the nominal rate, so only a rate change on it posts NominalSampleRate.
    if (stream == 0 && before.sampleRate != after.sampleRate) notify(Property::NominalSampleRate);
    notify(Property::PhysicalFormat);
    notify(Property::StreamFormat);
    // A changed channel count changes the buffer layout clients see.
    if (before.channelsPerFrame != after.channelsPerFrame) notify(Property::StreamConfiguration);
}

void Device::notify(Property property, std::uint32_t channel, Direction direction) const {
    // systemMutex_ stops detached from clearing system_ while a notice is being posted.
    std::lock_guard<std::mutex> lock(systemMutex_);
    if (system_ != nullptr) system_->postPropertyChange(id(), property, channel, direction);
}

void Device::attached(AudioSystem* system, DeviceId id) {
    std::lock_guard<std::mutex> lock(systemMutex_);
    system_ = system;
    // id_ is stored atomically with release order for readers that do not take systemMutex_.
    id_.store(id, std::memory_order_release);
}

void Device::detached() {
    {
        // system_ is cleared first, so stopping the IO and dropping the running flag post no
        // notices.
        std::lock_guard<std::mutex> lock(systemMutex_);
        system_ = nullptr;
    }
    stopAllIO();
    setRunning(false);
}

}  // namespace tavro::hal
