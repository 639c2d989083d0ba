/*
 * Builds the engine's streams, controls and shared sample ring from its property dictionaries,
 * then clocks and mixes that ring one block at a time. init reads the block geometry that
 * initHardware and CreateStreams use to size the ring. getAudioData and advanceUnfetched both step
 * the position through handleTimestamp and have the output mixer fill the block that was current;
 * getAudioData then copies it into the registered IO buffer. setAcceptedFormats fills the lists
 * that performFormatChange checks requests against, and start, stop, format, volume and mute
 * changes reach the controller through the user client given to setCallback.
 */
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tavro/driver/TavroAudioDevice.h"

using namespace tavro;
using family::Dictionary;

namespace {

constexpr std::int32_t kVolumeMinDB = -3899392;  // -59.5 dB in 16.16
constexpr std::uint32_t kTerminalOutputUndefined = 0x0300;
constexpr std::uint32_t kChannelNameCount = 16;

// A missing key succeeds and leaves value as it was, so the caller's default stands; a present key
// must read as an unsigned number from 1 to 0xFFFFFF, otherwise this fails without touching value.
bool readCount(const Dictionary& dictionary, const char* key, std::uint32_t& value)
{
    auto it = dictionary.find(key);
    if (it == dictionary.end())
        return true;
    std::uint64_t number = 0;
    if (!family::readUnsigned(*it, number) || number == 0 || number > 0xFFFFFFu)
        return false;
    value = std::uint32_t(number);
    return true;
}

// The format description offered for the controller's formats.
family::StreamFormat acceptedFormat(std::uint32_t channels)
{
    family::StreamFormat format;
    format.numChannels = channels;
    format.sampleFormat = family::kSampleFormatLinearPCM;
    format.numericRepresentation = family::kNumericRepresentationSignedInt;
    format.bitDepth = 32;
    format.bitWidth = 32;
    format.alignment = 1;
    format.byteOrder = 0;
    format.isMixable = true;
    format.driverTag = 0;
    return format;
}

}  // namespace

bool tavro_driver_TavroAudioEngine::init(const Dictionary* properties)
{
    if (!family::AudioEngine::init(properties))
        return false;
    // The defaults are set again before reading, so an absent key or null properties yields 8
    // blocks of 512 frames; the || stops at the first bad key, and either failure fails init.
    numBlocks = 8;
    blockSize = 512;
    if (properties != nullptr && (!readCount(*properties, "NumBlocks", numBlocks) || !readCount(*properties, "BlockSize", blockSize)))
        return false;
    return true;
}

bool tavro_driver_TavroAudioEngine::initHardware(family::Service* provider)
{
    userClient = nullptr;
    ioBuffer = nullptr;
    ioBufferSize = 0;
    if (!family::AudioEngine::initHardware(provider))
        return false;
    SampleRate rate{0, 0};
    std::uint32_t channelTotal = 0;
    // Passing a zero rate makes CreateStreams reset the accepted and current formats to 44100 Hz
    // and 2 channels and hand that rate back for setSampleRate.
    if (!CreateStreams(rate, channelTotal) || rate.whole == 0)
        return false;
    CreateControls();
    CreateChannelNames(kChannelNameCount);
    streamStarted = false;
    setSampleRate(rate);
    // With the defaults this is 8 × 512 = 4096 frames, the range getCurrentSampleFrame wraps in
    // and clipOutputSamples checks against.
    setNumSampleFramesPerBuffer(numBlocks * blockSize);
    setSampleOffset(4);
    return true;
}

void tavro_driver_TavroAudioEngine::free()
{
    // The ring came from std::aligned_alloc, so std::free releases it; the size is zeroed with the
    // pointer so the accessors never report a size for a freed ring.
    family::AudioEngine::free();
    std::free(sampleBuffer);
    sampleBuffer = nullptr;
    sampleBufferSize = 0;
}

std::string tavro_driver_TavroAudioEngine::getGlobalUniqueID()
{
    return kDeviceUniqueIdentifier;
}

bool tavro_driver_TavroAudioEngine::CreateStreams(SampleRate& rate, std::uint32_t& channelTotal)
{
    channelTotal = 0;
    const Dictionary* formats = getProperty("Formats");
    const Dictionary* description = getProperty("Description");
    const Dictionary* numStreamsValue = getProperty("NumStreams");
    const Dictionary* rateMinimum = getProperty("SampleRateMin");
    const Dictionary* rateMaximum = getProperty("SampleRateMax");
    std::uint64_t minimumValue = 0, maximumValue = 0;
    // Formats must be an array, and SampleRateMin and SampleRateMax must each read as an unsigned
    // number that fits 32 bits; every format of every stream is offered over that one rate range.
    if (formats == nullptr || !formats->is_array() || rateMinimum == nullptr || !family::readUnsigned(*rateMinimum, minimumValue) ||
        rateMaximum == nullptr || !family::readUnsigned(*rateMaximum, maximumValue) || minimumValue > 0xFFFFFFFFu ||
        maximumValue > 0xFFFFFFFFu)
        return false;
    if (description != nullptr && description->is_string())
        setDescription(description->get<std::string>());
    std::uint32_t numStreams = 1;
    if (numStreamsValue != nullptr) {
        std::uint64_t number = 0;
        if (!family::readUnsigned(*numStreamsValue, number) || number == 0 || number > 64)
            return false;
        numStreams = std::uint32_t(number);
    }
    const SampleRate minimum{std::uint32_t(minimumValue), 0};
    const SampleRate maximum{std::uint32_t(maximumValue), 0};

    if (rate.whole == 0) {
        rate = {44100, 0};
        acceptedRates[0] = 44100;
        numAcceptedRates = 1;
        currentRate = rate;
        acceptedChannelCounts[0] = 2;
        numAcceptedChannelCounts = 1;
        currentChannels = 2;
    }

    // Each stream's region holds blockSize × numBlocks frames of kMaxChannels 4-byte samples,
    // whatever channel count its formats name.
    const std::uint64_t regionSize = std::uint64_t(blockSize) * numBlocks * kMaxChannels * 4;
    for (std::uint32_t i = 0; i < numStreams; ++i) {
        char name[32];
        if (numStreams <= 1)
            std::snprintf(name, sizeof name, "Output Stream");
        else
            std::snprintf(name, sizeof name, "Output Stream #%ld", long(i + 1));
        auto* stream = new AudioStream;
        // The third argument is the stream's starting channel, channelTotal + 1, advanced after
        // each stream by its largest format's channel count: two streams of at most 2 channels
        // start at 1 and 3.
        if (!stream->initWithAudioEngine(this, family::StreamDirection::output, channelTotal + 1, name)) {
            stream->release();
            return false;
        }
        bool haveFirst = false;
        StreamFormat first;
        std::uint32_t largestChannelCount = 0;
        // A format that fails to parse aborts the whole call, though streams already added stay
        // added; the first parsed format becomes the stream's current one.
        for (const auto& entry : *formats) {
            StreamFormat format;
            if (!StreamFormat::fromDictionary(entry, format)) {
                stream->release();
                return false;
            }
            if (!haveFirst) {
                first = format;
                haveFirst = true;
            }
            stream->addAvailableFormat(format, minimum, maximum);
            if (format.numChannels > largestChannelCount)
                largestChannelCount = format.numChannels;
        }
        if (sampleBuffer == nullptr) {
            const std::uint64_t size = std::uint64_t(numStreams) * regionSize;
            // The whole ring must be nonzero, at most 1 GiB and a power of two: two streams of
            // 65536 bytes give 131072 and pass, three give 196608 and fail.
            if (size == 0 || size > 0x40000000u || (size & (size - 1)) != 0) {
                stream->release();
                return false;
            }
            sampleBuffer = static_cast<std::uint8_t*>(std::aligned_alloc(4096, size));
            if (sampleBuffer == nullptr) {
                stream->release();
                return false;
            }
            sampleBufferSize = std::uint32_t(size);
            std::memset(sampleBuffer, 0, size);
        }
        stream->setTerminalType(kTerminalOutputUndefined);
        if (haveFirst)
            stream->setFormat(first, false);
        stream->setSampleBuffer(sampleBuffer + i * regionSize, std::uint32_t(regionSize));
        addAudioStream(stream);
        stream->release();
        channelTotal += largestChannelCount;
    }
    return true;
}

void tavro_driver_TavroAudioEngine::CreateControls()
{
    if (auto* volume = family::LevelControl::createVolumeControl(65535, 0, 65535, kVolumeMinDB, 0, 0, "All Channels", 0,
                                                                 family::ControlUsage::output)) {
        // The handler gets this engine as target, which is how the static volumeChangeHandler
        // reaches the user client.
        volume->setValueChangeHandler(&volumeChangeHandler, this);
        addDefaultAudioControl(volume);
        volume->release();
    }
    if (auto* mute = family::ToggleControl::createMuteControl(false, 0, "All Channels", 0, family::ControlUsage::output)) {
        mute->setValueChangeHandler(&muteChangeHandler, this);
        addDefaultAudioControl(mute);
        mute->release();
    }
}

void tavro_driver_TavroAudioEngine::CreateChannelNames(std::uint32_t channels)
{
    Dictionary names = Dictionary::object(), categories = Dictionary::object(), numbers = Dictionary::object();
    char key[32], text[32];
    // The loop includes channels itself, so with kChannelNameCount 16 each of the three
    // dictionaries gets keys OutputChannel0 through OutputChannel16 under the same keys.
    for (std::uint32_t i = 0; i <= channels; ++i) {
        std::snprintf(key, sizeof key, "OutputChannel%u", i);
        std::snprintf(text, sizeof text, "Output %u", i);
        names[key] = text;
        categories[key] = "Output";
        std::snprintf(text, sizeof text, "%u", i);
        numbers[key] = text;
    }
    setProperty("IOAudioEngineChannelNames", std::move(names));
    setProperty("IOAudioEngineChannelCategoryNames", std::move(categories));
    setProperty("IOAudioEngineChannelNumberNames", std::move(numbers));
}

tavro::IOReturn tavro_driver_TavroAudioEngine::volumeChangeHandler(family::Object* target, family::AudioControl* control, std::int32_t,
                                                                   std::int32_t newValue)
{
    auto* engine = dynamic_cast<tavro_driver_TavroAudioEngine*>(target);
    if (engine == nullptr || control == nullptr)
        return kIOReturnBadArgument;
    // The raw control value goes to the controller unchanged; with no user client the change is
    // accepted but not reported.
    if (engine->userClient != nullptr)
        engine->userClient->Callback_EngineVolume(std::uint32_t(newValue));
    return kIOReturnSuccess;
}

tavro::IOReturn tavro_driver_TavroAudioEngine::muteChangeHandler(family::Object* target, family::AudioControl* control, std::int32_t,
                                                                 std::int32_t newValue)
{
    auto* engine = dynamic_cast<tavro_driver_TavroAudioEngine*>(target);
    if (engine == nullptr || control == nullptr)
        return kIOReturnBadArgument;
    if (engine->userClient != nullptr)
        engine->userClient->Callback_EngineMute(newValue != 0);
    return kIOReturnSuccess;
}

std::uint32_t tavro_driver_TavroAudioEngine::getCurrentSampleFrame()
{
    const std::uint32_t frames = getNumSampleFramesPerBuffer();
    if (frames == 0)
        return 0;
    // Reports the frame just before the block the last fetch mixed: with 8 blocks of 512,
    // blockIndex 3 means block 2 was mixed and the result is 1023; blockIndex 1 gives 4095, the
    // end of the ring.
    return (frames + ((numBlocks + blockIndex - 1) % numBlocks) * blockSize - 1) % frames;
}

tavro::IOReturn tavro_driver_TavroAudioEngine::performAudioEngineStart()
{
    // Rewinding and clearing streamStarted makes the next fetch anchor the clock again instead of
    // advancing; zeroing leaves no samples from the previous run in the ring.
    blockIndex = 0;
    streamStarted = false;
    if (sampleBuffer != nullptr)
        std::memset(sampleBuffer, 0, sampleBufferSize);
    if (userClient != nullptr)
        userClient->Callback_EngineStarted();
    return kIOReturnSuccess;
}

tavro::IOReturn tavro_driver_TavroAudioEngine::performAudioEngineStop()
{
    if (userClient != nullptr)
        userClient->Callback_EngineStopped();
    return kIOReturnSuccess;
}

bool tavro_driver_TavroAudioEngine::handleTimestamp(std::uint64_t hostTime) noexcept
{
    // The first clocked block after a start only anchors the timestamp and reports false, so
    // nothing is mixed or copied. With 8 blocks, the eighth call after the anchor wraps blockIndex
    // to 0 and takes a loop timestamp.
    if (!streamStarted) {
        streamStarted = true;
        takeTimeStamp(false, hostTime);
        return false;
    }
    if (++blockIndex >= numBlocks) {
        blockIndex = 0;
        takeTimeStamp(true, hostTime);
    }
    return true;
}

tavro::IOReturn tavro_driver_TavroAudioEngine::getAudioData(std::uint32_t, std::uint32_t length, std::uint64_t hostTime, std::uint32_t& flags,
                                                            std::uint32_t&) noexcept
{
    // flags stays 0 on every error return; it is set only after the copy.
    flags = 0;
    if (getState() != family::EngineState::running)
        return kIOReturnNotReady;
    if (ioBuffer == nullptr)
        return kIOReturnInternalError;
    // A block larger than the registered buffer would write past its end.
    if (length > ioBufferSize)
        return kIOReturnBadArgument;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Recorded before the position moves, so the anchoring call and a call with a wrong length
    // both count as fetches.
    lastFetchTime = std::uint64_t(now.tv_sec) * 1000000000u + std::uint64_t(now.tv_nsec);
    const std::uint32_t block = blockIndex;
    if (!handleTimestamp(hostTime))
        return kIOReturnNoFrames;
    if (auto* mixer = getOutputMixer())
        mixer->mixBlock(*this, block * blockSize, blockSize);
    // The length is checked only after the position advanced and the block was mixed, so a wrong
    // length still uses up a block; with 2 channels and 512-frame blocks it must be 2 × 4 × 512 =
    // 4096 bytes.
    if (length != currentChannels * 4 * blockSize)
        return kIOReturnBadArgument;
    // block is the index read before handleTimestamp advanced it, and length serves as the block
    // stride: block 3 with a 4096-byte length starts 12288 bytes into the ring.
    std::memcpy(ioBuffer, sampleBuffer + std::size_t(length) * ((block + numBlocks) % numBlocks), length);
    flags = kAudioDataFlagBlockCopied;
    return kIOReturnSuccess;
}

bool tavro_driver_TavroAudioEngine::advanceUnfetched(std::uint64_t hostTime) noexcept
{
    if (getState() != family::EngineState::running)
        return false;
    const std::uint32_t block = blockIndex;
    // On the anchoring call nothing is mixed, yet true is returned because the engine runs.
    if (handleTimestamp(hostTime))
        if (auto* mixer = getOutputMixer())
            mixer->mixBlock(*this, block * blockSize, blockSize);
    return true;
}

tavro::IOReturn tavro_driver_TavroAudioEngine::setAcceptedFormats(const std::uint32_t* rates, std::uint32_t rateCount,
                                                                  const std::uint32_t* channelCounts, std::uint32_t channelCountCount)
{
    if (rateCount > kMaxAcceptedRates || channelCountCount > kMaxAcceptedChannelCounts)
        return kIOReturnBadArgument;
    beginConfigurationChange();
    AudioStream* stream = getAudioStream(family::StreamDirection::output, 1);
    if (stream == nullptr) {
        cancelConfigurationChange();
        return kIOReturnInternalError;
    }
    stream->clearAvailableFormats();
    std::uint32_t smallest = 0xFFFFFFFFu;
    // Every rate is paired with every channel count, each pair offered at exactly that rate: rates
    // {44100, 48000} with counts {2, 6} give four formats.
    for (std::uint32_t r = 0; r < rateCount; ++r) {
        for (std::uint32_t c = 0; c < channelCountCount; ++c) {
            const SampleRate rate{rates[r], 0};
            stream->addAvailableFormat(acceptedFormat(channelCounts[c]), rate, rate);
            acceptedChannelCounts[c] = channelCounts[c];
            if (channelCounts[c] < smallest)
                smallest = channelCounts[c];
        }
        acceptedRates[r] = rates[r];
    }
    numAcceptedRates = rateCount;
    numAcceptedChannelCounts = channelCountCount;
    // currentChannels itself is not changed; the stream shows the smaller of it and the smallest
    // accepted count, so current 8 with counts {2, 6} shows 2, and with no counts the current
    // count is kept.
    const std::uint32_t channels = currentChannels < smallest ? currentChannels : smallest;
    stream->setFormat(acceptedFormat(channels), false);
    completeConfigurationChange();
    return kIOReturnSuccess;
}

void tavro_driver_TavroAudioEngine::setAcceptedFormat(const SampleRate& rate, std::uint32_t channels)
{
    // Stored without checking the accepted lists; getAudioData's expected length follows
    // currentChannels from the next fetch.
    currentRate = rate;
    currentChannels = channels;
}

void tavro_driver_TavroAudioEngine::getAcceptedFormat(SampleRate& rate, std::uint32_t& channels) const
{
    rate = currentRate;
    channels = currentChannels;
}

tavro::IOReturn tavro_driver_TavroAudioEngine::performFormatChange(AudioStream* audioStream, const StreamFormat* newFormat,
                                                                   const SampleRate* newSampleRate)
{
    bool rateChanged = false;
    // A rate needs a format with it, and only its whole part is checked against acceptedRates; the
    // changed test compares the full rate, fraction included.
    if (newSampleRate != nullptr) {
        if (newFormat == nullptr)
            return kIOReturnInvalid;
        bool accepted = false;
        for (std::uint32_t i = 0; i < numAcceptedRates; ++i)
            accepted = accepted || acceptedRates[i] == newSampleRate->whole;
        if (!accepted)
            return kIOReturnInvalid;
        rateChanged = *newSampleRate != currentRate;
        currentRate = *newSampleRate;
    } else if (newFormat == nullptr) {
        return kIOReturnSuccess;
    }
    bool accepted = false;
    for (std::uint32_t i = 0; i < numAcceptedChannelCounts; ++i)
        accepted = accepted || acceptedChannelCounts[i] == newFormat->numChannels;
    if (!accepted)
        return kIOReturnInvalid;
    if (audioStream != nullptr && audioStream->getDirection() == family::StreamDirection::input)
        return kIOReturnNoResources;
    const bool channelsChanged = newFormat->numChannels != currentChannels;
    currentChannels = newFormat->numChannels;
    // The controller hears only of a real change: from 44100 Hz with 2 channels, a request for
    // 48000 with 2 reports (48000, 2, 0), while 44100 with 2 reports nothing.
    if ((rateChanged || channelsChanged) && userClient != nullptr)
        userClient->Callback_EngineFormatChanged(currentRate.whole, currentChannels, 0);
    return kIOReturnSuccess;
}

void tavro_driver_TavroAudioEngine::doCleanup()
{
    // Afterwards a running engine's getAudioData returns kIOReturnInternalError until a new buffer
    // is set, and the next fetch anchors the clock again.
    streamStarted = false;
    ioBuffer = nullptr;
    ioBufferSize = 0;
}
