// A peer of the user-client socket that knows nothing of the project's
// headers: it speaks the wire format as documented (u32 little-endian words,
// one datagram each, descriptors as SCM_RIGHTS), so it checks what a foreign
// controller would see.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace tavro::test {

// Test peer for a daemon's Unix socket that frames every message as a single datagram of
// little-endian 32-bit words, with an optional descriptor sent as SCM_RIGHTS. connect opens fd;
// hello and call each send one request and block in receive for one reply datagram. call sends {1,
// method, scalar count, structure byte count, scalars...} followed by the raw structure bytes, and
// unpacks replies of the form {result, output count, outputs...}. registerPort hands the daemon
// one end of a new socketpair and keeps the other in port, where notification reads fixed 48-byte
// messages. disconnect closes both descriptors and is run by connect, by the destructor, and by
// any explicit call.
class WirePeer {
public:
    static constexpr std::uint32_t kMagic = 0x55564154;
    static constexpr std::uint32_t kBadArgument = 0xE00002C2;

    ~WirePeer() { disconnect(); }
    bool connect(const std::string& path)
    {
        // Closing any earlier connection first means a reconnect never leaks the previous socket
        // or notification port.
        disconnect();
        fd = connectTo(path);
        return fd >= 0;
    }
    void disconnect()
    {
        if (fd >= 0)
            close(fd);
        if (port >= 0)
            close(port);
        // Resetting both to -1 turns a second disconnect, such as the destructor after an explicit
        // call, into a no-op.
        fd = port = -1;
    }

    bool sendBytes(const std::vector<std::uint8_t>& bytes, int descriptor = -1)
    {
        // sendmsg wants a non-const iovec base, hence the const_cast; the bytes are only read.
        iovec vector{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        // The buffer fits and is aligned for exactly one int descriptor. It is attached only when
        // a descriptor is given, so msg_controllen otherwise stays 0.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        if (descriptor >= 0) {
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
        }
        // True only when the whole datagram was sent. MSG_NOSIGNAL makes a closed peer produce an
        // error return instead of SIGPIPE.
        return sendmsg(fd, &message, MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    static std::vector<std::uint8_t> bytesOf(const std::vector<std::uint32_t>& words)
    {
        // The layout is little-endian whatever the host: the word 0x01020304 becomes the bytes 04
        // 03 02 01.
        std::vector<std::uint8_t> bytes(words.size() * 4);
        for (std::size_t i = 0; i < words.size(); ++i)
            for (int b = 0; b < 4; ++b)
                bytes[4 * i + b] = std::uint8_t(words[i] >> (8 * b));
        return bytes;
    }
    // The reply's words; nullopt when the daemon closed the connection or did not answer in time.
    std::optional<std::vector<std::uint32_t>> receive(int timeoutMilliseconds = 3000)
    {
        pollfd entry{fd, POLLIN, 0};
        // A timeout (poll returns 0) or a poll error both give nullopt.
        if (poll(&entry, 1, timeoutMilliseconds) != 1)
            return std::nullopt;
        std::uint8_t buffer[256];
        // Each recv takes one datagram of up to 256 bytes; a return of 0 is an orderly close by
        // the daemon.
        const ssize_t size = recv(fd, buffer, sizeof buffer, 0);
        if (size <= 0)
            return std::nullopt;
        // Only whole words are kept, so a 10-byte datagram yields 2 words.
        std::vector<std::uint32_t> words(std::size_t(size) / 4);
        for (std::size_t i = 0; i < words.size(); ++i)
            words[i] = std::uint32_t(buffer[4 * i]) | std::uint32_t(buffer[4 * i + 1]) << 8 | std::uint32_t(buffer[4 * i + 2]) << 16 |
                       std::uint32_t(buffer[4 * i + 3]) << 24;
        return words;
    }
    bool closedByDaemon(int timeoutMilliseconds = 3000)
    {
        pollfd entry{fd, POLLIN, 0};
        // Nothing readable within the timeout counts as still open.
        if (poll(&entry, 1, timeoutMilliseconds) != 1)
            return false;
        char byte;
        // Readable with a zero-byte read means end of file. A datagram arriving instead counts as
        // not closed.
        return recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
    }

    std::uint32_t hello(std::uint32_t type = 0)
    {
        sendBytes(bytesOf({kMagic, 1, type}));
        auto reply = receive();
        // 0xFFFFFFFF is returned both when no reply came and when the reply was not exactly one
        // word.
        return reply && reply->size() == 1 ? (*reply)[0] : 0xFFFFFFFFu;
    }
    // {result, outputs...}; empty when no reply came.
    std::vector<std::uint32_t> call(std::uint32_t method, const std::vector<std::uint32_t>& scalars = {},
                                    const std::vector<std::uint8_t>& structure = {}, int descriptor = -1)
    {
        // Header: a leading 1, the method, the number of scalar words, then the structure's length
        // in bytes (not words).
        std::vector<std::uint32_t> words{1, method, std::uint32_t(scalars.size()), std::uint32_t(structure.size())};
        words.insert(words.end(), scalars.begin(), scalars.end());
        auto bytes = bytesOf(words);
        // The structure bytes follow the scalars unpadded, all in the same datagram.
        bytes.insert(bytes.end(), structure.begin(), structure.end());
        sendBytes(bytes, descriptor);
        auto reply = receive();
        // The second word must equal the number of words after it. For example, {0, 2, a, b} has
        // size 4 = 2 + 2 and returns {0, a, b}; {0, 3, a} returns empty.
        if (!reply || reply->size() < 2 || reply->size() != 2 + (*reply)[1])
            return {};
        std::vector<std::uint32_t> result{(*reply)[0]};
        result.insert(result.end(), reply->begin() + 2, reply->end());
        return result;
    }
    std::uint32_t registerPort()
    {
        int pair[2];
        // SOCK_SEQPACKET keeps message boundaries, so each notification arrives as one datagram.
        socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair);
        sendBytes(bytesOf({2, 16, 12345}), pair[1]);
        // SCM_RIGHTS gives the daemon its own descriptor, so the local copy of pair[1] is no
        // longer needed once sent.
        close(pair[1]);
        auto reply = receive();
        // The port is kept even when the reply is missing or wrong, so disconnect still closes it.
        port = pair[0];
        return reply && reply->size() == 1 ? (*reply)[0] : 0xFFFFFFFFu;
    }
    // The 12 words of the next notification, or nullopt.
    std::optional<std::array<std::uint32_t, 12>> notification(int timeoutMilliseconds = 3000)
    {
        pollfd entry{port, POLLIN, 0};
        if (poll(&entry, 1, timeoutMilliseconds) != 1)
            return std::nullopt;
        std::uint8_t buffer[64];
        // Only a 48-byte message, exactly 12 words, is accepted. The larger buffer lets a longer
        // message show up as longer instead of being cut down to 48.
        if (recv(port, buffer, sizeof buffer, 0) != 48)
            return std::nullopt;
        std::array<std::uint32_t, 12> words{};
        std::memcpy(words.data(), buffer, 48);
        return words;
    }

    // Connection socket to the daemon, -1 when not connected.
    int fd = -1;
    // Local end of the registered notification pair, -1 until registerPort runs.
    int port = -1;
};

}  // namespace tavro::test
