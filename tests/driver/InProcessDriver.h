// An in-process driver for tests: the device from a personality, the device
// service as its listener, and one user-client transport fed with encoded
// datagrams, exactly as the daemon's loop feeds it. The notification port is
// one end of a socketpair whose other end the test reads.
#pragma once

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "DeviceService.h"
#include "UserClientTransport.h"

namespace tavro::test {

// Reads the personality from the file named by TAVRO_DRIVER_CONFIG. A missing or malformed file
// makes the parse throw, and no driver is built.
inline nlohmann::json loadPersonality()
{
    std::ifstream file(TAVRO_DRIVER_CONFIG);
    return nlohmann::json::parse(file);
}

// A memfd buffer like the controller's, sealed or not.
struct TestBuffer {
    int fd = -1;
    void* address = nullptr;
    std::uint32_t size = 0;
    explicit TestBuffer(std::uint32_t bytes, bool seal = true) : size(bytes)
    {
        // If ftruncate fails, the constructor returns with address still null, and the destructor
        // then only closes the descriptor.
        fd = memfd_create("test-buffer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (ftruncate(fd, bytes) != 0)
            return;
        address = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        // When requested, sealing blocks any later resize or further sealing; the result of fcntl
        // is not checked.
        if (seal)
            fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    }
    ~TestBuffer()
    {
        // A failed mmap leaves MAP_FAILED rather than null, which is why both values are excluded
        // before unmapping.
        if (address != nullptr && address != MAP_FAILED)
            munmap(address, size);
        if (fd >= 0)
            close(fd);
    }
    float* floats() const { return static_cast<float*>(address); }
};

struct CallResult {
    std::uint32_t result = 0;
    std::vector<std::uint32_t> outputs;
};

class InProcessDriver {
public:
    explicit InProcessDriver(const nlohmann::json& personality = loadPersonality())
    {
        device = new tavro_driver_TavroAudioDevice;
        // Each key of the personality object becomes a device property, and all of them are set
        // before the device starts.
        for (auto it = personality.begin(); it != personality.end(); ++it)
            device->setProperty(it.key(), it.value());
        device->start(nullptr);
        service = std::make_unique<daemon::DeviceService>(*device);
        // The transport is bound to this test process's own pid, uid and gid, as if the process
        // were the connecting client.
        transport = std::make_unique<daemon::UserClientTransport>(*device, owner, family::Task{getpid(), getuid(), getgid()});
        // The hello datagram (magic, protocol version, 0) goes through raw before any call, and
        // its reply is dropped.
        const std::uint32_t hello[3] = {kHelloMagic, kProtocolVersion, 0};
        std::vector<std::uint8_t> bytes(sizeof hello);
        std::memcpy(bytes.data(), hello, sizeof hello);
        raw(bytes);
    }
    ~InProcessDriver()
    {
        // Teardown runs in reverse: the transport and the service hold references to the device,
        // so both go before the device is stopped and released.
        transport.reset();
        service.reset();
        device->stop(nullptr);
        device->release();
        if (portReader >= 0)
            close(portReader);
    }

    // Sends a datagram as it arrived on the socket; returns the reply's words.
    std::vector<std::uint32_t> raw(const std::vector<std::uint8_t>& bytes, int descriptor = -1)
    {
        // Duplicates the caller's descriptor so the caller keeps its own, and the transport
        // receives a fresh one as if it came over the socket.
        int descriptors[1] = {descriptor >= 0 ? fcntl(descriptor, F_DUPFD_CLOEXEC, 0) : -1};
        bool closeAfter = false;
        const std::size_t size = transport->handleDatagram(bytes.data(), bytes.size(), false, descriptors, descriptor >= 0 ? 1 : 0,
                                                           reply, sizeof reply, closeAfter);
        // The reply is read as whole words; any trailing bytes beyond a multiple of four are
        // dropped.
        std::vector<std::uint32_t> words(size / 4);
        std::memcpy(words.data(), reply, size);
        return words;
    }

    static std::vector<std::uint8_t> encodeCall(std::uint32_t method, const std::vector<std::uint32_t>& scalars,
                                                const void* structure = nullptr, std::uint32_t structureSize = 0)
    {
        // The layout is a 16-byte header of four words, then the scalars, then the structure; for
        // example, two scalars and an 8-byte structure give 32 bytes.
        std::vector<std::uint8_t> bytes(16 + 4 * scalars.size() + structureSize);
        const std::uint32_t header[4] = {kKindCall, method, std::uint32_t(scalars.size()), structureSize};
        std::memcpy(bytes.data(), header, 16);
        if (!scalars.empty())
            std::memcpy(bytes.data() + 16, scalars.data(), 4 * scalars.size());
        if (structureSize > 0)
            std::memcpy(bytes.data() + 16 + 4 * scalars.size(), structure, structureSize);
        return bytes;
    }

    CallResult call(std::uint32_t method, const std::vector<std::uint32_t>& scalars = {}, const void* structure = nullptr,
                    std::uint32_t structureSize = 0, int descriptor = -1)
    {
        const auto words = raw(encodeCall(method, scalars, structure, structureSize), descriptor);
        CallResult result;
        // Word 0 is the result, word 1 is skipped and the rest are outputs; a reply shorter than
        // two words leaves result 0 and no outputs.
        if (words.size() >= 2) {
            result.result = words[0];
            result.outputs.assign(words.begin() + 2, words.end());
        }
        return result;
    }

    std::uint32_t registerPort()
    {
        int pair[2];
        socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair);
        const std::uint32_t request[3] = {kKindPort, kNotificationPortType, kNotificationReference};
        std::vector<std::uint8_t> bytes(sizeof request);
        std::memcpy(bytes.data(), request, sizeof request);
        // The write end is handed over through raw, which duplicates it, so the local copy is
        // closed right after.
        const auto words = raw(bytes, pair[1]);
        close(pair[1]);
        // Only a reply of exactly one success word keeps the read end, and it replaces any earlier
        // port; otherwise the read end is closed.
        if (words.size() == 1 && words[0] == kIOReturnSuccess) {
            if (portReader >= 0)
                close(portReader);
            portReader = pair[0];
        } else {
            close(pair[0]);
        }
        // 0xFFFFFFFF signals that no reply came at all.
        return words.empty() ? 0xFFFFFFFFu : words[0];
    }

    // The next notification, if one is waiting.
    std::optional<NotificationMessage> notification()
    {
        // A zero timeout makes this a non-blocking check, and a closed or missing port yields
        // nothing.
        pollfd entry{portReader, POLLIN, 0};
        if (portReader < 0 || poll(&entry, 1, 0) != 1)
            return std::nullopt;
        NotificationMessage message{};
        // A short read is treated as no notification.
        if (recv(portReader, &message, sizeof message, 0) != ssize_t(sizeof message))
            return std::nullopt;
        return message;
    }
    std::vector<NotificationMessage> notifications()
    {
        std::vector<NotificationMessage> all;
        while (auto next = notification())
            all.push_back(*next);
        return all;
    }

    // Opens the device, registers a buffer and starts the engine.
    void openAndStart(const TestBuffer& buffer)
    {
        call(kMethodOpenUserClient);
        // The scalars {1, 0, 0, size} go out with the buffer's descriptor; neither call's result
        // is checked.
        call(kMethodRegisterIOBuffer, {1, 0, 0, buffer.size}, nullptr, 0, buffer.fd);
        engine()->startAudioEngine();
    }

    tavro_driver_TavroAudioEngine* engine() const { return device->getEngine(); }

    tavro_driver_TavroAudioDevice* device = nullptr;
    std::unique_ptr<daemon::DeviceService> service;
    daemon::UserClientOwner owner;
    std::unique_ptr<daemon::UserClientTransport> transport;
    // The same reply buffer is reused by every raw call.
    std::uint8_t reply[daemon::UserClientTransport::kReplyCapacity];
    int portReader = -1;
};

}  // namespace tavro::test
