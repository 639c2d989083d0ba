// TavroPlayThrough: the real output device. Choosing it, making the virtual
// device offer exactly its formats, keeping both devices at one format,
// starting and stopping it with the render cycle, volume and mute.

#include "tavro/TavroPlayThrough.h"

#include "tavro/Log.h"

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>

namespace hal = tavro::hal;

namespace {

// Rates the virtual device may be offered; any other rate a device reports is left out, however
// the device describes it.
constexpr uint32_t kSupportedRates[] = {44100, 48000, 88200, 96000};
// With the 10 ms pause between polls, WaitForDeviceRunningStatus gives up after about a second (99
// polls) plus the time the status queries take.
constexpr int kRunningPolls = 99;
// StartLocked makes at most this many attempts, with three 250 ms pauses between them.
constexpr int kStartAttempts = 4;

void sleepMilliseconds(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

// Compares exactly, so a reported 44100.0 matches while 44099.9 does not.
bool isSupportedRate(double rate)
{
    for (uint32_t supported : kSupportedRates)
        if (rate == double(supported))
            return true;
    return false;
}

/// Counts how deeply the format operations are nested on the calling thread:
/// one more from construction to destruction.
class MatchDepthGuard {
public:
    // The post-increment hands previous_ the depth from before this guard, so the outermost
    // operation on a thread sees 0 and any nested one sees 1 or more.
    explicit MatchDepthGuard(int& depth) : depth_(depth), previous_(depth++) {}
    ~MatchDepthGuard() { --depth_; }
    int previous() const { return previous_; }

private:
    int& depth_;
    int previous_;
};

hal::Direction side(bool isInput) { return isInput ? hal::Direction::Input : hal::Direction::Output; }

}  // namespace

// --- platform device operations ---------------------------------------------------------

void TavroPlayThrough::InitDescriptor(DeviceDescriptor& descriptor, hal::DeviceId id, bool isInput)
{
    // On any failed read the descriptor is left entirely unchanged. SetOutputDevice relies on this
    // and detects the failure by comparing the descriptor's id. A failed stream format read alone
    // keeps the old format but still updates the other fields.
    if (id == hal::kNoDevice)
        return;
    auto device = system.device(id);
    uint32_t safetyOffset = 0, bufferFrameSize = 0;
    if (!device || device->safetyOffset(side(isInput), safetyOffset) != hal::kOk ||
        device->bufferFrameSize(bufferFrameSize) != hal::kOk)
        return;
    descriptor.id = id;
    descriptor.isInput = isInput;
    descriptor.safetyOffset = safetyOffset;
    descriptor.bufferFrameSize = bufferFrameSize;
    hal::StreamDescription format;
    if (device->streamFormat(side(isInput), 0, format) == hal::kOk)
        descriptor.format = format;
}

// A failed read keeps the format the descriptor already had.
void TavroPlayThrough::RefreshStreamFormat(DeviceDescriptor& descriptor)
{
    auto device = system.device(descriptor.id);
    hal::StreamDescription format;
    if (device && device->streamFormat(side(descriptor.isInput), 0, format) == hal::kOk)
        descriptor.format = format;
}

// The status of the set is not checked. The descriptor records whatever size the device reports
// afterwards, which may differ from the frames asked for.
void TavroPlayThrough::SetBufferFrameSize(DeviceDescriptor& descriptor, uint32_t frames)
{
    auto device = system.device(descriptor.id);
    if (!device)
        return;
    device->setBufferFrameSize(frames);
    uint32_t actual = 0;
    if (device->bufferFrameSize(actual) == hal::kOk)
        descriptor.bufferFrameSize = actual;
}

// Number of buffers in the output stream configuration, or 0 when it cannot be read. Callers use 1
// versus more than 1 to tell single-stream devices from multi-stream ones.
uint32_t TavroPlayThrough::GetBufferCount(const DeviceDescriptor& descriptor) const
{
    auto device = system.device(descriptor.id);
    std::vector<hal::BufferShape> buffers;
    if (!device || device->streamConfiguration(hal::Direction::Output, buffers) != hal::kOk)
        return 0;
    return uint32_t(buffers.size());
}

// Sums channels over all output buffers, so three buffers of 2 channels give 6. Returns 0 when
// unreadable.
uint32_t TavroPlayThrough::GetTotalChannels(const DeviceDescriptor& descriptor) const
{
    auto device = system.device(descriptor.id);
    std::vector<hal::BufferShape> buffers;
    if (!device || device->streamConfiguration(hal::Direction::Output, buffers) != hal::kOk)
        return 0;
    uint32_t total = 0;
    for (const auto& buffer : buffers)
        total += buffer.channels;
    return total;
}

// Returns a default-constructed description when there is no device, no stream or a failed read.
// The index is clamped to the last stream, so asking for stream 3 of a 2-stream device reads
// stream 1.
hal::StreamDescription TavroPlayThrough::GetPhysicalFormat(const DeviceDescriptor& descriptor, uint32_t stream) const
{
    hal::StreamDescription format;
    if (descriptor.id == hal::kNoDevice)
        return format;
    auto device = system.device(descriptor.id);
    uint32_t streams = 0;
    if (!device || device->streamCount(hal::Direction::Output, streams) != hal::kOk || streams == 0)
        return format;
    hal::StreamDescription read;
    if (device->physicalFormat(hal::Direction::Output, std::min(stream, streams - 1), read) == hal::kOk)
        format = read;
    return format;
}

// Only stream 0 is changed. Its current format must read successfully before the request is sent,
// and a device with no output streams gives -1.
hal::Status TavroPlayThrough::SetPhysicalFormat(const DeviceDescriptor& descriptor, double sampleRate, uint32_t channelCount,
                                                uint32_t bitsPerChannel)
{
    auto device = system.device(descriptor.id);
    if (!device)
        return hal::kErrUnknownDevice;
    uint32_t streams = 0;
    if (hal::Status status = device->streamCount(hal::Direction::Output, streams); status != hal::kOk)
        return status;
    if (streams == 0)
        return -1;
    hal::StreamDescription current;
    if (hal::Status status = device->physicalFormat(hal::Direction::Output, 0, current); status != hal::kOk)
        return status;
    hal::StreamDescription request;  // every other field 0: any value
    request.sampleRate = sampleRate;
    request.channelsPerFrame = channelCount;
    request.bitsPerChannel = bitsPerChannel;
    return device->setPhysicalFormat(hal::Direction::Output, 0, request);
}

// Fixed-rate entries count only if the rate is in kSupportedRates. An entry with rate 0 stands for
// a range, and every supported rate inside it is added, so a 44100 to 96000 range adds all four.
// The set returns them ascending and without duplicates.
std::vector<uint32_t> TavroPlayThrough::GetSupportedSampleRates(const DeviceDescriptor& descriptor) const
{
    auto device = system.device(descriptor.id);
    std::vector<hal::RangedFormat> formats;
    if (!device || device->availablePhysicalFormats(hal::Direction::Output, hal::Device::kAllStreams, formats) != hal::kOk)
        return {};
    std::set<uint32_t> rates;
    for (const auto& entry : formats) {
        if (entry.format.sampleRate != 0) {
            if (isSupportedRate(entry.format.sampleRate))
                rates.insert(uint32_t(entry.format.sampleRate));
            continue;
        }
        for (uint32_t rate : kSupportedRates)
            if (rate >= entry.rateRange.minimum && rate <= entry.rateRange.maximum)
                rates.insert(rate);
    }
    return {rates.begin(), rates.end()};
}

// Collects the distinct channel counts from 1 up to maximum across all output formats, in
// ascending order. Counts above the maximum are dropped, not capped.
std::vector<uint32_t> TavroPlayThrough::GetSupportedChannelCounts(const DeviceDescriptor& descriptor, uint32_t maximum) const
{
    auto device = system.device(descriptor.id);
    std::vector<hal::RangedFormat> formats;
    if (!device || device->availablePhysicalFormats(hal::Direction::Output, hal::Device::kAllStreams, formats) != hal::kOk)
        return {};
    std::set<uint32_t> counts;
    for (const auto& entry : formats)
        if (entry.format.channelsPerFrame > 0 && entry.format.channelsPerFrame <= maximum)
            counts.insert(entry.format.channelsPerFrame);
    return {counts.begin(), counts.end()};
}

// Uses the master element when it is settable. Otherwise it sets each channel element from 1 to
// the descriptor's channel count and returns the last element's status. A descriptor with 0
// channels yields kErrUnknownProperty.
hal::Status TavroPlayThrough::SetVolumeDecibels(const DeviceDescriptor& descriptor, float decibels)
{
    auto device = system.device(descriptor.id);
    if (!device)
        return hal::kErrUnknownDevice;
    bool settable = false;
    if (device->isVolumeSettable(hal::Direction::Output, hal::kMasterElement, settable) == hal::kOk && settable)
        return device->setVolumeDecibels(hal::Direction::Output, hal::kMasterElement, decibels);
    hal::Status result = hal::kErrUnknownProperty;
    for (uint32_t element = 1; element <= descriptor.format.channelsPerFrame; ++element)
        result = device->setVolumeDecibels(hal::Direction::Output, element, decibels);
    return result;
}

hal::Status TavroPlayThrough::SetMuteState(const DeviceDescriptor& descriptor, bool mute)
{
    auto device = system.device(descriptor.id);
    if (!device)
        return hal::kErrUnknownDevice;
    return device->setMute(hal::Direction::Output, hal::kMasterElement, mute ? 1 : 0);
}

void TavroPlayThrough::RunRunLoop()
{
    // The audio layer delivers property changes on a thread of its own, so
    // running the run loop for 0.1 s is a 0.1 s pause.
    sleepMilliseconds(100);
}

// The render cycle's scratch buffer holds kBlockFrames samples per channel. resize only zero-fills
// new elements, and the result of mlock is ignored.
void TavroPlayThrough::SetChannels(uint32_t count)
{
    channels = count;
    processBuffer.resize(std::size_t(count) * kBlockFrames, 0.0f);
    // Never paged out while the render cycle uses it (where the memory-lock limit allows).
    (void)mlock(processBuffer.data(), processBuffer.size() * sizeof(float));
}

// --- operations ----------------------------------------------------------------------------

// The format operations take formatLock before they count their depth: a
// match started on another thread (the audio layer's notification thread)
// waits for the lock instead of taking this thread's work for a re-entry, and
// the depth counts only the holder's own nesting. A match that finds both
// devices (and the engine) already agreeing does nothing, so the device
// notifications that a match causes end the exchange there.

int TavroPlayThrough::SetOutputDevice(hal::DeviceId device)
{
    // Returns 0 for a nested call, for the same device or for success; 2 for no device; 1 for an
    // unreadable device or failed format setup.
    TLOG_DEBUG("TavroPlayThrough::SetOutputDevice(" << device << ")");
    // Held for the whole change (not only inside Start and Stop): the
    // notification thread's Start must not reset the engine while it is set up.
    std::lock_guard<tavro::CRecursivePIMutex> guard(formatLock);
    MatchDepthGuard depth(matchDepth);
    // A call made from inside another format operation on this thread does nothing.
    if (depth.previous() > 0)
        return 0;
    if (device == hal::kNoDevice)
        return 2;
    if (device == outputDevice.id)
        return 0;
    // The render cycle reads outputDevice, so the device is stopped before its descriptor is
    // overwritten.
    if (IsRunning())
        Stop();
    InitDescriptor(outputDevice, device, false);
    if (outputDevice.id != device) {
        // The device is gone (or cannot be read): carrying on would offer the
        // previous device's formats and report success.
        TLOG_ERROR("SetOutputDevice: cannot read audio device " << device);
        return 1;
    }
    const int result = OfferOutputDeviceFormats();
    // outputUsable feeds DeclareFetching, which tells the driver whether this device will fetch
    // blocks.
    outputUsable = result == 0;
    DeclareFetching();
    return result;
}

void TavroPlayThrough::DeclareFetching()
{
    // The recursive lock lets callers that already hold formatLock call this.
    std::lock_guard<tavro::CRecursivePIMutex> guard(formatLock);
    const bool willFetch = outputUsable && outputDevice.id != hal::kNoDevice && system.device(outputDevice.id) != nullptr;
    // The driver is only called when the decision changes and a connection with a known virtual
    // device exists. A closed connection therefore leaves fetchingDeclared as it was.
    if (willFetch == fetchingDeclared || !connection.isOpen() || GetTavroDeviceId() == hal::kNoDevice)
        return;
    const tavro::IOReturn result = connection.declareFetching(willFetch);
    TLOG_DEBUG("Told the driver that the output device " << (willFetch ? "will" : "will not") << " fetch its blocks (result "
                                                         << static_cast<int32_t>(result) << ")");
    // A daemon that does not know the declaration is not asked again.
    fetchingDeclared = willFetch;
}

int TavroPlayThrough::OfferOutputDeviceFormats()
{
    // A single-buffer device offers every channel count its formats list, up to kMaxChannels. A
    // multi-buffer device offers only its total, capped: three buffers of 2 offer min(6,
    // kMaxChannels).
    const std::vector<uint32_t> rates = GetSupportedSampleRates(outputDevice);
    std::vector<uint32_t> counts;
    if (GetBufferCount(outputDevice) == 1) {
        counts = GetSupportedChannelCounts(outputDevice, kMaxChannels);
    } else if (const uint32_t total = GetTotalChannels(outputDevice); total > 0) {
        counts.push_back(std::min(total, kMaxChannels));
    }
    if (rates.empty() || counts.empty()) {
        TLOG_ERROR("SetOutputDevice: SRs or channels vectors empty!");
        return 1;
    }

    tavro::_SSampleRates accepted{};
    // The driver's structure takes at most 16 rates and 32 counts; extra entries are cut off.
    accepted.nSampleRates = uint32_t(std::min<std::size_t>(rates.size(), 16));
    accepted.nChannelCounts = uint32_t(std::min<std::size_t>(counts.size(), 32));
    std::copy_n(rates.begin(), accepted.nSampleRates, accepted.sampleRates);
    std::copy_n(counts.begin(), accepted.nChannelCounts, accepted.channelCounts);
    if (SetAcceptedFormats(accepted) != tavro::kIOReturnSuccess) {
        TLOG_ERROR("SetOutputDevice: Failed to set accepted formats for processor");
        return 1;
    }
    // Lets the device notifications caused by the new accepted formats arrive before the forced
    // match reads both devices.
    RunRunLoop();
    return MatchOutputDeviceFormat(true);
}

// force bypasses both the nesting guard and the shortcut for devices that already agree. Otherwise
// the virtual device is set to the output device's rate and channel count, the engine is set up
// again, and it starts if the driver's engine runs.
int TavroPlayThrough::MatchOutputDeviceFormat(bool force)
{
    TLOG_DEBUG("TavroPlayThrough::MatchOutputDeviceFormat()");
    std::lock_guard<tavro::CRecursivePIMutex> guard(formatLock);  // as in SetOutputDevice
    MatchDepthGuard depth(matchDepth);
    if (depth.previous() > 0 && !force) {
        TLOG_DEBUG("TavroPlayThrough::MatchOutputDeviceFormat() recursion guard!!");
        return 0;
    }
    const hal::StreamDescription format = GetPhysicalFormat(outputDevice, 0);
    const double rate = format.sampleRate;
    uint32_t channelCount = format.channelsPerFrame;
    if (!force) {
        // The output device reports the format the virtual device gave it a
        // moment ago: both already run it, and stopping the output device to
        // set up the same again would interrupt the sound just started.
        const uint32_t total = GetBufferCount(outputDevice) > 1 ? GetTotalChannels(outputDevice) : channelCount;
        const hal::StreamDescription virtualFormat = GetPhysicalFormat(virtualDevice, 0);
        if (virtualFormat.sampleRate == rate && virtualFormat.channelsPerFrame == total && RunsFormat(rate, total)) {
            TLOG_DEBUG("The virtual device already runs " << rate << " Hz, " << total << " channels");
            return StartIfEngineRuns();
        }
    }
    if (IsRunning())
        Stop();
    // The render cycle reads the descriptor: it is refreshed once the device stopped.
    RefreshStreamFormat(outputDevice);
    if (GetBufferCount(outputDevice) > 1)
        channelCount = GetTotalChannels(outputDevice);
    // An output device with too many channels is asked for kMaxChannels at the same rate. The code
    // continues with kMaxChannels whatever that request returns.
    if (channelCount > kMaxChannels) {
        TLOG_INFO("Output device channels restricted to " << kMaxChannels << " (was " << channelCount << ")");
        SetPhysicalFormat(outputDevice, rate, kMaxChannels, 0);
        RunRunLoop();
        channelCount = kMaxChannels;
    }
    // If the virtual device refuses the output device's format, the direction is reversed: the
    // output device is forced to follow the virtual device's current format.
    if (SetPhysicalFormat(virtualDevice, rate, channelCount, 32) != hal::kOk) {
        TLOG_WARN("Failed setting Tavro processor to " << rate << " SR and " << channelCount << " channels");
        return MatchTavroDeviceFormat(true);
    }
    TLOG_DEBUG("Init filter sr = " << rate << " Hz, chs = " << channelCount << ", frames = " << kBlockFrames);
    // The last argument is the rate times 0.1, truncated: 44100 Hz gives 4410.
    if (!Setup(uint32_t(rate), kBlockFrames, channelCount, uint32_t(rate * 0.1))) {
        TLOG_FATAL("Failed initializing filtering engine!");
        return 1;
    }
    SetChannels(channelCount);
    // A stopped engine, or a failed engine state query, leaves the output device stopped and
    // returns 0.
    uint32_t running = 0;
    if (GetEngineState(running) == tavro::kIOReturnSuccess && running != 0)
        return Start();
    return 0;
}

// Reads the virtual device's stream 0 format and makes the output device and engine follow it,
// unless they already run it. In that case it only starts the device if the driver's engine runs.
int TavroPlayThrough::MatchTavroDeviceFormat(bool force)
{
    TLOG_DEBUG("TavroPlayThrough::MatchTavroDeviceFormat()");
    std::lock_guard<tavro::CRecursivePIMutex> guard(formatLock);
    MatchDepthGuard depth(matchDepth);
    if (depth.previous() > 0 && !force) {
        TLOG_DEBUG("TavroPlayThrough::MatchTavroDeviceFormat() recursive guard! returning");
        return 0;
    }
    const hal::StreamDescription format = GetPhysicalFormat(virtualDevice, 0);
    if (RunsFormat(format.sampleRate, format.channelsPerFrame)) {
        // Already followed (the notification thread does it before a stream
        // starts): stopping and starting again would only interrupt the sound.
        TLOG_DEBUG("The output device already runs " << format.sampleRate << " Hz, " << format.channelsPerFrame << " channels");
        return StartIfEngineRuns();
    }
    return ApplyTavroDeviceFormat(format.sampleRate, format.channelsPerFrame);
}

// Called by the notification thread before Start. The driver call is made before formatLock is
// taken. A failed call or a zero rate or channel count changes nothing and returns 0, and the
// fraction is not used.
int TavroPlayThrough::FollowTavroDeviceFormat()
{
    uint32_t rate = 0, fraction = 0, channelCount = 0;
    if (GetAcceptedFormat(rate, fraction, channelCount) != tavro::kIOReturnSuccess || rate == 0 || channelCount == 0)
        return 0;
    std::lock_guard<tavro::CRecursivePIMutex> guard(formatLock);
    if (outputDevice.id == hal::kNoDevice || RunsFormat(rate, channelCount))
        return 0;
    TLOG_DEBUG("TavroPlayThrough::FollowTavroDeviceFormat(): the virtual device runs " << rate << " Hz, " << channelCount
                                                                                      << " channels");
    return ApplyTavroDeviceFormat(rate, channelCount);
}

// True only when the engine's rate and channel count match and the output device's physical rate
// equals rate exactly. The stream 0 channel check is skipped for multi-buffer devices, whose
// channel count is a total.
bool TavroPlayThrough::RunsFormat(double rate, uint32_t channelCount)
{
    if (outputDevice.id == hal::kNoDevice || rate <= 0 || SampleRate() != uint32_t(rate) || channels != channelCount)
        return false;
    const hal::StreamDescription current = GetPhysicalFormat(outputDevice, 0);
    return current.sampleRate == rate && (GetBufferCount(outputDevice) > 1 || current.channelsPerFrame == channelCount);
}

// Returns 0 without starting when the engine is stopped or its state cannot be read; otherwise
// returns Start's result.
int TavroPlayThrough::StartIfEngineRuns()
{
    uint32_t running = 0;
    if (GetEngineState(running) == tavro::kIOReturnSuccess && running != 0)
        return Start();
    return 0;
}

// Order matters: stop, set the output device format, pause for notifications, re-read the
// descriptor, report the change, then set up the engine and channels before any start. The setup
// callback gets the rate truncated to whole hertz.
int TavroPlayThrough::ApplyTavroDeviceFormat(double rate, uint32_t channelCount)
{
    std::lock_guard<tavro::CRecursivePIMutex> guard(formatLock);
    if (IsRunning())
        Stop();
    TLOG_DEBUG("Setting output device format SR = " << rate << ", CH = " << channelCount);
    if (const hal::Status error = SetPhysicalFormat(outputDevice, rate, channelCount, 0); error != hal::kOk) {
        TLOG_ERROR("SetFormat failed for audio device " << outputDevice.id << " (err = " << error << ")");
        return 1;
    }
    RunRunLoop();
    RefreshStreamFormat(outputDevice);
    if (setupCallback != nullptr)
        setupCallback->setupChanged(uint32_t(rate), channelCount, 0);
    TLOG_DEBUG("Init filter sr = " << rate << " Hz, chs = " << channelCount << ", frames = " << kBlockFrames);
    if (!Setup(uint32_t(rate), kBlockFrames, channelCount, uint32_t(rate * 0.1)))
        TLOG_FATAL("Failed initializing filtering engine!");
    SetChannels(channelCount);
    return StartIfEngineRuns();
}

int TavroPlayThrough::Start()
{
    // Taken before the running check, so a start from the notification thread cannot interleave
    // with a format change.
    std::lock_guard<tavro::CRecursivePIMutex> guard(formatLock);
    TLOG_DEBUG("TavroPlayThrough::Start()");
    // Returns 0 when the device already runs or none is chosen, leaving outputUsable unchanged.
    if (IsRunning() || outputDevice.id == hal::kNoDevice)
        return 0;
    const int result = StartLocked();
    // A device that refuses to start fetches nothing until a start succeeds.
    outputUsable = result == 0;
    DeclareFetching();
    return result;
}

// Returns 0 once the device reports running, otherwise 1 with the IOProc destroyed.
int TavroPlayThrough::StartLocked()
{
    const hal::DeviceId id = outputDevice.id;
    TLOG_DEBUG("Settings frame size " << kBlockFrames << " to device " << id);
    // The frame size is set once, before all attempts.
    SetBufferFrameSize(outputDevice, kBlockFrames);

    // attempt is only advanced in the catch. Each failure destroys the IOProc, so the next attempt
    // creates it again and repeats the per-IOProc resets below.
    for (int attempt = 0;; ) {
        try {
            auto device = system.device(id);
            if (ioProc == hal::kNoIOProc) {
                TLOG_DEBUG("Starting device " << id << " trying " << attempt << "...");
                hal::IOProcId created = hal::kNoIOProc;
                const hal::Status status =
                    device ? device->createIOProc(&TavroPlayThrough::RenderProc, this, created) : hal::kErrUnknownDevice;
                if (status != hal::kOk) {
                    TLOG_ERROR("AudioDeviceCreateIOProcID failed for audio device " << id << " (err = " << status << ")");
                    throw kStartAttemptFailed;
                }
                ioProc = created;
                // The first cycle re-anchors the time base and resets the driver's
                // stream, and moves next to the driver's real-time thread.
                resyncPending = true;
                pendingProcessor.store(DriverProcessor(), std::memory_order_release);
                hostTimeOffset = 0;
                // Clears audio that a render cycle might otherwise read from before the start.
                if (sharedBuffer != nullptr)
                    std::memset(sharedBuffer, 0, sharedBufferSize);
                ResetAll();
            }
            if (!device || device->start(ioProc) != hal::kOk) {
                TLOG_ERROR("AudioDeviceStart failed for audio device " << id);
                throw kStartAttemptFailed;
            }
            break;
        } catch (EResult) {
            if (++attempt >= kStartAttempts)
                return 1;
            ClearIO();
            sleepMilliseconds(250);
        }
    }

    if (WaitForDeviceRunningStatus(true))
        return 0;
    TLOG_ERROR("WaitForDeviceRunningStatus(start) timed out for audio device " << id);
    ClearIO();
    return 1;
}

int TavroPlayThrough::Stop()
{
    std::lock_guard<tavro::CRecursivePIMutex> guard(formatLock);
    TLOG_DEBUG("TavroPlayThrough::Stop()");
    if (!IsRunning())
        return 0;
    TLOG_DEBUG("Stopping device " << outputDevice.id);
    // The driver is told the stream stopped before the device is stopped.
    StateUserClient(0);  // the driver re-anchors its clock at the next block fetched
    if (auto device = system.device(outputDevice.id))
        device->stop(ioProc);
    if (!WaitForDeviceRunningStatus(false))
        TLOG_ERROR("WaitForDeviceRunningStatus(stop) timed out for audio device " << outputDevice.id);
    ClearIO();
    // Returns 1 after stopping a running device and 0 when nothing ran.
    return 1;
}

void TavroPlayThrough::ClearIO()
{
    TLOG_DEBUG("TavroPlayThrough::ClearIO()");
    // ioProc is cleared even when destroying it fails, so a later start always creates a new one.
    if (ioProc != hal::kNoIOProc) {
        auto device = system.device(outputDevice.id);
        const hal::Status status = device ? device->destroyIOProc(ioProc) : hal::kErrUnknownDevice;
        if (status != hal::kOk)
            TLOG_WARN("AudioDeviceDestroyIOProcID failed " << status);
    }
    ioProc = hal::kNoIOProc;
}

bool TavroPlayThrough::IsRunning()
{
    if (outputDevice.id == hal::kNoDevice)
        return false;
    auto device = system.device(outputDevice.id);
    uint32_t running = 0;
    // An unreadable status counts as not running, so a wait for the stop succeeds at once when the
    // device cannot be queried.
    if (!device || device->isRunning(running) != hal::kOk) {
        TLOG_WARN("IsRunning(): AOGPD failed for audio device " << outputDevice.id);
        return false;
    }
    return running != 0;
}

bool TavroPlayThrough::WaitForDeviceRunningStatus(bool running)
{
    // Returns true as soon as the status matches; the first poll has no pause before it.
    for (int poll = 0; poll < kRunningPolls; ++poll) {
        if (IsRunning() == running)
            return true;
        sleepMilliseconds(10);
    }
    return false;
}

void TavroPlayThrough::setVolume(uint32_t value)
{
    TLOG_DEBUG("TavroPlayThrough::setVolume(" << value << ")");
    if (outputDevice.id == hal::kNoDevice)
        return;
    // Maps 0 to 65535 linearly onto -60 to 0 dB: 65535 gives 0 dB and 32767 gives about -30 dB.
    const float decibels = (float(value) / 65535.0f - 1.0f) * 60.0f;
    if (SetVolumeDecibels(outputDevice, decibels) != hal::kOk)
        TLOG_WARN("Failed setting output device volume scalar!");
}

void TavroPlayThrough::setMute(bool mute)
{
    TLOG_DEBUG("TavroPlayThrough::setMute(" << (mute ? 1 : 0) << ")");
    if (outputDevice.id == hal::kNoDevice)
        return;
    if (SetMuteState(outputDevice, mute) != hal::kOk)
        TLOG_WARN("Failed setting output device mute!");
}

int TavroPlayThrough::SetChannelRouting(uint32_t inputChannel, uint32_t outputChannel)
{
    // Each output channel takes exactly one input as a one-bit mask, which replaces any earlier
    // mask. For example (2, 0) stores 4 in routing[0]. An index out of range returns 2 and changes
    // nothing.
    if (inputChannel < kMaxChannels && outputChannel < kMaxChannels) {
        routing[outputChannel].store(1u << inputChannel, std::memory_order_relaxed);
        return 0;
    }
    TLOG_WARN("SetChannelRouting(" << inputChannel << "," << outputChannel << ")");
    return 2;
}
