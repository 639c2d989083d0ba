#pragma once
// One audio device of the layer: its properties, its IO procedures and the
// hooks through which a provider (simulated, real, virtual) backs it.
//
// The base class keeps the device's state (formats, buffer size, volume
// elements, mute) and implements every getter and the format negotiation of
// the setters; a provider overrides the apply* hooks to carry a change to the
// hardware (and may refuse it) and startIO/stopIO to run the IO thread, which
// calls renderCycle once per buffer.
//
// Threading: the getters and setters may be called from any thread; they take
// the device's state lock, never while a provider hook runs. renderCycle runs
// on the IO thread only and takes no lock and allocates nothing. Changes are
// announced through the AudioSystem's notification thread.

#include "tavro/hal/CycleTimes.h"
#include "tavro/hal/Types.h"

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavro::hal {

class AudioSystem;

/// One volume control element (the master element or a channel).
struct VolumeElement {
    bool settable = true;
    float decibels = 0.0f;
    float minimumDecibels = -96.0f;
    float maximumDecibels = 0.0f;
};

/// One output stream: its hardware format and the formats it can take.
struct StreamState {
    StreamDescription physicalFormat;
    std::vector<RangedFormat> availableFormats;
};

/// Everything the model knows about a device.
struct DeviceState {
    std::string name;
    std::string uniqueIdentifier;
    std::vector<StreamState> streams;  ///< output streams, in order
    std::uint32_t bufferFrameSize = 512;
    std::uint32_t bufferFrameSizeMinimum = 16;
    std::uint32_t bufferFrameSizeMaximum = 8192;
    std::uint32_t safetyOffset = 0;                      ///< frames
    std::optional<VolumeElement> masterVolume;           ///< element 0
    std::vector<std::optional<VolumeElement>> channelVolumes;  ///< element n at index n - 1
    std::optional<bool> mute;                            ///< master element mute, when present
};

/// What a device's IO thread measured since the device was made.
struct IOFigures {
    /// The stages of one IO cycle: how late it started against its schedule,
    /// the IO procedures, and the provider's own work after them.
    enum Stage : std::size_t { kStart, kProcedures, kProvider, kStageCount };
    static const char* stageName(std::size_t stage);
    std::uint64_t cycles = 0;
    std::uint64_t lateCallbacks = 0;  ///< cycles that started a whole buffer period or more after their time
    CycleTimes<kStageCount>::Report times;  ///< over the whole run (ns)
};

/// Total output channels of all streams.
std::uint32_t totalChannels(const DeviceState& state);

class Device {
public:
    explicit Device(DeviceState initial);
    virtual ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    /// The id the AudioSystem gave this device (kNoDevice before attaching).
    DeviceId id() const { return id_.load(std::memory_order_acquire); }

    std::string name() const;
    std::string uniqueIdentifier() const;
    /// A copy of the whole state (tools, tests).
    DeviceState snapshot() const;

    Status streamCount(Direction direction, std::uint32_t& count) const;
    /// One buffer per stream: its channels and its byte size at the current
    /// buffer frame size (float32 samples).
    Status streamConfiguration(Direction direction, std::vector<BufferShape>& buffers) const;
    /// The hardware format of a stream.
    Status physicalFormat(Direction direction, std::uint32_t stream, StreamDescription& format) const;
    /// The format IO procedures see for a stream: float32 interleaved.
    Status streamFormat(Direction direction, std::uint32_t stream, StreamDescription& format) const;
    /// Available physical formats of one stream, or of all streams in order
    /// with kAllStreams.
    static constexpr std::uint32_t kAllStreams = 0xFFFFFFFFu;
    Status availablePhysicalFormats(Direction direction, std::uint32_t stream,
                                    std::vector<RangedFormat>& formats) const;
    Status nominalSampleRate(double& rate) const;
    Status bufferFrameSize(std::uint32_t& frames) const;
    Status safetyOffset(Direction direction, std::uint32_t& frames) const;
    /// Non-zero while the IO thread runs.
    virtual Status isRunning(std::uint32_t& running) const;
    /// The IO thread's counters and worst stage times (any thread, lock-free;
    /// all zero for a provider that does not measure its cycles).
    IOFigures ioFigures() const;
    Status volumeDecibels(Direction direction, std::uint32_t element, float& decibels) const;
    Status isVolumeSettable(Direction direction, std::uint32_t element, bool& settable) const;
    Status mute(Direction direction, std::uint32_t element, std::uint32_t& muted) const;

    /// Sets a stream's hardware format. Zero fields of `request` are
    /// wildcards: the first available format that fits the non-zero fields
    /// wins, preferring the current values for the wildcard fields.
    Status setPhysicalFormat(Direction direction, std::uint32_t stream, const StreamDescription& request);
    /// Sets every stream to the rate (keeping the other fields where possible).
    Status setNominalSampleRate(double rate);
    Status setBufferFrameSize(std::uint32_t frames);
    /// Clamps to the element's range.
    Status setVolumeDecibels(Direction direction, std::uint32_t element, float decibels);
    Status setMute(Direction direction, std::uint32_t element, std::uint32_t muted);

    /// IO procedures: at most kMaxIOProcs per device.
    static constexpr std::size_t kMaxIOProcs = 8;
    Status createIOProc(IOProc proc, void* clientData, IOProcId& id);
    /// Stops the procedure if needed; after return it is never called again
    /// (unless called from inside the procedure itself).
    Status destroyIOProc(IOProcId id);
    /// Starts the procedure; the device runs while any of its procedures is
    /// started. Asynchronous: the running state follows soon after.
    Status start(IOProcId id);
    Status stop(IOProcId id);

protected:
    // Provider hooks, called on the caller's thread without the state lock.
    // Returning non-zero refuses the change and leaves the state as it was.
    virtual Status applyPhysicalFormat(std::uint32_t stream, const StreamDescription& format);
    virtual Status applyBufferFrameSize(std::uint32_t frames);
    virtual Status applyVolume(std::uint32_t element, float decibels);
    virtual Status applyMute(bool muted);
    /// Begin calling renderCycle from an IO thread (called when the first
    /// procedure starts). The provider calls setRunning(true) once it runs.
    virtual Status startIO() = 0;
    /// Stop calling renderCycle (the last procedure stopped, or the device is
    /// going away). `fromIOThread` is true when called from inside a cycle:
    /// the provider must not wait for its IO thread then.
    virtual void stopIO(bool fromIOThread) = 0;

    /// IO thread: zero the buffers, then call every started procedure.
    void renderCycle(const TimeStamp& now, const TimeStamp& outputTime, BufferList& buffers) noexcept;
    /// IO thread, at the end of a cycle: how late it started (ns after its
    /// scheduled time), the provider's own work around renderCycle (ns), and
    /// the buffer period (ns); a start a whole period late counts as a late
    /// callback.
    void cycleMeasured(std::uint64_t startDelay, std::uint64_t providerWork, std::uint64_t period) noexcept;

    /// Records the running state and announces a change (not from a cycle).
    void setRunning(bool running);
    /// A change made by the hardware itself: records the new format and
    /// announces it as the setters do.
    void externalPhysicalFormat(std::uint32_t stream, const StreamDescription& format);
    /// Replaces the available formats of a stream and announces it.
    void externalAvailableFormats(std::uint32_t stream, std::vector<RangedFormat> formats);
    /// Records an outside volume or mute change and announces it.
    void externalVolume(std::uint32_t element, float decibels);
    void externalMute(bool muted);
    /// Posts a change to the listeners (no-op while detached).
    void notify(Property property, std::uint32_t channel = kMasterElement,
                Direction direction = Direction::Output) const;
    /// Stops IO for good: every procedure is stopped (used when the device goes).
    void stopAllIO();
    /// Restarts a running IO thread so that it picks up a new format or buffer
    /// size (no-op when nothing is started or when called from a cycle).
    void restartIO();

    bool isIOThread() const;
    /// Whether any procedure is started (IO thread may read).
    bool anyStarted() const { return startedCount_.load(std::memory_order_acquire) > 0; }

    mutable std::mutex stateMutex_;
    DeviceState state_;

private:
    friend class AudioSystem;
    void attached(AudioSystem* system, DeviceId id);
    void detached();
    void announceFormatChange(std::uint32_t stream, const StreamDescription& before,
                              const StreamDescription& after) const;

    std::atomic<DeviceId> id_{kNoDevice};
    mutable std::mutex systemMutex_;
    AudioSystem* system_ = nullptr;

    struct ProcSlot {
        std::atomic<IOProc> proc{nullptr};
        std::atomic<void*> clientData{nullptr};
        std::atomic<bool> started{false};
        IOProcId id = kNoIOProc;  // guarded by ioMutex_
    };
    std::array<ProcSlot, kMaxIOProcs> procs_;
    std::mutex ioMutex_;  // serialises create/destroy/start/stop
    IOProcId nextProcId_ = 1;
    std::atomic<int> startedCount_{0};
    std::atomic<std::uint64_t> renderSequence_{0};  // odd while a cycle runs (one IO thread per device)
    std::uint64_t proceduresTime_ = 0;  // IO thread: the last renderCycle's procedures (ns)
    CycleTimes<IOFigures::kStageCount> cycleTimes_;
    std::atomic<std::uint64_t> lateCallbacks_{0};
    std::atomic<bool> running_{false};
    std::atomic<bool> gone_{false};
};

}  // namespace tavro::hal
