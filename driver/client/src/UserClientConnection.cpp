/*
 * The user-client transport. open() connects to the socket named kDeviceClassName and exchanges a
 * hello. Each method call then sends one datagram and waits for one reply through exchange and
 * awaitReply, holding callLock. Replies carry no call number, so a control call that gives up
 * shuts the socket, while a render-thread call increments lateReplies so that later calls skip
 * that many replies. socketLock orders close() against interrupt() and shutConnection, which only
 * shut the socket and leave closing it to close(). Notifications come over a separate socketpair,
 * one end of which setNotificationPort hands to the daemon.
 */
#include "tavro/driver/UserClientConnection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "tavro/driver/RuntimeDirectory.h"

namespace tavro::driver {

namespace {
// Copies the scalars of a call reply (at most what the caller wants and what
// arrived) and returns the method's result.
IOReturn takeReply(const CallReply& reply, std::size_t replySize, std::uint32_t* outputs,
                   std::uint32_t outputCount) noexcept
{
    // The first 8 bytes hold the result and the output count, and the scalars follow. For example,
    // a 16-byte reply carries two scalars, and with outputCount 1 only the first is copied.
    if (replySize < 8)
        return kIOReturnError;
    const std::uint32_t count = std::min<std::uint32_t>({reply.outputCount, outputCount, std::uint32_t((replySize - 8) / 4)});
    for (std::uint32_t i = 0; i < count; ++i)
        outputs[i] = reply.outputs[i];
    return reply.result;
}
}  // namespace

bool SharedIOBuffer::allocate(std::uint32_t size)
{
    release();
    // MFD_ALLOW_SEALING is required for the seals added at the end.
    fd = memfd_create("tavro-io-buffer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        return false;
    // Mode 0600 keeps the memfd private to the user; ftruncate sets its size before it is mapped.
    if (fchmod(fd, 0600) != 0 || ftruncate(fd, size) != 0) {
        release();
        return false;
    }
    address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) {
        address = nullptr;
        release();
        return false;
    }
    length = size;
    std::memset(address, 0, size);
    // The render thread reads every block from here: never paged out (where
    // the memory-lock limit allows).
    (void)mlock(address, size);
    // Seals are added only after the size is final. No write seal is set, so both sides can still
    // write the contents.
    if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        release();
        return false;
    }
    return true;
}

// Resets every field, so allocate() and the destructor can call this on a buffer in any state.
void SharedIOBuffer::release()
{
    if (address != nullptr)
        munmap(address, length);
    if (fd >= 0)
        ::close(fd);
    address = nullptr;
    length = 0;
    fd = -1;
}

bool UserClientConnection::serviceExists()
{
    // Only checks that a socket entry exists; it does not connect, so a socket left behind by a
    // daemon that exited still counts.
    const std::string path = socketPath(kDeviceClassName);
    struct stat status {};
    return !path.empty() && lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

// The eventfd is non-blocking, so clearInterrupt's read never waits. If eventfd fails, interruptFd
// is -1 and an interrupt acts only through the flag and the socket shutdown.
UserClientConnection::UserClientConnection() : interruptFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

UserClientConnection::~UserClientConnection()
{
    close();
    if (interruptFd >= 0)
        ::close(interruptFd);
}

IOReturn UserClientConnection::open(std::uint32_t connectionType)
{
    close();
    // A pending interrupt blocks reconnecting until clearInterrupt().
    if (interrupted())
        return kIOReturnAborted;
    const std::string path = socketPath(kDeviceClassName);
    const int fd = path.empty() ? -1 : connectSequencedSocket(path, kCallTimeoutMilliseconds, interruptFd);
    if (fd < 0)
        return errno == ETIMEDOUT ? kIOReturnTimeout : errno == ECANCELED ? kIOReturnAborted : kIOReturnNotFound;
    {
        // Stored under socketLock, so interrupt() sees either -1 or the new descriptor, never one
        // in the middle of being set.
        std::lock_guard<std::mutex> guard(socketLock);
        socketFd.store(fd, std::memory_order_release);
    }
    ucred credentials{};
    socklen_t credentialsSize = sizeof credentials;
    // SO_PEERCRED reports the listening process's id as it was at connect time.
    daemonPid = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &credentialsSize) == 0 ? credentials.pid : 0;
    if (interrupted()) {  // interrupt() came while connecting
        close();
        return kIOReturnAborted;
    }
    const HelloRequest hello{kHelloMagic, kProtocolVersion, connectionType};
    HelloReply reply{};
    std::size_t replySize = 0;
    IOReturn result;
    {
        // The hello takes callLock like any call, so it cannot interleave with a caller that
        // already sees the socket as open.
        std::lock_guard<std::mutex> guard(callLock);
        result = exchange(&hello, sizeof hello, nullptr, 0, &reply, sizeof reply, replySize, kCallTimeoutMilliseconds);
    }
    if (result == kIOReturnSuccess)
        result = replySize == sizeof reply ? reply.result : kIOReturnError;
    if (result != kIOReturnSuccess)
        close();
    return result;
}

void UserClientConnection::close()
{
    // callLock is taken first, so close waits for a call in flight to end. The lock order callLock
    // then socketLock matches the calls, which take socketLock only inside shutConnection.
    std::lock_guard<std::mutex> guard(callLock);
    std::lock_guard<std::mutex> socketGuard(socketLock);
    const int fd = socketFd.exchange(-1, std::memory_order_acq_rel);
    if (fd >= 0)
        ::close(fd);
    if (notificationFd >= 0)
        ::close(notificationFd);
    notificationFd = -1;
    // Late replies counted for the old socket mean nothing on a new one.
    lateReplies = 0;
    daemonPid = 0;
}

void UserClientConnection::interrupt()
{
    // Under socketLock, close() cannot close the descriptor between the load and the shutdown.
    std::lock_guard<std::mutex> guard(socketLock);
    interrupted_.store(true, std::memory_order_release);
    const std::uint64_t one = 1;
    if (interruptFd >= 0)
        (void)!::write(interruptFd, &one, sizeof one);
    // Also wakes a getAudioData that waits without a bound.
    const int fd = socketFd.load(std::memory_order_acquire);
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
}

void UserClientConnection::clearInterrupt()
{
    std::lock_guard<std::mutex> guard(socketLock);
    std::uint64_t value = 0;
    if (interruptFd >= 0)
        (void)!::read(interruptFd, &value, sizeof value);
    interrupted_.store(false, std::memory_order_release);
}

void UserClientConnection::shutConnection() noexcept
{
    std::lock_guard<std::mutex> guard(socketLock);
    const int fd = socketFd.load(std::memory_order_acquire);
    // Shutdown instead of close keeps the descriptor number owned until close(). Later sends fail
    // and pollers see a hang-up.
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
}

IOReturn UserClientConnection::exchange(const void* request, std::size_t size, const int* descriptors, int descriptorCount, void* reply,
                                        std::size_t replyCapacity, std::size_t& replySize, int timeoutMilliseconds,
                                        std::uint64_t deadline) noexcept
{
    replySize = 0;
    const int fd = socketFd.load(std::memory_order_acquire);
    if (fd < 0)
        return kIOReturnNotOpen;
    // A negative timeout marks a render-thread call; a control call replaces any deadline passed
    // in with one computed from its timeout.
    const bool control = timeoutMilliseconds >= 0;
    if (control) {
        if (interrupted())
            return kIOReturnAborted;
        deadline = hostTimeNow() + std::uint64_t(timeoutMilliseconds) * 1000000u;
    }
    // A bounded call must not wait for room either: a daemon that does not
    // read its requests is a time-out like any other.
    const ssize_t sent = sendDatagram(fd, request, size, descriptors, descriptorCount, deadline != 0 ? MSG_DONTWAIT : 0);
    // A full send buffer is a time-out in which nothing was sent. A render-thread call therefore
    // leaves no late reply to count, while a control call still shuts the connection, as every
    // control call that gives up does. Any other send failure is kIOReturnNotAttached.
    if (sent != ssize_t(size)) {
        if (sent >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return kIOReturnNotAttached;
        if (control)
            shutConnection();
        return kIOReturnTimeout;
    }
    return awaitReply(fd, reply, replyCapacity, replySize, deadline, control);
}

IOReturn UserClientConnection::awaitReply(int fd, void* reply, std::size_t capacity, std::size_t& replySize, std::uint64_t deadline,
                                          bool control) noexcept
{
    // The daemon answers in order, so the replies of render-thread calls that
    // gave up come first: they are dropped here.
    for (;;) {
        int count = 0;
        // With a deadline the receive never blocks and the waiting happens in ppoll below. With
        // deadline 0 it blocks until a reply, a hang-up or a shutdown.
        const ssize_t received = receiveDatagram(fd, reply, capacity, nullptr, 0, &count, deadline != 0 ? MSG_DONTWAIT : 0);
        if (received > 0) {
            // Replies arrive in order, so if two render calls gave up, lateReplies is 2 and the
            // next call discards two datagrams before taking its own.
            if (lateReplies > 0) {
                --lateReplies;
                continue;
            }
            // receiveDatagram returns the full length, so the reported size is capped at the
            // buffer size.
            replySize = std::size_t(received) < capacity ? std::size_t(received) : capacity;
            return kIOReturnSuccess;
        }
        // A shut socket reads as end of stream (0). For a control call after interrupt() this is
        // reported as aborted, and otherwise as a lost daemon.
        if (received == 0 && control && interrupted())
            return kIOReturnAborted;
        if (received == 0 || deadline == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return kIOReturnNotAttached;
        const std::uint64_t now = hostTimeNow();
        if (now >= deadline) {
            if (control) {
                // No answer in time: the daemon is stopped or stuck. Its answer
                // may still come later, so the connection cannot be used again.
                shutConnection();
            } else {
                ++lateReplies;
            }
            return kIOReturnTimeout;
        }
        const std::uint64_t left = deadline - now;
        // Splits the remaining nanoseconds: 2,500,000,000 becomes {2 s, 500,000,000 ns}.
        const timespec timeout{time_t(left / 1000000000u), long(left % 1000000000u)};
        pollfd entries[2] = {{fd, POLLIN, 0}, {interruptFd, POLLIN, 0}};
        // Render-thread calls do not watch interruptFd; an interrupt reaches them through the
        // socket shutdown.
        const nfds_t watched = control && interruptFd >= 0 ? 2 : 1;
        const int ready = ppoll(entries, watched, &timeout, nullptr);
        // After EINTR the loop goes round again and recomputes the remaining time.
        if (ready < 0 && errno != EINTR)
            return kIOReturnNotAttached;
        if (ready > 0 && watched == 2 && (entries[1].revents & POLLIN) != 0) {
            shutConnection();
            return kIOReturnAborted;
        }
    }
}

IOReturn UserClientConnection::callMethod(std::uint32_t method, const std::uint32_t* inputs, std::uint32_t inputCount, const void* structure,
                                          std::uint32_t structureSize, std::uint32_t* outputs, std::uint32_t outputCount, int descriptor)
{
    // Outputs are zeroed first, so every failure path leaves zeros.
    for (std::uint32_t i = 0; i < outputCount; ++i)
        outputs[i] = 0;
    if (inputCount > kMaxScalarCount || structureSize > kMaxStructureSize)
        return kIOReturnBadArgument;
    alignas(4) std::uint8_t request[kMaxCallSize];
    // The request is laid out as the header, then inputCount scalars, then the structure bytes,
    // all in one datagram.
    const CallHeader header{kKindCall, method, inputCount, structureSize};
    std::memcpy(request, &header, sizeof header);
    if (inputCount > 0)
        std::memcpy(request + sizeof header, inputs, 4 * inputCount);
    if (structureSize > 0)
        std::memcpy(request + sizeof header + 4 * inputCount, structure, structureSize);
    CallReply reply{};
    std::size_t replySize = 0;
    // The lock is taken only after the request is built, so building it does not hold other
    // callers back.
    std::lock_guard<std::mutex> guard(callLock);
    // The descriptor is attached only when it is valid.
    IOReturn result = exchange(request, sizeof header + 4 * inputCount + structureSize, &descriptor, descriptor >= 0 ? 1 : 0, &reply,
                               sizeof reply, replySize, kCallTimeoutMilliseconds);
    if (result != kIOReturnSuccess)
        return result;
    return takeReply(reply, replySize, outputs, outputCount);
}

IOReturn UserClientConnection::callMethodNoWait(std::uint32_t method, const std::uint32_t* inputs, std::uint32_t inputCount,
                                                std::uint32_t* outputs, std::uint32_t outputCount, std::uint64_t deadline) noexcept
{
    for (std::uint32_t i = 0; i < outputCount; ++i)
        outputs[i] = 0;
    if (inputCount > kMaxScalarCount || outputCount > kMaxScalarCount)
        return kIOReturnBadArgument;
    // try_to_lock never blocks: a call already in flight gives kIOReturnBusy.
    std::unique_lock<std::mutex> guard(callLock, std::try_to_lock);
    if (!guard.owns_lock())
        return kIOReturnBusy;
    struct {
        CallHeader header;
        std::uint32_t scalars[kMaxScalarCount];
    } request{{kKindCall, method, inputCount, 0}, {}};
    for (std::uint32_t i = 0; i < inputCount; ++i)
        request.scalars[i] = inputs[i];
    CallReply reply{};
    std::size_t replySize = 0;
    // Only the header and the scalars in use are sent. The timeout of -1 marks this as a
    // render-thread call bounded by deadline.
    const IOReturn result =
        exchange(&request, sizeof(CallHeader) + 4 * inputCount, nullptr, 0, &reply, sizeof reply, replySize, -1, deadline);
    if (result != kIOReturnSuccess)
        return result;
    return takeReply(reply, replySize, outputs, outputCount);
}

IOReturn UserClientConnection::getAudioData(std::uint32_t length, std::uint64_t hostTime, std::uint32_t& flags, std::uint32_t& offset,
                                            std::uint64_t deadline) noexcept
{
    flags = 0;
    offset = 0;
    std::unique_lock<std::mutex> guard(callLock, std::try_to_lock);
    if (!guard.owns_lock())
        return kIOReturnBusy;
    struct {
        CallHeader header;
        std::uint32_t scalars[4];
    } request{{kKindCall, kMethodGetAudioData, 4, 0}, {0, length, std::uint32_t(hostTime >> 32), std::uint32_t(hostTime)}};
    CallReply reply{};
    std::size_t replySize = 0;
    const IOReturn result = exchange(&request, sizeof request, nullptr, 0, &reply, sizeof reply, replySize, -1, deadline);
    if (result != kIOReturnSuccess)
        return result;
    // 16 bytes cover the result, the output count and the two outputs read below.
    if (replySize < 16)
        return kIOReturnError;
    flags = reply.outputs[0];
    offset = reply.outputs[1];
    return reply.result;
}

IOReturn UserClientConnection::registerIOBuffer(const SharedIOBuffer* buffer)
{
    // A null or unallocated buffer sends four zeros, which unregisters the buffer.
    if (buffer == nullptr || buffer->data() == nullptr) {
        const std::uint32_t inputs[4] = {0, 0, 0, 0};
        return callMethod(kMethodRegisterIOBuffer, inputs, 4, nullptr, 0, nullptr, 0);
    }
    const auto address = reinterpret_cast<std::uintptr_t>(buffer->data());
    // The enable flag comes first, then the address split into high and low halves, then the size;
    // the memfd travels as the descriptor.
    const std::uint32_t inputs[4] = {1, std::uint32_t(std::uint64_t(address) >> 32), std::uint32_t(address), buffer->size()};
    return callMethod(kMethodRegisterIOBuffer, inputs, 4, nullptr, 0, nullptr, 0, buffer->descriptor());
}

IOReturn UserClientConnection::setAcceptedFormats(const _SSampleRates& rates)
{
    return callMethod(kMethodSetAcceptedFormats, nullptr, 0, &rates, sizeof rates, nullptr, 0);
}

IOReturn UserClientConnection::setNotificationPort(std::uint32_t type, std::uint32_t reference)
{
    int pair[2];
    // The daemon's end is pair[1]. Afterwards the local copy of it is closed whatever the outcome,
    // since a successful send gave the daemon its own copy.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return kIOReturnNoResources;
    const PortRequest request{kKindPort, type, reference};
    PortReply reply{};
    std::size_t replySize = 0;
    IOReturn result;
    {
        std::lock_guard<std::mutex> guard(callLock);
        result = exchange(&request, sizeof request, &pair[1], 1, &reply, sizeof reply, replySize, kCallTimeoutMilliseconds);
    }
    ::close(pair[1]);
    // A port reply must have exactly the expected size.
    if (result == kIOReturnSuccess)
        result = replySize == sizeof reply ? reply.result : kIOReturnError;
    if (result != kIOReturnSuccess) {
        ::close(pair[0]);
        return result;
    }
    // A previous notification socket is replaced only once the new port has been accepted.
    if (notificationFd >= 0)
        ::close(notificationFd);
    notificationFd = pair[0];
    return kIOReturnSuccess;
}

IOReturn UserClientConnection::declareFetching(bool willFetch)
{
    const FetchingRequest request{kKindFetching, willFetch ? 1u : 0u};
    // A daemon that does not know the record answers as to an unknown call (8 bytes).
    std::uint32_t reply[2] = {};
    std::size_t replySize = 0;
    std::lock_guard<std::mutex> guard(callLock);
    const IOReturn result = exchange(&request, sizeof request, nullptr, 0, reply, sizeof reply, replySize, kCallTimeoutMilliseconds);
    if (result != kIOReturnSuccess)
        return result;
    // The first word is the result, so 4 bytes are enough.
    return replySize >= 4 ? reply[0] : kIOReturnError;
}

NotificationReceive UserClientConnection::receiveNotification(NotificationMessage& message, int timeoutMilliseconds)
{
    // Without a registered port there is nothing to receive from.
    if (notificationFd < 0)
        return NotificationReceive::error;
    // The call socket is watched for its hang-up only (events 0): the daemon
    // ended, or a call that timed out shut the connection.
    const int callSocket = socketFd.load(std::memory_order_acquire);
    pollfd entries[2] = {{notificationFd, POLLIN, 0}, {callSocket, 0, 0}};
    // A negative timeout waits without limit. Without a call socket, only the notification socket
    // is watched.
    const int ready = poll(entries, callSocket >= 0 ? 2 : 1, timeoutMilliseconds);
    if (ready == 0)
        return NotificationReceive::timeout;
    // EINTR is reported as a timeout, so the notification thread simply calls again.
    if (ready < 0)
        return errno == EINTR ? NotificationReceive::timeout : NotificationReceive::error;
    if ((entries[0].revents & POLLIN) == 0) {
        // A hang-up or error on either socket means closed; any other event without data reads as
        // a timeout.
        if ((entries[0].revents & (POLLHUP | POLLERR)) != 0 || (entries[1].revents & (POLLHUP | POLLERR)) != 0)
            return NotificationReceive::closed;
        return NotificationReceive::timeout;
    }
    // Zeroed, so a failed or short receive leaves no stale fields.
    std::memset(&message, 0, sizeof message);
    int count = 0;
    const ssize_t size = receiveDatagram(notificationFd, &message, sizeof message, nullptr, 0, &count, MSG_DONTWAIT);
    if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return NotificationReceive::timeout;
    if (size == 0)
        return NotificationReceive::closed;
    // A notification must have exactly the expected size; anything else is an error.
    if (size != ssize_t(sizeof message))
        return NotificationReceive::error;
    return NotificationReceive::message;
}

}  // namespace tavro::driver
