// The device service: the virtual device as the audio system shows it to its
// clients (socket "Tavro_Processor"). Reports what the audio family reports
// (engine appeared or gone, running state, format, offered formats, volume,
// mute) to subscribed clients, and carries out their requests: format change
// (the engine's performFormatChange decides), volume, mute, the default output
// device, and starting and stopping IO: the engine runs while at least one
// client's IO is started.
//
// Threading: the daemon's loop thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tavro/driver/DeviceServiceProtocol.h"
#include "tavro/driver/TavroAudioDevice.h"
#include "tavro/family/UserClient.h"

namespace tavro::daemon {

class DeviceService : public family::IAudioFamilyListener {
public:
    // One connected client.
    struct Session {
        int fd = -1;
        family::Task peer;
        bool greeted = false;
        std::uint32_t eventMask = 0;
        bool ioStarted = false;
        bool broken = false;  // replies could not be sent: the loop drops it
    };

    explicit DeviceService(tavro_driver_TavroAudioDevice& device);
    ~DeviceService() override;

    Session* addSession(int fd, const family::Task& peer);
    // Handles one datagram of a session; false when the session must be closed.
    bool handleDatagram(Session& session, const std::uint8_t* data, std::size_t size, int* descriptors, int descriptorCount);
    // Stops the session's IO and forgets it (does not close fd).
    void removeSession(Session& session);

    // IAudioFamilyListener
    void audioEnginesChanged(family::AudioDevice& device) override;
    void audioEngineStateChanged(family::AudioEngine& engine) override;
    void streamFormatChanged(family::AudioEngine& engine, family::AudioStream& stream) override;
    void availableFormatsChanged(family::AudioEngine& engine) override;
    void controlValueChanged(family::AudioControl& control) override;

private:
    tavro_driver_TavroAudioEngine* engine() const;
    void notify(service::EEvent event, std::uint32_t value1 = 0, std::uint32_t value2 = 0);
    void updateEngineRunning();
    IOReturn setFormat(std::uint32_t rate, std::uint32_t channels);
    IOReturn setControl(family::AudioControl::Kind kind, std::int32_t value, bool decibels);
    void reply(Session& session, const service::ServiceRequest& request, IOReturn result, const void* payload = nullptr,
               std::size_t payloadSize = 0);
    void fillDeviceInfo(service::DeviceInfoPayload& info, std::vector<service::FormatEntry>& formats) const;

    tavro_driver_TavroAudioDevice& device;
    std::vector<std::unique_ptr<Session>> sessions;
    std::string defaultOutput;
    bool devicePresent = false;
    std::vector<std::uint8_t> replyBuffer;
};

}  // namespace tavro::daemon
