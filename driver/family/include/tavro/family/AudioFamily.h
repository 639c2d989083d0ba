// The audio-family layer the driver daemon is written on: the least of a
// driver family that the virtual device needs. Reference-counted objects with
// init/free, a service with provider/open/close, a base audio device that
// activates engines, a base engine (rate, frames per buffer, loop time stamps,
// streams, default controls, configuration changes, running state), output
// streams with offered formats, and level/toggle controls with value-change
// handlers. What the operating system's audio system would observe (engine
// list, running state, formats, control values) is reported to one
// IAudioFamilyListener, which the daemon's device service implements.
//
// Threading: every call happens on the daemon's one loop thread; nothing here
// locks. No call on the delivery path allocates.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavro/driver/Protocol.h"

namespace tavro::family {

using IOReturn = tavro::IOReturn;
using Dictionary = nlohmann::json;

// A dictionary number that is a whole number of at least 0.
inline bool readUnsigned(const Dictionary& value, std::uint64_t& out)
{
    if (value.is_number_unsigned()) {
        out = value.get<std::uint64_t>();
        return true;
    }
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        out = std::uint64_t(value.get<std::int64_t>());
        return true;
    }
    return false;
}

// Reference-counted base. Created with one reference; the last release calls
// free() and deletes the object.
class Object {
public:
    Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    virtual bool init() { return true; }
    virtual void free() {}
    void retain() { ++references; }
    void release()
    {
        if (--references == 0) {
            free();
            delete this;
        }
    }
    int retainCount() const { return references; }

protected:
    virtual ~Object() = default;

private:
    int references = 1;
};

// An object with a property table (JSON values by key).
class RegistryEntry : public Object {
public:
    void setProperty(const std::string& key, Dictionary value) { properties[key] = std::move(value); }
    void removeProperty(const std::string& key) { properties.erase(key); }
    const Dictionary* getProperty(const std::string& key) const
    {
        auto it = properties.find(key);
        return it == properties.end() ? nullptr : &*it;
    }
    const Dictionary& getProperties() const { return properties; }

private:
    Dictionary properties = Dictionary::object();
};

// A service with a provider that clients open (exclusively) and close.
class Service : public RegistryEntry {
public:
    virtual bool start(Service* provider)
    {
        this->provider = provider;
        return true;
    }
    virtual void stop(Service* provider) {}
    Service* getProvider() const { return provider; }
    bool open(Object* client)
    {
        if (openClient != nullptr && openClient != client)
            return false;
        openClient = client;
        return true;
    }
    void close(Object* client)
    {
        if (openClient == client)
            openClient = nullptr;
    }
    bool isOpen(const Object* client) const { return client == nullptr ? openClient != nullptr : openClient == client; }

private:
    Service* provider = nullptr;
    Object* openClient = nullptr;
};

struct SampleRate {
    std::uint32_t whole = 0;
    std::uint32_t fraction = 0;
    bool operator==(const SampleRate& other) const { return whole == other.whole && fraction == other.fraction; }
    bool operator!=(const SampleRate& other) const { return !(*this == other); }
};

constexpr std::uint32_t fourCharCode(const char (&code)[5])
{
    return (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16) |
           (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}
constexpr std::uint32_t kSampleFormatLinearPCM = fourCharCode("lpcm");
constexpr std::uint32_t kNumericRepresentationSignedInt = fourCharCode("sint");
constexpr std::uint32_t kNumericRepresentationFloat = fourCharCode("flot");

struct StreamFormat {
    std::uint32_t numChannels = 0;
    std::uint32_t sampleFormat = kSampleFormatLinearPCM;
    std::uint32_t numericRepresentation = kNumericRepresentationSignedInt;
    std::uint8_t bitDepth = 32;
    std::uint8_t bitWidth = 32;
    std::uint8_t alignment = 1;
    std::uint8_t byteOrder = 0;
    bool isMixable = true;
    std::uint32_t driverTag = 0;

    // Builds a format from a personality dictionary ("NumChannels", "BitDepth",
    // optional "BitWidth", "SampleFormat", "NumericRepresentation", "Alignment",
    // "ByteOrder", "IsMixable", "DriverTag"). False when it is not a valid format.
    static bool fromDictionary(const Dictionary& dictionary, StreamFormat& format);
};

class AudioEngine;
class AudioDevice;
class AudioStream;
class AudioControl;

// What the audio system sees change. Called on the loop thread, after the change.
class IAudioFamilyListener {
public:
    virtual ~IAudioFamilyListener() = default;
    virtual void audioEnginesChanged(AudioDevice& device) = 0;
    virtual void audioEngineStateChanged(AudioEngine& engine) = 0;
    virtual void streamFormatChanged(AudioEngine& engine, AudioStream& stream) = 0;
    virtual void availableFormatsChanged(AudioEngine& engine) = 0;
    virtual void controlValueChanged(AudioControl& control) = 0;
};

// Fills an engine's ring from what clients play (the family's mixer). Called
// by the engine's delivery path before a block is read; must not allocate,
// lock or block.
class IOutputMixer {
public:
    virtual ~IOutputMixer() = default;
    virtual void mixBlock(AudioEngine& engine, std::uint32_t firstSampleFrame, std::uint32_t numSampleFrames) noexcept = 0;
};

enum class StreamDirection { output, input };

class AudioStream : public Object {
public:
    struct AvailableFormat {
        StreamFormat format;
        SampleRate minimumRate;
        SampleRate maximumRate;
    };

    bool initWithAudioEngine(AudioEngine* engine, StreamDirection direction, std::uint32_t startingChannelID, const char* name);
    void setTerminalType(std::uint32_t type) { terminalType = type; }
    std::uint32_t getTerminalType() const { return terminalType; }
    void addAvailableFormat(const StreamFormat& format, const SampleRate& minimumRate, const SampleRate& maximumRate);
    void clearAvailableFormats() { availableFormats.clear(); }
    const std::vector<AvailableFormat>& getAvailableFormats() const { return availableFormats; }
    // Makes a format current; with callDriver the engine's performFormatChange decides first.
    IOReturn setFormat(const StreamFormat& format, bool callDriver = true);
    const StreamFormat& getFormat() const { return format; }
    void setSampleBuffer(void* buffer, std::uint32_t size)
    {
        sampleBuffer = buffer;
        sampleBufferSize = size;
    }
    void* getSampleBuffer() const { return sampleBuffer; }
    std::uint32_t getSampleBufferSize() const { return sampleBufferSize; }
    std::uint32_t getStartingChannelID() const { return startingChannelID; }
    StreamDirection getDirection() const { return direction; }
    const std::string& getName() const { return name; }
    AudioEngine* getAudioEngine() const { return engine; }

private:
    AudioEngine* engine = nullptr;
    StreamDirection direction = StreamDirection::output;
    std::uint32_t startingChannelID = 1;
    std::string name;
    std::uint32_t terminalType = 0;
    std::vector<AvailableFormat> availableFormats;
    StreamFormat format;
    void* sampleBuffer = nullptr;
    std::uint32_t sampleBufferSize = 0;
};

enum class ControlUsage { output, input };

// A control with an integer value; the value-change handler may refuse a change.
class AudioControl : public Object {
public:
    using IntValueChangeHandler = IOReturn (*)(Object* target, AudioControl* control, std::int32_t oldValue, std::int32_t newValue);
    enum class Kind { level, toggle };

    void setValueChangeHandler(IntValueChangeHandler handler, Object* target)
    {
        valueChangeHandler = handler;
        valueChangeTarget = target;
    }
    // Runs the handler when the value differs; the new value is kept on success.
    virtual IOReturn setValue(std::int32_t newValue);
    std::int32_t getValue() const { return value; }
    Kind getKind() const { return kind; }
    std::uint32_t getChannelID() const { return channelID; }
    const std::string& getChannelName() const { return channelName; }
    std::uint32_t getControlID() const { return controlID; }
    ControlUsage getUsage() const { return usage; }
    void setAudioEngine(AudioEngine* engine) { this->engine = engine; }
    AudioEngine* getAudioEngine() const { return engine; }

protected:
    bool initControl(Kind kind, std::int32_t initialValue, std::uint32_t channelID, const char* channelName, std::uint32_t controlID, ControlUsage usage);
    virtual bool isValidValue(std::int32_t) const { return true; }

private:
    Kind kind = Kind::level;
    std::int32_t value = 0;
    std::uint32_t channelID = 0;
    std::string channelName;
    std::uint32_t controlID = 0;
    ControlUsage usage = ControlUsage::output;
    IntValueChangeHandler valueChangeHandler = nullptr;
    Object* valueChangeTarget = nullptr;
    AudioEngine* engine = nullptr;
};

// Level control with a linear decibel range (16.16 fixed point).
class LevelControl : public AudioControl {
public:
    static LevelControl* createVolumeControl(std::int32_t initialValue, std::int32_t minValue, std::int32_t maxValue, std::int32_t minDB,
                                             std::int32_t maxDB, std::uint32_t channelID, const char* channelName, std::uint32_t controlID,
                                             ControlUsage usage);
    std::int32_t getMinValue() const { return minValue; }
    std::int32_t getMaxValue() const { return maxValue; }
    std::int32_t getMinDB() const { return minDB; }
    std::int32_t getMaxDB() const { return maxDB; }
    std::int32_t decibelsForValue(std::int32_t value) const;
    std::int32_t valueForDecibels(std::int32_t decibels) const;

protected:
    bool isValidValue(std::int32_t value) const override { return value >= minValue && value <= maxValue; }

private:
    std::int32_t minValue = 0, maxValue = 0, minDB = 0, maxDB = 0;
};

class ToggleControl : public AudioControl {
public:
    static ToggleControl* createMuteControl(bool initiallyMuted, std::uint32_t channelID, const char* channelName, std::uint32_t controlID,
                                            ControlUsage usage);

protected:
    bool isValidValue(std::int32_t value) const override { return value == 0 || value == 1; }
};

enum class EngineState { stopped, running };

class AudioEngine : public RegistryEntry {
public:
    // Takes the dictionary's entries as the engine's properties.
    virtual bool init(const Dictionary* properties);
    virtual bool initHardware(Service* provider) { return true; }
    void free() override;
    virtual std::uint32_t getCurrentSampleFrame() = 0;
    virtual IOReturn performAudioEngineStart() { return kIOReturnSuccess; }
    virtual IOReturn performAudioEngineStop() { return kIOReturnSuccess; }
    virtual IOReturn clipOutputSamples(const void* mixBuffer, void* sampleBuffer, std::uint32_t firstSampleFrame, std::uint32_t numSampleFrames,
                                       const StreamFormat* streamFormat, AudioStream* audioStream) = 0;
    virtual IOReturn performFormatChange(AudioStream* audioStream, const StreamFormat* newFormat, const SampleRate* newSampleRate)
    {
        return kIOReturnSuccess;
    }
    virtual std::string getGlobalUniqueID() = 0;

    // Attached by the device when it activates the engine (runs initHardware).
    bool startWithDevice(AudioDevice* device);
    // Stops the engine if it runs and drops streams and controls.
    void stopWithDevice();
    AudioDevice* getAudioDevice() const { return device; }

    void setSampleRate(const SampleRate& rate) { sampleRate = rate; }
    const SampleRate& getSampleRate() const { return sampleRate; }
    void setNumSampleFramesPerBuffer(std::uint32_t frames) { numSampleFramesPerBuffer = frames; }
    std::uint32_t getNumSampleFramesPerBuffer() const { return numSampleFramesPerBuffer; }
    void setSampleOffset(std::uint32_t frames) { sampleOffset = frames; }
    std::uint32_t getSampleOffset() const { return sampleOffset; }
    void setDescription(const std::string& text) { description = text; }
    const std::string& getDescription() const { return description; }

    // Loop time stamps: host time of the latest wrap of the ring (CLOCK_MONOTONIC ns).
    void takeTimeStamp(bool incrementLoopCount, std::uint64_t hostTime) noexcept
    {
        if (incrementLoopCount)
            ++loopCount;
        timeStamp = hostTime;
    }
    std::uint64_t getTimeStamp() const { return timeStamp; }
    std::uint32_t getLoopCount() const { return loopCount; }

    IOReturn addAudioStream(AudioStream* stream);
    const std::vector<AudioStream*>& getAudioStreams() const { return streams; }
    AudioStream* getAudioStream(StreamDirection direction, std::uint32_t channelID) const;
    IOReturn addDefaultAudioControl(AudioControl* control);
    const std::vector<AudioControl*>& getDefaultAudioControls() const { return controls; }

    void beginConfigurationChange() { ++configurationChanges; }
    void completeConfigurationChange();
    void cancelConfigurationChange()
    {
        if (configurationChanges > 0)
            --configurationChanges;
    }

    // What an audio-system client asks of the engine.
    IOReturn startAudioEngine();
    IOReturn stopAudioEngine();
    EngineState getState() const { return state; }
    // A client's format request: the engine decides, then the stream takes it.
    IOReturn changeStreamFormat(AudioStream* stream, const StreamFormat& format, const SampleRate* rate);

    void setOutputMixer(IOutputMixer* mixer) { outputMixer = mixer; }
    IOutputMixer* getOutputMixer() const { return outputMixer; }
    IAudioFamilyListener* getListener() const;
    void notifyControlChanged(AudioControl& control);

private:
    AudioDevice* device = nullptr;
    SampleRate sampleRate;
    std::uint32_t numSampleFramesPerBuffer = 0;
    std::uint32_t sampleOffset = 0;
    std::string description;
    std::uint64_t timeStamp = 0;
    std::uint32_t loopCount = 0;
    std::vector<AudioStream*> streams;
    std::vector<AudioControl*> controls;
    int configurationChanges = 0;
    EngineState state = EngineState::stopped;
    IOutputMixer* outputMixer = nullptr;
};

class AudioDevice : public Service {
public:
    virtual bool initHardware(Service* provider) { return true; }
    bool start(Service* provider) override;
    void stop(Service* provider) override;

    void setDeviceName(const char* name) { deviceName = name; }
    void setDeviceShortName(const char* name) { deviceShortName = name; }
    void setManufacturerName(const char* name) { manufacturerName = name; }
    // Bit set: 2 default output device, 4 system sound output device.
    void setDeviceCanBeDefault(std::uint32_t defaultsFlags) { canBeDefault = defaultsFlags; }
    void setConfigurationApplicationBundle(const char* bundle) { configurationApplication = bundle; }
    const std::string& getDeviceName() const { return deviceName; }
    const std::string& getDeviceShortName() const { return deviceShortName; }
    const std::string& getManufacturerName() const { return manufacturerName; }
    std::uint32_t getDeviceCanBeDefault() const { return canBeDefault; }
    const std::string& getConfigurationApplicationBundle() const { return configurationApplication; }

    // Publishes an engine (its initHardware runs); the device keeps a reference.
    IOReturn activateAudioEngine(AudioEngine* engine);
    void deactivateAllAudioEngines();
    const std::vector<AudioEngine*>& getAudioEngines() const { return engines; }

    void setListener(IAudioFamilyListener* newListener) { listener = newListener; }
    IAudioFamilyListener* getListener() const { return listener; }

private:
    std::string deviceName, deviceShortName, manufacturerName, configurationApplication;
    std::uint32_t canBeDefault = 0;
    std::vector<AudioEngine*> engines;
    IAudioFamilyListener* listener = nullptr;
};

}  // namespace tavro::family
