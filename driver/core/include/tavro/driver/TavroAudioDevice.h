// The virtual output device, its engine and the user client that connects a
// controller to them.
//
// The device exists while the daemon runs; its engine (the virtual output
// device applications see) exists from a controller's openUserClient until it
// unregisters its buffer or closes. The engine has no clock of its own: each
// block the controller fetches with getAudioData advances its play position.
//
// Threading: everything runs on the daemon's loop thread (method calls, the
// device service, the mixer). getAudioData and the notification sends do not
// allocate, lock or block.
#pragma once

#include <cstdint>

#include "tavro/driver/Protocol.h"
#include "tavro/family/AudioFamily.h"
#include "tavro/family/UserClient.h"

class tavro_driver_TavroAudioEngine;
class tavro_driver_TavroAudioDeviceUserClient_10_4;

class tavro_driver_TavroAudioDevice : public tavro::family::AudioDevice {
public:
    void stop(tavro::family::Service* provider) override;
    bool initHardware(tavro::family::Service* provider) override;

    bool createEngines();
    bool CreateAudioEngine();
    bool shutdownEngines();
    tavro_driver_TavroAudioEngine* getEngine() const { return engine; }

protected:
    ~tavro_driver_TavroAudioDevice() override = default;

private:
    tavro_driver_TavroAudioEngine* engine = nullptr;
};

class tavro_driver_TavroAudioEngine : public tavro::family::AudioEngine {
public:
    using IOReturn = tavro::IOReturn;
    using SampleRate = tavro::family::SampleRate;
    using StreamFormat = tavro::family::StreamFormat;
    using AudioStream = tavro::family::AudioStream;

    static constexpr std::uint32_t kMaxAcceptedRates = 16;
    static constexpr std::uint32_t kMaxAcceptedChannelCounts = 64;

    void free() override;
    bool init(const tavro::family::Dictionary* properties) override;
    bool initHardware(tavro::family::Service* provider) override;
    std::uint32_t getCurrentSampleFrame() override;
    IOReturn performAudioEngineStart() override;
    IOReturn performAudioEngineStop() override;
    IOReturn clipOutputSamples(const void* mixBuffer, void* sampleBuffer, std::uint32_t firstSampleFrame, std::uint32_t numSampleFrames,
                               const StreamFormat* streamFormat, AudioStream* audioStream) override;
    IOReturn performFormatChange(AudioStream* audioStream, const StreamFormat* newFormat, const SampleRate* newSampleRate) override;
    std::string getGlobalUniqueID() override;

    void setCallback(tavro_driver_TavroAudioDeviceUserClient_10_4* client) { userClient = client; }
    IOReturn getAudioData(std::uint32_t reserved, std::uint32_t length, std::uint64_t hostTime, std::uint32_t& flags,
                          std::uint32_t& offset) noexcept;
    bool handleTimestamp(std::uint64_t hostTime) noexcept;
    // Keeps time while no controller fetches: clocks the next block at
    // hostTime and mixes it as getAudioData would, without copying it
    // anywhere. False when the engine does not run.
    bool advanceUnfetched(std::uint64_t hostTime) noexcept;
    // CLOCK_MONOTONIC (ns) of the last getAudioData that clocked the device
    // (anchored it or advanced it a block); 0 before the first.
    std::uint64_t getLastFetchTime() const { return lastFetchTime; }
    // What the controller last declared: it has an output device that starts
    // fetching when the engine runs. False for a new engine.
    void setControllerWillFetch(bool willFetch) { controllerWillFetch = willFetch; }
    bool getControllerWillFetch() const { return controllerWillFetch; }
    void setIOBuffer(void* address, std::uint32_t size)
    {
        ioBuffer = address;
        ioBufferSize = address != nullptr ? size : 0;
    }
    IOReturn setAcceptedFormats(const std::uint32_t* rates, std::uint32_t rateCount, const std::uint32_t* channelCounts,
                                std::uint32_t channelCountCount);
    void setAcceptedFormat(const SampleRate& rate, std::uint32_t channels);
    void getAcceptedFormat(SampleRate& rate, std::uint32_t& channels) const;
    void resetStream() {}
    void setStreamState(bool started) { streamStarted = started; }
    void doCleanup();

    // Read access for the mixer, the device service and tests.
    std::uint8_t* getSampleBuffer() const { return sampleBuffer; }
    std::uint32_t getSampleBufferSize() const { return sampleBufferSize; }
    std::uint32_t getBlockSize() const { return blockSize; }
    std::uint32_t getNumBlocks() const { return numBlocks; }
    std::uint32_t getBlockIndex() const { return blockIndex; }
    std::uint32_t getCurrentChannels() const { return currentChannels; }
    const SampleRate& getCurrentRate() const { return currentRate; }
    bool isStreamStarted() const { return streamStarted; }
    const void* getIOBuffer() const { return ioBuffer; }

protected:
    ~tavro_driver_TavroAudioEngine() override = default;

private:
    bool CreateStreams(SampleRate& rate, std::uint32_t& channelTotal);
    void CreateControls();
    void CreateChannelNames(std::uint32_t channels);
    static IOReturn volumeChangeHandler(tavro::family::Object* target, tavro::family::AudioControl* control, std::int32_t oldValue,
                                        std::int32_t newValue);
    static IOReturn muteChangeHandler(tavro::family::Object* target, tavro::family::AudioControl* control, std::int32_t oldValue,
                                      std::int32_t newValue);

    std::uint32_t sampleBufferSize = 0;
    std::uint8_t* sampleBuffer = nullptr;
    std::uint32_t blockSize = 512;
    std::uint32_t numBlocks = 8;
    std::uint32_t blockIndex = 0;
    SampleRate currentRate{44100, 0};
    std::uint32_t currentChannels = 2;
    bool streamStarted = false;
    std::uint64_t lastFetchTime = 0;
    bool controllerWillFetch = false;
    void* ioBuffer = nullptr;
    std::uint32_t ioBufferSize = 0;
    std::uint32_t acceptedRates[kMaxAcceptedRates] = {44100};
    std::uint32_t numAcceptedRates = 1;
    std::uint32_t acceptedChannelCounts[kMaxAcceptedChannelCounts] = {2};
    std::uint32_t numAcceptedChannelCounts = 1;
    tavro_driver_TavroAudioDeviceUserClient_10_4* userClient = nullptr;
};

class tavro_driver_TavroAudioDeviceUserClient_10_4 : public tavro::family::UserClient {
public:
    using IOReturn = tavro::IOReturn;
    using MethodArguments = tavro::family::MethodArguments;

    bool willTerminate(tavro::family::Service* provider) override;
    bool didTerminate(tavro::family::Service* provider, bool& defer) override;
    bool start(tavro::family::Service* provider) override;
    void stop(tavro::family::Service* provider) override;
    bool terminate() override;
    bool finalize() override;
    bool initWithTask(const tavro::family::Task& owningTask, void* securityID, std::uint32_t type,
                      const tavro::family::Dictionary* properties) override;
    IOReturn clientClose() override;
    IOReturn clientDied() override;
    IOReturn registerNotificationPort(int port, std::uint32_t type, std::uint32_t reference) override;
    const tavro::family::ExternalMethod* getTargetAndMethodForIndex(std::uint32_t index) override;

    virtual void Callback_EngineStarted() noexcept;
    virtual void Callback_EngineStopped() noexcept;
    virtual void Callback_EngineVolume(std::uint32_t volume) noexcept;
    virtual void Callback_EngineMute(bool mute) noexcept;
    virtual void Callback_EngineFormatChanged(std::uint32_t rate, std::uint32_t channels, std::uint32_t reserved) noexcept;
    virtual IOReturn openUserClient(MethodArguments& arguments);
    virtual IOReturn closeUserClient(MethodArguments& arguments);
    virtual IOReturn SetAcceptedFormat(MethodArguments& arguments);
    virtual IOReturn GetAcceptedFormat(MethodArguments& arguments);
    virtual IOReturn GetAudioData(MethodArguments& arguments);
    virtual IOReturn ResetStream(MethodArguments& arguments);
    virtual IOReturn StateUserClient(MethodArguments& arguments);
    virtual IOReturn RegisterIOBuffer(MethodArguments& arguments);
    virtual IOReturn GetEngineState(MethodArguments& arguments);
    virtual IOReturn SetAcceptedFormats(MethodArguments& arguments);

    IOReturn closeUserClient();
    // Not a method of the table: the transport's own record (kKindFetching).
    // Whether the controller will fetch the engine's blocks; needs the engine.
    IOReturn declareFetching(bool willFetch);
    bool hasNotificationPort() const { return notificationMessage != nullptr; }
    bool hasIOBuffer() const { return memoryMap != nullptr; }

protected:
    ~tavro_driver_TavroAudioDeviceUserClient_10_4() override;

private:
    IOReturn CheckProviderStatus() const;
    void UnregisterBuffer();
    void sendNotification() noexcept;

    tavro_driver_TavroAudioDevice* provider = nullptr;
    tavro::family::Task owningTask;
    bool crossEndian = false;
    tavro::NotificationMessage* notificationMessage = nullptr;
    void* mappedBufferAddress = nullptr;
    tavro::family::MemoryDescriptor* memoryDescriptor = nullptr;
    tavro::family::MemoryMap* memoryMap = nullptr;
    int notificationPort = -1;
    tavro::family::ExternalMethod methodTable{};
};
