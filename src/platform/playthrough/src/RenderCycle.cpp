// TavroPlayThrough: the render cycle, the output device's IO procedure, and
// the two real-time event handlers it runs between blocks.
//
// Threading: the output device's IO thread only. Nothing here allocates or
// locks (apart from the uncontended registry lock of transport 0 while
// records are dispatched); the only wait is the driver's answer, bounded by
// the device's deadline where it gives one. Each stage's time is kept for
// other threads to read (RenderTimes), never logged here. Log lines are built
// only when DEBUG is enabled.

#include "tavro/TavroPlayThrough.h"

#include "tavro/Log.h"
#include "tavro/hal/HostTime.h"

#include <cstring>

namespace hal = tavro::hal;

namespace {

void silence(hal::BufferList& output) noexcept
{
    for (uint32_t i = 0; i < output.count && i < hal::kMaxBuffers; ++i)
        if (output.buffers[i].data != nullptr)
            std::memset(output.buffers[i].data, 0, output.buffers[i].byteSize);
}

}  // namespace

hal::Status TavroPlayThrough::RenderProc(hal::DeviceId, const hal::TimeStamp& now, const hal::TimeStamp& outputTime,
                                         hal::BufferList& output, void* clientData) noexcept
{
    static_cast<TavroPlayThrough*>(clientData)->RenderCycle(now, outputTime, output);
    return hal::kOk;
}

/// The time since the previous lap, into one stage of the cycle's record.
class TavroPlayThrough::StageClock {
public:
    StageClock() noexcept : start_(hal::hostTimeNow()), last_(start_) {}
    void lap(std::size_t stage) noexcept
    {
        const uint64_t now = hal::hostTimeNow();
        stages[stage] = now - last_;
        last_ = now;
    }
    uint64_t start() const noexcept { return start_; }
    uint64_t last() const noexcept { return last_; }

    std::array<uint64_t, TavroPlayThrough::kRenderStageCount> stages{};

private:
    uint64_t start_;
    uint64_t last_;
};

const char* TavroPlayThrough::RenderStageName(std::size_t stage)
{
    static const char* const names[kRenderStageCount] = {"drain", "resync", "fetch", "mix", "filter", "spread"};
    return stage < kRenderStageCount ? names[stage] : "?";
}

TavroPlayThrough::RenderCounters TavroPlayThrough::GetRenderCounters() const
{
    RenderCounters counters;
    counters.cycles = renderCycles.load(std::memory_order_relaxed);
    counters.lateCycles = lateCycles.load(std::memory_order_relaxed);
    counters.failedFetches = failedFetches.load(std::memory_order_relaxed);
    counters.lastLateStart = lastLateStart.load(std::memory_order_relaxed);
    return counters;
}

void TavroPlayThrough::RenderCycle(const hal::TimeStamp& now, const hal::TimeStamp& outputTime, hal::BufferList& output) noexcept
{
    if (pendingProcessor.load(std::memory_order_relaxed) != kNoProcessor)
        JoinDriverProcessor();
    StageClock clock;
    const double rate = outputDevice.format.sampleRate > 0 ? outputDevice.format.sampleRate : 48000.0;
    const uint64_t period = uint64_t(double(kBlockFrames) * 1e9 / rate);
    // Where the device says when the cycle must be done, the driver gets the
    // first part of the time left and filtering the rest.
    uint64_t driverDeadline = 0;
    if ((now.flags & hal::kTimeStampDeadlineValid) != 0) {
        const uint64_t reserve = uint64_t(double(period) * kWorkReserveShare);
        driverDeadline = now.deadline > reserve ? now.deadline - reserve : 1;
    }
    RenderBlock(outputTime, output, driverDeadline, clock);
    const uint64_t total = hal::hostTimeNow() - clock.start();
    renderTimes.record(clock.stages, total);
    renderCycles.fetch_add(1, std::memory_order_relaxed);
    if (total > period) {
        lastLateStart.store(clock.start(), std::memory_order_relaxed);
        lateCycles.fetch_add(1, std::memory_order_relaxed);
    }
}

void TavroPlayThrough::RenderBlock(const hal::TimeStamp& outputTime, hal::BufferList& output, uint64_t driverDeadline,
                                   StageClock& clock) noexcept
{
    // Filter hand-over records queued by the control side, applied between blocks.
    while (event::dispatchNext(rtReader) == event::kDispatched) {
    }
    clock.lap(kStageDrain);

    const uint64_t now = clock.last();
    uint64_t hostTime = now;
    if ((outputTime.flags & hal::kTimeStampHostTimeValid) != 0) {
        if (resyncPending) {
            hostTimeOffset = int64_t(now) - int64_t(outputTime.hostTime);
            TLOG_DEBUG("Timestamp offset = " << hostTimeOffset << ", aTime = " << now);
        }
        hostTime = outputTime.hostTime + uint64_t(hostTimeOffset);
    }
    const bool anchoring = resyncPending;
    if (resyncPending) {
        resyncPending = false;
        ResetStream(driverDeadline);
    }
    clock.lap(kStageResync);

    uint32_t flags = 0, offset = 0;
    const tavro::IOReturn result = GetAudioData(channels * kBlockFrames * 4, hostTime, flags, offset, driverDeadline);
    clock.lap(kStageFetch);
    if ((flags & (tavro::kAudioDataFlagResync | tavro::kAudioDataFlagResyncAlternate)) != 0) {
        resyncPending = true;
        silence(output);
        return;
    }
    silence(output);
    if (result != tavro::kIOReturnSuccess) {
        // The driver answers the first fetch after a restart with no frames
        // (it anchors its clock then), and "not ready" while its engine is
        // stopped (streaming stops soon after): neither loses audio.
        if (!(anchoring && result == tavro::kIOReturnNoFrames) && result != tavro::kIOReturnNotReady)
            failedFetches.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const uint32_t bytesPerFrame = outputDevice.format.bytesPerFrame;
    if (output.count == 0 || bytesPerFrame == 0 || output.buffers[0].byteSize / bytesPerFrame != kBlockFrames)
        return;
    if ((flags & tavro::kAudioDataFlagBlockCopied) == 0)
        return;
    uint32_t firstFrame = 0;
    if ((flags & tavro::kAudioDataFlagOffsetValid) != 0) {
        firstFrame = offset / bytesPerFrame;
        if (firstFrame > kBlockFrames - 1)
            return;
    }
    // The format matching keeps these in step; a mismatch is silence, never a
    // write beyond the buffers.
    if (channels == 0 || channels > kMaxChannels || processBuffer.size() < std::size_t(channels) * kBlockFrames ||
        sharedBuffer == nullptr)
        return;

    uint32_t masks[kMaxChannels];
    for (uint32_t i = 0; i < kMaxChannels; ++i)
        masks[i] = routing[i].load(std::memory_order_relaxed);
    float* block = processBuffer.data();
    MixChannels(static_cast<const float*>(sharedBuffer), block, firstFrame, kBlockFrames, channels, channels, masks);
    clock.lap(kStageMix);

    FiirHandle retired[kMaxChannels] = {};
    for (uint32_t c = 0; c < channels; ++c)
        ProcessChannel(block, block, kBlockFrames, c, channels, &retired[c]);
    clock.lap(kStageFilter);

    uint32_t next = 0;
    for (uint32_t b = 0; b < output.count && b < hal::kMaxBuffers && next < channels; ++b) {
        hal::Buffer& buffer = output.buffers[b];
        const uint32_t n = buffer.channels;
        if (n == 0 || buffer.data == nullptr)
            continue;
        float* out = static_cast<float*>(buffer.data);
        const uint32_t frames = std::min<uint32_t>(kBlockFrames, buffer.byteSize / (n * 4));
        for (uint32_t k = 0; k < n && next + k < channels; ++k) {
            const float* in = block + next + k;
            for (uint32_t f = 0; f < frames; ++f)
                out[std::size_t(f) * n + k] = in[std::size_t(f) * channels];
        }
        next += n;
    }
    clock.lap(kStageSpread);
}

void TavroPlayThrough::handle(const CDspFilterEvent& event)
{
    TLOG_DEBUG("Setting new filter sr = " << event.sampleRate << " Hz, ch = " << event.channelIndex
                                          << ", handle = " << event.filterHandle << ", discard = " << event.discard);
    SetFilter(uint32_t(event.sampleRate), uint32_t(event.channelIndex), static_cast<FiirHandle>(event.filterHandle));
}

void TavroPlayThrough::handle(const CDspClearAllFiltersEvent&)
{
    ClearAllFilters();
}
