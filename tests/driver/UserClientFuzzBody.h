// Feeds arbitrary bytes to the user-client transport as a sequence of
// datagrams: each starts with a 2-byte length and a flag byte (bit 0: hand
// over a sealed buffer, bit 1: an unsealed one, bit 2: a socket), then that
// many bytes. Shared by the libFuzzer target and the replay test.
#pragma once

#include <sys/socket.h>

#include "InProcessDriver.h"

namespace tavro::test {

inline void feedUserClient(const std::uint8_t* data, std::size_t size)
{
    static TestBuffer sealed(kIOBufferSize);
    static TestBuffer unsealed(kIOBufferSize, false);
    InProcessDriver driver;
    driver.registerPort();
    std::uint8_t reply[daemon::UserClientTransport::kReplyCapacity];
    std::size_t offset = 0;
    while (offset + 3 <= size && driver.transport != nullptr) {
        const std::size_t length = std::size_t(data[offset]) | std::size_t(data[offset + 1]) << 8;
        const std::uint8_t flags = data[offset + 2];
        offset += 3;
        const std::size_t take = length < size - offset ? length : size - offset;
        int descriptors[3];
        int count = 0;
        if (flags & 1)
            descriptors[count++] = fcntl(sealed.fd, F_DUPFD_CLOEXEC, 0);
        if (flags & 2)
            descriptors[count++] = fcntl(unsealed.fd, F_DUPFD_CLOEXEC, 0);
        if (flags & 4) {
            int pair[2];
            socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair);
            close(pair[0]);
            descriptors[count++] = pair[1];
        }
        bool closeAfter = false;
        driver.transport->handleDatagram(data + offset, take, (flags & 8) != 0, descriptors, count, reply, sizeof reply, closeAfter);
        // Engine work an audio system could do in between.
        if (auto* engine = driver.engine()) {
            if (flags & 16)
                engine->startAudioEngine();
            if (flags & 32)
                engine->stopAudioEngine();
        }
        if (closeAfter)
            break;
        offset += take;
    }
}

}  // namespace tavro::test
