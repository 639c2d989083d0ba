// The device, engine and user client in process, fed with the transport's
// datagrams: block delivery and its clock, formats, controls and their
// notifications, configuration variants.
#include <gtest/gtest.h>

#include "InProcessDriver.h"

using namespace tavro;
using tavro::test::CallResult;
using tavro::test::InProcessDriver;
using tavro::test::TestBuffer;

namespace {

// One block of the default stereo ring: 2 channels × 4-byte floats × 512 frames = 4096 bytes. Each
// successful delivery below asks for exactly this length, and the failure table tries 4095 and
// 4097 around it.
constexpr std::uint32_t kStereoBlockBytes = 2 * 4 * 512;

// Marks every frame of block b (stereo layout) with the value b + 1.
void markBlocks(tavro_driver_TavroAudioEngine& engine, std::uint32_t channels)
{
    // The sample buffer is read as floats. Block b starts at float b × channels × blockSize; with
    // 2 channels and 512 frames, block 3 covers floats 3072 to 4095 and is filled with 4.0. Using
    // b + 1 keeps a cleared ring (0.0) distinguishable from block 0.
    auto* samples = reinterpret_cast<float*>(engine.getSampleBuffer());
    for (std::uint32_t block = 0; block < engine.getNumBlocks(); ++block)
        for (std::uint32_t i = 0; i < channels * engine.getBlockSize(); ++i)
            samples[block * channels * engine.getBlockSize() + i] = float(block + 1);
}

// The scalars are a leading 0, the length, then the 64-bit host time split into its high and low
// halves. For example, (7 << 32) + 3 with length 4096 becomes {0, 4096, 7, 3}.
CallResult getAudioData(InProcessDriver& driver, std::uint32_t length, std::uint64_t hostTime)
{
    return driver.call(kMethodGetAudioData, {0, length, std::uint32_t(hostTime >> 32), std::uint32_t(hostTime)});
}

}  // namespace

// Each method that needs the engine is called before the user client is opened. It must report
// kIOReturnInternalError and return the expected number of outputs, all zero.
TEST(DriverEngine, MethodsBeforeTheDeviceExistsAreInternalErrors)
{
    InProcessDriver driver;
    const std::uint8_t structure[200] = {};
    // A case gives the method number, its scalar inputs, how many bytes of the zeroed structure to
    // pass, and how many outputs must come back zero-filled.
    const struct {
        std::uint32_t method;
        std::vector<std::uint32_t> scalars;
        std::uint32_t structureSize;
        std::size_t outputs;
    } cases[] = {{2, {48000, 0, 2}, 0, 0}, {3, {}, 0, 3}, {4, {0, 4096, 0, 1}, 0, 2}, {5, {}, 0, 0},
                 {6, {1}, 0, 0},           {7, {0, 0, 0, 0}, 0, 0}, {8, {}, 0, 1}, {9, {}, 200, 0}};
    for (const auto& c : cases) {
        const auto result = driver.call(c.method, c.scalars, structure, c.structureSize);
        EXPECT_EQ(result.result, kIOReturnInternalError) << "method " << c.method;
        EXPECT_EQ(result.outputs, std::vector<std::uint32_t>(c.outputs, 0)) << "method " << c.method;
    }
    // Closing a user client that was never opened is reported as kIOReturnNotOpen, not as an
    // internal error.
    EXPECT_EQ(driver.call(kMethodCloseUserClient).result, kIOReturnNotOpen);
    EXPECT_EQ(driver.engine(), nullptr);
}

TEST(DriverEngine, BlocksAreDeliveredInRingOrderAndTheWrapTakesALoopTimeStamp)
{
    InProcessDriver driver;
    TestBuffer buffer(kIOBufferSize);
    driver.openAndStart(buffer);
    auto& engine = *driver.engine();
    engine.setOutputMixer(nullptr);  // the ring holds what this test writes
    markBlocks(engine, 2);
    // This sentinel proves that the anchoring call copies nothing into the shared buffer.
    buffer.floats()[0] = -1.0f;

    // Call 1 only anchors the clock.
    auto first = getAudioData(driver, kStereoBlockBytes, 1000);
    EXPECT_EQ(first.result, kIOReturnNoFrames);
    EXPECT_EQ(first.outputs, (std::vector<std::uint32_t>{0, 0}));
    EXPECT_EQ(engine.getBlockIndex(), 0u);
    EXPECT_EQ(buffer.floats()[0], -1.0f);
    // The anchoring host time 1000 becomes the time stamp, while the block index stays at 0.
    EXPECT_EQ(engine.getTimeStamp(), 1000u);
    EXPECT_EQ(engine.getLoopCount(), 0u);

    // Calls 2..9 deliver blocks 0..7; the delivery of block 7 wraps and counts a loop.
    for (std::uint32_t block = 0; block < 8; ++block) {
        // The high half is fixed at 7 and the low half is the block number. The wrapping delivery
        // of block 7 therefore leaves the time stamp at (7 << 32) + 7.
        const std::uint64_t hostTime = (std::uint64_t(7) << 32) + block;
        const auto result = getAudioData(driver, kStereoBlockBytes, hostTime);
        ASSERT_EQ(result.result, kIOReturnSuccess);
        EXPECT_EQ(result.outputs[0], kAudioDataFlagBlockCopied);
        EXPECT_EQ(buffer.floats()[0], float(block + 1));
        // Float 1023 is the last sample of a 512-frame stereo block. Checking it together with
        // float 0 shows the whole of ring slot `block` was copied.
        EXPECT_EQ(buffer.floats()[2 * 512 - 1], float(block + 1));
        // Eight blocks make one pass of the ring, so the loop count rises only on the delivery
        // that wraps the index back to 0.
        EXPECT_EQ(engine.getLoopCount(), block == 7 ? 1u : 0u);
    }
    EXPECT_EQ(engine.getTimeStamp(), (std::uint64_t(7) << 32) + 7);
    // A host time smaller than the last one is still delivered. The index has wrapped, so block 0
    // (value 1.0) comes out.
    EXPECT_EQ(getAudioData(driver, kStereoBlockBytes, 1).result, kIOReturnSuccess);
    EXPECT_EQ(buffer.floats()[0], 1.0f);

    // StateUserClient(0): the next call re-anchors without moving, then delivery goes on.
    EXPECT_EQ(driver.call(kMethodStateUserClient, {0}).result, kIOReturnSuccess);
    // After the state reset, the next call only re-anchors. It returns kIOReturnNoFrames and
    // leaves the index at 1, where the previous delivery put it.
    EXPECT_EQ(getAudioData(driver, kStereoBlockBytes, 5).result, kIOReturnNoFrames);
    EXPECT_EQ(engine.getBlockIndex(), 1u);
    EXPECT_EQ(getAudioData(driver, kStereoBlockBytes, 6).result, kIOReturnSuccess);
    // Delivery resumes from index 1, so block 1 (value 2.0) is copied.
    EXPECT_EQ(buffer.floats()[0], 2.0f);

    // A restart clears the ring and starts at block 0 again.
    engine.stopAudioEngine();
    // With the engine stopped, a delivery is refused as kIOReturnNotReady rather than
    // re-anchoring.
    EXPECT_EQ(getAudioData(driver, kStereoBlockBytes, 7).result, kIOReturnNotReady);
    engine.startAudioEngine();
    EXPECT_EQ(getAudioData(driver, kStereoBlockBytes, 8).result, kIOReturnNoFrames);
    EXPECT_EQ(getAudioData(driver, kStereoBlockBytes, 9).result, kIOReturnSuccess);
    // Block 0 now reads 0.0 instead of its marked 1.0. The ring was cleared on restart and not
    // marked again.
    EXPECT_EQ(buffer.floats()[0], 0.0f);
}

TEST(DriverEngine, FailedDeliveriesTable)
{
    InProcessDriver driver;
    TestBuffer buffer(kIOBufferSize);
    driver.openAndStart(buffer);
    auto& engine = *driver.engine();
    // The clock is anchored first, so the bad lengths below reach the length check rather than
    // stopping at anchoring.
    ASSERT_EQ(getAudioData(driver, kStereoBlockBytes, 1).result, kIOReturnNoFrames);
    buffer.floats()[0] = -1.0f;

    // A wrong length is refused after the index moved on; the buffer keeps its contents.
    for (std::uint32_t length : {0u, 4095u, 4097u, 6u * 4u * 512u}) {
        const std::uint32_t before = engine.getBlockIndex();
        const auto result = getAudioData(driver, length, 2);
        EXPECT_EQ(result.result, kIOReturnBadArgument) << length;
        EXPECT_EQ(result.outputs[0], 0u);
        // The index advances once per refused call and wraps modulo the 8 ring blocks.
        EXPECT_EQ(engine.getBlockIndex(), (before + 1) % 8) << length;
        EXPECT_EQ(buffer.floats()[0], -1.0f);
    }
    // A length above the registered buffer is refused before anything moves.
    const std::uint32_t before = engine.getBlockIndex();
    // Going past the registered buffer size is checked before the clock, so the index stays put.
    EXPECT_EQ(getAudioData(driver, kIOBufferSize + 4, 2).result, kIOReturnBadArgument);
    EXPECT_EQ(engine.getBlockIndex(), before);

    // Unregistering the buffer removes the device.
    EXPECT_EQ(driver.call(kMethodRegisterIOBuffer, {0, 0, 0, 0}).result, kIOReturnSuccess);
    EXPECT_EQ(driver.engine(), nullptr);
    // Without an engine, delivery fails as it did before the device existed.
    EXPECT_EQ(getAudioData(driver, kStereoBlockBytes, 3).result, kIOReturnInternalError);
}

TEST(DriverEngine, SmallBufferRefusesLongerBlocks)
{
    InProcessDriver driver;
    // A 2048-byte buffer is half of one 4096-byte stereo block.
    TestBuffer buffer(2048);
    driver.openAndStart(buffer);
    // A block longer than the registered buffer is refused before the clock is touched.
    EXPECT_EQ(getAudioData(driver, kStereoBlockBytes, 1).result, kIOReturnBadArgument);
    // The stream is not started and the index is still 0, so the oversized request was refused
    // before anchoring.
    EXPECT_FALSE(driver.engine()->isStreamStarted());
    EXPECT_EQ(driver.engine()->getBlockIndex(), 0u);
}

TEST(DriverEngine, CurrentSampleFrameIsTheFrameBeforeTheLastDeliveredBlock)
{
    InProcessDriver driver;
    TestBuffer buffer(kIOBufferSize);
    driver.openAndStart(buffer);
    auto& engine = *driver.engine();
    // 4096 frames per buffer is 8 blocks × 512 frames.
    EXPECT_EQ(engine.getNumSampleFramesPerBuffer(), 4096u);
    EXPECT_EQ(engine.getSampleOffset(), 4u);
    // The frame just before the start of block index − 1, wrapping around the 4096-frame ring. At
    // index 0 this is block 7: 7 × 512 − 1 = 3583. At index 1 it is block 0: 0 − 1 wraps to 4095.
    // At index 2 it is block 1: 512 − 1 = 511.
    const std::uint32_t expected[] = {3583, 4095, 511};
    getAudioData(driver, kStereoBlockBytes, 1);
    for (std::uint32_t index = 0; index < 3; ++index) {
        ASSERT_EQ(engine.getBlockIndex(), index);
        EXPECT_EQ(engine.getCurrentSampleFrame(), expected[index]);
        getAudioData(driver, kStereoBlockBytes, 2);
    }
}

TEST(DriverEngine, RegistrationsAreCheckedAndNeverStack)
{
    InProcessDriver driver;
    TestBuffer buffer(kIOBufferSize);
    // The false argument makes the buffer's descriptor unsealed, which registration must refuse.
    TestBuffer unsealed(kIOBufferSize, false);
    TestBuffer other(kIOBufferSize);
    ASSERT_EQ(driver.call(kMethodOpenUserClient).result, kIOReturnSuccess);
    // No descriptor, an unsealed one, one smaller than the size given, size 0.
    EXPECT_EQ(driver.call(kMethodRegisterIOBuffer, {1, 0, 0, kIOBufferSize}).result, kIOReturnBadArgument);
    EXPECT_EQ(driver.call(kMethodRegisterIOBuffer, {1, 0, 0, kIOBufferSize}, nullptr, 0, unsealed.fd).result, kIOReturnBadArgument);
    EXPECT_EQ(driver.call(kMethodRegisterIOBuffer, {1, 0, 0, kIOBufferSize * 2}, nullptr, 0, buffer.fd).result, kIOReturnBadArgument);
    EXPECT_EQ(driver.call(kMethodRegisterIOBuffer, {1, 0, 0, 0}, nullptr, 0, buffer.fd).result, kIOReturnBadArgument);
    // None of the refused attempts mapped anything.
    EXPECT_EQ(driver.engine()->getIOBuffer(), nullptr);
    // A descriptor with any other method is refused.
    EXPECT_EQ(driver.call(kMethodGetEngineState, {}, nullptr, 0, buffer.fd).result, kIOReturnBadArgument);

    EXPECT_EQ(driver.call(kMethodRegisterIOBuffer, {1, 0x7f, 0x1000, kIOBufferSize}, nullptr, 0, buffer.fd).result, kIOReturnSuccess);
    const void* mapped = driver.engine()->getIOBuffer();
    ASSERT_NE(mapped, nullptr);
    // A second registration while one is registered changes nothing.
    EXPECT_EQ(driver.call(kMethodRegisterIOBuffer, {1, 0, 0, kIOBufferSize}, nullptr, 0, other.fd).result, kIOReturnBadArgument);
    ASSERT_NE(driver.engine(), nullptr);
    EXPECT_EQ(driver.engine()->getIOBuffer(), mapped);
}

TEST(DriverEngine, AcceptedFormatsOfferTheCrossProductAndDecideFormatChanges)
{
    InProcessDriver driver;
    ASSERT_EQ(driver.registerPort(), kIOReturnSuccess);
    ASSERT_EQ(driver.call(kMethodOpenUserClient).result, kIOReturnSuccess);
    auto& engine = *driver.engine();
    // Output stream 1 is the engine's first and only stream here.
    auto* stream = engine.getAudioStream(family::StreamDirection::output, 1);
    ASSERT_NE(stream, nullptr);

    // Until the controller sets formats, only 44100 Hz stereo is accepted.
    family::StreamFormat six = stream->getFormat();
    six.numChannels = 6;
    const family::SampleRate r48000{48000, 0}, r44100{44100, 0}, r96000{96000, 0};
    // Before the controller sends an accepted set, 48000 Hz with six channels is refused as
    // kIOReturnInvalid.
    EXPECT_EQ(engine.changeStreamFormat(stream, six, &r48000), kIOReturnInvalid);

    _SSampleRates rates{};
    rates.nSampleRates = 2;
    rates.nChannelCounts = 2;
    rates.sampleRates[0] = 44100;
    rates.sampleRates[1] = 48000;
    rates.channelCounts[0] = 2;
    rates.channelCounts[1] = 6;
    // Two rates and two channel counts are sent as one fixed-size structure.
    ASSERT_EQ(driver.call(kMethodSetAcceptedFormats, {}, &rates, sizeof rates).result, kIOReturnSuccess);
    // Every rate is paired with every channel count: 2 × 2 = 4 formats. They are ordered rate
    // first, and each has its minimum and maximum rate equal.
    ASSERT_EQ(stream->getAvailableFormats().size(), 4u);
    const std::uint32_t expected[4][2] = {{44100, 2}, {44100, 6}, {48000, 2}, {48000, 6}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(stream->getAvailableFormats()[i].minimumRate.whole, expected[i][0]);
        EXPECT_EQ(stream->getAvailableFormats()[i].maximumRate.whole, expected[i][0]);
        EXPECT_EQ(stream->getAvailableFormats()[i].format.numChannels, expected[i][1]);
    }
    // Changing the accepted set sends no notification by itself.
    EXPECT_TRUE(driver.notifications().empty());

    // The format change applies both the rate and the channel count. It sends one
    // kEngineFormatChanged carrying the rate, the channels and 0.
    EXPECT_EQ(engine.changeStreamFormat(stream, six, &r48000), kIOReturnSuccess);
    auto sent = driver.notifications();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body.type, MsgType_kEngineFormatChanged);
    EXPECT_EQ(sent[0].body.value1, 48000u);
    EXPECT_EQ(sent[0].body.value2, 6u);
    EXPECT_EQ(sent[0].body.value3, 0u);
    EXPECT_EQ(stream->getFormat().numChannels, 6u);
    EXPECT_EQ(engine.getSampleRate().whole, 48000u);
    const auto format = driver.call(kMethodGetAcceptedFormat);
    // The accepted-format query answers with the whole rate, 0, and the channel count, in the same
    // order method 2 takes them.
    EXPECT_EQ(format.outputs, (std::vector<std::uint32_t>{48000, 0, 6}));

    // The same format again sends nothing; 96000 Hz is refused.
    EXPECT_EQ(engine.changeStreamFormat(stream, six, &r48000), kIOReturnSuccess);
    EXPECT_EQ(engine.changeStreamFormat(stream, six, &r96000), kIOReturnInvalid);
    EXPECT_TRUE(driver.notifications().empty());

    // A refused channel count leaves the new rate in place (the rate is checked first).
    family::StreamFormat four = six;
    four.numChannels = 4;
    // 44100 Hz is accepted and applied before four channels is found to be outside the set. The
    // call fails with the rate already changed and the channels still at 6.
    EXPECT_EQ(engine.changeStreamFormat(stream, four, &r44100), kIOReturnInvalid);
    EXPECT_EQ(engine.getCurrentRate().whole, 44100u);
    EXPECT_EQ(engine.getCurrentChannels(), 6u);
    EXPECT_EQ(stream->getFormat().numChannels, 6u);
}

TEST(DriverEngine, SampleRateStructuresOutsideTheLimitsChangeNothing)
{
    InProcessDriver driver;
    ASSERT_EQ(driver.call(kMethodOpenUserClient).result, kIOReturnSuccess);
    auto* stream = driver.engine()->getAudioStream(family::StreamDirection::output, 1);
    const auto before = stream->getAvailableFormats().size();
    const struct {
        std::uint32_t rates, channelCounts, channelValue;
    } cases[] = {{17, 1, 2}, {1, 33, 2}, {0, 1, 2}, {1, 0, 2}, {1, 1, 0}, {1, 1, 17}};
    for (const auto& c : cases) {
        _SSampleRates rates{};
        rates.nSampleRates = c.rates;
        rates.nChannelCounts = c.channelCounts;
        // Every slot is filled with a valid rate, so only the counts and the channel value decide
        // each case.
        for (auto& rate : rates.sampleRates)
            rate = 48000;
        for (auto& count : rates.channelCounts)
            count = c.channelValue;
        EXPECT_EQ(driver.call(kMethodSetAcceptedFormats, {}, &rates, sizeof rates).result, kIOReturnBadArgument)
            << c.rates << " " << c.channelCounts << " " << c.channelValue;
        // A refused structure leaves the stream's available formats untouched.
        EXPECT_EQ(stream->getAvailableFormats().size(), before);
    }
    // Method 2 takes no channel count the ring cannot hold either.
    EXPECT_EQ(driver.call(kMethodSetAcceptedFormat, {48000, 0, 17}).result, kIOReturnBadArgument);
    EXPECT_EQ(driver.call(kMethodSetAcceptedFormat, {48000, 0, 4}).result, kIOReturnSuccess);
    EXPECT_EQ(driver.call(kMethodGetAcceptedFormat).outputs, (std::vector<std::uint32_t>{48000, 0, 4}));
}

TEST(DriverEngine, VolumeAndMuteControlsNotifyWithLeftoverBytes)
{
    InProcessDriver driver;
    ASSERT_EQ(driver.registerPort(), kIOReturnSuccess);
    ASSERT_EQ(driver.call(kMethodOpenUserClient).result, kIOReturnSuccess);
    family::AudioControl *volume = nullptr, *mute = nullptr;
    for (auto* control : driver.engine()->getDefaultAudioControls())
        (control->getKind() == family::AudioControl::Kind::level ? volume : mute) = control;
    ASSERT_TRUE(volume && mute);
    EXPECT_EQ(volume->getValue(), 65535);
    EXPECT_EQ(mute->getValue(), 0);
    EXPECT_EQ(volume->getChannelName(), "All Channels");

    EXPECT_EQ(volume->setValue(32768), kIOReturnSuccess);
    auto sent = driver.notifications();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body.type, MsgType_kEngineVolumeSet);
    EXPECT_EQ(sent[0].body.value1, 32768u);
    // 70000 exceeds the volume's 65535 maximum and is refused as kIOReturnBadArgument.
    EXPECT_EQ(volume->setValue(70000), kIOReturnBadArgument);
    EXPECT_EQ(volume->setValue(65535), kIOReturnSuccess);
    // This drains the notification sent by the reset to 65535, so only the two mute notifications
    // remain below.
    driver.notifications();

    EXPECT_EQ(mute->setValue(1), kIOReturnSuccess);
    EXPECT_EQ(mute->setValue(0), kIOReturnSuccess);
    sent = driver.notifications();
    ASSERT_EQ(sent.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(sent[i].body.type, MsgType_kEngineMuteSet);
        // First byte: the mute state; the other bytes are what the volume notification left.
        EXPECT_EQ(sent[i].body.value1, 0x0000FF00u | (i == 0 ? 1u : 0u));
        EXPECT_EQ(sent[i].header.size, 48u);
        EXPECT_EQ(sent[i].header.id, 0u);
    }
}

TEST(DriverEngine, NotificationPortIsOnePerUserClientUntilClosed)
{
    InProcessDriver driver;
    EXPECT_EQ(driver.registerPort(), kIOReturnSuccess);
    // A second port for the same user client is refused as kIOReturnError.
    EXPECT_EQ(driver.registerPort(), kIOReturnError);
    ASSERT_EQ(driver.call(kMethodOpenUserClient).result, kIOReturnSuccess);
    // Closing the user client removes the engine.
    EXPECT_EQ(driver.call(kMethodCloseUserClient).result, kIOReturnSuccess);
    EXPECT_EQ(driver.engine(), nullptr);
    // After closing, a port can be registered again.
    EXPECT_EQ(driver.registerPort(), kIOReturnSuccess);
}

TEST(DriverEngine, EngineNotifiesStartAndStop)
{
    InProcessDriver driver;
    ASSERT_EQ(driver.registerPort(), kIOReturnSuccess);
    TestBuffer buffer(kIOBufferSize);
    driver.openAndStart(buffer);
    // The engine state reads 1 while running and 0 after the stop.
    EXPECT_EQ(driver.call(kMethodGetEngineState).outputs, std::vector<std::uint32_t>{1});
    driver.engine()->stopAudioEngine();
    EXPECT_EQ(driver.call(kMethodGetEngineState).outputs, std::vector<std::uint32_t>{0});
    const auto sent = driver.notifications();
    // One start and one stop notification are sent, in that order.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].body.type, MsgType_kEngineStarted);
    EXPECT_EQ(sent[1].body.type, MsgType_kEngineStopped);
    EXPECT_EQ(driver.call(kMethodResetStream).result, kIOReturnSuccess);
}

TEST(DriverEngine, ConfigurationVariants)
{
    // Two streams: numbered names, first channels 1 and 1 + the largest channel count, twice the ring.
    auto personality = tavro::test::loadPersonality();
    // Both streams get the first format, and the second stream's copy is raised to six channels.
    personality["AudioEngine"]["NumStreams"] = 2;
    const nlohmann::json firstFormat = personality["AudioEngine"]["Formats"][0];
    personality["AudioEngine"]["Formats"].push_back(firstFormat);
    personality["AudioEngine"]["Formats"][1]["NumChannels"] = 6;
    {
        InProcessDriver driver(personality);
        ASSERT_EQ(driver.call(kMethodOpenUserClient).result, kIOReturnSuccess);
        const auto& streams = driver.engine()->getAudioStreams();
        ASSERT_EQ(streams.size(), 2u);
        EXPECT_EQ(streams[0]->getName(), "Output Stream #1");
        EXPECT_EQ(streams[1]->getName(), "Output Stream #2");
        EXPECT_EQ(streams[0]->getStartingChannelID(), 1u);
        // The second stream starts at channel 1 + 6, after the largest channel count.
        EXPECT_EQ(streams[1]->getStartingChannelID(), 7u);
        EXPECT_EQ(streams[0]->getFormat().numChannels, 2u);
        EXPECT_EQ(streams[0]->getTerminalType(), 0x0300u);
        // Each stream gets a 262144-byte ring, laid out one after the other. Stream 2's buffer
        // begins exactly 262144 bytes into the engine's buffer.
        EXPECT_EQ(driver.engine()->getSampleBufferSize(), 2u * 262144u);
        EXPECT_EQ(static_cast<std::uint8_t*>(streams[1]->getSampleBuffer()) - driver.engine()->getSampleBuffer(), 262144);
        EXPECT_EQ(driver.engine()->getDescription(), "Tavro Audio Processor");
    }
    {
        InProcessDriver driver;
        ASSERT_EQ(driver.call(kMethodOpenUserClient).result, kIOReturnSuccess);
        const auto& streams = driver.engine()->getAudioStreams();
        ASSERT_EQ(streams.size(), 1u);
        EXPECT_EQ(streams[0]->getName(), "Output Stream");
        EXPECT_EQ(driver.engine()->getSampleRate().whole, 44100u);
        // Channel names: 17 entries, for channel numbers 0 to 16.
        const auto* names = driver.engine()->getProperty("IOAudioEngineChannelNames");
        const auto* categories = driver.engine()->getProperty("IOAudioEngineChannelCategoryNames");
        const auto* numbers = driver.engine()->getProperty("IOAudioEngineChannelNumberNames");
        ASSERT_TRUE(names && categories && numbers);
        // 17 entries cover channel numbers 0 through 16, keyed "OutputChannel<n>".
        EXPECT_EQ(names->size(), 17u);
        EXPECT_EQ(names->at("OutputChannel16"), "Output 16");
        EXPECT_EQ(categories->at("OutputChannel0"), "Output");
        EXPECT_EQ(numbers->at("OutputChannel7"), "7");
        EXPECT_EQ(driver.device->getDeviceName(), "TavroAudioProcessor");
        EXPECT_EQ(driver.device->getDeviceShortName(), "TavroAP");
        EXPECT_EQ(driver.device->getDeviceCanBeDefault(), 6u);
    }
    // Set-ups that fail leave no engine and a device that can be opened again.
    const std::vector<std::pair<const char*, nlohmann::json>> failing = {
        {"BlockSize", 500}, {"Formats", nullptr}, {"SampleRateMin", nullptr}, {"SampleRateMax", "fast"}, {"NumBlocks", 0}};
    for (const auto& [key, value] : failing) {
        auto broken = tavro::test::loadPersonality();
        // A null value means the key is erased rather than set.
        if (value.is_null())
            broken["AudioEngine"].erase(key);
        else
            broken["AudioEngine"][key] = value;
        InProcessDriver driver(broken);
        EXPECT_EQ(driver.call(kMethodOpenUserClient).result, kIOReturnError) << key;
        EXPECT_EQ(driver.engine(), nullptr) << key;
        // The failed open must not leave the device held, so it can be opened again.
        EXPECT_FALSE(driver.device->isOpen(nullptr)) << key;
    }
}
