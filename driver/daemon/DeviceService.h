// The device service: the virtual device as the audio system shows it to its
// clients (socket "Tavro_Processor"). Reports what the audio family reports
// (engine appeared or gone, running state, format, offered formats, volume,
// mute) to subscribed clients, and carries out their requests: format change
// (the engine's performFormatChange decides), volume, mute, the default output
// device, and starting and stopping IO: the engine runs while at least one
// client's IO (or playback stream) is started.
//
// Playback streams: a client opens a stream in the device's current format and
// gets a shared ring of float frames (sealed memfd, mode 0600) and an eventfd.
// It is the engine's mixer: when the controller asks for block i, mixBlock sums
// 512 frames of every started stream (silence where one has too little,
// counted as its underrun) into the mix buffer and hands it to the engine's
// clipOutputSamples for block i. A sample that is not finite (NaN, infinity)
// is mixed as silence and counted; the first block of each such burst makes
// one WARN line on stderr (written by reportWarnings, outside the mixing).
// A format change or the device's disappearance invalidates every stream
// (the client reopens).
//
// Following the source (on by default): a client about to play asks for its
// rate with kOpFollowSource; when nobody else plays, the device switches to
// it (see DeviceServiceProtocol.h), and the controller, which follows the
// virtual device's format, moves the output device and the engine along.
//
// While the engine runs and no controller fetches its blocks, the device keeps
// time by itself (FreeRunningClock), so applications never wait for ever.
//
// Threading: the daemon's loop thread. mixBlock does not allocate, lock or block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FreeRunningClock.h"
#include "tavro/driver/DeviceServiceProtocol.h"
#include "tavro/driver/TavroAudioDevice.h"
#include "tavro/family/UserClient.h"

namespace tavro::daemon {

class DeviceService : public family::IAudioFamilyListener, public family::IOutputMixer {
public:
    static constexpr std::uint32_t kMaxStreams = 32;
    static constexpr std::uint32_t kMaxStreamsPerSession = 16;

    // One connected client.
    struct Session {
        int fd = -1;
        family::Task peer;
        bool greeted = false;
        std::uint32_t eventMask = 0;
        bool ioStarted = false;
        bool holdsRate = false;  // the device followed this client (see kOpFollowSource)
        bool broken = false;  // replies could not be sent: the loop drops it
    };

    // followSources: the initial state of the setting (kOpSetFollowSources).
    explicit DeviceService(tavro_driver_TavroAudioDevice& device, bool followSources = true);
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

    // IOutputMixer
    void mixBlock(family::AudioEngine& engine, std::uint32_t firstSampleFrame, std::uint32_t numSampleFrames) noexcept override;

    // Writes the WARN lines the mixing noted (the loop calls it after serving).
    void reportWarnings();

    // The clock that keeps the device's time while nobody fetches its blocks:
    // the loop watches the descriptor and calls clockExpired when it is readable.
    int clockDescriptor() const { return clock.descriptor(); }
    void clockExpired();
    bool freeRunning() const { return clock.freeRunning(); }

    std::uint32_t openStreamCount() const;
    bool followsSources() const { return followSources; }
    // Underruns counted so far for a stream (0 when it is unknown).
    std::uint32_t streamUnderruns(std::uint32_t streamId) const;

private:
    struct PlaybackStream {
        std::uint32_t id = 0;
        Session* owner = nullptr;
        int memfd = -1;
        int eventFd = -1;
        void* mapping = nullptr;
        std::size_t mappingSize = 0;
        service::StreamRingHeader* header = nullptr;
        float* frames = nullptr;
        std::uint32_t channels = 0;
        std::uint32_t sampleRate = 0;
        std::uint32_t capacity = 0;
        std::uint32_t readFrames = 0;  // the daemon's own count; the shared copy is only published
        std::uint32_t underruns = 0;
        std::uint32_t nonFinite = 0;
        bool nonFiniteBurst = false;  // the last block mixed had a sample that was not finite
        bool warnPending = false;
        bool open = false;
        bool started = false;
        bool hasStarted = false;  // started at least once
    };
    IOReturn openStream(Session& session, std::uint32_t requestedCapacity, service::StreamPayload& payload, int descriptors[2]);
    IOReturn followSource(Session& session, std::uint32_t streamId, std::uint32_t rate);
    // The stream had played and stops or closes: its client no longer holds the rate.
    void releaseRate(PlaybackStream& stream);
    PlaybackStream* findStream(Session& session, std::uint32_t id);
    void discardPending(PlaybackStream& stream);
    void closeStream(PlaybackStream& stream);
    void invalidateStreams();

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
    bool followSources = true;
    std::vector<std::uint8_t> replyBuffer;
    std::vector<std::uint8_t> payloadScratch;
    std::vector<service::FormatEntry> formatScratch;
    PlaybackStream streams[kMaxStreams];
    std::uint32_t nextStreamId = 1;
    bool warningsPending = false;
    std::vector<float> mixBuffer;  // frames per buffer x kMaxChannels, sized when the engine appears
    FreeRunningClock clock;
};

}  // namespace tavro::daemon
