/*
 * Implements the family layer: parsing stream formats from personality dictionaries, initializing
 * streams and controls, control value changes that a handler may veto, the linear level/decibel
 * mapping, the engine lifecycle and device activation of engines. References are balanced in
 * pairs: addAudioStream, addDefaultAudioControl and activateAudioEngine each retain, while
 * stopWithDevice and deactivateAllAudioEngines release. Engines reach the listener only through
 * their device, so an engine not attached to a device reports nothing.
 */
#include "tavro/family/AudioFamily.h"

#include <algorithm>
#include <cmath>

namespace tavro::family {

namespace {

// An absent key succeeds and leaves out at its default. Accepts a whole number up to 32 bits, or a
// four-character string packed with the first character in the top byte, so "lpcm" gives the same
// value as fourCharCode("lpcm"). Other string lengths and other value types fail.
bool readCode(const Dictionary& dictionary, const char* key, std::uint32_t& out)
{
    auto it = dictionary.find(key);
    if (it == dictionary.end())
        return true;
    if (std::uint64_t number = 0; readUnsigned(*it, number) && number <= 0xFFFFFFFFu) {
        out = std::uint32_t(number);
        return true;
    }
    if (it->is_string()) {
        const auto text = it->get<std::string>();
        if (text.size() != 4)
            return false;
        out = (std::uint32_t(std::uint8_t(text[0])) << 24) | (std::uint32_t(std::uint8_t(text[1])) << 16) |
              (std::uint32_t(std::uint8_t(text[2])) << 8) | std::uint32_t(std::uint8_t(text[3]));
        return true;
    }
    return false;
}

// An absent key succeeds and keeps the caller's default in out. A present key must be a whole
// number no greater than limit.
bool readSmall(const Dictionary& dictionary, const char* key, std::uint32_t limit, std::uint32_t& out)
{
    auto it = dictionary.find(key);
    if (it == dictionary.end())
        return true;
    std::uint64_t number = 0;
    if (!readUnsigned(*it, number) || number > limit)
        return false;
    out = std::uint32_t(number);
    return true;
}

}  // namespace

// Builds into a local copy and assigns format only once every check passes, so a rejected
// dictionary leaves the caller's format unchanged.
bool StreamFormat::fromDictionary(const Dictionary& dictionary, StreamFormat& format)
{
    if (!dictionary.is_object())
        return false;
    StreamFormat result;
    std::uint32_t channels = 0, bitDepth = 0, bitWidth = 0, alignment = 1, byteOrder = 0, driverTag = 0;
    // channels and bitDepth start at 0, so a missing NumChannels or BitDepth fails through the ==
    // 0 test: both keys are required.
    if (!readSmall(dictionary, "NumChannels", kMaxChannels, channels) || channels == 0)
        return false;
    if (!readSmall(dictionary, "BitDepth", 32, bitDepth) || bitDepth == 0)
        return false;
    // BitWidth defaults to BitDepth. For example, BitDepth 24 with no BitWidth gives 24/24, while
    // BitWidth 16 with BitDepth 24 is rejected.
    bitWidth = bitDepth;
    if (!readSmall(dictionary, "BitWidth", 32, bitWidth) || bitWidth < bitDepth)
        return false;
    if (!readSmall(dictionary, "Alignment", 1, alignment) || !readSmall(dictionary, "ByteOrder", 1, byteOrder) ||
        !readSmall(dictionary, "DriverTag", 0xFFFFFFFFu, driverTag))
        return false;
    // These keys write straight into result, so the lpcm and sint defaults stay when the keys are
    // absent.
    if (!readCode(dictionary, "SampleFormat", result.sampleFormat) ||
        !readCode(dictionary, "NumericRepresentation", result.numericRepresentation))
        return false;
    // Only a JSON boolean is accepted; a number such as 1 fails.
    if (auto it = dictionary.find("IsMixable"); it != dictionary.end()) {
        if (!it->is_boolean())
            return false;
        result.isMixable = it->get<bool>();
    }
    // The uint8 narrowing cannot lose bits: depth and width are at most 32, and alignment and byte
    // order are at most 1.
    result.numChannels = channels;
    result.bitDepth = std::uint8_t(bitDepth);
    result.bitWidth = std::uint8_t(bitWidth);
    result.alignment = std::uint8_t(alignment);
    result.byteOrder = std::uint8_t(byteOrder);
    result.driverTag = driverTag;
    format = result;
    return true;
}

// --- AudioStream ---------------------------------------------------------------

bool AudioStream::initWithAudioEngine(AudioEngine* owner, StreamDirection newDirection, std::uint32_t channelID, const char* streamName)
{
    if (owner == nullptr || !init())
        return false;
    engine = owner;
    direction = newDirection;
    startingChannelID = channelID;
    // A null name is stored as an empty string.
    name = streamName != nullptr ? streamName : "";
    return true;
}

void AudioStream::addAvailableFormat(const StreamFormat& newFormat, const SampleRate& minimumRate, const SampleRate& maximumRate)
{
    availableFormats.push_back({newFormat, minimumRate, maximumRate});
}

IOReturn AudioStream::setFormat(const StreamFormat& newFormat, bool callDriver)
{
    // With callDriver the engine may refuse, and the stored format then stays as it was.
    // changeStreamFormat passes false because it has already asked.
    if (callDriver && engine != nullptr) {
        const IOReturn result = engine->performFormatChange(this, &newFormat, nullptr);
        if (result != kIOReturnSuccess)
            return result;
    }
    format = newFormat;
    return kIOReturnSuccess;
}

// --- Controls --------------------------------------------------------------------

bool AudioControl::initControl(Kind newKind, std::int32_t initialValue, std::uint32_t newChannelID, const char* newChannelName,
                               std::uint32_t newControlID, ControlUsage newUsage)
{
    if (!init())
        return false;
    kind = newKind;
    value = initialValue;
    channelID = newChannelID;
    channelName = newChannelName != nullptr ? newChannelName : "";
    controlID = newControlID;
    usage = newUsage;
    return true;
}

IOReturn AudioControl::setValue(std::int32_t newValue)
{
    // Checks run in a fixed order: range first, then an unchanged value returns success without
    // calling the handler or notifying. The handler's refusal is returned as is, and the value is
    // stored only after it accepts.
    if (!isValidValue(newValue))
        return kIOReturnBadArgument;
    if (newValue == value)
        return kIOReturnSuccess;
    if (valueChangeHandler != nullptr) {
        const IOReturn result = valueChangeHandler(valueChangeTarget, this, value, newValue);
        if (result != kIOReturnSuccess)
            return result;
    }
    value = newValue;
    // Only controls attached to an engine notify; the engine forwards only if it has a device with
    // a listener.
    if (engine != nullptr)
        engine->notifyControlChanged(*this);
    return kIOReturnSuccess;
}

LevelControl* LevelControl::createVolumeControl(std::int32_t initialValue, std::int32_t minValue, std::int32_t maxValue, std::int32_t minDB,
                                                std::int32_t maxDB, std::uint32_t channelID, const char* channelName,
                                                std::uint32_t controlID, ControlUsage usage)
{
    // Requires a non-empty value range with the initial value inside it. Equal dB bounds are
    // allowed, and valueForDecibels handles that case.
    if (minValue >= maxValue || initialValue < minValue || initialValue > maxValue || minDB > maxDB)
        return nullptr;
    auto* control = new LevelControl;
    if (!control->initControl(Kind::level, initialValue, channelID, channelName, controlID, usage)) {
        // The object starts with one reference, so this release deletes it.
        control->release();
        return nullptr;
    }
    control->minValue = minValue;
    control->maxValue = maxValue;
    control->minDB = minDB;
    control->maxDB = maxDB;
    return control;
}

std::int32_t LevelControl::decibelsForValue(std::int32_t level) const
{
    // Linear interpolation, rounded. With values 0..100 and dB -6291456..0 (-96..0 dB in 16.16),
    // level 50 gives position 0.5 and returns -3145728. The level is not clamped. minValue <
    // maxValue from creation keeps the divisor nonzero.
    const double position = double(level - minValue) / double(maxValue - minValue);
    return std::int32_t(std::lround(minDB + position * (double(maxDB) - double(minDB))));
}

std::int32_t LevelControl::valueForDecibels(std::int32_t decibels) const
{
    // Equal bounds give no position to scale, so the top value is returned instead of dividing by
    // zero.
    if (maxDB == minDB)
        return maxValue;
    // Clamping keeps the result within [minValue, maxValue]. In the range above, -3145728 maps to
    // 50, and any positive value maps to 100.
    const double clamped = std::clamp<double>(decibels, minDB, maxDB);
    const double position = (clamped - minDB) / (double(maxDB) - double(minDB));
    return std::int32_t(std::lround(minValue + position * (double(maxValue) - double(minValue))));
}

ToggleControl* ToggleControl::createMuteControl(bool initiallyMuted, std::uint32_t channelID, const char* channelName, std::uint32_t controlID,
                                                ControlUsage usage)
{
    auto* control = new ToggleControl;
    // Muted is stored as 1 and unmuted as 0, the only values ToggleControl accepts.
    if (!control->initControl(Kind::toggle, initiallyMuted ? 1 : 0, channelID, channelName, controlID, usage)) {
        control->release();
        return nullptr;
    }
    return control;
}

// --- AudioEngine ---------------------------------------------------------------------

bool AudioEngine::init(const Dictionary* properties)
{
    if (!Object::init())
        return false;
    // A null dictionary means no properties, but a non-object fails. Entries are copied one by
    // one.
    if (properties == nullptr)
        return true;
    if (!properties->is_object())
        return false;
    for (auto it = properties->begin(); it != properties->end(); ++it)
        setProperty(it.key(), it.value());
    return true;
}

void AudioEngine::free()
{
    // Stops a running engine and releases its streams and controls before the base free.
    stopWithDevice();
    RegistryEntry::free();
}

bool AudioEngine::startWithDevice(AudioDevice* owner)
{
    // device is set before initHardware so that initHardware can reach the device and its
    // listener. On failure, stopWithDevice releases anything initHardware already added.
    device = owner;
    if (!initHardware(owner)) {
        stopWithDevice();
        device = nullptr;
        return false;
    }
    return true;
}

void AudioEngine::stopWithDevice()
{
    // Runs while device is still set, so the listener hears the state change.
    if (state == EngineState::running)
        stopAudioEngine();
    for (auto* stream : streams)
        stream->release();
    streams.clear();
    for (auto* control : controls) {
        // Controls are detached before release, so one still referenced elsewhere no longer
        // notifies this engine.
        control->setAudioEngine(nullptr);
        control->release();
    }
    controls.clear();
}

IOReturn AudioEngine::addAudioStream(AudioStream* stream)
{
    if (stream == nullptr)
        return kIOReturnBadArgument;
    // The engine takes its own reference; the caller still owns and releases its own.
    stream->retain();
    streams.push_back(stream);
    return kIOReturnSuccess;
}

AudioStream* AudioEngine::getAudioStream(StreamDirection direction, std::uint32_t channelID) const
{
    // Returns the first stream matching both direction and starting channel, or nullptr when none
    // does.
    for (auto* stream : streams)
        if (stream->getDirection() == direction && stream->getStartingChannelID() == channelID)
            return stream;
    return nullptr;
}

IOReturn AudioEngine::addDefaultAudioControl(AudioControl* control)
{
    if (control == nullptr)
        return kIOReturnBadArgument;
    control->retain();
    control->setAudioEngine(this);
    controls.push_back(control);
    return kIOReturnSuccess;
}

void AudioEngine::completeConfigurationChange()
{
    // Changes nest: availableFormatsChanged goes out only when the count is back at zero.
    if (configurationChanges > 0)
        --configurationChanges;
    if (configurationChanges == 0)
        if (auto* listener = getListener())
            listener->availableFormatsChanged(*this);
}

IOReturn AudioEngine::startAudioEngine()
{
    // Starting a running engine succeeds without a notification. A failed start leaves the state
    // stopped.
    if (state == EngineState::running)
        return kIOReturnSuccess;
    const IOReturn result = performAudioEngineStart();
    if (result != kIOReturnSuccess)
        return result;
    state = EngineState::running;
    if (auto* listener = getListener())
        listener->audioEngineStateChanged(*this);
    return kIOReturnSuccess;
}

IOReturn AudioEngine::stopAudioEngine()
{
    if (state != EngineState::running)
        return kIOReturnSuccess;
    // The state becomes stopped and the listener is told even when performAudioEngineStop fails;
    // its result is still returned.
    const IOReturn result = performAudioEngineStop();
    state = EngineState::stopped;
    if (auto* listener = getListener())
        listener->audioEngineStateChanged(*this);
    return result;
}

IOReturn AudioEngine::changeStreamFormat(AudioStream* stream, const StreamFormat& format, const SampleRate* rate)
{
    if (stream == nullptr)
        return kIOReturnBadArgument;
    // The old values are captured before performFormatChange runs. The listener hears only a
    // change in channel count or rate, so going from 16-bit to 24-bit at the same rate sends
    // nothing.
    const StreamFormat previousFormat = stream->getFormat();
    const SampleRate previousRate = sampleRate;
    const IOReturn result = performFormatChange(stream, &format, rate);
    if (result != kIOReturnSuccess)
        return result;
    // false avoids asking performFormatChange a second time.
    stream->setFormat(format, false);
    if (rate != nullptr)
        sampleRate = *rate;
    if (previousFormat.numChannels != format.numChannels || previousRate != sampleRate)
        if (auto* listener = getListener())
            listener->streamFormatChanged(*this, *stream);
    return kIOReturnSuccess;
}

IAudioFamilyListener* AudioEngine::getListener() const
{
    return device != nullptr ? device->getListener() : nullptr;
}

void AudioEngine::notifyControlChanged(AudioControl& control)
{
    if (auto* listener = getListener())
        listener->controlValueChanged(control);
}

// --- AudioDevice ------------------------------------------------------------------------

bool AudioDevice::start(Service* provider)
{
    if (!Service::start(provider))
        return false;
    // initHardware runs after Service::start has recorded the provider.
    return initHardware(provider);
}

void AudioDevice::stop(Service* provider)
{
    deactivateAllAudioEngines();
    Service::stop(provider);
}

IOReturn AudioDevice::activateAudioEngine(AudioEngine* engine)
{
    if (engine == nullptr)
        return kIOReturnBadArgument;
    // An engine whose initHardware fails is neither retained nor listed.
    if (!engine->startWithDevice(this))
        return kIOReturnError;
    engine->retain();
    engines.push_back(engine);
    if (listener != nullptr)
        listener->audioEnginesChanged(*this);
    return kIOReturnSuccess;
}

void AudioDevice::deactivateAllAudioEngines()
{
    if (engines.empty())
        return;
    // The list is emptied before any engine stops, and the listener is told once after all are
    // released. The early return above skips that notification when nothing was active.
    auto stopping = std::move(engines);
    engines.clear();
    for (auto* engine : stopping) {
        engine->stopWithDevice();
        engine->release();
    }
    if (listener != nullptr)
        listener->audioEnginesChanged(*this);
}

}  // namespace tavro::family
