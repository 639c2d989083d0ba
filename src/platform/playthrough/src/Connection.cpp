// TavroPlayThrough: construction, the driver connection (Init, Shutdown), the
// connected state, the notification thread and the driver method stubs.

#include "tavro/TavroPlayThrough.h"

#include "tavro/Log.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <pthread.h>

using tavro::IOReturn;
namespace hal = tavro::hal;

namespace {

constexpr const char* kTavroDeviceIdentifier = "Tavro_Processor";
constexpr int kDeviceLookups = 9;

// Driver result codes as the platform's signed result type prints them.
int32_t code(IOReturn result) { return static_cast<int32_t>(result); }

void sleepMilliseconds(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

}  // namespace

// --- CRecursivePIMutex ---------------------------------------------------------------

namespace tavro {

CRecursivePIMutex::CRecursivePIMutex()
{
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
    pthread_mutex_init(&mutex_, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

CRecursivePIMutex::~CRecursivePIMutex() { pthread_mutex_destroy(&mutex_); }
void CRecursivePIMutex::lock() { pthread_mutex_lock(&mutex_); }
void CRecursivePIMutex::unlock() { pthread_mutex_unlock(&mutex_); }
bool CRecursivePIMutex::try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }

}  // namespace tavro

// --- CNotificationThread --------------------------------------------------------------

CNotificationThread::CNotificationThread(TavroPlayThrough* owner) : owner_(owner) {}

CNotificationThread::~CNotificationThread() { stopThread(1000); }

void CNotificationThread::startThread()
{
    if (thread_.joinable())
        return;
    exitRequested_.store(false, std::memory_order_release);
    {
        std::lock_guard<std::mutex> guard(finishedMutex_);
        finished_ = false;
    }
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "NotificationThread");
        run();
        std::lock_guard<std::mutex> guard(finishedMutex_);
        finished_ = true;
        finishedChanged_.notify_all();
    });
}

bool CNotificationThread::stopThread(int timeoutMilliseconds)
{
    if (!thread_.joinable())
        return true;
    {
        std::lock_guard<std::mutex> guard(exitMutex_);
        exitRequested_.store(true, std::memory_order_seq_cst);
    }
    exitChanged_.notify_all();
    // A reconnection waits for a daemon that may never answer: end it now.
    // (The thread sets the flag before its first blocking step and looks at
    // the exit request after it, so one of the two sees the other.)
    if (owner_->reconnecting.load(std::memory_order_seq_cst))
        owner_->connection.interrupt();
    bool finished;
    {
        std::unique_lock<std::mutex> guard(finishedMutex_);
        finished = finishedChanged_.wait_for(guard, std::chrono::milliseconds(timeoutMilliseconds), [this] { return finished_; });
    }
    if (!finished)
        TLOG_WARN("NotificationThread did not stop within " << timeoutMilliseconds << " ms, waiting for it");
    // The thread works on its owner, so it is never left running: a Start()
    // in progress (at most a few seconds) is waited for.
    thread_.join();
    return finished;
}

bool CNotificationThread::waitUnlessExiting(int milliseconds)
{
    std::unique_lock<std::mutex> guard(exitMutex_);
    return !exitChanged_.wait_for(guard, std::chrono::milliseconds(milliseconds), [this] { return threadShouldExit(); });
}

void CNotificationThread::run()
{
    bool lastReceiveFailed = false;
    uint64_t silencedBlocks = owner_->NonFiniteBlocks();
    bool silencing = false;
    for (;;) {
        if (threadShouldExit()) {
            TLOG_DEBUG("Mach message thread exit!");
            return;
        }
        // The render thread cannot log: its count of blocks that were not
        // finite is looked at here, one WARN line per burst.
        if (const uint64_t silenced = owner_->NonFiniteBlocks(); silenced != silencedBlocks) {
            if (!silencing)
                TLOG_WARN("Render cycle: a block that was not finite (NaN or infinity) went out silent and its channel's filter "
                          "was reset (" << silenced << " channel blocks so far)");
            silencedBlocks = silenced;
            silencing = true;
        } else {
            silencing = false;
        }
        tavro::NotificationMessage message{};
        errno = 0;
        const auto received = owner_->connection.receiveNotification(message, 100);
        owner_->CheckRenderTiming();
        if (received == tavro::driver::NotificationReceive::timeout) {
            lastReceiveFailed = false;
            continue;
        }
        if (received == tavro::driver::NotificationReceive::closed) {
            // The daemon ended (or stopped answering a call): connect again.
            lastReceiveFailed = false;
            owner_->Reconnect();
            continue;
        }
        if (received == tavro::driver::NotificationReceive::error) {
            // Report the first failure of a row and pause as long as a
            // timeout would.
            if (!lastReceiveFailed)
                TLOG_WARN("mach_msg error " << errno << ", bytes = " << message.header.size);
            lastReceiveFailed = true;
            waitUnlessExiting(100);
            continue;
        }
        lastReceiveFailed = false;
        handleMessage(message);
    }
}

void CNotificationThread::handleMessage(const tavro::NotificationMessage& message)
{
    switch (message.body.type) {
    case tavro::MsgType_kEngineStarted:
        TLOG_DEBUG("Got tavro::MsgType_kEngineStarted");
        // A format change just before the start (the virtual device followed
        // the application's rate) is taken over first, so that not one block
        // plays at the old rate.
        owner_->FollowTavroDeviceFormat();
        if (owner_->Start() != 0)
            TLOG_WARN("Start() failed!");
        else
            owner_->SetConnectedState(true);
        break;
    case tavro::MsgType_kEngineStopped:
        TLOG_DEBUG("Got tavro::MsgType_kEngineStopped");
        owner_->Stop();
        owner_->SetConnectedState(false);
        break;
    case tavro::MsgType_kEngineVolumeSet:
        TLOG_DEBUG("Got tavro::MsgType_kEngineVolumeSet");
        owner_->lastVolume = message.body.value1;
        owner_->volumeKnown = true;
        owner_->setVolume(message.body.value1);
        break;
    case tavro::MsgType_kEngineMuteSet: {
        TLOG_DEBUG("Got tavro::MsgType_kEngineMuteSet");
        // Only the first byte of the word is defined; the rest may be left
        // over from an earlier notification.
        std::uint8_t first = 0;
        std::memcpy(&first, &message.body.value1, 1);
        owner_->lastMute = first != 0;
        owner_->muteKnown = true;
        owner_->setMute(first != 0);
        break;
    }
    case tavro::MsgType_kEngineFormatChanged:
        // Format changes reach the controller through the device listeners.
        TLOG_DEBUG("Got tavro::MsgType_kEngineFormatChanged");
        break;
    default:
        break;
    }
}

// --- TavroPlayThrough: life cycle ------------------------------------------------------

TavroPlayThrough::TavroPlayThrough(apcontrol::ISetupChangedCallback* callback, hal::AudioSystem& audioSystem)
    : tavrodsp::CFilteringEngine(kMaxChannels), system(audioSystem), notificationThread(this), setupCallback(callback)
{
    event::CEventChannel* channel0 = event::getChannel(event::transport::kRealTime, event::CEventChannel::kConsumer);
    rtReader.ring = &channel0->ring();
    rtReader.transport = event::transport::kRealTime;
    TLOG_DEBUG("TavroPlayThrough::TavroPlayThrough()");
    for (uint32_t i = 0; i < kMaxChannels; ++i)
        routing[i].store(1u << i, std::memory_order_relaxed);
    AddSampleRates({44100, 48000, 88200, 96000});
}

TavroPlayThrough::~TavroPlayThrough()
{
    TLOG_DEBUG("TavroPlayThrough::~TavroPlayThrough()");
    Shutdown();
}

int TavroPlayThrough::Init()
{
    TLOG_DEBUG("TavroPlayThrough::Init()");
    const int result = ConnectDriver(true);
    if (result != kConnected) {
        TLOG_ERROR("TavroPlayThrough::Init() Exception, cleaning up...");
        Shutdown();
        return result;
    }
    notificationThread.startThread();
    return kConnected;
}

int TavroPlayThrough::ConnectDriver(bool firstConnection)
{
    // The first connection reports its failures as the connection's failures;
    // a reconnection attempt that fails is the normal case while the daemon
    // is away.
#define CONNECT_FAILURE(text)            \
    do {                                 \
        if (firstConnection)             \
            TLOG_FATAL(text);            \
        else                             \
            TLOG_DEBUG("Reconnection: " << text); \
    } while (false)
    try {
        if (!tavro::driver::UserClientConnection::serviceExists()) {
            CONNECT_FAILURE("IOServiceGetMatchingService failed");
            throw kNoService;
        }
        service = true;

        const IOReturn opened = connection.open(tavro::kConnectionTypeDefault);
        if (opened != tavro::kIOReturnSuccess) {
            CONNECT_FAILURE("IOServiceOpen returned " << code(opened));
            throw kOpenFailed;
        }

        // The port is a socketpair created and registered in one step; a
        // failure to create it is reported as the allocation failure.
        const IOReturn port = connection.setNotificationPort(tavro::kNotificationPortType, tavro::kNotificationReference);
        if (port == tavro::kIOReturnNoResources) {
            CONNECT_FAILURE("mach_port_allocate returned " << code(port));
            throw kNotificationPortFailed;
        }
        if (port != tavro::kIOReturnSuccess) {
            CONNECT_FAILURE("IOConnectSetNotificationPort returned " << code(port));
            throw kNotificationPortFailed;
        }
        notificationPort = true;

        if (firstConnection) {
            hal::DeviceId defaultOutput = hal::kNoDevice;
            defaultOutputAtInit = system.defaultOutputDevice(defaultOutput) == hal::kOk ? defaultOutput : hal::kNoDevice;
        }

        const IOReturn openedClient = OpenUserClient();
        if (openedClient != tavro::kIOReturnSuccess) {
            CONNECT_FAILURE("OpenUserClient returned " << code(openedClient));
            throw kOpenFailed;
        }

        hal::DeviceId tavroDevice = hal::kNoDevice;
        for (int lookup = 0; lookup < kDeviceLookups && !connection.interrupted(); ++lookup) {
            tavroDevice = system.findDevice(kTavroDeviceIdentifier);
            if (tavroDevice != hal::kNoDevice)
                break;
            sleepMilliseconds(50);
        }
        if (tavroDevice == hal::kNoDevice) {
            CONNECT_FAILURE("Tavro processor is not installed!");
            throw kNotInstalled;
        }
        {
            // The format operations read the descriptor under this lock.
            std::lock_guard<tavro::CRecursivePIMutex> guard(formatLock);
            InitDescriptor(virtualDevice, tavroDevice, false);
            tavroDeviceId.store(virtualDevice.id, std::memory_order_release);
            fetchingDeclared = false;  // what a new virtual device starts with
        }

        // One buffer for the object's life: a render cycle may read it at any
        // time, also while the connection is made again.
        if (sharedBuffer == nullptr) {
            sharedBufferSize = tavro::kIOBufferSize;
            if (!ioBuffer.allocate(sharedBufferSize)) {
                sharedBufferSize = 0;
                CONNECT_FAILURE("Failed to allocate shared memory");
                throw kNoSharedMemory;
            }
            sharedBuffer = ioBuffer.data();
            std::memset(sharedBuffer, 0, sharedBufferSize);
        }

        if (RegisterIOBuffer(1, reinterpret_cast<std::uintptr_t>(sharedBuffer), sharedBufferSize) != tavro::kIOReturnSuccess) {
            CONNECT_FAILURE("Failed to register shared memory with driver!");
            throw kRegisterBufferFailed;
        }
        return kConnected;
    } catch (EResult result) {
        if (!firstConnection) {
            // Half a connection: let the daemon take its device down again.
            connection.close();
            std::lock_guard<tavro::CRecursivePIMutex> guard(formatLock);
            virtualDevice = DeviceDescriptor{};
            tavroDeviceId.store(hal::kNoDevice, std::memory_order_release);
        }
        return result;
    }
#undef CONNECT_FAILURE
}

void TavroPlayThrough::Reconnect()
{
    // Set before anything that can block, so that stopThread knows to interrupt it.
    reconnecting.store(true, std::memory_order_seq_cst);
    if (notificationThread.threadShouldExit()) {
        reconnecting.store(false);
        return;
    }
    TLOG_WARN("The connection to the driver daemon was lost; connecting again");
    const bool wasStreaming = IsConnected();
    {
        std::lock_guard<tavro::CRecursivePIMutex> guard(formatLock);
        Stop();
        connection.close();
        virtualDevice = DeviceDescriptor{};
        tavroDeviceId.store(hal::kNoDevice, std::memory_order_release);
    }
    if (wasStreaming)
        SetConnectedState(false);

    // 0.1 s, doubling up to 2 s between attempts.
    int pause = 100;
    int attempts = 0;
    while (notificationThread.waitUnlessExiting(pause)) {
        ++attempts;
        if (ConnectDriver(false) == kConnected)
            break;
        pause = std::min(pause * 2, 2000);
    }
    if (notificationThread.threadShouldExit()) {
        reconnecting.store(false);
        return;
    }
    {
        std::lock_guard<tavro::CRecursivePIMutex> guard(formatLock);
        if (outputDevice.id != hal::kNoDevice) {
            outputUsable = OfferOutputDeviceFormats() == 0;
            if (!outputUsable)
                TLOG_ERROR("The output device " << outputDevice.id << " could not be set up again for the driver");
            DeclareFetching();
        }
    }
    // The new virtual device starts at full volume, unmuted: give it what the
    // user had set (the daemon then notifies, and the output device follows).
    if (auto device = system.device(GetTavroDeviceId())) {
        if (volumeKnown)
            device->setVolumeDecibels(hal::Direction::Output, hal::kMasterElement,
                                      -59.5f * (1.0f - float(lastVolume) / 65535.0f));
        if (muteKnown)
            device->setMute(hal::Direction::Output, hal::kMasterElement, lastMute ? 1 : 0);
    }
    reconnecting.store(false);
    if (auto* callback = driverCallback.load())
        callback->driverReconnected();
    TLOG_WARN("Connected to the driver daemon again (attempt " << attempts << ")");
}

void TavroPlayThrough::Interrupt()
{
    connection.interrupt();
}

void TavroPlayThrough::Shutdown()
{
    Stop();
    // The notification thread also runs while it connects again (the
    // connection may be closed then).
    if (notificationThread.isThreadRunning()) {
        notificationThread.stopThread(1000);
        connection.clearInterrupt();
    }
    if (connection.isOpen()) {
        RegisterIOBuffer(0, 0, 0);
        for (int lookup = 0; lookup < kDeviceLookups; ++lookup) {
            sleepMilliseconds(100);
            if (system.findDevice(kTavroDeviceIdentifier) == hal::kNoDevice)
                break;
        }
        closeUserClient();
        connection.close();
    }
    tavroDeviceId.store(hal::kNoDevice, std::memory_order_release);
    service = false;
    notificationPort = false;
    if (sharedBuffer != nullptr) {
        ioBuffer.release();
        sharedBuffer = nullptr;
        sharedBufferSize = 0;
    }
}

void TavroPlayThrough::SetConnectedState(bool state)
{
    std::lock_guard<tavro::CRecursivePIMutex> guard(stateLock);
    connected = state;
    CTavroDeviceConnectedState record;
    record.connected = state ? 1 : 0;
    event::postEvent(event::transport::kWorker, record);  // dropped silently when the channel is not there or full
}

bool TavroPlayThrough::IsConnected()
{
    std::lock_guard<tavro::CRecursivePIMutex> guard(stateLock);
    return connected;
}

bool TavroPlayThrough::IsInitialised() const
{
    return GetTavroDeviceId() != hal::kNoDevice && outputDevice.id != hal::kNoDevice && connection.isOpen() &&
           sharedBuffer != nullptr;
}

// --- driver method stubs ------------------------------------------------------------------
// Addresses and host times travel as two 32-bit halves, high half first.

IOReturn TavroPlayThrough::OpenUserClient()
{
    return connection.callMethod(tavro::kMethodOpenUserClient, nullptr, 0, nullptr, 0, nullptr, 0);
}

IOReturn TavroPlayThrough::closeUserClient()
{
    return connection.callMethod(tavro::kMethodCloseUserClient, nullptr, 0, nullptr, 0, nullptr, 0);
}

IOReturn TavroPlayThrough::SetAcceptedFormat(uint32_t rateWhole, uint32_t rateFraction, uint32_t channelCount)
{
    const uint32_t inputs[3] = {rateWhole, rateFraction, channelCount};
    return connection.callMethod(tavro::kMethodSetAcceptedFormat, inputs, 3, nullptr, 0, nullptr, 0);
}

IOReturn TavroPlayThrough::GetAcceptedFormat(uint32_t& rateWhole, uint32_t& rateFraction, uint32_t& channelCount)
{
    uint32_t outputs[3] = {0, 0, 0};
    const IOReturn result = connection.callMethod(tavro::kMethodGetAcceptedFormat, nullptr, 0, nullptr, 0, outputs, 3);
    rateWhole = outputs[0];
    rateFraction = outputs[1];
    channelCount = outputs[2];
    return result;
}

IOReturn TavroPlayThrough::GetAudioData(uint32_t length, uint64_t hostTime, uint32_t& flags, uint32_t& offset,
                                        uint64_t deadline) noexcept
{
    // (reserved 0, length, host time high, host time low) -> (flags, offset)
    return connection.getAudioData(length, hostTime, flags, offset, deadline);
}

IOReturn TavroPlayThrough::ResetStream(uint64_t deadline) noexcept
{
    // Called from the render cycle: never waits for a call of another thread.
    return connection.callMethodNoWait(tavro::kMethodResetStream, nullptr, 0, nullptr, 0, deadline);
}

IOReturn TavroPlayThrough::StateUserClient(uint32_t started)
{
    return connection.callMethod(tavro::kMethodStateUserClient, &started, 1, nullptr, 0, nullptr, 0);
}

IOReturn TavroPlayThrough::RegisterIOBuffer(uint32_t enable, uint64_t address, uint32_t size)
{
    const uint32_t inputs[4] = {enable, uint32_t(address >> 32), uint32_t(address & 0xFFFFFFFFu), size};
    // The buffer's memory travels with the call as its memfd.
    const int descriptor = enable != 0 ? ioBuffer.descriptor() : -1;
    return connection.callMethod(tavro::kMethodRegisterIOBuffer, inputs, 4, nullptr, 0, nullptr, 0, descriptor);
}

IOReturn TavroPlayThrough::GetEngineState(uint32_t& running)
{
    uint32_t output = 0;
    const IOReturn result = connection.callMethod(tavro::kMethodGetEngineState, nullptr, 0, nullptr, 0, &output, 1);
    running = output;
    return result;
}

IOReturn TavroPlayThrough::SetAcceptedFormats(const tavro::_SSampleRates& rates)
{
    return connection.callMethod(tavro::kMethodSetAcceptedFormats, nullptr, 0, &rates, sizeof rates, nullptr, 0);
}
