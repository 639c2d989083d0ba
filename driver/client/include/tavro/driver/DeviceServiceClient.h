// A client of the device service (socket "Tavro_Processor"): what the
// controller's virtual audio provider, the device-control tool and the tests
// use to see and change the virtual device and to open playback streams.
//
// Threading: one thread at a time per object. Not for real-time threads.
#pragma once

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

#include "tavro/driver/DeviceServiceProtocol.h"

namespace tavro::driver {

struct DeviceInfo {
    service::DeviceInfoPayload device{};
    std::vector<service::FormatEntry> formats;
};

// Descriptors received with a reply; closed by the destructor unless taken.
struct ReceivedDescriptors {
    int descriptors[4] = {-1, -1, -1, -1};
    int count = 0;
    ReceivedDescriptors() = default;
    ReceivedDescriptors(const ReceivedDescriptors&) = delete;
    ReceivedDescriptors& operator=(const ReceivedDescriptors&) = delete;
    ~ReceivedDescriptors();
    int take(int index);
};

class DeviceServiceClient {
public:
    DeviceServiceClient() = default;
    DeviceServiceClient(const DeviceServiceClient&) = delete;
    DeviceServiceClient& operator=(const DeviceServiceClient&) = delete;
    ~DeviceServiceClient() { close(); }

    /// How long a request waits for its answer by default.
    static constexpr int kRequestTimeoutMilliseconds = 3000;

    // Connects and says hello; kIOReturnNotFound when the daemon does not run,
    // kIOReturnTimeout when it does not answer (stopped or stuck).
    IOReturn connect();
    void close();
    /// A descriptor (an eventfd, not owned) whose readability makes connect,
    /// every request and receiveNotification give up at once (kIOReturnAborted
    /// or false); -1 for none.
    void setInterruptDescriptor(int fd) { interruptFd = fd; }
    bool isConnected() const { return socketFd >= 0; }
    int socket() const { return socketFd; }

    // One request and its reply. payload receives the bytes after the reply header.
    IOReturn request(service::EOperation operation, std::initializer_list<std::uint32_t> values, const std::string& text = {},
                     std::vector<std::uint8_t>* payload = nullptr, ReceivedDescriptors* descriptors = nullptr, int timeoutMilliseconds = kRequestTimeoutMilliseconds);

    IOReturn getDevices(std::vector<service::DeviceEntry>& devices);
    IOReturn getDeviceInfo(DeviceInfo& info);
    IOReturn setFormat(std::uint32_t sampleRate, std::uint32_t channels);
    IOReturn setVolume(std::uint32_t volume);
    IOReturn setVolumeDecibels(double decibels);
    IOReturn setMute(bool mute);
    IOReturn startIO();
    IOReturn stopIO();
    IOReturn getDefaultOutput(std::string& uniqueIdentifier);
    IOReturn setDefaultOutput(const std::string& uniqueIdentifier);
    IOReturn subscribe(std::uint32_t eventMask);
    // Whether the device takes the rate of the first client that plays.
    IOReturn setFollowSources(bool follow);

    // The next notification (queued ones first); false on time-out or a closed socket.
    bool receiveNotification(service::ServiceNotification& notification, int timeoutMilliseconds);

private:
    bool interruptedNow() const;

    int socketFd = -1;
    int interruptFd = -1;
    std::uint32_t nextSequence = 1;
    std::deque<service::ServiceNotification> pending;
};

}  // namespace tavro::driver
