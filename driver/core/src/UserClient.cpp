/*
 * Connects a controller process to the audio device: the lifecycle hooks bind the client to a
 * tavro_driver_TavroAudioDevice provider, and getTargetAndMethodForIndex dispatches numbered
 * external methods to handlers. Those handlers check their scalar or structure inputs and forward
 * them to the provider's engine. Engine callbacks reuse one heap notification message and send it
 * over the registered socket. openUserClient creates the engine and registers this client for
 * callbacks; the later handlers first pass CheckProviderStatus. closeUserClient is shared by
 * clientClose, stop, didTerminate and the close method, and it releases the buffer mapping, the
 * message and the port.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "tavro/driver/TavroAudioDevice.h"

using namespace tavro;
using UC = tavro_driver_TavroAudioDeviceUserClient_10_4;

namespace {

// Builds a 64-bit value from two 32-bit scalars, high word first: join(1, 2) gives
// 0x0000000100000002.
std::uint64_t join(std::uint32_t high, std::uint32_t low)
{
    return (std::uint64_t(high) << 32) | low;
}

// Accepts 1 through kMaxChannels; zero is refused.
bool validChannelCount(std::uint32_t channels)
{
    return channels >= 1 && channels <= kMaxChannels;
}

}  // namespace

UC::~tavro_driver_TavroAudioDeviceUserClient_10_4()
{
    // The message and port belong to this client. After closeUserClient they are already null and
    // -1, so nothing is freed twice.
    delete notificationMessage;
    if (notificationPort >= 0)
        ::close(notificationPort);
}

bool UC::initWithTask(const family::Task& task, void* securityID, std::uint32_t type, const family::Dictionary* properties)
{
    if (!family::UserClient::initWithTask(task, securityID, type, properties))
        return false;
    owningTask = task;
    crossEndian = false;
    // Only the key's presence sets the flag; its value is never read.
    if (properties != nullptr && properties->is_object() && properties->contains("IOUserClientCrossEndian")) {
        crossEndian = true;
        setProperty("IOUserClientCrossEndianCompatible", true);
    }
    return true;
}

bool UC::start(family::Service* newProvider)
{
    // A provider of any other type fails start before the base class start runs.
    auto* device = dynamic_cast<tavro_driver_TavroAudioDevice*>(newProvider);
    if (device == nullptr || !family::UserClient::start(newProvider))
        return false;
    provider = device;
    return true;
}

void UC::stop(family::Service* oldProvider)
{
    // The provider stops while this client has it open.
    if (provider != nullptr && provider->isOpen(this))
        closeUserClient();
    family::UserClient::stop(oldProvider);
}

bool UC::willTerminate(family::Service* oldProvider)
{
    return family::UserClient::willTerminate(oldProvider);
}

bool UC::didTerminate(family::Service* oldProvider, bool& defer)
{
    // Closes before the base class runs, and clears defer so termination is not held back.
    closeUserClient();
    defer = false;
    return family::UserClient::didTerminate(oldProvider, defer);
}

bool UC::terminate()
{
    return family::UserClient::terminate();
}

bool UC::finalize()
{
    return family::UserClient::finalize();
}

IOReturn UC::clientClose()
{
    closeUserClient();
    // Always reports success, whatever closeUserClient returned; terminate runs after the provider
    // and resources are released.
    terminate();
    return kIOReturnSuccess;
}

IOReturn UC::clientDied()
{
    // A client that died is closed the same way as one that closed.
    return clientClose();
}

IOReturn UC::registerNotificationPort(int port, std::uint32_t, std::uint32_t)
{
    if (isInactive())
        return kIOReturnNoDevice;
    // One registration per open session: a second call fails and leaves the current port and
    // message as they are.
    if (notificationMessage != nullptr)
        return kIOReturnError;
    auto* message = new (std::nothrow) NotificationMessage{};
    if (message == nullptr)
        return kIOReturnNoMemory;
    // The header is written once; the callbacks rewrite only body fields, so a field a callback
    // leaves unset keeps its value from an earlier notification.
    message->header.bits = kNotificationHeaderBits;
    message->header.size = kNotificationSize;
    // A port held without a message is closed before the new one replaces it.
    if (notificationPort >= 0)
        ::close(notificationPort);
    notificationPort = port;
    notificationMessage = message;
    return kIOReturnSuccess;
}

const family::ExternalMethod* UC::getTargetAndMethodForIndex(std::uint32_t index)
{
    using F = family::ExternalMethod::Function;
    // Position in this table is the method index the client sends: 0 opens, 1 closes, and so on up
    // to 9. The inner cast picks the MethodArguments overload of closeUserClient.
    static const F functions[kNumberOfMethods] = {
        static_cast<F>(&UC::openUserClient),   static_cast<F>(static_cast<IOReturn (UC::*)(MethodArguments&)>(&UC::closeUserClient)),
        static_cast<F>(&UC::SetAcceptedFormat), static_cast<F>(&UC::GetAcceptedFormat),
        static_cast<F>(&UC::GetAudioData),     static_cast<F>(&UC::ResetStream),
        static_cast<F>(&UC::StateUserClient),  static_cast<F>(&UC::RegisterIOBuffer),
        static_cast<F>(&UC::GetEngineState),   static_cast<F>(&UC::SetAcceptedFormats),
    };
    if (index >= kNumberOfMethods)
        return nullptr;
    // methodTable is a single member rebuilt on each lookup, so the returned pointer describes
    // only the latest index. Its shape comes from kMethodShapes at the same index.
    methodTable = {this, functions[index], kMethodShapes[index].scalarInputs, kMethodShapes[index].structureInputSize,
                   kMethodShapes[index].scalarOutputs};
    return &methodTable;
}

// --- Notifications -----------------------------------------------------------------

void UC::sendNotification() noexcept
{
    // Both a message and a port are needed; the callbacks check only the message.
    if (notificationMessage == nullptr || notificationPort < 0)
        return;
    // A port whose reader does not keep up loses the notification rather than stalling the daemon.
    (void)::send(notificationPort, notificationMessage, notificationMessage->header.size, MSG_DONTWAIT | MSG_NOSIGNAL);
}

void UC::Callback_EngineStarted() noexcept
{
    if (notificationMessage == nullptr)
        return;
    notificationMessage->body.type = MsgType_kEngineStarted;
    sendNotification();
}

void UC::Callback_EngineStopped() noexcept
{
    if (notificationMessage == nullptr)
        return;
    notificationMessage->body.type = MsgType_kEngineStopped;
    sendNotification();
}

void UC::Callback_EngineVolume(std::uint32_t volume) noexcept
{
    if (notificationMessage == nullptr)
        return;
    notificationMessage->body.type = MsgType_kEngineVolumeSet;
    notificationMessage->body.value1 = volume;
    sendNotification();
}

void UC::Callback_EngineMute(bool mute) noexcept
{
    if (notificationMessage == nullptr)
        return;
    notificationMessage->body.type = MsgType_kEngineMuteSet;
    // Only the first byte of value 1; the rest of that word keeps what was there.
    reinterpret_cast<std::uint8_t*>(&notificationMessage->body.value1)[0] = mute ? 1 : 0;
    sendNotification();
}

void UC::Callback_EngineFormatChanged(std::uint32_t rate, std::uint32_t channels, std::uint32_t reserved) noexcept
{
    if (notificationMessage == nullptr)
        return;
    notificationMessage->body.type = MsgType_kEngineFormatChanged;
    notificationMessage->body.value1 = rate;
    notificationMessage->body.value2 = channels;
    notificationMessage->body.value3 = reserved;
    sendNotification();
}

// --- Methods ---------------------------------------------------------------------------

IOReturn UC::CheckProviderStatus() const
{
    // Internal error while there is no provider or the provider has no engine, as before the first
    // openUserClient.
    if (provider == nullptr || provider->getEngine() == nullptr)
        return kIOReturnInternalError;
    return kIOReturnSuccess;
}

IOReturn UC::openUserClient(MethodArguments&)
{
    if (provider == nullptr || isInactive())
        return kIOReturnNotAttached;
    // Recorded so that a failed engine setup closes the provider only if this call opened it.
    const bool wasOpen = provider->isOpen(this);
    if (!provider->open(this))
        return kIOReturnExclusiveAccess;
    // The engine is created on the first open; later opens reuse it.
    if (provider->getEngine() == nullptr)
        provider->createEngines();
    auto* engine = provider->getEngine();
    if (engine == nullptr) {
        // The engine could not be set up (its configuration is missing or invalid).
        if (!wasOpen)
            provider->close(this);
        return kIOReturnError;
    }
    // From here on the engine reports to this client through the Callback_ methods.
    engine->setCallback(this);
    return kIOReturnSuccess;
}

IOReturn UC::closeUserClient(MethodArguments&)
{
    return closeUserClient();
}

IOReturn UC::closeUserClient()
{
    // Not attached without a provider, not open if this client did not hold it open, success
    // otherwise. The cleanup below runs in every case.
    IOReturn result = kIOReturnNotAttached;
    if (provider != nullptr) {
        // The engines are shut down even when this client did not hold the provider open.
        provider->shutdownEngines();
        if (provider->isOpen(this)) {
            provider->close(this);
            result = kIOReturnSuccess;
        } else {
            result = kIOReturnNotOpen;
        }
    }
    // Because each step here clears its state, a second close finds nothing to release.
    UnregisterBuffer();
    delete notificationMessage;
    notificationMessage = nullptr;
    if (notificationPort >= 0)
        ::close(notificationPort);
    notificationPort = -1;
    return result;
}

IOReturn UC::declareFetching(bool willFetch)
{
    // Forwards the flag after the provider check; this method has no entry in the dispatch table.
    if (IOReturn status = CheckProviderStatus(); status != kIOReturnSuccess)
        return status;
    provider->getEngine()->setControllerWillFetch(willFetch);
    return kIOReturnSuccess;
}

IOReturn UC::SetAcceptedFormat(MethodArguments& arguments)
{
    if (IOReturn status = CheckProviderStatus(); status != kIOReturnSuccess)
        return status;
    // The ring holds at most kMaxChannels channels per frame.
    if (!validChannelCount(arguments.scalarInput[2]))
        return kIOReturnBadArgument;
    // Inputs 0 and 1 initialise the rate in its member order, and input 2 is the channel count
    // checked above.
    provider->getEngine()->setAcceptedFormat({arguments.scalarInput[0], arguments.scalarInput[1]}, arguments.scalarInput[2]);
    return kIOReturnSuccess;
}

IOReturn UC::GetAcceptedFormat(MethodArguments& arguments)
{
    if (IOReturn status = CheckProviderStatus(); status != kIOReturnSuccess)
        return status;
    family::SampleRate rate;
    std::uint32_t channels = 0;
    provider->getEngine()->getAcceptedFormat(rate, channels);
    arguments.scalarOutput[0] = rate.whole;
    arguments.scalarOutput[1] = rate.fraction;
    arguments.scalarOutput[2] = channels;
    return kIOReturnSuccess;
}

IOReturn UC::GetAudioData(MethodArguments& arguments)
{
    if (IOReturn status = CheckProviderStatus(); status != kIOReturnSuccess)
        return status;
    const std::uint32_t* in = arguments.scalarInput;
    std::uint32_t flags = 0, offset = 0;
    // Inputs 0 and 1 pass straight through; inputs 2 and 3 join into one 64-bit value, high word
    // at 2. Only flags goes back to the client, offset is dropped, and the engine's result is
    // returned as it is.
    const IOReturn result = provider->getEngine()->getAudioData(in[0], in[1], join(in[2], in[3]), flags, offset);
    arguments.scalarOutput[0] = flags;
    return result;
}

IOReturn UC::ResetStream(MethodArguments&)
{
    if (IOReturn status = CheckProviderStatus(); status != kIOReturnSuccess)
        return status;
    provider->getEngine()->resetStream();
    return kIOReturnSuccess;
}

IOReturn UC::StateUserClient(MethodArguments& arguments)
{
    if (IOReturn status = CheckProviderStatus(); status != kIOReturnSuccess)
        return status;
    // Any nonzero input starts the stream state; zero gives false.
    provider->getEngine()->setStreamState(arguments.scalarInput[0] != 0);
    return kIOReturnSuccess;
}

IOReturn UC::RegisterIOBuffer(MethodArguments& arguments)
{
    if (IOReturn status = CheckProviderStatus(); status != kIOReturnSuccess)
        return status;
    const std::uint32_t* in = arguments.scalarInput;
    const bool enable = in[0] != 0;
    // With a buffer already mapped, an enable is refused before anything is unregistered, so the
    // mapping stays. A disable unregisters and succeeds even when nothing was registered.
    if (enable && memoryMap != nullptr)
        return kIOReturnBadArgument;  // the controller registers once; a second buffer changes nothing
    if (memoryMap != nullptr || memoryDescriptor != nullptr)
        UnregisterBuffer();
    if (!enable)
        return kIOReturnSuccess;

    // Inputs 1 and 2 join high-then-low into the second argument, input 3 is the third, and the
    // descriptor is resolved in the task saved by initWithTask.
    auto* descriptor = family::MemoryDescriptor::withFileDescriptor(arguments.descriptor, join(in[1], in[2]), in[3], owningTask);
    if (descriptor == nullptr)
        return kIOReturnInternalError;
    // Each failure undoes only what had succeeded: a failed prepare only releases, a failed map
    // completes then releases. The members are set only once both steps succeed.
    if (IOReturn prepared = descriptor->prepare(); prepared != kIOReturnSuccess) {
        descriptor->release();
        return prepared;
    }
    family::MemoryMap* mapping = descriptor->map();
    if (mapping == nullptr) {
        descriptor->complete();
        descriptor->release();
        return kIOReturnVMError;
    }
    memoryDescriptor = descriptor;
    memoryMap = mapping;
    mappedBufferAddress = mapping->getAddress();
    provider->getEngine()->setIOBuffer(mappedBufferAddress, mapping->getLength());
    return kIOReturnSuccess;
}

void UC::UnregisterBuffer()
{
    if (memoryDescriptor == nullptr && memoryMap == nullptr)
        return;
    // The engine drops its buffer pointer before the mapping is released, and the engines are shut
    // down with it.
    if (provider != nullptr && provider->getEngine() != nullptr) {
        provider->getEngine()->setIOBuffer(nullptr, 0);
        provider->shutdownEngines();
    }
    if (memoryDescriptor != nullptr) {
        memoryDescriptor->complete();
        memoryDescriptor->release();
        memoryDescriptor = nullptr;
    }
    if (memoryMap != nullptr) {
        memoryMap->release();
        memoryMap = nullptr;
    }
    mappedBufferAddress = nullptr;
}

IOReturn UC::GetEngineState(MethodArguments& arguments)
{
    if (IOReturn status = CheckProviderStatus(); status != kIOReturnSuccess)
        return status;
    // Reports 1 only for the running state; any other state gives 0.
    arguments.scalarOutput[0] = provider->getEngine()->getState() == family::EngineState::running ? 1 : 0;
    return kIOReturnSuccess;
}

IOReturn UC::SetAcceptedFormats(MethodArguments& arguments)
{
    if (IOReturn status = CheckProviderStatus(); status != kIOReturnSuccess)
        return status;
    // The size must match exactly. The input is then copied into a local, so its fields are read
    // from an aligned object.
    if (arguments.structureInputSize != sizeof(_SSampleRates))
        return kIOReturnBadArgument;
    _SSampleRates rates;
    std::memcpy(&rates, arguments.structureInput, sizeof rates);
    // The structure holds 16 rates and 32 channel counts; an empty list or a
    // channel count the ring cannot hold is refused and changes nothing.
    if (rates.nSampleRates == 0 || rates.nSampleRates > 16 || rates.nChannelCounts == 0 || rates.nChannelCounts > 32)
        return kIOReturnBadArgument;
    // Only the first nChannelCounts entries are checked. The sample rates are not checked here and
    // reach the engine unchanged, whose result is returned.
    for (std::uint32_t i = 0; i < rates.nChannelCounts; ++i)
        if (!validChannelCount(rates.channelCounts[i]))
            return kIOReturnBadArgument;
    return provider->getEngine()->setAcceptedFormats(rates.sampleRates, rates.nSampleRates, rates.channelCounts, rates.nChannelCounts);
}
