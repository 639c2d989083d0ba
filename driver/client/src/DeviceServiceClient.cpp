/*
 * Client for the daemon's device service. connect() opens a SOCK_SEQPACKET socket named after
 * kDeviceUniqueIdentifier in the runtime directory and says hello. Every operation then goes
 * through request(), which sends one fixed-size ServiceRequest stamped with a sequence number and
 * waits for the reply that carries the same number. Notifications that arrive while a request
 * waits are queued in pending, and receiveNotification hands those out before it reads the socket
 * again. Both waits also watch interruptFd, so a readable interrupt descriptor ends them.
 * ReceivedDescriptors holds descriptors that came with a reply and closes any that take() did not
 * hand out.
 */
#include "tavro/driver/DeviceServiceClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include "tavro/driver/RuntimeDirectory.h"

namespace tavro::driver {

using namespace tavro::service;

// Closes only the slots that still hold a descriptor. take() sets a slot to -1, so a descriptor
// the caller took over is not closed a second time.
ReceivedDescriptors::~ReceivedDescriptors()
{
    for (int i = 0; i < count; ++i)
        if (descriptors[i] >= 0)
            ::close(descriptors[i]);
}

// Hands one received descriptor over to the caller. It returns -1 for an index outside 0..count-1
// or for a slot that was already taken.
int ReceivedDescriptors::take(int index)
{
    if (index < 0 || index >= count)
        return -1;
    const int fd = descriptors[index];
    descriptors[index] = -1;
    return fd;
}

IOReturn DeviceServiceClient::connect()
{
    // Starts from a closed socket, so a reconnect drops the old connection and any notifications
    // still queued for it.
    close();
    const std::string path = socketPath(kDeviceUniqueIdentifier);
    const int fd = path.empty() ? -1 : connectSequencedSocket(path, kRequestTimeoutMilliseconds, interruptFd);
    // errno from the connect picks the result: ETIMEDOUT (listener backlog full) becomes
    // kIOReturnTimeout, ECANCELED (interrupted) becomes kIOReturnAborted, and any other failure
    // becomes kIOReturnNotFound.
    if (fd < 0)
        return errno == ETIMEDOUT ? kIOReturnTimeout : errno == ECANCELED ? kIOReturnAborted : kIOReturnNotFound;
    socketFd = fd;
    // The hello carries the service magic and version. If the daemon rejects it, socketFd goes
    // back to -1.
    const IOReturn result = request(kOpHello, {kServiceMagic, kServiceVersion});
    if (result != kIOReturnSuccess)
        close();
    return result;
}

bool DeviceServiceClient::interruptedNow() const
{
    // Checks interruptFd without waiting. A negative interruptFd counts as not interrupted.
    pollfd entry{interruptFd, POLLIN, 0};
    return interruptFd >= 0 && poll(&entry, 1, 0) == 1;
}

void DeviceServiceClient::close()
{
    if (socketFd >= 0)
        ::close(socketFd);
    socketFd = -1;
    pending.clear();
}

// Sends one request and waits up to timeoutMilliseconds for the reply with the matching sequence
// number. It returns the reply's result, copies the bytes after the header into payload, and puts
// up to 4 descriptors into descriptors when those are given.
IOReturn DeviceServiceClient::request(EOperation operation, std::initializer_list<std::uint32_t> values, const std::string& text,
                                      std::vector<std::uint8_t>* payload, ReceivedDescriptors* descriptors, int timeoutMilliseconds)
{
    if (socketFd < 0)
        return kIOReturnNotOpen;
    // At most four values are accepted. text must leave room for a terminating zero, because
    // message is zero-initialised and only text.size() bytes are copied into it.
    if (values.size() > 4 || text.size() >= kServiceTextSize)
        return kIOReturnBadArgument;
    if (interruptedNow())
        return kIOReturnAborted;
    ServiceRequest message{};
    message.operation = operation;
    // Each request gets the next sequence number, which lets the loop below tell apart a late
    // reply to an earlier request.
    message.sequence = nextSequence++;
    std::size_t i = 0;
    for (std::uint32_t value : values)
        message.values[i++] = value;
    std::memcpy(message.text, text.data(), text.size());
    // A failed or short send means the socket cannot be used, and this is reported as
    // kIOReturnNotAttached.
    if (sendDatagram(socketFd, &message, sizeof message, nullptr, 0) != ssize_t(sizeof message))
        return kIOReturnNotAttached;

    // Sized for the largest reply: the header, the device info and kMaxFormatEntries format
    // entries.
    std::vector<std::uint8_t> buffer(sizeof(ServiceReplyHeader) + sizeof(DeviceInfoPayload) + kMaxFormatEntries * sizeof(FormatEntry));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    for (;;) {
        // The remaining time is recomputed on each pass, so queued notifications and skipped stale
        // replies do not extend the overall deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return kIOReturnTimeout;
        pollfd entries[2] = {{socketFd, POLLIN, 0}, {interruptFd, POLLIN, 0}};
        const int ready = poll(entries, 2, int(left));
        // A signal interrupts poll only; the loop retries with the time that is left.
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return ready == 0 ? kIOReturnTimeout : kIOReturnNotAttached;
        // The interrupt is checked before the socket, so it wins over a reply that became ready at
        // the same moment.
        if ((entries[1].revents & POLLIN) != 0)
            return kIOReturnAborted;
        // Descriptors go either to the caller's holder or to a local one, whose destructor closes
        // them when this pass ends.
        ReceivedDescriptors local;
        ReceivedDescriptors& received = descriptors != nullptr ? *descriptors : local;
        const ssize_t size = receiveDatagram(socketFd, buffer.data(), buffer.size(), received.descriptors, 4, &received.count);
        if (size <= 0)
            return kIOReturnNotAttached;
        std::uint32_t kind = 0;
        if (size >= 4)
            std::memcpy(&kind, buffer.data(), 4);
        // Only a notification of exactly the expected size is queued; after queueing it, the wait
        // for the reply goes on.
        if (kind == kServiceNotification && size == sizeof(ServiceNotification)) {
            ServiceNotification notification;
            std::memcpy(&notification, buffer.data(), sizeof notification);
            pending.push_back(notification);
            continue;
        }
        // receiveDatagram reports the full datagram length, so a size above buffer.size() means
        // the reply was truncated. Like any datagram that is neither a full-size notification nor
        // a reply at least a header long, it is treated as a protocol error.
        if (kind != kServiceReply || size < ssize_t(sizeof(ServiceReplyHeader)) || std::size_t(size) > buffer.size())
            return kIOReturnError;
        ServiceReplyHeader header;
        std::memcpy(&header, buffer.data(), sizeof header);
        if (header.sequence != message.sequence)
            continue;  // the answer to an earlier request that timed out
        // The payload is whatever follows the header, and it may be empty.
        if (payload != nullptr)
            payload->assign(buffer.begin() + sizeof header, buffer.begin() + size);
        return header.result;
    }
}

IOReturn DeviceServiceClient::getDevices(std::vector<DeviceEntry>& devices)
{
    devices.clear();
    std::vector<std::uint8_t> payload;
    const IOReturn result = request(kOpGetDevices, {}, {}, &payload);
    if (result != kIOReturnSuccess)
        return result;
    DeviceListPayload list{};
    // The payload must hold the whole list structure, whatever count it states.
    if (payload.size() < sizeof list)
        return kIOReturnError;
    std::memcpy(&list, payload.data(), sizeof list);
    // count is capped at kMaxDevices, and the last byte of each name and identifier is forced to
    // zero, so every entry returned holds terminated strings.
    for (std::uint32_t i = 0; i < list.count && i < kMaxDevices; ++i) {
        list.devices[i].name[sizeof list.devices[i].name - 1] = 0;
        list.devices[i].uniqueIdentifier[sizeof list.devices[i].uniqueIdentifier - 1] = 0;
        devices.push_back(list.devices[i]);
    }
    return kIOReturnSuccess;
}

IOReturn DeviceServiceClient::getDeviceInfo(DeviceInfo& info)
{
    info = {};
    std::vector<std::uint8_t> payload;
    const IOReturn result = request(kOpGetDeviceInfo, {}, {}, &payload);
    if (result != kIOReturnSuccess)
        return result;
    if (payload.size() < sizeof info.device)
        return kIOReturnError;
    std::memcpy(&info.device, payload.data(), sizeof info.device);
    // Forces each of the three strings to end at index 63.
    info.device.name[63] = info.device.uniqueIdentifier[63] = info.device.manufacturer[63] = 0;
    // Uses the smaller of formatCount and the number of whole FormatEntry records that follow the
    // device info. For example, with room for 5 entries and formatCount 7, 5 are copied.
    const std::size_t available = (payload.size() - sizeof info.device) / sizeof(FormatEntry);
    const std::size_t count = std::min<std::size_t>(available, info.device.formatCount);
    info.formats.resize(count);
    if (count > 0)
        std::memcpy(info.formats.data(), payload.data() + sizeof info.device, count * sizeof(FormatEntry));
    return kIOReturnSuccess;
}

IOReturn DeviceServiceClient::setFormat(std::uint32_t sampleRate, std::uint32_t channels)
{
    return request(kOpSetFormat, {sampleRate, channels});
}

IOReturn DeviceServiceClient::setVolume(std::uint32_t volume)
{
    return request(kOpSetVolume, {volume});
}

IOReturn DeviceServiceClient::setVolumeDecibels(double decibels)
{
    // Sends decibels as signed 16.16 fixed point: -6.5 dB becomes lround(-425984) = -425984,
    // passed as that value's two's-complement bit pattern.
    return request(kOpSetVolumeDecibels, {std::uint32_t(std::int32_t(std::lround(decibels * 65536.0)))});
}

IOReturn DeviceServiceClient::setMute(bool mute)
{
    return request(kOpSetMute, {mute ? 1u : 0u});
}

IOReturn DeviceServiceClient::startIO()
{
    return request(kOpStartIO, {});
}

IOReturn DeviceServiceClient::stopIO()
{
    return request(kOpStopIO, {});
}

IOReturn DeviceServiceClient::getDefaultOutput(std::string& uniqueIdentifier)
{
    std::vector<std::uint8_t> payload;
    const IOReturn result = request(kOpGetDefaultOutput, {}, {}, &payload);
    if (result != kIOReturnSuccess)
        return result;
    // The text payload must be complete. strnlen keeps the copied identifier within
    // kServiceTextSize even when the daemon sent no terminating zero.
    if (payload.size() < sizeof(TextPayload))
        return kIOReturnError;
    const char* text = reinterpret_cast<const char*>(payload.data());
    uniqueIdentifier.assign(text, strnlen(text, kServiceTextSize));
    return kIOReturnSuccess;
}

IOReturn DeviceServiceClient::setDefaultOutput(const std::string& uniqueIdentifier)
{
    return request(kOpSetDefaultOutput, {}, uniqueIdentifier);
}

IOReturn DeviceServiceClient::subscribe(std::uint32_t eventMask)
{
    return request(kOpSubscribe, {eventMask});
}

IOReturn DeviceServiceClient::setFollowSources(bool follow)
{
    return request(kOpSetFollowSources, {follow ? 1u : 0u});
}

bool DeviceServiceClient::receiveNotification(ServiceNotification& notification, int timeoutMilliseconds)
{
    // Notifications queued during a request are returned first, without touching the socket. A
    // false result means a timeout, an interrupt, an error or a closed socket.
    if (!pending.empty()) {
        notification = pending.front();
        pending.pop_front();
        return true;
    }
    if (socketFd < 0)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd entries[2] = {{socketFd, POLLIN, 0}, {interruptFd, POLLIN, 0}};
        // When the time is spent, poll still runs once with 0, so a datagram that is already
        // waiting is read before the call gives up. A negative timeout also becomes 0.
        const int ready = poll(entries, 2, int(left > 0 ? left : 0));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || (entries[1].revents & POLLIN) != 0)
            return false;
        // Slightly larger than a notification, so a bigger stray reply shows up as a size mismatch
        // rather than being taken for a notification.
        std::uint8_t buffer[sizeof(ServiceNotification) + 16];
        int count = 0;
        // poll reported the socket readable, so the receive does not need to block.
        const ssize_t size = receiveDatagram(socketFd, buffer, sizeof buffer, nullptr, 0, &count, MSG_DONTWAIT);
        if (size <= 0)
            return false;
        std::uint32_t kind = 0;
        std::memcpy(&kind, buffer, 4);
        if (kind == kServiceNotification && size == sizeof(ServiceNotification)) {
            std::memcpy(&notification, buffer, sizeof notification);
            return true;
        }
        // A stray reply (its request timed out): skip it.
    }
}

}  // namespace tavro::driver
