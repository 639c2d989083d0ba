// TavroPlayThrough: construction, the driver connection (Init, Shutdown), the
// connected state, the notification thread and the driver method stubs.

#include "tavro/TavroPlayThrough.h"

#include "tavro/Log.h"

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
    exitRequested_.store(true, std::memory_order_release);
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

void CNotificationThread::run()
{
    bool lastReceiveFailed = false;
    for (;;) {
        if (threadShouldExit()) {
            TLOG_DEBUG("Mach message thread exit!");
            return;
        }
        tavro::NotificationMessage message{};
        errno = 0;
        const auto received = owner_->connection.receiveNotification(message, 100);
        owner_->CheckRenderTiming();
        if (received == tavro::driver::NotificationReceive::timeout) {
            lastReceiveFailed = false;
            continue;
        }
        if (received == tavro::driver::NotificationReceive::error) {
            // A driver that went away fails every receive at once: report the
            // first failure of a row and pause as long as a timeout would.
            if (!lastReceiveFailed)
                TLOG_WARN("mach_msg error " << errno << ", bytes = " << message.header.size);
            lastReceiveFailed = true;
            sleepMilliseconds(100);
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
        owner_->setVolume(message.body.value1);
        break;
    case tavro::MsgType_kEngineMuteSet: {
        TLOG_DEBUG("Got tavro::MsgType_kEngineMuteSet");
        // Only the first byte of the word is defined; the rest may be left
        // over from an earlier notification.
        std::uint8_t first = 0;
        std::memcpy(&first, &message.body.value1, 1);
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
    try {
        if (!tavro::driver::UserClientConnection::serviceExists()) {
            TLOG_FATAL("IOServiceGetMatchingService failed");
            throw kNoService;
        }
        service = true;

        const IOReturn opened = connection.open(tavro::kConnectionTypeDefault);
        if (opened != tavro::kIOReturnSuccess) {
            TLOG_FATAL("IOServiceOpen returned " << code(opened));
            throw kOpenFailed;
        }

        // The port is a socketpair created and registered in one step; a
        // failure to create it is reported as the allocation failure.
        const IOReturn port = connection.setNotificationPort(tavro::kNotificationPortType, tavro::kNotificationReference);
        if (port == tavro::kIOReturnNoResources) {
            TLOG_FATAL("mach_port_allocate returned " << code(port));
            throw kNotificationPortFailed;
        }
        if (port != tavro::kIOReturnSuccess) {
            TLOG_FATAL("IOConnectSetNotificationPort returned " << code(port));
            throw kNotificationPortFailed;
        }
        notificationPort = true;

        hal::DeviceId defaultOutput = hal::kNoDevice;
        defaultOutputAtInit = system.defaultOutputDevice(defaultOutput) == hal::kOk ? defaultOutput : hal::kNoDevice;

        const IOReturn openedClient = OpenUserClient();
        if (openedClient != tavro::kIOReturnSuccess) {
            TLOG_FATAL("OpenUserClient returned " << code(openedClient));
            throw kOpenFailed;
        }

        hal::DeviceId tavroDevice = hal::kNoDevice;
        for (int lookup = 0; lookup < kDeviceLookups; ++lookup) {
            tavroDevice = system.findDevice(kTavroDeviceIdentifier);
            if (tavroDevice != hal::kNoDevice)
                break;
            sleepMilliseconds(50);
        }
        if (tavroDevice == hal::kNoDevice) {
            TLOG_FATAL("Tavro processor is not installed!");
            throw kNotInstalled;
        }
        InitDescriptor(virtualDevice, tavroDevice, false);

        sharedBufferSize = tavro::kIOBufferSize;
        if (!ioBuffer.allocate(sharedBufferSize)) {
            sharedBufferSize = 0;
            TLOG_FATAL("Failed to allocate shared memory");
            throw kNoSharedMemory;
        }
        sharedBuffer = ioBuffer.data();
        std::memset(sharedBuffer, 0, sharedBufferSize);

        if (RegisterIOBuffer(1, reinterpret_cast<std::uintptr_t>(sharedBuffer), sharedBufferSize) != tavro::kIOReturnSuccess) {
            TLOG_FATAL("Failed to register shared memory with driver!");
            throw kRegisterBufferFailed;
        }

        notificationThread.startThread();
        return kConnected;
    } catch (EResult result) {
        TLOG_ERROR("TavroPlayThrough::Init() Exception, cleaning up...");
        Shutdown();
        return result;
    }
}

void TavroPlayThrough::Shutdown()
{
    Stop();
    if (connection.isOpen()) {
        notificationThread.stopThread(1000);
        RegisterIOBuffer(0, 0, 0);
        for (int lookup = 0; lookup < kDeviceLookups; ++lookup) {
            sleepMilliseconds(100);
            if (system.findDevice(kTavroDeviceIdentifier) == hal::kNoDevice)
                break;
        }
        closeUserClient();
        connection.close();
    }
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
    return virtualDevice.id != hal::kNoDevice && outputDevice.id != hal::kNoDevice && connection.isOpen() &&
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
