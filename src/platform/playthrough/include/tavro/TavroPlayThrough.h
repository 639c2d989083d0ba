#pragma once
// TavroPlayThrough: the controller's audio path. It connects to the driver
// daemon (user client, notification port, shared IO buffer), follows the
// driver's notifications on its "NotificationThread", keeps the real output
// device and the virtual device at the same format, starts and stops the
// output device, and runs the render cycle as the output device's IO
// procedure: one block fetched with GetAudioData per 512-frame cycle, routed,
// filtered channel by channel (it is the filtering engine) and written out.
//
// When the daemon ends (or stops answering) the notification thread notices
// the hang-up, logs a WARN line, stops the output device and connects again
// with a bounded back-off; once the daemon is back it offers the output
// device's formats again, restores the virtual device's volume and mute, and
// tells its IDriverConnectionCallback. Filters, gains and switches live in the
// engine and stay as they were.
//
// Threading:
// - construction, Init, Shutdown, destruction: a control thread (the
//   processor control), never concurrently with each other; Interrupt: any
//   thread;
// - SetOutputDevice, MatchOutputDeviceFormat, MatchTavroDeviceFormat,
//   FollowTavroDeviceFormat, Start, Stop, IsRunning, setVolume, setMute:
//   control threads and the notification thread; Start, Stop and the format
//   operations hold formatLock;
// - the render cycle (RenderProc) and the two event handlers: the output
//   device's IO thread only. It allocates nothing, takes no lock apart from
//   the uncontended registry lock of transport 0, and waits only for the
//   driver's answers (until the device's deadline leaves half a block for the
//   rest, on devices that give one). Once per start it moves its thread next
//   to the driver's real-time thread (one system call);
// - SetChannelRouting: any thread (one 32-bit store).

#include "events/EventChannel.h"
#include "events/Events.h"
#include "events/Handler.h"
#include "tavro/dsp/FilteringEngine.h"
#include "tavro/driver/Protocol.h"
#include "tavro/driver/UserClientConnection.h"
#include "tavro/hal/AudioSystem.h"
#include "tavro/hal/CycleTimes.h"
#include "tavro/hal/Types.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace apcontrol {

/// Told when the output device took over the virtual device's format.
class ISetupChangedCallback {
public:
    virtual ~ISetupChangedCallback() = default;
    /// Sample rate in Hz, channel count, bits per channel (0: any).
    virtual void setupChanged(uint32_t sampleRate, uint32_t channels, uint32_t bitsPerChannel) = 0;
};

/// Told, on the notification thread, that the connection to the driver daemon
/// was made again after the daemon ended (the virtual device is a new one).
class IDriverConnectionCallback {
public:
    virtual ~IDriverConnectionCallback() = default;
    virtual void driverReconnected() = 0;
};

}  // namespace apcontrol

namespace tavro {

/// A recursive mutex with priority inheritance (a render-priority thread that
/// waits lifts the holder's priority).
class CRecursivePIMutex {
public:
    CRecursivePIMutex();
    ~CRecursivePIMutex();
    CRecursivePIMutex(const CRecursivePIMutex&) = delete;
    CRecursivePIMutex& operator=(const CRecursivePIMutex&) = delete;
    void lock();
    void unlock();
    bool try_lock();

private:
    pthread_mutex_t mutex_;
};

}  // namespace tavro

class TavroPlayThrough;

/// The thread "NotificationThread": receives the driver's notifications with
/// a 100 ms timeout and turns them into Start, Stop, setVolume and setMute.
/// A std::thread (not a juce::Thread) so that the play-through needs no JUCE.
class CNotificationThread {
public:
    explicit CNotificationThread(TavroPlayThrough* owner);
    virtual ~CNotificationThread();
    CNotificationThread(const CNotificationThread&) = delete;
    CNotificationThread& operator=(const CNotificationThread&) = delete;

    void startThread();
    /// Asks the thread to exit (ending a reconnection in progress) and waits
    /// at most `timeoutMilliseconds` for it to finish; true when it did. The
    /// thread is joined in any case.
    bool stopThread(int timeoutMilliseconds);
    bool threadShouldExit() const { return exitRequested_.load(std::memory_order_seq_cst); }
    /// Sleeps up to `milliseconds`; false when the thread was asked to exit.
    bool waitUnlessExiting(int milliseconds);
    bool isThreadRunning() const { return thread_.joinable(); }

protected:
    virtual void run();

private:
    void handleMessage(const tavro::NotificationMessage& message);

    TavroPlayThrough* owner_;
    std::thread thread_;
    std::atomic<bool> exitRequested_{false};
    std::mutex finishedMutex_;
    std::condition_variable finishedChanged_;
    bool finished_ = false;
    std::mutex exitMutex_;
    std::condition_variable exitChanged_;
};

class TavroPlayThrough : public event::CEventHandler<CDspFilterEvent, event::transport::kRealTime>,
                         public event::CEventHandler<CDspClearAllFiltersEvent, event::transport::kRealTime>,
                         public tavrodsp::CFilteringEngine {
public:
    /// Results of Init (and, internally, of a failed Start attempt).
    enum EResult : int {
        kConnected = 0,
        kStartAttemptFailed = 1,
        kNotInstalled = 6,
        kNoSharedMemory = 7,
        kRegisterBufferFailed = 8,
        kNoService = 9,
        kOpenFailed = 10,
        kNotificationPortFailed = 11,
    };

    /// One device as the play-through sees it.
    struct DeviceDescriptor {
        tavro::hal::DeviceId id = tavro::hal::kNoDevice;
        bool isInput = false;
        uint32_t safetyOffset = 0;     ///< frames
        uint32_t bufferFrameSize = 0;  ///< frames
        tavro::hal::StreamDescription format;  ///< what the IO procedure sees (float32 interleaved)
    };

    static constexpr uint32_t kBlockFrames = 512;
    static constexpr uint32_t kMaxChannels = 16;

    /// The render cycle's stages, in the order they run.
    enum RenderStage : std::size_t {
        kStageDrain,   ///< the real-time events of channel 0
        kStageResync,  ///< ResetStream after a resynchronisation
        kStageFetch,   ///< GetAudioData, the round trip to the driver
        kStageMix,     ///< routing into processBuffer
        kStageFilter,  ///< ProcessChannel of every channel
        kStageSpread,  ///< processBuffer to the output buffers
        kRenderStageCount
    };
    static const char* RenderStageName(std::size_t stage);
    /// On a device that gives its cycles a deadline, the render cycle keeps
    /// this share of a block period before the deadline for mixing, filtering
    /// and writing: it waits for the driver (ResetStream and GetAudioData)
    /// until then, and a driver that has not answered gives one silent block.
    static constexpr double kWorkReserveShare = 0.5;
    using RenderTimes = tavro::hal::CycleTimes<kRenderStageCount>;

    /// What the render cycle counted since construction (any thread).
    struct RenderCounters {
        uint64_t cycles = 0;
        uint64_t lateCycles = 0;     ///< cycles whose work took longer than the block period
        uint64_t failedFetches = 0;  ///< cycles whose GetAudioData failed while audio ran
        uint64_t lastLateStart = 0;  ///< host time at which the latest late cycle began (0: none yet)
    };

    explicit TavroPlayThrough(apcontrol::ISetupChangedCallback* setupCallback,
                              tavro::hal::AudioSystem& system = tavro::hal::AudioSystem::shared());
    ~TavroPlayThrough() override;
    TavroPlayThrough(const TavroPlayThrough&) = delete;
    TavroPlayThrough& operator=(const TavroPlayThrough&) = delete;

    // --- connection -------------------------------------------------------------
    /// Connects to the driver; an EResult value (0 connected).
    int Init();
    /// Stops the output device and disconnects; the buffer is freed last.
    void Shutdown();
    /// Makes a connection attempt in progress (Init, or a reconnection) give
    /// up at once instead of waiting for a daemon that does not answer.
    void Interrupt();
    /// Told when a reconnection succeeded (not owned; may be null).
    void SetDriverConnectionCallback(apcontrol::IDriverConnectionCallback* callback) { driverCallback.store(callback); }
    void SetConnectedState(bool connected);
    bool IsInitialised() const;
    bool IsConnected();

    // --- output device ------------------------------------------------------------
    int SetOutputDevice(tavro::hal::DeviceId device);
    int MatchOutputDeviceFormat(bool force);
    int MatchTavroDeviceFormat(bool force);
    /// Before the output device starts for a stream: when the virtual device
    /// runs another format (as the driver has it now) than the output device
    /// and the engine, they take it first. An application that the virtual
    /// device followed starts right after the switch, and the audio layer's
    /// report of the switch may come later than the driver's start notice.
    int FollowTavroDeviceFormat();
    int Start();
    int Stop();
    void ClearIO();
    bool IsRunning();
    bool WaitForDeviceRunningStatus(bool running);
    void setVolume(uint32_t value);
    void setMute(bool mute);
    int SetChannelRouting(uint32_t inputChannel, uint32_t outputChannel);
    /// Tells the driver whether this controller will fetch the virtual
    /// device's blocks (an output device is set up, is present and did not
    /// refuse its last start), when that changed since it last said so. The
    /// driver keeps the device's time by itself sooner when nobody will.
    /// Called on every change here; the processor control calls it when the
    /// device list changed (an output device unplugged or back).
    void DeclareFetching();

    tavro::hal::DeviceId GetOutputDeviceId() const { return outputDevice.id; }
    /// The virtual device while the driver connection is up, else 0 (any thread).
    tavro::hal::DeviceId GetTavroDeviceId() const { return tavroDeviceId.load(std::memory_order_acquire); }
    const DeviceDescriptor& GetOutputDevice() const { return outputDevice; }
    /// The system's default output device as it was before the virtual device existed.
    tavro::hal::DeviceId GetDefaultOutputAtInit() const { return defaultOutputAtInit; }
    uint32_t GetChannels() const { return channels; }
    tavro::hal::AudioSystem& GetAudioSystem() const { return system; }
    /// The render cycle's counters and stage times (any thread, lock-free).
    RenderCounters GetRenderCounters() const;
    const RenderTimes& GetRenderTimes() const { return renderTimes; }
    /// The lock that Start, Stop and the format operations hold. A control
    /// thread that holds it and sees IsRunning() false knows that no render
    /// cycle runs until it lets go (the processor control talks to the
    /// engine directly then).
    tavro::CRecursivePIMutex& GetFormatLock() { return formatLock; }

    // --- driver methods (one stub per method of the user client) -------------------
    tavro::IOReturn OpenUserClient();
    tavro::IOReturn closeUserClient();
    tavro::IOReturn SetAcceptedFormat(uint32_t rateWhole, uint32_t rateFraction, uint32_t channelCount);
    tavro::IOReturn GetAcceptedFormat(uint32_t& rateWhole, uint32_t& rateFraction, uint32_t& channelCount);
    /// Render thread: `deadline` (host time; 0 none) bounds the wait for the driver.
    tavro::IOReturn GetAudioData(uint32_t length, uint64_t hostTime, uint32_t& flags, uint32_t& offset,
                                 uint64_t deadline = 0) noexcept;
    tavro::IOReturn ResetStream(uint64_t deadline = 0) noexcept;
    tavro::IOReturn StateUserClient(uint32_t started);
    tavro::IOReturn RegisterIOBuffer(uint32_t enable, uint64_t address, uint32_t size);
    tavro::IOReturn GetEngineState(uint32_t& running);
    tavro::IOReturn SetAcceptedFormats(const tavro::_SSampleRates& rates);

    // --- render side ------------------------------------------------------------------
    /// The IO procedure registered on the output device (client data: this object).
    static tavro::hal::Status RenderProc(tavro::hal::DeviceId device, const tavro::hal::TimeStamp& now,
                                         const tavro::hal::TimeStamp& outputTime, tavro::hal::BufferList& output,
                                         void* clientData) noexcept;
    void handle(const CDspFilterEvent& event) override;
    void handle(const CDspClearAllFiltersEvent& event) override;

private:
    friend class CNotificationThread;

    class StageClock;
    static constexpr int kNoProcessor = -1000;
    /// The processor the driver's real-time thread keeps to, or -1.
    int DriverProcessor() const;
    /// Render thread: moves it to the processor Start chose, once per start.
    void JoinDriverProcessor() noexcept;
    /// Notification thread: logs the render thread's move and one WARN line
    /// per burst of late cycles, failed fetches or late device callbacks.
    void CheckRenderTiming();
    void RenderCycle(const tavro::hal::TimeStamp& now, const tavro::hal::TimeStamp& outputTime,
                     tavro::hal::BufferList& output) noexcept;
    void RenderBlock(const tavro::hal::TimeStamp& outputTime, tavro::hal::BufferList& output, uint64_t driverDeadline,
                     StageClock& clock) noexcept;
    /// Start's attempts, under formatLock, for a set output device that does not run.
    int StartLocked();
    /// Init's steps 2 to 11: open, port, method 0, the virtual device, the
    /// buffer. Failures are logged FATAL (Init) or DEBUG (reconnection
    /// attempts) and undone; an EResult value.
    int ConnectDriver(bool firstConnection);
    /// The notification thread's answer to a daemon that went away; returns
    /// once connected again or asked to exit.
    void Reconnect();
    /// SetOutputDevice's steps 6 to 10 for the current output device.
    int OfferOutputDeviceFormats();
    /// The output device runs `rate` and the engine and render cycle are set
    /// up for rate x channelCount. Under formatLock.
    bool RunsFormat(double rate, uint32_t channelCount);
    /// MatchTavroDeviceFormat from its step "stop the output device" on, with the format given.
    int ApplyTavroDeviceFormat(double rate, uint32_t channelCount);
    int StartIfEngineRuns();
    void SetChannels(uint32_t count);
    /// Up to nine lookups of the virtual device, `pause` apart; its id or 0.
    tavro::hal::DeviceId FindTavroDevice() const;

    // Platform device operations on the audio layer.
    void InitDescriptor(DeviceDescriptor& descriptor, tavro::hal::DeviceId device, bool isInput);
    void RefreshStreamFormat(DeviceDescriptor& descriptor);
    void SetBufferFrameSize(DeviceDescriptor& descriptor, uint32_t frames);
    uint32_t GetBufferCount(const DeviceDescriptor& descriptor) const;
    uint32_t GetTotalChannels(const DeviceDescriptor& descriptor) const;
    tavro::hal::StreamDescription GetPhysicalFormat(const DeviceDescriptor& descriptor, uint32_t stream) const;
    tavro::hal::Status SetPhysicalFormat(const DeviceDescriptor& descriptor, double sampleRate, uint32_t channelCount,
                                         uint32_t bitsPerChannel);
    std::vector<uint32_t> GetSupportedSampleRates(const DeviceDescriptor& descriptor) const;
    std::vector<uint32_t> GetSupportedChannelCounts(const DeviceDescriptor& descriptor, uint32_t maximum) const;
    tavro::hal::Status SetVolumeDecibels(const DeviceDescriptor& descriptor, float decibels);
    tavro::hal::Status SetMuteState(const DeviceDescriptor& descriptor, bool mute);
    /// Lets the audio layer deliver property changes before the next step.
    static void RunRunLoop();

    tavro::hal::AudioSystem& system;

    // Members, in the order the processor's design lists them.
    DeviceDescriptor virtualDevice;
    DeviceDescriptor outputDevice;
    tavro::hal::DeviceId defaultOutputAtInit = tavro::hal::kNoDevice;
    tavro::hal::IOProcId ioProc = tavro::hal::kNoIOProc;
    uint32_t channels = 0;
    bool service = false;  ///< the driver's service was found
    tavro::driver::UserClientConnection connection;
    bool resyncPending = false;
    bool connected = false;
    void* sharedBuffer = nullptr;
    uint32_t sharedBufferSize = 0;
    std::atomic<uint32_t> routing[kMaxChannels];  ///< per output channel: bit j = input channel j
    event::CRingReader rtReader;
    bool notificationPort = false;  ///< the port is registered with the connection
    CNotificationThread notificationThread;
    tavro::CRecursivePIMutex formatLock;
    tavro::CRecursivePIMutex stateLock;
    apcontrol::ISetupChangedCallback* setupCallback;
    int64_t hostTimeOffset = 0;
    int matchDepth = 0;
    std::vector<float> processBuffer;
    // Under formatLock: the output device was set up and did not refuse its
    // last start; what the driver was last told (a new connection: false).
    bool outputUsable = false;
    bool fetchingDeclared = false;

    tavro::driver::SharedIOBuffer ioBuffer;  ///< the memory behind sharedBuffer

    // Written by the render cycle only, read by anyone.
    RenderTimes renderTimes;
    std::atomic<uint64_t> renderCycles{0};
    std::atomic<uint64_t> lateCycles{0};
    std::atomic<uint64_t> failedFetches{0};
    std::atomic<uint64_t> lastLateStart{0};
    /// Set by Start, taken by the first cycle: the processor to move to (or -1).
    std::atomic<int> pendingProcessor{kNoProcessor};
    /// Set by that cycle, taken by CheckRenderTiming: the processor, or -errno.
    std::atomic<int> renderProcessor{kNoProcessor};
    /// CheckRenderTiming's own state (notification thread).
    struct RenderWatch {
        RenderCounters seen;
        RenderCounters atBurstStart;
        const tavro::hal::Device* device = nullptr;  ///< compared only, never used
        uint64_t lateCallbacks = 0;
        uint64_t lateCallbacksAtBurstStart = 0;
        bool inBurst = false;
        uint64_t burstStart = 0;
        uint64_t lastChange = 0;
        RenderTimes::Report slowest;
    } renderWatch;
    std::atomic<tavro::hal::DeviceId> tavroDeviceId{tavro::hal::kNoDevice};  ///< virtualDevice.id for other threads
    std::atomic<apcontrol::IDriverConnectionCallback*> driverCallback{nullptr};
    std::atomic<bool> reconnecting{false};  ///< the notification thread is connecting again
    // The virtual device's volume and mute as last notified (notification
    // thread only), given to a new virtual device after a reconnection.
    bool volumeKnown = false, muteKnown = false;
    uint32_t lastVolume = 65535;
    bool lastMute = false;
};
