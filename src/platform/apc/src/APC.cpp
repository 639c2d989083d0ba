// apcontrol::CAPC: the device list, the connection, streaming set-up, gains
// and delays, the device-change callbacks, and CImpl's life cycle with its
// worker thread and the bridge to the message thread.

#include "APCImpl.h"
#include "StopThread.h"

#include "tavro/Log.h"
#include "tavro/Settings.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace hal = tavro::hal;

namespace apcontrol {

namespace {

constexpr const char* kTavroDeviceIdentifier = "Tavro_Processor";
constexpr std::size_t kMaxDeviceNameBytes = 250;
constexpr std::size_t kMaxReportedNameBytes = 128;

std::mutex& instanceLock()
{
    static std::mutex lock;
    return lock;
}
CAPC*& instancePointer()
{
    static CAPC* instance = nullptr;
    return instance;
}

float decibelsToGain(float decibels) { return std::pow(10.0f, decibels / 20.0f); }

// A gain in dB whose factor is a finite number; anything else (NaN, or 1e30 dB
// from a damaged file) would make every sample of the channel non-finite.
bool usableGain(float decibels) { return std::isfinite(decibelsToGain(decibels)); }

}  // namespace

DeviceFormat toDeviceFormat(double sampleRate, uint32_t channels, uint32_t bitsPerChannel)
{
    DeviceFormat format;
    if (!(sampleRate > 0.0))  // also NaN
        format.sampleRate = 0;
    else if (sampleRate >= 4294967295.0)
        format.sampleRate = std::numeric_limits<uint32_t>::max();
    else
        format.sampleRate = uint32_t(sampleRate);
    format.channels = channels;
    format.bitsPerChannel = bitsPerChannel;
    return format;
}

// --- CGUIBridge (message thread) --------------------------------------------------------

void CGUIBridge::handle(const CTavroDeviceConnectedState& state)
{
    if ((state.connected & 0xFF) != 0) {
        // The bridge's own implementation: a streaming notice can arrive while
        // connect() is still finishing on the start-up job's thread.
        const DeviceFormat format = m_impl->currentOutputFormat();
        for (IDeviceListener* listener : m_owner->listenersCopy())
            listener->onProcessorConnected(format, true, 0);
    } else {
        for (IDeviceListener* listener : m_owner->listenersCopy())
            listener->onProcessorDisconnected();
    }
}

void CGUIBridge::handle(const CDevicePropertyChanged&)
{
    for (IDeviceListener* listener : m_owner->listenersCopy())
        listener->onDevicePropertyChanged();
}

void CGUIBridge::handle(const CDevicesUpdated&)
{
    for (IDeviceListener* listener : m_owner->listenersCopy())
        listener->onDevicesUpdated(0);
}

// --- CRTEventHandler ("Filter disposer") --------------------------------------------------

CRTEventHandler::CRTEventHandler(CAPC* owner, CAPC::CImpl* impl) : juce::Thread("Filter disposer"), m_gui(owner, impl)
{
    m_channel = event::getChannel(event::transport::kWorker, event::CEventChannel::kConsumer);
}

CRTEventHandler::~CRTEventHandler() { stopWithoutForce(*this, 200); }

void CRTEventHandler::handle(const CTavroDeviceConnectedState& state) { m_gui.post(state); }

void CRTEventHandler::run()
{
    // A channel that could not be had (its names taken by another user) is
    // tried again with a back-off; the wait never spins.
    while (!threadShouldExit())
        event::waitAndDispatch(*m_channel, 100);
}

// --- CImpl --------------------------------------------------------------------------------

CAPC::CImpl::CImpl(CAPC& apc) : owner(apc)
{
    powerHandler = std::make_unique<SystemPowerHandler>(&owner);
    powerHandler->startThread(juce::Thread::Priority::normal);
    rtEvents = std::make_unique<CRTEventHandler>(&owner, this);
    rtEvents->startThread(juce::Thread::Priority::low);
    playThrough = std::make_unique<TavroPlayThrough>(this, owner.m_system);
    collector.owner = playThrough.get();
    clearAcknowledger = std::make_unique<CClearAcknowledger>();
}

CAPC::CImpl::~CImpl()
{
    // The sound server's output goes first, while the virtual device still
    // plays: applications move to another output instead of stalling.
    sinkKeeper.reset();
    filterName.clear();
    deviceName.clear();
    // The filters stay with the collector until the play-through (and with
    // it the render cycle) is gone; then nobody can use them any more.
    playThrough.reset();
    clearAcknowledger.reset();
    collector.ReleaseAll();
    collector.installedKind = tavro::filter::InstalledKind::None;
    if (rtEvents)
        stopWithoutForce(*rtEvents, 200);
    rtEvents.reset();
    powerHandler.reset();
}

void CAPC::CImpl::setupChanged(uint32_t, uint32_t, uint32_t)
{
    if (rtEvents)
        rtEvents->gui().post(CDevicePropertyChanged{});
}

void CAPC::CImpl::driverReconnected()
{
    if (tavroap::Settings::setTapAsDefaultDevice())
        owner.m_system.setDefaultOutputDevice(playThrough->GetTavroDeviceId());
    if (rtEvents)
        rtEvents->gui().post(CDevicePropertyChanged{});
}

// --- CAPC -----------------------------------------------------------------------------------

CAPC* CAPC::getInstance(bool destroy)
{
    std::lock_guard<std::mutex> guard(instanceLock());
    CAPC*& instance = instancePointer();
    if (destroy) {
        delete instance;
        instance = nullptr;
        return nullptr;
    }
    if (instance == nullptr)
        instance = new CAPC(hal::AudioSystem::shared());
    return instance;
}

CAPC::CAPC(hal::AudioSystem& system) : tavro::CDeviceEvents(system, EListen::Later), m_system(system)
{
    startListening();
}

CAPC::~CAPC()
{
    stopListening();
    if (m_impl) {
        const float master = m_impl->playThrough->GetMasterGain();
        tavroap::Settings::setDspGain(20.0 * std::log10(double(master)));
        m_implView.store(nullptr);
        m_impl.reset();
    }
    {
        std::lock_guard<std::mutex> guard(m_listenersLock);
        m_listeners.clear();
    }
    std::lock_guard<std::recursive_mutex> guard(m_deviceListLock);
    m_devices.clear();
}

void CAPC::addListener(IDeviceListener* listener)
{
    std::lock_guard<std::mutex> guard(m_listenersLock);
    if (listener != nullptr && std::find(m_listeners.begin(), m_listeners.end(), listener) == m_listeners.end())
        m_listeners.push_back(listener);
}

void CAPC::removeListener(IDeviceListener* listener)
{
    std::lock_guard<std::mutex> guard(m_listenersLock);
    m_listeners.erase(std::remove(m_listeners.begin(), m_listeners.end(), listener), m_listeners.end());
}

std::vector<IDeviceListener*> CAPC::listenersCopy() const
{
    std::lock_guard<std::mutex> guard(m_listenersLock);
    return m_listeners;
}

bool CAPC::connect()
{
    if (m_impl)
        return true;
    // Step 1 (the audio system's notification thread) has nothing to do here:
    // the audio layer always delivers on a thread of its own.
    onDevicesChanged(true);

    auto impl = std::make_unique<CImpl>(*this);
    {
        std::lock_guard<std::mutex> guard(m_connectingLock);
        if (m_cancelConnect) {
            m_cancelConnect = false;
            return false;
        }
        m_connecting = impl.get();
    }
    const int result = impl->playThrough->Init();
    {
        std::lock_guard<std::mutex> guard(m_connectingLock);
        m_connecting = nullptr;
        m_cancelConnect = false;
    }
    if (result != TavroPlayThrough::kConnected)
        return false;  // impl and its threads go away here
    impl->playThrough->SetDriverConnectionCallback(impl.get());

    TavroPlayThrough& playThrough = *impl->playThrough;
    if (playThrough.GetOutputDeviceId() != hal::kNoDevice) {
        impl->deviceId = playThrough.GetOutputDeviceId();
        if (auto device = m_system.device(impl->deviceId))
            impl->deviceName = device->name().substr(0, kMaxDeviceNameBytes);
    }
    impl->sinkKeeper = std::make_unique<tavro::soundserver::SinkKeeper>();
    impl->sinkKeeper->setDevicePresent(true);
    if (tavroap::Settings::setTapAsDefaultDevice()) {
        m_system.setDefaultOutputDevice(playThrough.GetTavroDeviceId());
        impl->sinkKeeper->requestDefault();
    }
    playThrough.SetMasterGain(decibelsToGain(float(tavroap::Settings::dspGain())));

    m_impl = std::move(impl);
    m_implView.store(m_impl.get());
    return true;
}

void CAPC::cancelConnect()
{
    std::lock_guard<std::mutex> guard(m_connectingLock);
    if (m_connecting != nullptr)
        m_connecting->playThrough->Interrupt();
    else
        m_cancelConnect = true;  // connect() has not begun its attempt yet
}

bool CAPC::isConnected() const { return m_impl != nullptr; }

EResult CAPC::setupStreaming(const std::string& deviceName, const DeviceFormat& format)
{
    if (deviceName.empty())
        return kFailure;
    hal::DeviceId id = hal::kNoDevice;
    {
        std::lock_guard<std::recursive_mutex> guard(m_deviceListLock);
        auto found = m_devices.find(deviceName);
        if (found != m_devices.end())
            id = found->second.id;
    }
    if (id == hal::kNoDevice) {
        TLOG_ERROR("setupStreaming: Device '" << deviceName << "' not found");
        return kNothingToActOn;
    }
    if (!m_impl)
        return kNothingToActOn;
    TLOG_INFO("Starting streaming from '" << deviceName << "' fmt=" << format.sampleRate << "," << format.channels << ","
                                          << format.bitsPerChannel);
    if (m_impl->playThrough->SetOutputDevice(id) != 0) {
        TLOG_ERROR("Starting streaming from '" << deviceName << "' FAILED!");
        return kFailure;
    }
    tavroap::Settings::setDevice(juce::String::fromUTF8(deviceName.c_str()));
    m_currentDeviceName = deviceName;
    m_impl->deviceName = deviceName.substr(0, kMaxDeviceNameBytes);
    m_impl->deviceId = id;
    return kSuccess;
}

bool CAPC::restartStreaming(const std::string& deviceName, DeviceFormat& format)
{
    hal::DeviceId id = hal::kNoDevice;
    {
        std::lock_guard<std::recursive_mutex> guard(m_deviceListLock);
        auto found = m_devices.find(deviceName);
        if (found == m_devices.end())
            return false;
        id = found->second.id;
    }
    // The set-up runs without the list lock: it waits for device changes
    // that the notification thread delivers, and that thread takes the lock.
    format = currentFormatOf(id);
    return setupStreaming(deviceName, format) == kSuccess;
}

bool CAPC::restartOnCurrentDevice(std::string& deviceName, DeviceFormat& format)
{
    if (!m_impl)
        return false;
    deviceName = m_impl->deviceName;
    if (!findDevice(deviceName))
        return false;
    return restartStreaming(deviceName, format);
}

DeviceFormat CAPC::currentFormatOf(hal::DeviceId id) const
{
    hal::StreamDescription stream;
    auto device = m_system.device(id);
    if (!device || device->streamFormat(hal::Direction::Output, 0, stream) != hal::kOk)
        return {};
    return toDeviceFormat(stream.sampleRate, stream.channelsPerFrame, stream.bitsPerChannel);
}

EResult CAPC::getOutputDeviceFormat(std::string& deviceName, DeviceFormat& format)
{
    if (!m_impl)
        return kNothingToActOn;
    const hal::DeviceId id = m_impl->playThrough->GetOutputDeviceId();
    auto device = m_system.device(id);
    if (id == hal::kNoDevice || !device)
        return kNothingToActOn;
    deviceName = device->name().substr(0, kMaxReportedNameBytes);
    format = currentFormatOf(id);
    return kSuccess;
}

bool CAPC::isTapDefaultOutput()
{
    if (!m_impl)
        return false;
    hal::DeviceId id = hal::kNoDevice;
    return m_system.defaultOutputDevice(id) == hal::kOk && id != hal::kNoDevice &&
           id == m_system.findDevice(kTavroDeviceIdentifier);
}

bool CAPC::setTapAsDefaultOutput()
{
    // Needs the virtual device only, not a playing application.
    if (!m_impl || !m_impl->driverConnected())
        return false;
    m_system.setDefaultOutputDevice(m_impl->playThrough->GetTavroDeviceId());
    // Desktop applications play to the sound server: its default output
    // becomes the processor's sink too (the keeper logs what it did, also
    // that no sound server runs).
    if (m_impl->sinkKeeper)
        m_impl->sinkKeeper->requestDefault();
    return true;
}

bool CAPC::getFilterState(std::string& filterName, bool& minimumPhase)
{
    if (!m_impl)
        return false;
    filterName = m_impl->filterName;
    minimumPhase = m_impl->collector.installedKind == tavro::filter::InstalledKind::MinimumPhase;
    return m_impl->playThrough->IsFilteringEnabled();
}

bool CAPC::getDeviceName(std::size_t index, std::string& deviceName)
{
    std::lock_guard<std::recursive_mutex> guard(m_deviceListLock);
    if (index >= m_devices.size())
        return false;
    deviceName = std::next(m_devices.begin(), std::ptrdiff_t(index))->first;
    return true;
}

std::size_t CAPC::getDeviceCount()
{
    std::lock_guard<std::recursive_mutex> guard(m_deviceListLock);
    return m_devices.size();
}

std::optional<DeviceEntry> CAPC::findDevice(const std::string& deviceName)
{
    std::lock_guard<std::recursive_mutex> guard(m_deviceListLock);
    auto found = m_devices.find(deviceName);
    if (found == m_devices.end())
        return std::nullopt;
    return found->second;
}

bool CAPC::setChannelGainsAndDelays(const std::vector<float>& gainsDb, const std::vector<float>& delaysMs)
{
    if (!m_impl)
        return false;
    TavroPlayThrough& playThrough = *m_impl->playThrough;
    if (playThrough.IsConnected()) {
        const std::size_t channels = std::min<std::size_t>(
            {std::size_t(getCurrentOutputFormat().channels), gainsDb.size(), delaysMs.size()});
        for (std::size_t i = 0; i < channels; ++i) {
            // A value that is no usable number leaves the channel's value as it is.
            if (usableGain(gainsDb[i]))
                playThrough.SetChannelGain(uint32_t(i), decibelsToGain(gainsDb[i]));
            if (std::isfinite(delaysMs[i]))
                playThrough.SetChannelDelay(uint32_t(i), delaysMs[i]);
        }
    }
    return true;
}

bool CAPC::setFilteringEnabled(bool on)
{
    if (!m_impl)
        return false;
    m_impl->playThrough->SetFilteringEnabled(on);
    return true;
}

void CAPC::setGainDelayEnabled(bool on)
{
    if (m_impl)
        m_impl->playThrough->SetGainDelayEnabled(on);
}

bool CAPC::setChannelGain(uint32_t channel, float gainDb)
{
    if (!m_impl || !usableGain(gainDb))
        return false;
    m_impl->playThrough->SetChannelGain(channel, decibelsToGain(gainDb));
    return true;
}

bool CAPC::setChannelDelay(uint32_t channel, float delayMs)
{
    if (!m_impl || !std::isfinite(delayMs))
        return false;
    m_impl->playThrough->SetChannelDelay(channel, delayMs);
    return true;
}

float CAPC::getMasterGain()
{
    if (!m_impl)
        return 0.0f;
    return 20.0f * std::log10(m_impl->playThrough->GetMasterGain());
}

bool CAPC::setMasterGain(float gainDb)
{
    if (m_impl && usableGain(gainDb))
        m_impl->playThrough->SetMasterGain(decibelsToGain(gainDb));
    return true;
}

DeviceFormat CAPC::getCurrentOutputFormat()
{
    return m_impl ? m_impl->currentOutputFormat() : DeviceFormat{};
}

DeviceFormat CAPC::CImpl::currentOutputFormat() const
{
    if (!playThrough || !playThrough->IsConnected())
        return {};
    return owner.currentFormatOf(playThrough->GetOutputDeviceId());
}

std::string CAPC::getCurrentDeviceName() { return m_currentDeviceName; }

void CAPC::startEngine()
{
    const bool connected = m_impl && m_impl->playThrough->IsConnected();
    const bool running = m_impl && m_impl->playThrough->IsRunning();
    if (connected && !running) {
        m_impl->playThrough->Start();
        return;
    }
    TLOG_TRACE("CAPC::startEngine : Start not called, IsConnected = " << (connected ? 1 : 0)
                                                                      << ", IsRunning = " << (running ? 1 : 0));
}

// --- device changes (audio system's notification thread) ------------------------------------

void CAPC::onDevicesChanged(bool)
{
    listDevices();
    // An output device unplugged (or back): the driver learns whether its
    // blocks will still be fetched. Outside the list lock (it takes the
    // play-through's format lock).
    if (CImpl* impl = m_implView.load(); impl != nullptr && impl->playThrough)
        impl->playThrough->DeclareFetching();
}

void CAPC::listDevices()
{
    std::lock_guard<std::recursive_mutex> guard(m_deviceListLock);
    m_devices.clear();
    bool tavroPresent = false;
    for (hal::DeviceId id : m_system.outputDevices()) {
        auto device = m_system.device(id);
        if (device && device->uniqueIdentifier() == kTavroDeviceIdentifier)
            tavroPresent = true;
        if (!device || device->uniqueIdentifier() == kTavroDeviceIdentifier)
            continue;
        m_devices[device->name()] = DeviceEntry{id};
    }
    if (CImpl* impl = m_implView.load()) {
        if (impl->sinkKeeper)
            impl->sinkKeeper->setDevicePresent(tavroPresent);
        impl->rtEvents->gui().post(CDevicesUpdated{});
    }
}

void CAPC::onDeviceSampleRateChanged(hal::DeviceId device, bool) { devicePropertyChanged(device); }

void CAPC::onDeviceFormatChanged(hal::DeviceId device, bool) { devicePropertyChanged(device); }

void CAPC::devicePropertyChanged(hal::DeviceId device)
{
    CImpl* impl = m_implView.load();
    if (impl == nullptr)
        return;
    TavroPlayThrough& playThrough = *impl->playThrough;
    // The formats follow whenever the driver connection is up, also while no
    // application plays, so the next stream starts in the right format.
    if (impl->driverConnected() && playThrough.GetOutputDeviceId() != hal::kNoDevice) {
        if (device == playThrough.GetTavroDeviceId())
            playThrough.MatchTavroDeviceFormat(false);
        else if (device == playThrough.GetOutputDeviceId())
            playThrough.MatchOutputDeviceFormat(false);
        else
            return;
    }
    impl->rtEvents->gui().post(CDevicePropertyChanged{});
}

}  // namespace apcontrol
