#pragma once
// CAPC::CImpl: what exists while the processor control is connected: the
// power handler, the worker thread "Filter disposer" with the bridge to the
// message thread, the play-through (which is also the filtering engine) and
// the filter collector, plus the filter hand-over between the message thread
// and the render thread.

#include "tavro/APC.h"
#include "tavro/SystemPowerHandler.h"
#include "tavro/TavroPlayThrough.h"
#include "tavro/filter/FIIRFilter.h"
#include "tavro/soundserver/SinkKeeper.h"

#include "events/EventChannel.h"
#include "events/Events.h"
#include "events/GuiEvents.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>
#include <string>

namespace apcontrol {

/// The message-thread side: three transport-8 handlers that call the
/// control's listeners. Records reach it through post().
class CGUIBridge : public event::CGUIEventsHandler,
                   public event::CEventHandler<CTavroDeviceConnectedState, event::transport::kGui>,
                   public event::CEventHandler<CDevicePropertyChanged, event::transport::kGui>,
                   public event::CEventHandler<CDevicesUpdated, event::transport::kGui> {
public:
    CGUIBridge(CAPC* owner, CAPC::CImpl* impl) : m_owner(owner), m_impl(impl) {}
    void handle(const CTavroDeviceConnectedState& state) override;
    void handle(const CDevicePropertyChanged&) override;
    void handle(const CDevicesUpdated&) override;

private:
    CAPC* m_owner;
    CAPC::CImpl* m_impl;  ///< the implementation this bridge belongs to
};

/// The worker side: the thread "Filter disposer" waits on channel 2 (100 ms)
/// and forwards the connected-state records to the message thread.
class CRTEventHandler : public event::CEventHandler<CTavroDeviceConnectedState, event::transport::kWorker>,
                        public juce::Thread {
public:
    CRTEventHandler(CAPC* owner, CAPC::CImpl* impl);
    ~CRTEventHandler() override;
    void handle(const CTavroDeviceConnectedState& state) override;
    void run() override;

    CGUIBridge& gui() { return m_gui; }

private:
    event::CEventChannel* m_channel = nullptr;  ///< channel 2, consumer
    CGUIBridge m_gui;
};

/// Counts the clear records the render thread has taken (a second transport-0
/// handler, registered after the play-through's, so it runs after the
/// engine's ClearAllFilters). One relaxed atomic increment on the render thread.
class CClearAcknowledger : public event::CEventHandler<CDspClearAllFiltersEvent, event::transport::kRealTime> {
public:
    void handle(const CDspClearAllFiltersEvent&) override { m_seen.fetch_add(1, std::memory_order_release); }
    uint64_t seen() const { return m_seen.load(std::memory_order_acquire); }

private:
    std::atomic<uint64_t> m_seen{0};
};

class CAPC::CImpl : public ISetupChangedCallback, public IDriverConnectionCallback {
public:
    explicit CImpl(CAPC& owner);
    ~CImpl() override;
    CImpl(const CImpl&) = delete;
    CImpl& operator=(const CImpl&) = delete;

    /// The output device took over the virtual device's format.
    void setupChanged(uint32_t sampleRate, uint32_t channels, uint32_t bitsPerChannel) override;
    /// The daemon came back (notification thread): the new virtual device
    /// becomes the default output again when the settings say so.
    void driverReconnected() override;

    // Filter hand-over (message thread).
    EResult loadFilterFile(const std::string& path);
    void removeAllFilters();
    void installKind(tavro::filter::InstalledKind kind);
    bool postFilterHandle(int32_t sampleRate, FiirHandle handle, int32_t channel, bool discard);

    /// How long removeAllFilters waits for the render thread to let go of its
    /// filters: 16 render cycles of 512 frames at the current rate (170 ms at
    /// 48 kHz). Then audio is stopped and the handles are taken back directly.
    uint32_t clearWaitMilliseconds() const;

    /// The output device's current format while the play-through streams, else zeros.
    DeviceFormat currentOutputFormat() const;

    /// Whether the driver connection is up (the virtual device is known).
    bool driverConnected() const { return playThrough && playThrough->GetTavroDeviceId() != tavro::hal::kNoDevice; }

    CAPC& owner;
    std::unique_ptr<SystemPowerHandler> powerHandler;
    std::unique_ptr<CRTEventHandler> rtEvents;
    std::unique_ptr<TavroPlayThrough> playThrough;
    tavro::filter::CFIIRFilter collector;
    std::unique_ptr<CClearAcknowledger> clearAcknowledger;
    /// The output "Tavro Audio Processor" in the sound server while the
    /// virtual device exists (made once the driver is connected).
    std::unique_ptr<tavro::soundserver::SinkKeeper> sinkKeeper;
    std::string filterName;
    std::string deviceName;
    tavro::hal::DeviceId deviceId = tavro::hal::kNoDevice;

private:
    /// Runs `work` while audio is stopped and no render cycle can start,
    /// after applying the records still queued for the render thread (so
    /// they can never act on a handle later). False, running nothing, when
    /// audio runs.
    template <typename Work>
    bool whileAudioStopped(Work&& work);
    /// Applies the records queued on channel 0 (audio stopped only).
    void applyQueuedRecords();
    /// Stops audio, takes every handle out of the engine directly and
    /// restarts audio when the driver still streams; for when the render
    /// thread cannot be reached.
    void takeFiltersBackByForce();

    uint64_t m_clearsPosted = 0;
};

}  // namespace apcontrol
