// A stand-in for the driver daemon's user-client socket that speaks only the
// documented wire format (u32 little-endian words, one datagram each, the IO
// buffer and the notification port as SCM_RIGHTS descriptors). Tests script
// its answers (GetAudioData flags, offsets and block contents, the engine
// state, refusals) and read back every call the controller made, in order.
//
// It makes its own runtime directory and points XDG_RUNTIME_DIR at it.
#pragma once

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace playthroughtest {

// Stands in for the driver daemon on a temporary runtime directory: the constructor points
// XDG_RUNTIME_DIR there and, when listening, starts a worker thread that runs serve(). serve()
// polls the listening socket and at most one client, and handleDatagram() decodes each request,
// logs it as a short string such as "m7:1" and answers in words. The mutex guards the call log,
// the notification port, the reused message buffer, the IO-buffer mapping and the recorded formats
// and host times, because test threads read them while the worker writes them. dropClient() and
// acceptAgain() must be used in that order to simulate a daemon that dies and restarts.
class FakeDriver {
public:
    // The worker sends these back as the words {result, 2, flags, offset}.
    struct AudioReply {
        std::uint32_t result = 0;
        std::uint32_t flags = 0x04;
        std::uint32_t offset = 0;
    };
    /// GetAudioData: call index (from 0), length, host time, the mapped IO buffer.
    using AudioScript = std::function<AudioReply(std::uint64_t call, std::uint32_t length, std::uint64_t hostTime, float* buffer)>;

    // With listen false, only the directory and the environment variable are set up, so a
    // controller looking for the socket finds none.
    explicit FakeDriver(bool listen = true)
    {
        char pattern[] = "/tmp/tavro-pt-XXXXXX";
        base = mkdtemp(pattern);
        // The last argument overwrites any existing value, so every later lookup in this process
        // finds base/tavro/tavro_driver_TavroAudioDevice.
        setenv("XDG_RUNTIME_DIR", base.c_str(), 1);
        const std::string directory = base + "/tavro";
        mkdir(directory.c_str(), 0700);
        if (!listen)
            return;
        // SEQPACKET keeps message boundaries, so each recvmsg returns exactly one request.
        listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = directory + "/tavro_driver_TavroAudioDevice";
        // Copying at most size-1 bytes leaves the zero from address{} as the terminator; a longer
        // path is cut short.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener, 4);
        worker = std::thread([this] { serve(); });
    }
    // The worker is joined before any descriptor is closed, so serve() never polls a closed
    // descriptor; it notices quit within one 20 ms poll timeout.
    ~FakeDriver()
    {
        quit = true;
        if (worker.joinable())
            worker.join();
        if (listener >= 0)
            close(listener);
        closeClient();
        std::error_code ignored;
        std::filesystem::remove_all(base, ignored);
    }

    // --- script (set before the controller connects, or under lock()) -------------
    std::function<void(std::uint32_t method, const std::vector<std::uint32_t>& inputs)> onCall;
    AudioScript audio;
    std::atomic<std::uint32_t> engineRunning{0};
    std::atomic<std::uint32_t> currentRate{0};      ///< GetAcceptedFormat's answer (0: none)
    std::atomic<std::uint32_t> currentChannels{0};
    std::atomic<std::uint32_t> refuseMethod{0xFFFFFFFFu};  ///< this method answers kIOReturnError

    // --- what happened ------------------------------------------------------------------
    std::vector<std::string> calls() const
    {
        std::lock_guard<std::mutex> guard(mutex);
        return log;
    }
    std::size_t count(const std::string& call) const
    {
        std::size_t n = 0;
        for (const auto& c : calls())
            n += c == call ? 1 : 0;
        return n;
    }
    std::vector<std::uint32_t> lastAcceptedFormats() const
    {
        std::lock_guard<std::mutex> guard(mutex);
        return acceptedFormats;
    }
    std::vector<std::uint64_t> hostTimes() const
    {
        std::lock_guard<std::mutex> guard(mutex);
        return audioHostTimes;
    }
    // Incremented only after the audio script has run, so the script's call index starts at 0.
    std::atomic<std::uint64_t> audioCalls{0};

    /// Sends one notification; like the daemon, one message buffer is reused,
    /// and a mute writes only the first byte of value 1.
    bool notify(std::uint32_t type, std::uint32_t value1 = 0, std::uint32_t value2 = 0, std::uint32_t value3 = 0)
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (port < 0)
            return false;
        // Words 0 and 1 are set when the port arrives, and words that are not written keep their
        // old values. For example, after a volume of 65535 (0x0000FFFF), a mute with value 1
        // replaces only the low byte and gives 0x0000FF01.
        message[6] = type;
        if (type == 3) {
            std::uint8_t byte = std::uint8_t(value1);
            std::memcpy(&message[7], &byte, 1);
        } else if (type == 2) {
            message[7] = value1;
        } else if (type == 4) {
            message[7] = value1;
            message[8] = value2;
            message[9] = value3;
        }
        // This succeeds only if all 48 bytes went out; MSG_NOSIGNAL turns a closed peer into an
        // error instead of SIGPIPE.
        return send(port, message, sizeof message, MSG_NOSIGNAL) == ssize_t(sizeof message);
    }

    /// Closes the user client and the notification port as a dying daemon would.
    void dropClient()
    {
        // The wait ends only when the worker has closed the client and set dropping, so it needs a
        // listening FakeDriver.
        dropRequested = true;
        while (dropRequested)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    /// After dropClient: takes a new client again, as a restarted daemon would.
    void acceptAgain() { dropping = false; }

    /// Number of mappings of the controller's IO buffer in this process.
    static int ioBufferMappings()
    {
        // The controller's mapping and the one made for method 7 both count, because both live in
        // this process.
        FILE* maps = std::fopen("/proc/self/maps", "r");
        int n = 0;
        char line[512];
        while (maps != nullptr && std::fgets(line, sizeof line, maps) != nullptr)
            n += std::strstr(line, "memfd:tavro-io-buffer") != nullptr ? 1 : 0;
        if (maps != nullptr)
            std::fclose(maps);
        return n;
    }

    std::string base;

private:
    // After this, notify() returns false until a new port arrives.
    void closeClient()
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (client >= 0)
            close(client);
        if (port >= 0)
            close(port);
        unmap();
        client = port = -1;
    }
    void unmap()
    {
        if (mapped != nullptr)
            munmap(mapped, mappedSize);
        mapped = nullptr;
    }
    void record(const std::string& call)
    {
        std::lock_guard<std::mutex> guard(mutex);
        log.push_back(call);
    }
    void reply(const std::vector<std::uint32_t>& words) { send(client, words.data(), words.size() * 4, MSG_NOSIGNAL); }

    void serve()
    {
        while (!quit) {
            // Dropping is done on the worker thread, which is the only thread that reads from the
            // client.
            if (dropRequested) {
                closeClient();
                dropping = true;
                dropRequested = false;
            }
            pollfd entries[2] = {{listener, POLLIN, 0}, {client, POLLIN, 0}};
            // When there is no client, only the listener entry is polled.
            if (poll(entries, client >= 0 ? 2 : 1, 20) <= 0)
                continue;
            // A closed client first, so that a controller that reconnects at once is taken.
            if (client >= 0 && (entries[1].revents & (POLLIN | POLLHUP)) != 0)
                handleDatagram();
            if ((entries[0].revents & POLLIN) != 0) {
                const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                // An extra connection, or any connection while dropping, is accepted and closed at
                // once, so the peer sees a hang-up.
                if (client >= 0 || dropping) {
                    close(accepted);  // one user client at a time
                } else {
                    std::lock_guard<std::mutex> guard(mutex);
                    client = accepted;
                }
            }
        }
    }

    void handleDatagram()
    {
        // A datagram longer than this 4400-byte buffer is truncated.
        std::uint32_t words[1100] = {};
        iovec vector{words, sizeof words};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr header{};
        header.msg_iov = &vector;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        const ssize_t size = recvmsg(client, &header, MSG_CMSG_CLOEXEC);
        // A return of zero means the peer closed and a negative one means an error; both end the
        // client.
        if (size <= 0) {
            closeClient();
            return;
        }
        int descriptor = -1;
        // Only the first control header is read, and only if it carries SCM_RIGHTS.
        if (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr && c->cmsg_type == SCM_RIGHTS)
            std::memcpy(&descriptor, CMSG_DATA(c), sizeof descriptor);

        if (words[0] == 0x55564154) {
            record("hello");
            reply({0});
            return;
        }
        // This descriptor is kept for notify(), not closed. The message is zeroed so that values
        // from an earlier connection do not carry over.
        if (words[0] == 2) {
            record("port");
            std::lock_guard<std::mutex> guard(mutex);
            port = descriptor;
            std::memset(message, 0, sizeof message);
            message[0] = 0x13;
            message[1] = 48;
            send(client, "\0\0\0\0", 4, MSG_NOSIGNAL);
            return;
        }
        if (words[0] == 3) {
            record("fetch:" + std::to_string(words[1]));
            reply({0});
            return;
        }
        // Scalars start at word 4 and at most 16 are kept.
        const std::uint32_t method = words[1], scalarCount = words[2];
        std::vector<std::uint32_t> inputs(words + 4, words + 4 + std::min<std::uint32_t>(scalarCount, 16));
        const std::uint32_t refused = method == refuseMethod.load() ? 0xE00002BC : 0;
        switch (method) {
        case 4: {
            const std::uint64_t call = audioCalls.load();
            // The host time is built with inputs[2] as the high half: inputs 1 and 5 give
            // 0x100000005.
            const std::uint64_t hostTime = std::uint64_t(inputs[2]) << 32 | inputs[3];
            {
                std::lock_guard<std::mutex> guard(mutex);
                audioHostTimes.push_back(hostTime);
            }
            AudioReply answer{0xE00002D8, 0, 0};
            if (audio && mapped != nullptr)
                answer = audio(call, inputs[1], hostTime, static_cast<float*>(mapped));
            audioCalls.fetch_add(1);
            // Returning here means that for method 4 the refusal, the descriptor close and onCall
            // below are all skipped.
            reply({answer.result, 2, answer.flags, answer.offset});
            return;
        }
        case 7: {
            record(inputs[0] != 0 ? "m7:1" : "m7:0");
            std::lock_guard<std::mutex> guard(mutex);
            // Any earlier mapping is dropped first, so an unregister leaves only the controller's
            // mapping, which is why the count is 1.
            unmap();
            if (inputs[0] != 0 && descriptor >= 0) {
                mappedSize = inputs[3];
                void* address = mmap(nullptr, mappedSize, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
                mapped = address == MAP_FAILED ? nullptr : address;
            }
            break;
        }
        case 6:
            // 9 is recorded when there are no inputs.
            record("m6:" + std::to_string(inputs.empty() ? 9 : inputs[0]));
            break;
        case 9: {
            record("m9");
            std::lock_guard<std::mutex> guard(mutex);
            // Exactly 50 words from word 4 are copied, whatever the scalar count says.
            acceptedFormats.assign(words + 4, words + 4 + 50);
            break;
        }
        default:
            record("m" + std::to_string(method));
            break;
        }
        if (descriptor >= 0)
            close(descriptor);
        // The callback runs on the worker after logging but before the reply, while the controller
        // is still waiting for its answer.
        if (onCall)
            onCall(method, inputs);
        // A refusal zeroes the value words of methods 8 and 3 as well as setting the result word.
        if (method == 8)
            reply({refused, 1, refused == 0 ? engineRunning.load() : 0});
        else if (method == 3)
            reply({refused, 3, refused == 0 ? currentRate.load() : 0, 0, refused == 0 ? currentChannels.load() : 0});
        else
            reply({refused, 0});
    }

    int listener = -1;
    int client = -1;
    int port = -1;
    std::atomic<bool> quit{false};
    std::atomic<bool> dropRequested{false};
    std::atomic<bool> dropping{false};  // after dropClient, no new connection is taken
    std::thread worker;
    mutable std::mutex mutex;
    std::vector<std::string> log;
    std::vector<std::uint32_t> acceptedFormats;
    std::vector<std::uint64_t> audioHostTimes;
    std::uint32_t message[12] = {};
    void* mapped = nullptr;
    std::size_t mappedSize = 0;
};

}  // namespace playthroughtest
