// The user-client transport: one SOCK_SEQPACKET connection is one
// tavro_driver_TavroAudioDeviceUserClient_10_4. Decodes hello, call, port and
// fetching datagrams, checks their shapes and handed-over descriptors, dispatches to
// the user client and encodes the replies. Only one user client exists at a
// time: the device is opened exclusively.
//
// Threading: the daemon's loop thread. handleDatagram does not allocate on
// the GetAudioData path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tavro/driver/TavroAudioDevice.h"

namespace tavro::daemon {

class UserClientTransport;

// Which connection holds the user client now.
struct UserClientOwner {
    UserClientTransport* active = nullptr;
};

class UserClientTransport {
public:
    UserClientTransport(tavro_driver_TavroAudioDevice& device, UserClientOwner& owner, const family::Task& peer);
    ~UserClientTransport();
    UserClientTransport(const UserClientTransport&) = delete;
    UserClientTransport& operator=(const UserClientTransport&) = delete;

    // Handles one received datagram (size as received; above capacity it was
    // truncated). Takes ownership of the descriptors. Writes the reply, returns
    // its size; closeAfterReply asks the caller to drop the connection.
    std::size_t handleDatagram(const std::uint8_t* data, std::size_t size, bool controlTruncated, int* descriptors, int descriptorCount,
                               std::uint8_t* reply, std::size_t replyCapacity, bool& closeAfterReply) noexcept;
    // The peer closed its socket (clientClose) or died without closing (clientDied).
    void peerGone(bool died) noexcept;

    tavro_driver_TavroAudioDeviceUserClient_10_4* userClient() const { return client; }

    static constexpr std::size_t kReceiveCapacity = kMaxCallSize + 4;
    static constexpr std::size_t kReplyCapacity = sizeof(CallReply);

private:
    std::size_t handleHello(const std::uint8_t* data, std::size_t size, std::uint8_t* reply, bool& closeAfterReply) noexcept;
    std::size_t handleCall(const std::uint8_t* data, std::size_t size, int* descriptors, int descriptorCount, std::uint8_t* reply) noexcept;
    std::size_t handlePort(const std::uint8_t* data, std::size_t size, int* descriptors, int descriptorCount, std::uint8_t* reply) noexcept;
    std::size_t handleFetching(const std::uint8_t* data, std::size_t size, int* descriptors, int descriptorCount, std::uint8_t* reply) noexcept;
    void releaseClient() noexcept;

    tavro_driver_TavroAudioDevice& device;
    UserClientOwner& owner;
    family::Task peer;
    tavro_driver_TavroAudioDeviceUserClient_10_4* client = nullptr;
};

// True when fd is a memfd sealed against shrinking, growing and further seals,
// and at least size bytes long.
bool isSealedBuffer(int fd, std::uint32_t size) noexcept;

}  // namespace tavro::daemon
