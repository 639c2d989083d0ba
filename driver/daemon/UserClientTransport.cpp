/*
 * Turns each datagram from one peer into calls on an audio device user client and writes the reply
 * into a buffer the caller supplies, returning its length. The first datagram must be a hello,
 * which creates and starts the user client. The owner's active pointer lets only one transport
 * hold a client at a time. After that, each datagram begins with a 4-byte kind that selects a
 * method call, a notification port registration or a fetching declaration. Every path closes the
 * descriptors it received unless the user client took one over, and destruction or peer loss
 * closes the client and frees the owner's slot.
 */
#include "UserClientTransport.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <new>

namespace tavro::daemon {

namespace {

// Each closed entry is set to -1, so the array shows what is still open and a second call closes
// nothing twice.
void closeAll(int* descriptors, int count) noexcept
{
    for (int i = 0; i < count; ++i)
        if (descriptors[i] >= 0) {
            ::close(descriptors[i]);
            descriptors[i] = -1;
        }
}

// Bare 4-byte result code, the reply to hello, port and fetching requests.
std::size_t writeResult(std::uint8_t* reply, IOReturn result) noexcept
{
    std::memcpy(reply, &result, 4);
    return 4;
}

// Layout: result, output count, then one 32-bit value per output. outputs is read only on success;
// a failure writes zeros, so the peer never sees values from a failed method. For example, 2
// outputs make a 16-byte reply.
std::size_t writeCallReply(std::uint8_t* reply, IOReturn result, std::uint32_t outputCount, const std::uint32_t* outputs) noexcept
{
    std::memcpy(reply, &result, 4);
    std::memcpy(reply + 4, &outputCount, 4);
    for (std::uint32_t i = 0; i < outputCount; ++i) {
        const std::uint32_t value = result == kIOReturnSuccess ? outputs[i] : 0;
        std::memcpy(reply + 8 + 4 * i, &value, 4);
    }
    return 8 + 4 * std::size_t(outputCount);
}

// A getsockopt failure, as for a descriptor that is not a socket, counts as false.
bool isSequencedSocket(int fd) noexcept
{
    int type = 0;
    socklen_t length = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_SEQPACKET;
}

}  // namespace

// fcntl fails on a descriptor that cannot carry seals, which gives false. With shrinking and
// growing sealed, and sealing itself sealed, the st_size checked here can no longer fall below
// size.
bool isSealedBuffer(int fd, std::uint32_t size) noexcept
{
    const int seals = fcntl(fd, F_GET_SEALS);
    constexpr int required = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
    if (seals < 0 || (seals & required) != required)
        return false;
    struct stat status {};
    return fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size >= off_t(size);
}

UserClientTransport::UserClientTransport(tavro_driver_TavroAudioDevice& device, UserClientOwner& owner, const family::Task& peer)
    : device(device), owner(owner), peer(peer)
{
}

// Destruction counts as an orderly close, not as a death.
UserClientTransport::~UserClientTransport()
{
    peerGone(false);
}

// The owner's slot is cleared only when this transport holds it, so another transport's claim
// stays intact.
void UserClientTransport::releaseClient() noexcept
{
    if (client != nullptr) {
        client->stop(&device);
        client->release();
        client = nullptr;
    }
    if (owner.active == this)
        owner.active = nullptr;
}

// died selects clientDied over clientClose; without a client there is nothing to end.
void UserClientTransport::peerGone(bool died) noexcept
{
    if (client == nullptr)
        return;
    if (died)
        client->clientDied();
    else
        client->clientClose();
    releaseClient();
}

// Checks run in order: the reply capacity, then hello until a client exists, then the size and
// control-data checks, then the kind. Any rejection closes the descriptors that came with the
// datagram.
std::size_t UserClientTransport::handleDatagram(const std::uint8_t* data, std::size_t size, bool controlTruncated, int* descriptors,
                                                int descriptorCount, std::uint8_t* reply, std::size_t replyCapacity,
                                                bool& closeAfterReply) noexcept
{
    closeAfterReply = false;
    // A buffer too small for any reply gets no bytes, and the connection is closed.
    if (replyCapacity < kReplyCapacity) {
        closeAll(descriptors, descriptorCount);
        closeAfterReply = true;
        return 0;
    }
    if (client == nullptr) {
        closeAll(descriptors, descriptorCount);
        return handleHello(data, size, reply, closeAfterReply);
    }
    // Truncated control data may have lost descriptors, so the whole request is refused. Fewer
    // than 4 bytes cannot hold a kind.
    if (size > kMaxCallSize || controlTruncated || size < 4) {
        closeAll(descriptors, descriptorCount);
        return writeCallReply(reply, kIOReturnBadArgument, 0, nullptr);
    }
    std::uint32_t kind;
    std::memcpy(&kind, data, 4);
    if (kind == kKindCall)
        return handleCall(data, size, descriptors, descriptorCount, reply);
    if (kind == kKindPort)
        return handlePort(data, size, descriptors, descriptorCount, reply);
    if (kind == kKindFetching)
        return handleFetching(data, size, descriptors, descriptorCount, reply);
    closeAll(descriptors, descriptorCount);
    return writeCallReply(reply, kIOReturnBadArgument, 0, nullptr);
}

// Each rejection replies and closes the connection. A second hello cannot arrive here, because
// once a client exists, datagrams go to the kind dispatch instead.
std::size_t UserClientTransport::handleHello(const std::uint8_t* data, std::size_t size, std::uint8_t* reply, bool& closeAfterReply) noexcept
{
    HelloRequest hello{};
    if (size != sizeof hello) {
        closeAfterReply = true;
        return writeResult(reply, kIOReturnBadArgument);
    }
    std::memcpy(&hello, data, sizeof hello);
    if (hello.magic != kHelloMagic || hello.version != kProtocolVersion) {
        closeAfterReply = true;
        return writeResult(reply, kIOReturnBadArgument);
    }
    if (hello.connectionType != kConnectionTypeDefault) {
        closeAfterReply = true;
        return writeResult(reply, kIOReturnUnsupported);
    }
    if (owner.active != nullptr && owner.active != this) {
        closeAfterReply = true;
        return writeResult(reply, kIOReturnExclusiveAccess);
    }
    auto* newClient = new (std::nothrow) tavro_driver_TavroAudioDeviceUserClient_10_4;
    if (newClient == nullptr) {
        closeAfterReply = true;
        return writeResult(reply, kIOReturnNoMemory);
    }
    // A client that fails to initialise or start is released and never stored, so neither client
    // nor owner.active changes.
    if (!newClient->initWithTask(peer, nullptr, hello.connectionType, nullptr) || !newClient->start(&device)) {
        newClient->release();
        closeAfterReply = true;
        return writeResult(reply, kIOReturnError);
    }
    client = newClient;
    owner.active = this;
    return writeResult(reply, kIOReturnSuccess);
}

std::size_t UserClientTransport::handleCall(const std::uint8_t* data, std::size_t size, int* descriptors, int descriptorCount,
                                            std::uint8_t* reply) noexcept
{
    CallHeader header{};
    if (size < sizeof header) {
        closeAll(descriptors, descriptorCount);
        return writeCallReply(reply, kIOReturnBadArgument, 0, nullptr);
    }
    std::memcpy(&header, data, sizeof header);
    // An index above 9 names no method: rejected here, the user client never sees it.
    if (header.method >= kNumberOfMethods) {
        closeAll(descriptors, descriptorCount);
        return writeCallReply(reply, kIOReturnBadArgument, 0, nullptr);
    }
    const MethodShape& shape = kMethodShapes[header.method];
    const std::uint32_t zeros[kMaxScalarCount] = {};
    // The size must match exactly: the header, plus 4 bytes per scalar, plus the structure. For
    // example, 3 scalars and an 8-byte structure need sizeof header + 12 + 8. The reply still
    // gives the shape's output count, filled with zeros.
    if (header.scalarCount > kMaxScalarCount || header.structureSize > kMaxStructureSize ||
        size != sizeof header + 4 * std::size_t(header.scalarCount) + header.structureSize || header.scalarCount != shape.scalarInputs ||
        header.structureSize != shape.structureInputSize) {
        closeAll(descriptors, descriptorCount);
        return writeCallReply(reply, kIOReturnBadArgument, shape.scalarOutputs, zeros);
    }
    std::uint32_t scalars[kMaxScalarCount] = {};
    // The array starts zeroed, so slots past scalarCount read 0. A buffer registration whose shape
    // has fewer than 4 scalars sees scalars[3] as 0 and is refused.
    std::memcpy(scalars, data + sizeof header, 4 * std::size_t(header.scalarCount));

    // Only RegisterIOBuffer(1, ...) carries a descriptor: exactly one sealed memfd of the size given.
    const bool wantsBuffer = header.method == kMethodRegisterIOBuffer && scalars[0] != 0;
    // Any other call must come with no descriptor at all.
    if (wantsBuffer ? (descriptorCount != 1 || scalars[3] == 0 || !isSealedBuffer(descriptors[0], scalars[3])) : descriptorCount != 0) {
        closeAll(descriptors, descriptorCount);
        return writeCallReply(reply, kIOReturnBadArgument, shape.scalarOutputs, zeros);
    }

    std::uint32_t outputs[kMaxScalarCount] = {};
    family::MethodArguments arguments;
    arguments.scalarInput = scalars;
    arguments.scalarInputCount = header.scalarCount;
    arguments.structureInput = data + sizeof header + 4 * std::size_t(header.scalarCount);
    arguments.structureInputSize = header.structureSize;
    arguments.scalarOutput = outputs;
    arguments.scalarOutputCount = shape.scalarOutputs;
    arguments.descriptor = wantsBuffer ? descriptors[0] : -1;
    const IOReturn result = client->externalMethod(header.method, arguments);
    closeAll(descriptors, descriptorCount);  // the memory descriptor keeps its own duplicate
    return writeCallReply(reply, result, shape.scalarOutputs, outputs);
}

// A port request needs exactly one SOCK_SEQPACKET descriptor and a request of exactly the expected
// size.
std::size_t UserClientTransport::handlePort(const std::uint8_t* data, std::size_t size, int* descriptors, int descriptorCount,
                                            std::uint8_t* reply) noexcept
{
    PortRequest request{};
    if (size != sizeof request || descriptorCount != 1 || !isSequencedSocket(descriptors[0])) {
        closeAll(descriptors, descriptorCount);
        return writeResult(reply, kIOReturnBadArgument);
    }
    std::memcpy(&request, data, sizeof request);
    const int port = descriptors[0];
    // The port must never block the loop thread.
    fcntl(port, F_SETFL, fcntl(port, F_GETFL) | O_NONBLOCK);
    const IOReturn result = client->registerNotificationPort(port, request.notificationType, request.reference);
    // On success the user client keeps the socket, so its entry is cleared before closeAll. On
    // failure it is closed here.
    if (result == kIOReturnSuccess)
        descriptors[0] = -1;
    closeAll(descriptors, descriptorCount);
    return writeResult(reply, result);
}

std::size_t UserClientTransport::handleFetching(const std::uint8_t* data, std::size_t size, int* descriptors, int descriptorCount,
                                                std::uint8_t* reply) noexcept
{
    // A wrong size leaves the request zeroed, and wellFormed is false in any case. A willFetch
    // other than 0 or 1 is refused, and descriptors are closed before any reply.
    FetchingRequest request{};
    if (size == sizeof request)
        std::memcpy(&request, data, sizeof request);
    const bool wellFormed = size == sizeof request && descriptorCount == 0 && request.willFetch <= 1;
    closeAll(descriptors, descriptorCount);
    if (!wellFormed)
        return writeResult(reply, kIOReturnBadArgument);
    return writeResult(reply, client->declareFetching(request.willFetch == 1));
}

}  // namespace tavro::daemon
