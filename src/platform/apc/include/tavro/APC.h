#pragma once
// apcontrol::CAPC, the processor control: the one object through which the
// user interface drives the audio path. It keeps the list of output devices,
// connects to the driver through the play-through, starts streaming to the
// output device the user chose, passes per-channel gains, delays and filters
// to the filtering engine, and tells its listeners about device and
// connection changes on the message thread.
//
// All real work lives in the implementation object CImpl, which exists only
// while the processor is connected. Before connect() succeeded every
// operation does nothing and returns false, 5, an empty text or zeros
// (setMasterGain returns true).
//
// Threading:
// - the message thread calls almost everything; the start-up job calls
//   getInstance, addListener and connect from a pool thread before the main
//   component uses the object;
// - setFilter, setMinimumPhase run on the message thread, never concurrently
//   with each other;
// - onDevicesChanged, onDeviceSampleRateChanged, onDeviceFormatChanged arrive
//   on the audio system's notification thread; they touch only the device
//   list (under its lock), the play-through's own locked operations, and post
//   messages;
// - listeners are called only on the message thread.

#include "tavro/DeviceEvents.h"
#include "tavro/hal/AudioSystem.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace apcontrol {

/// Results of the processor control's operations.
enum EResult : int {
    kSuccess = 0,
    kFilterUnreadable = 2,  ///< a filter file could not be read
    kNothingToActOn = 5,    ///< not connected, or device or filter not found
    kFailure = 10,          ///< empty name, or the play-through refused
};

/// A device's format: rate in Hz (truncated), channels, bits per channel.
struct DeviceFormat {
    uint32_t sampleRate = 0;
    uint32_t channels = 0;
    uint32_t bitsPerChannel = 0;
    bool operator==(const DeviceFormat& other) const
    {
        return sampleRate == other.sampleRate && channels == other.channels && bitsPerChannel == other.bitsPerChannel;
    }
};

/// Told about device and connection changes; called on the message thread only.
class IDeviceListener {
public:
    virtual ~IDeviceListener() = default;
    /// The device list changed (argument 0).
    virtual void onDevicesUpdated(int reason) = 0;
    /// Streaming started: the output device's current format, true, 0.
    virtual void onProcessorConnected(const DeviceFormat& format, bool connected, int reserved) = 0;
    virtual void onProcessorDisconnected() = 0;
    virtual void onDevicePropertyChanged() = 0;
};

/// One entry of the device list.
struct DeviceEntry {
    tavro::hal::DeviceId id = tavro::hal::kNoDevice;
};

class CAPC : public tavro::CDeviceEvents {
public:
    /// false: the process-wide instance, created on first call (on the shared
    /// audio system). true: deletes the instance if any and returns null.
    static CAPC* getInstance(bool destroy = false);

    /// A processor control on `system` (tests and tools; the application uses getInstance).
    explicit CAPC(tavro::hal::AudioSystem& system);
    /// Stores "DspGain" when connected, then disconnects.
    ~CAPC() override;

    /// Appends the listener unless it is already there (not owned).
    void addListener(IDeviceListener* listener);
    void removeListener(IDeviceListener* listener);

    /// Builds the device list and connects to the driver.
    bool connect();
    /// Makes a connect() in progress on another thread give up at once, or
    /// the next one when none is in progress (any thread; the start-up job
    /// calls it when it is asked to stop).
    void cancelConnect();
    bool isConnected() const;

    EResult setupStreaming(const std::string& deviceName, const DeviceFormat& format);
    bool restartStreaming(const std::string& deviceName, DeviceFormat& format);
    bool restartOnCurrentDevice(std::string& deviceName, DeviceFormat& format);
    EResult getOutputDeviceFormat(std::string& deviceName, DeviceFormat& format);
    bool isTapDefaultOutput();
    bool setTapAsDefaultOutput();
    /// The current filter name and whether its minimum-phase set is installed;
    /// returns whether the engine is filtering.
    bool getFilterState(std::string& filterName, bool& minimumPhase);
    /// The name at that position of the device list (name order).
    bool getDeviceName(std::size_t index, std::string& deviceName);
    std::size_t getDeviceCount();
    std::optional<DeviceEntry> findDevice(const std::string& deviceName);

    /// Gains in dB, delays in ms, per channel from 0.
    bool setChannelGainsAndDelays(const std::vector<float>& gainsDb, const std::vector<float>& delaysMs);
    bool setFilteringEnabled(bool on);
    void setGainDelayEnabled(bool on);
    bool setChannelGain(uint32_t channel, float gainDb);
    bool setChannelDelay(uint32_t channel, float delayMs);
    /// dB.
    float getMasterGain();
    bool setMasterGain(float gainDb);
    DeviceFormat getCurrentOutputFormat();
    std::string getCurrentDeviceName();
    void startEngine();

    // Filter hand-over.
    /// Installs the minimum-phase set (on) or the other one; always true.
    bool setMinimumPhase(bool on);
    /// Loads the filter `name` from the Filters folder ("filter", then "xml");
    /// an empty name removes every filter.
    EResult setFilter(const std::string& name);

    // Device changes (audio system's notification thread).
    void onDevicesChanged(bool changed) override;
    void onDeviceSampleRateChanged(tavro::hal::DeviceId device, bool isInput) override;
    void onDeviceFormatChanged(tavro::hal::DeviceId device, bool isInput) override;

    /// The implementation while connected (tests and tools look inside).
    class CImpl;
    CImpl* impl() const { return m_impl.get(); }

private:
    friend class CImpl;
    friend class CGUIBridge;
    void devicePropertyChanged(tavro::hal::DeviceId device);
    /// Makes the list of output devices afresh (and tells the window).
    void listDevices();
    std::vector<IDeviceListener*> listenersCopy() const;
    DeviceFormat currentFormatOf(tavro::hal::DeviceId device) const;

    tavro::hal::AudioSystem& m_system;
    mutable std::recursive_mutex m_deviceListLock;
    std::unique_ptr<CImpl> m_impl;
    /// The implementation as the notification thread sees it (set once connected).
    std::atomic<CImpl*> m_implView{nullptr};
    std::map<std::string, DeviceEntry> m_devices;
    std::mutex m_connectingLock;
    CImpl* m_connecting = nullptr;  ///< the implementation connect() is making (guarded by m_connectingLock)
    bool m_cancelConnect = false;   ///< guarded by m_connectingLock
    std::string m_currentDeviceName;
    mutable std::mutex m_listenersLock;
    std::vector<IDeviceListener*> m_listeners;
};

/// The format of a device as DeviceFormat: the stream's physical format,
/// rate truncated and clamped to 0..4294967295.
DeviceFormat toDeviceFormat(double sampleRate, uint32_t channels, uint32_t bitsPerChannel);

}  // namespace apcontrol
