// The device model through the simulated provider: formats and buffer lists,
// wildcard format requests, IO cycles, WAV capture, fault switches, hot-plug
// and bad descriptions.
#include "TestSupport.h"
#include "tavro/audio/AudioFile.h"
#include "tavro/hal/AudioSystem.h"
#include "tavro/hal/HostTime.h"
#include "tavro/hal/SimulatedProvider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

using namespace tavro::hal;

namespace {

// Two devices: a stereo one with the defaults and a 24-channel interface
// with two streams of different widths.
const char* kDevicesJson = R"({"devices": [
  {"name": "Speakers", "uniqueIdentifier": "sim:speakers", "safetyOffset": 32, "pacing": "freewheel",
   "streams": [{"format": {"sampleRate": 48000, "channels": 2, "bitsPerChannel": 24, "float": false},
                "availableFormats": [
                  {"channels": 2, "bitsPerChannel": 24, "float": false, "sampleRate": 44100},
                  {"channels": 2, "bitsPerChannel": 24, "float": false, "sampleRate": 48000},
                  {"channels": 2, "bitsPerChannel": 16, "sampleRateMinimum": 8000, "sampleRateMaximum": 96000},
                  {"channels": 2, "bitsPerChannel": 24, "float": false, "sampleRate": 192000}]}],
   "volume": {"master": {"decibels": -6, "minimum": -60, "maximum": 0}},
   "mute": false},
  {"name": "Interface", "uniqueIdentifier": "sim:interface", "pacing": "freewheel",
   "streams": [{"format": {"sampleRate": 44100, "channels": 24},
                "availableFormats": [{"channels": 24, "sampleRateMinimum": 44100, "sampleRateMaximum": 48000},
                                     {"channels": 16, "sampleRateMinimum": 44100, "sampleRateMaximum": 48000}]},
               {"format": {"sampleRate": 44100, "channels": 2}}],
   "volume": {"master": {"settable": false}, "channels": [{"decibels": -3}, null, {"settable": false}]},
   "mute": null}
]})";

// Each test gets the two devices of kDevicesJson, loaded from a file in its own scratch folder.
// The folder is declared first, so it is destroyed after the system.
struct Simulated : ::testing::Test {
    haltest::ScratchFolder folder;
    AudioSystem system;
    SimulatedProvider* provider = nullptr;

    void SetUp() override {
        folder.write("devices.json", kDevicesJson);
        // provider keeps a raw pointer for the tests; after addProvider the system holds the
        // owning pointer.
        auto p = std::make_unique<SimulatedProvider>(folder.file("devices.json"));
        provider = p.get();
        system.addProvider(std::move(p));
        // An empty lastError and two devices confirm that the file parsed before any test relies
        // on it.
        ASSERT_EQ(provider->lastError(), "");
        ASSERT_EQ(system.devices().size(), 2u);
    }
    // Looks a device up by its unique identifier and returns a shared handle to it.
    std::shared_ptr<Device> dev(const char* uid) { return system.device(system.findDevice(uid)); }
};

// Records the changes the notification thread delivers.
struct Recorder {
    struct Entry {
        DeviceId device;
        std::uint32_t channel;
        Property property;
        // True when the callback ran on the thread that built the Recorder. The tests expect
        // false, which shows delivery on the notification thread.
        bool onCallerThread;
    };
    std::mutex mutex;
    std::vector<Entry> entries;
    // Captured when the Recorder is built, so a Recorder must be built on the test's own thread.
    std::thread::id caller = std::this_thread::get_id();

    // Has the listener procedure's signature and ignores the direction. It takes the lock because
    // entries is written on the notification thread and read by the test.
    static Status proc(DeviceId d, std::uint32_t ch, Direction, Property p, void* self) {
        auto* r = static_cast<Recorder*>(self);
        std::lock_guard<std::mutex> lock(r->mutex);
        r->entries.push_back({d, ch, p, std::this_thread::get_id() == r->caller});
        return kOk;
    }
    std::size_t count(Property p) {
        std::lock_guard<std::mutex> lock(mutex);
        std::size_t n = 0;
        for (const auto& e : entries) n += e.property == p ? 1 : 0;
        return n;
    }
};

}  // namespace

TEST_F(Simulated, DescribesDevicesStreamsBuffersAndControls) {
    auto speakers = dev("sim:speakers");
    auto interface = dev("sim:interface");
    ASSERT_TRUE(speakers && interface);
    EXPECT_EQ(speakers->name(), "Speakers");
    // Both devices have only output streams, so the output list equals the full list.
    EXPECT_EQ(system.outputDevices(), system.devices());

    std::vector<BufferShape> buffers;
    ASSERT_EQ(interface->streamConfiguration(Direction::Output, buffers), kOk);
    ASSERT_EQ(buffers.size(), 2u);
    EXPECT_EQ(buffers[0].channels, 24u);
    // The byte size is channels × frames × 4 bytes per sample, with the default 512-frame buffer:
    // 24 × 512 × 4 = 49152.
    EXPECT_EQ(buffers[0].byteSize, 24u * 512 * 4);
    EXPECT_EQ(buffers[1].channels, 2u);
    ASSERT_EQ(interface->streamConfiguration(Direction::Input, buffers), kOk);
    // A device without input streams gives kOk and an empty list, not an error.
    EXPECT_TRUE(buffers.empty());

    StreamDescription f;
    ASSERT_EQ(speakers->physicalFormat(Direction::Output, 0, f), kOk);
    EXPECT_EQ(f, makeLinearPCM(48000, 2, 24, false));
    // 24 bits pack into 3 bytes, so a stereo frame takes 6.
    EXPECT_EQ(f.bytesPerFrame, 6u);
    EXPECT_EQ(f.formatFlags & kFormatFlagIsSignedInteger, kFormatFlagIsSignedInteger);
    ASSERT_EQ(speakers->streamFormat(Direction::Output, 0, f), kOk);
    // The stream format is 32-bit float at the physical rate and channel count, whatever the
    // physical sample width.
    EXPECT_EQ(f, makeFloat32(48000, 2));
    // Index 1 is past the speakers' only stream.
    EXPECT_EQ(speakers->physicalFormat(Direction::Output, 1, f), kErrUnknownProperty);

    std::vector<RangedFormat> formats;
    ASSERT_EQ(speakers->availablePhysicalFormats(Direction::Output, 0, formats), kOk);
    ASSERT_EQ(formats.size(), 4u);
    // The third entry is the 16-bit range: sampleRate 0 marks a range, and the bounds are in
    // rateRange.
    EXPECT_EQ(formats[2].format.sampleRate, 0);
    EXPECT_EQ(formats[2].rateRange.minimum, 8000);
    EXPECT_EQ(formats[2].rateRange.maximum, 96000);
    ASSERT_EQ(interface->availablePhysicalFormats(Direction::Output, Device::kAllStreams, formats), kOk);
    // kAllStreams joins the per-stream lists in stream order.
    EXPECT_EQ(formats.size(), 2u + 4u);  // the second stream has the default four rates

    double rate = 0;
    std::uint32_t value = 0;
    EXPECT_EQ(interface->nominalSampleRate(rate), kOk);
    EXPECT_EQ(rate, 44100);
    // The safety offset comes from the description. bufferFrameSize falls back to 512 because the
    // speakers give none.
    EXPECT_EQ(speakers->safetyOffset(Direction::Output, value), kOk);
    EXPECT_EQ(value, 32u);
    EXPECT_EQ(speakers->bufferFrameSize(value), kOk);
    EXPECT_EQ(value, 512u);

    // Volume elements: master on the speakers; per channel (1 and 3) on the interface.
    float db = 0;
    bool settable = false;
    EXPECT_EQ(speakers->volumeDecibels(Direction::Output, 0, db), kOk);
    EXPECT_EQ(db, -6.0f);
    // −100 dB is below the element's minimum of −60, so the stored value becomes −60 and the call
    // still reports kOk.
    EXPECT_EQ(speakers->setVolumeDecibels(Direction::Output, 0, -100.0f), kOk);  // clamped
    speakers->volumeDecibels(Direction::Output, 0, db);
    EXPECT_EQ(db, -60.0f);
    // The interface's master element, channel 0, is described with settable false.
    EXPECT_EQ(interface->isVolumeSettable(Direction::Output, 0, settable), kOk);
    EXPECT_FALSE(settable);
    EXPECT_EQ(interface->setVolumeDecibels(Direction::Output, 0, -1.0f), kErrNotSettable);
    // The channels array starts at channel 1: {decibels: −3} is channel 1, null leaves channel 2
    // without an element, and {settable: false} makes channel 3 read-only.
    EXPECT_EQ(interface->setVolumeDecibels(Direction::Output, 1, -10.0f), kOk);
    EXPECT_EQ(interface->volumeDecibels(Direction::Output, 2, db), kErrUnknownProperty);
    EXPECT_EQ(interface->setVolumeDecibels(Direction::Output, 3, -1.0f), kErrNotSettable);
    // Channel 27 has no entry in the channels array, so it has no element.
    EXPECT_EQ(interface->setVolumeDecibels(Direction::Output, 27, -1.0f), kErrUnknownProperty);

    EXPECT_EQ(speakers->setMute(Direction::Output, 0, 1), kOk);
    EXPECT_EQ(speakers->mute(Direction::Output, 0, value), kOk);
    EXPECT_EQ(value, 1u);
    // mute null gives the interface no mute element, so reading it fails instead of giving 0.
    EXPECT_EQ(interface->mute(Direction::Output, 0, value), kErrUnknownProperty);

    // The default output device is the first one until another is chosen.
    DeviceId chosen = kNoDevice;
    // With no choice made, the default is the first listed device.
    EXPECT_EQ(system.defaultOutputDevice(chosen), kOk);
    EXPECT_EQ(chosen, speakers->id());
    EXPECT_EQ(system.setDefaultOutputDevice(interface->id()), kOk);
    system.defaultOutputDevice(chosen);
    EXPECT_EQ(chosen, interface->id());
    // An id that no provider owns is refused.
    EXPECT_EQ(system.setDefaultOutputDevice(999), kErrUnknownDevice);
}

TEST_F(Simulated, WildcardFormatRequestsPickTheFittingAvailableFormat) {
    auto speakers = dev("sim:speakers");
    struct Case {
        const char* what;
        double rate;
        std::uint32_t channels, bits;
        Status result;
        double rateAfter;
        std::uint32_t bitsAfter;
    };
    // The rows run in order on one device, and each row starts from the format the row before
    // left. Start at 48000/24. Row 1 gives 44100/24. Row 2 keeps 44100, which lies inside the
    // 16-bit range 8000–96000. Row 3 moves to 32000 inside that range. Row 4 fails, since 192000
    // is outside it, and leaves 32000/16. Row 5 finds 192000 only in the 24-bit entry. Row 6
    // matches no entry, and row 7 changes nothing.
    const Case cases[] = {
        {"rate only keeps 24 bits", 44100, 0, 0, kOk, 44100, 24},
        {"bits only keeps the rate", 0, 0, 16, kOk, 44100, 16},
        {"a rate inside a range", 32000, 2, 16, kOk, 32000, 16},
        {"a rate the 16-bit range lacks", 192000, 0, 16, kErrUnsupportedFormat, 32000, 16},
        {"a rate only 24 bits offers", 192000, 0, 0, kOk, 192000, 24},
        {"no such channel count", 48000, 6, 0, kErrUnsupportedFormat, 192000, 24},
        {"all wildcards change nothing", 0, 0, 0, kOk, 192000, 24},
    };
    for (const Case& c : cases) {
        StreamDescription request;
        request.sampleRate = c.rate;
        request.channelsPerFrame = c.channels;
        request.bitsPerChannel = c.bits;
        // Zero fields act as wildcards, filled in from the current format where an available entry
        // allows.
        EXPECT_EQ(speakers->setPhysicalFormat(Direction::Output, 0, request), c.result) << c.what;
        StreamDescription now;
        speakers->physicalFormat(Direction::Output, 0, now);
        EXPECT_EQ(now.sampleRate, c.rateAfter) << c.what;
        EXPECT_EQ(now.bitsPerChannel, c.bitsAfter) << c.what;
        // The channel count stays 2 in every row, including the rows that were refused.
        EXPECT_EQ(now.channelsPerFrame, 2u) << c.what;
    }
    // A 24-channel stream can be narrowed to 16 at its rate; the buffer list follows.
    auto interface = dev("sim:interface");
    StreamDescription sixteen;
    sixteen.sampleRate = 44100;
    sixteen.channelsPerFrame = 16;
    // Sixteen channels at 44100 fit the second entry's 44100–48000 range, and the unset bit depth
    // is a wildcard.
    ASSERT_EQ(interface->setPhysicalFormat(Direction::Output, 0, sixteen), kOk);
    std::vector<BufferShape> buffers;
    interface->streamConfiguration(Direction::Output, buffers);
    EXPECT_EQ(buffers[0].channels, 16u);
    double rate = 0;
    // 48000 lies inside both 44100–48000 ranges of the first stream, while 96000 lies outside them
    // and is refused.
    EXPECT_EQ(interface->setNominalSampleRate(48000), kOk);
    interface->nominalSampleRate(rate);
    EXPECT_EQ(rate, 48000);
    EXPECT_EQ(interface->setNominalSampleRate(96000), kErrUnsupportedFormat);
}

TEST_F(Simulated, ChangesAreAnnouncedOnTheNotificationThread) {
    auto speakers = dev("sim:speakers");
    Recorder rec;
    const DeviceId id = speakers->id();
    for (Property p : {Property::NominalSampleRate, Property::PhysicalFormat, Property::VolumeDecibels, Property::Mute})
        ASSERT_EQ(system.addListener(id, p, 0, Direction::Output, &Recorder::proc, &rec), kOk);
    // Registering the same procedure, context, device, property and channel a second time reports
    // kOk but adds nothing.
    ASSERT_EQ(system.addListener(id, Property::NominalSampleRate, 0, Direction::Output, &Recorder::proc, &rec), kOk);
    EXPECT_EQ(system.listenerCount(id, Property::NominalSampleRate), 1u);  // no duplicates

    StreamDescription request;
    request.sampleRate = 44100;
    // Moving the physical rate from 48000 to 44100 also changes the nominal rate, so both
    // properties are announced once each.
    ASSERT_EQ(speakers->setPhysicalFormat(Direction::Output, 0, request), kOk);
    speakers->setVolumeDecibels(Direction::Output, 0, -20.0f);
    speakers->setMute(Direction::Output, 0, 1);
    speakers->setMute(Direction::Output, 0, 1);  // no change, no notification
    // Announcements are delivered on another thread, so the counts are read only after waiting for
    // them.
    system.waitForNotifications();
    EXPECT_EQ(rec.count(Property::NominalSampleRate), 1u);
    EXPECT_EQ(rec.count(Property::PhysicalFormat), 1u);
    EXPECT_EQ(rec.count(Property::VolumeDecibels), 1u);
    EXPECT_EQ(rec.count(Property::Mute), 1u);
    for (const auto& e : rec.entries) EXPECT_FALSE(e.onCallerThread);

    // An element-specific registration hears only its channel.
    Recorder channelTwo;
    // channelTwo registers for channel 2 only. rec's channel-0 registration had one PhysicalFormat
    // entry before and gains both announcements now, which gives 3.
    system.addListener(id, Property::PhysicalFormat, 2, Direction::Output, &Recorder::proc, &channelTwo);
    provider->announce("sim:speakers", Property::PhysicalFormat, 1);
    provider->announce("sim:speakers", Property::PhysicalFormat, 2);
    system.waitForNotifications();
    ASSERT_EQ(channelTwo.entries.size(), 1u);
    EXPECT_EQ(channelTwo.entries[0].channel, 2u);
    EXPECT_EQ(rec.count(Property::PhysicalFormat), 3u);  // the master registration hears both
}

namespace {

// An IO procedure that writes a ramp and checks the cycles it sees.
struct RampWriter {
    std::atomic<int> calls{0};
    std::atomic<int> wrongSize{0};
    std::atomic<int> badTime{0};
    // The allocation and lock differences cover the span from one cycle's return to the next
    // cycle's start, which is the layer's own IO loop, and exclude work done inside the procedure.
    std::atomic<std::uint64_t> layerAllocations{0};
    std::atomic<std::uint64_t> layerLocks{0};
    std::uint64_t lastHostTime = 0;
    std::uint64_t allocationsAtReturn = 0;
    std::uint64_t locksAtReturn = 0;
    float next = 0;
    // The expected frames per buffer. It must be set to the device's bufferFrameSize before start,
    // or every cycle counts as wrongSize.
    std::uint32_t frames = 512;

    static Status proc(DeviceId, const TimeStamp& now, const TimeStamp& out, BufferList& buffers, void* self) {
        auto* w = static_cast<RampWriter*>(self);
        // The count before this cycle: 0 on the first cycle, 1 on the second.
        const int call = w->calls.load(std::memory_order_relaxed);
        // What the layer did on this thread since the previous cycle returned.
        if (call > 1) {
            w->layerAllocations.fetch_add(haltest::allocationsOnThisThread() - w->allocationsAtReturn);
            w->layerLocks.fetch_add(haltest::locksOnThisThread() - w->locksAtReturn);
        }
        // A cycle counts as bad when the output time has no valid host time, lies before the
        // cycle's own time, goes backwards from the previous cycle, or is more than 1e9 host-time
        // units past now.
        if ((out.flags & kTimeStampHostTimeValid) == 0 || out.hostTime < now.hostTime ||
            now.hostTime < w->lastHostTime || now.hostTime > tavro::hal::hostTimeNow() + 1000000000ull)
            w->badTime.fetch_add(1);
        w->lastHostTime = now.hostTime;
        for (std::uint32_t b = 0; b < buffers.count; ++b) {
            const Buffer& buffer = buffers.buffers[b];
            // frames × channels × 4 bytes: 256 frames of 2 channels is 2048 bytes.
            if (buffer.byteSize != w->frames * buffer.channels * 4) w->wrongSize.fetch_add(1);
            auto* data = static_cast<float*>(buffer.data);
            // Writes in buffer order, then in interleaved sample order, each value 1/65536 above
            // the one before, so the capture test can recompute every value.
            for (std::uint32_t i = 0; i < buffer.byteSize / 4; ++i) {
                // An incoming non-zero sample is also counted as wrongSize.
                if (data[i] != 0.0f) w->wrongSize.fetch_add(1);  // buffers arrive zeroed
                data[i] = w->next;
                w->next += 1.0f / 65536.0f;
            }
        }
        w->calls.fetch_add(1, std::memory_order_release);
        // Taken last, so the next cycle measures only what happened after this procedure returned.
        w->allocationsAtReturn = haltest::allocationsOnThisThread();
        w->locksAtReturn = haltest::locksOnThisThread();
        return kOk;
    }
};

// On a read failure this returns an empty vector and leaves channels and rate untouched, so
// callers still see the values they passed in.
std::vector<float> readWavFloats(const std::string& path, std::uint32_t& channels, std::uint32_t& rate) {
    tavro::audio::Audio audio;
    tavro::audio::ReadFailure failure;
    if (!tavro::audio::ReadAll(path, audio, failure)) return {};
    channels = audio.channels;
    rate = audio.sampleRate;
    return audio.samples;
}

}  // namespace

TEST(SimulatedIO, CallsBackPerBufferCapturesToWavAndNeverAllocatesOrLocksBetweenCycles) {
    haltest::ScratchFolder folder;
    AudioSystem system;
    auto owned = std::make_unique<SimulatedProvider>();
    SimulatedProvider& provider = *owned;
    system.addProvider(std::move(owned));
    const std::string wav = folder.file("capture.wav");
    // Two streams of 2 and 1 channels with 256-frame buffers, which the capture file records as 3
    // channels. The JSON literal is split so the scratch path can sit inside it.
    const DeviceId id = provider.addDevice(R"({"name": "Capture", "pacing": "freewheel", "bufferFrameSize": 256,
        "streams": [{"format": {"sampleRate": 44100, "channels": 2}}, {"format": {"sampleRate": 44100, "channels": 1}}],
        "capture": {"file": ")" + wav + R"(", "seconds": 60}})");
    ASSERT_NE(id, kNoDevice) << provider.lastError();
    auto device = system.device(id);

    RampWriter writer;
    writer.frames = 256;
    IOProcId proc = kNoIOProc;
    ASSERT_EQ(device->createIOProc(&RampWriter::proc, &writer, proc), kOk);
    std::uint32_t running = 1;
    // A created procedure does not run until start.
    device->isRunning(running);
    EXPECT_EQ(running, 0u);
    ASSERT_EQ(device->start(proc), kOk);
    ASSERT_TRUE(haltest::waitUntil([&] { return device->isRunning(running) == kOk && running != 0; }));
    ASSERT_TRUE(haltest::waitUntil([&] { return writer.calls.load() >= 40; }));
    ASSERT_EQ(device->stop(proc), kOk);
    // calls is read only after the device reports that it has stopped.
    ASSERT_TRUE(haltest::waitUntil([&] { return device->isRunning(running) == kOk && running == 0; }));
    const int calls = writer.calls.load();
    ASSERT_EQ(device->destroyIOProc(proc), kOk);
    // The destroyed procedure's id is no longer known to the device, so start reports
    // kErrBadArgument.
    EXPECT_EQ(device->start(proc), kErrBadArgument);

    EXPECT_EQ(writer.wrongSize.load(), 0);
    EXPECT_EQ(writer.badTime.load(), 0);
    EXPECT_EQ(writer.layerAllocations.load(), 0u);
    // Lock counts mean nothing under ThreadSanitizer, where the counting pthread_mutex_lock is
    // compiled out.
    if (haltest::locksCounted()) {
        EXPECT_EQ(writer.layerLocks.load(), 0u);
    }

    // The file holds what the procedure wrote: three channels side by side.
    std::uint32_t channels = 0, rate = 0;
    const auto samples = readWavFloats(wav, channels, rate);
    ASSERT_EQ(channels, 3u);
    EXPECT_EQ(rate, 44100u);
    // A cycle that began as the procedure was stopped runs without it: silence.
    const std::size_t written = static_cast<std::size_t>(calls) * 256 * 3;
    ASSERT_GE(samples.size(), written);
    ASSERT_LE(samples.size(), written + 256 * 3);
    for (std::size_t i = written; i < samples.size(); ++i) ASSERT_EQ(samples[i], 0.0f);
    float expected = 0;
    bool same = true;
    // Recomputes the ramp in the order the procedure wrote it, stream 0's interleaved pair before
    // stream 1. Each value is mapped to its column in the 3-channel file: columns 0 and 1, then 2.
    for (int c = 0; c < calls && same; ++c) {
        const float* cycle = samples.data() + static_cast<std::size_t>(c) * 256 * 3;
        for (std::uint32_t f = 0; f < 256; ++f)  // stream 0: two channels
            for (std::uint32_t ch = 0; ch < 2; ++ch, expected += 1.0f / 65536.0f)
                same = same && cycle[f * 3 + ch] == expected;
        for (std::uint32_t f = 0; f < 256; ++f, expected += 1.0f / 65536.0f)  // stream 1: one channel
            same = same && cycle[f * 3 + 2] == expected;
    }
    // Exact float equality can hold because both sides add the same 1/65536 in the same order from
    // 0.
    EXPECT_TRUE(same);
}

TEST(SimulatedIO, RealTimePacingTakesAboutOneBufferPeriodPerCycle) {
    AudioSystem system;
    auto owned = std::make_unique<SimulatedProvider>();
    SimulatedProvider& provider = *owned;
    system.addProvider(std::move(owned));
    // No freewheel pacing is given, so cycles follow the clock: 480 frames at 48000 Hz is a 10 ms
    // period.
    const DeviceId id = provider.addDevice(R"({"name": "Paced", "bufferFrameSize": 480,
        "streams": [{"format": {"sampleRate": 48000, "channels": 2}}]})");
    auto device = system.device(id);
    RampWriter writer;
    writer.frames = 480;
    IOProcId proc = kNoIOProc;
    ASSERT_EQ(device->createIOProc(&RampWriter::proc, &writer, proc), kOk);
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(device->start(proc), kOk);
    // 21 cycles span 20 periods, or 200 ms. The 180 ms bound leaves room for timer slack.
    ASSERT_TRUE(haltest::waitUntil([&] { return writer.calls.load() >= 21; }));
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    device->destroyIOProc(proc);
    // 20 periods of 10 ms lie between the first and the 21st cycle.
    EXPECT_GE(elapsed, std::chrono::milliseconds(180));
    EXPECT_EQ(writer.badTime.load(), 0);
}

// A cycle that takes four and a half periods: the device catches up with the
// cycles it owes back to back, and three of them start a period or more late.
TEST(SimulatedIO, CyclesThatStartAPeriodLateAreCountedAndTheDeadlineIsOnePeriodOn) {
    AudioSystem system;
    auto owned = std::make_unique<SimulatedProvider>();
    SimulatedProvider& provider = *owned;
    system.addProvider(std::move(owned));
    // deadline true gives each cycle a deadline one period after its host time: 10 ms, or 10000000
    // host-time units.
    const DeviceId id = provider.addDevice(R"({"name": "Strict", "bufferFrameSize": 480, "deadline": true,
        "streams": [{"format": {"sampleRate": 48000, "channels": 2}}]})");
    auto device = system.device(id);
    struct Sleeper {
        std::atomic<int> calls{0};
        std::atomic<int> badDeadline{0};
        static Status proc(DeviceId, const TimeStamp& now, const TimeStamp&, BufferList&, void* self) {
            auto* s = static_cast<Sleeper*>(self);
            if ((now.flags & kTimeStampDeadlineValid) == 0 || now.deadline != now.hostTime + 10000000)
                s->badDeadline.fetch_add(1);
            // fetch_add returns the count before this call, so the sixth cycle sleeps 45 ms, four
            // and a half periods.
            if (s->calls.fetch_add(1) == 5) std::this_thread::sleep_for(std::chrono::milliseconds(45));
            return kOk;
        }
    } sleeper;
    IOProcId proc = kNoIOProc;
    ASSERT_EQ(device->createIOProc(&Sleeper::proc, &sleeper, proc), kOk);
    ASSERT_EQ(device->start(proc), kOk);
    ASSERT_TRUE(haltest::waitUntil([&] { return sleeper.calls.load() >= 20; }));
    device->destroyIOProc(proc);
    const IOFigures figures = device->ioFigures();
    // Suppose the sleeping cycle starts at T. The cycles due at T+10, T+20 and T+30 start at about
    // T+45, which is 35, 25 and 15 ms late, so three reach a full period. The cycle due at T+40 is
    // only 5 ms late.
    EXPECT_GE(figures.lateCallbacks, 3u);  // more if the machine was busy too
    // Worst times are in host-time units: 45000000 is the 45 ms sleep inside the procedure.
    EXPECT_GE(figures.times.worst[IOFigures::kProcedures], 45000000u);
    // The cycle due 10 ms after the sleeping one starts about 35 ms late, which is above two
    // periods.
    EXPECT_GE(figures.times.worst[IOFigures::kStart], 2 * 10000000u);
    EXPECT_GE(figures.cycles, 20u);
    EXPECT_EQ(sleeper.badDeadline.load(), 0);
}

TEST(SimulatedIO, FaultSwitchesRefuseStartsFormatsAndTheRunningState) {
    AudioSystem system;
    auto owned = std::make_unique<SimulatedProvider>();
    SimulatedProvider& provider = *owned;
    system.addProvider(std::move(owned));
    const DeviceId id = provider.addDevice(R"({"name": "Faulty", "uniqueIdentifier": "faulty", "pacing": "freewheel",
        "faults": {"refuseStart": 2, "refuseFormats": [{"sampleRate": 96000}]}})");
    ASSERT_NE(id, kNoDevice) << provider.lastError();
    auto device = system.device(id);
    RampWriter writer;
    IOProcId proc = kNoIOProc;
    ASSERT_EQ(device->createIOProc(&RampWriter::proc, &writer, proc), kOk);
    EXPECT_EQ(device->start(proc), kErrHardware);
    EXPECT_EQ(device->start(proc), kErrHardware);
    std::uint32_t running = 0;
    // The refused starts leave the device stopped.
    device->isRunning(running);
    EXPECT_EQ(running, 0u);
    EXPECT_EQ(device->start(proc), kOk);
    ASSERT_TRUE(haltest::waitUntil([&] { return writer.calls.load() > 3; }));

    StreamDescription request;
    request.sampleRate = 96000;
    EXPECT_EQ(device->setPhysicalFormat(Direction::Output, 0, request), kErrUnsupportedFormat);
    double rate = 0;
    device->nominalSampleRate(rate);
    // The refused request leaves the rate at 48000.
    EXPECT_EQ(rate, 48000);
    request.sampleRate = 44100;  // a format change while running restarts the IO thread
    EXPECT_EQ(device->setPhysicalFormat(Direction::Output, 0, request), kOk);
    const int before = writer.calls.load();
    // More than three new calls after the change show that the IO thread came back.
    ASSERT_TRUE(haltest::waitUntil([&] { return writer.calls.load() > before + 3; }));

    SimulatedFaults faults;
    faults.failRunningState = true;
    // setFaults returns true for a known identifier. failRunningState then makes the running-state
    // query report kErrHardware.
    ASSERT_TRUE(provider.setFaults("faulty", faults));
    EXPECT_EQ(device->isRunning(running), kErrHardware);
    device->destroyIOProc(proc);
}

TEST(SimulatedIO, AnUnpluggedDeviceStopsItsIOAndItsIdIsGone) {
    AudioSystem system;
    auto owned = std::make_unique<SimulatedProvider>();
    SimulatedProvider& provider = *owned;
    system.addProvider(std::move(owned));
    const DeviceId id = provider.addDevice(R"({"name": "Plug", "uniqueIdentifier": "plug", "pacing": "freewheel"})");
    auto device = system.device(id);
    RampWriter writer;
    IOProcId proc = kNoIOProc;
    ASSERT_EQ(device->createIOProc(&RampWriter::proc, &writer, proc), kOk);
    ASSERT_EQ(device->start(proc), kOk);
    ASSERT_TRUE(haltest::waitUntil([&] { return writer.calls.load() > 3; }));
    // Removing the device stops its IO: no call arrives in the 20 ms after removal returns.
    ASSERT_TRUE(provider.removeDevice("plug"));
    const int calls = writer.calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(writer.calls.load(), calls);
    EXPECT_EQ(system.device(id), nullptr);
    EXPECT_EQ(system.findDevice("plug"), kNoDevice);
    EXPECT_EQ(device->start(proc), kErrUnknownDevice);  // a kept handle fails cleanly
    // A null context is enough here because the unknown device is refused before any procedure
    // could run.
    EXPECT_EQ(system.addListener(id, Property::Name, 0, Direction::Output, &Recorder::proc, nullptr), kErrUnknownDevice);
    EXPECT_FALSE(provider.removeDevice("plug"));
    // Unique identifiers stay unique; the same one can come back with a new id.
    EXPECT_GT(provider.addDevice(R"({"name": "Plug", "uniqueIdentifier": "plug"})"), id);
    EXPECT_EQ(provider.addDevice(R"({"name": "Other", "uniqueIdentifier": "plug"})"), kNoDevice);
}

TEST(SimulatedIO, MalformedDescriptionsAreRejectedWithAReason) {
    AudioSystem system;
    auto owned = std::make_unique<SimulatedProvider>();
    SimulatedProvider& provider = *owned;
    system.addProvider(std::move(owned));
    struct Case {
        const char* json;
        const char* reason;
    };
    // Each row needs only its reason text somewhere in lastError, not the whole message.
    const Case cases[] = {
        {"{", "not valid JSON"},
        {"[1]", "must be an object"},
        {R"({"uniqueIdentifier": "x"})", "name is missing"},
        {R"({"name": "x", "streams": [{"format": {"channels": 0}}]})", "channels must be 1 to 64"},
        {R"({"name": "x", "streams": [{"format": {"bitsPerChannel": 12}}]})", "bitsPerChannel"},
        {R"({"name": "x", "streams": [{"format": {"sampleRate": -1}}]})", "sampleRate"},
        {R"({"name": "x", "streams": [{"availableFormats": [{"channels": 2}]}]})", "give a sampleRate or a range"},
        {R"({"name": "x", "bufferFrameSize": 4, "bufferFrameSizeRange": [16, 64]})", "outside its range"},
        {R"({"name": "x", "pacing": "fast"})", "pacing"},
        {R"({"name": "x", "volume": {"master": {"minimum": 0, "maximum": -10}}})", "minimum above maximum"},
        {R"({"name": "x", "faults": {"refuseStart": "two"}})", "refuseStart"},
        {R"({"name": 5})", "name must be a string"},
    };
    for (const Case& c : cases) {
        // Every rejected description gives kNoDevice and leaves no device behind.
        EXPECT_EQ(provider.addDevice(c.json), kNoDevice) << c.json;
        EXPECT_NE(provider.lastError().find(c.reason), std::string::npos) << c.json << " -> " << provider.lastError();
    }
    EXPECT_TRUE(system.devices().empty());

    // A bad file lists nothing and says why.
    haltest::ScratchFolder folder;
    // The first entry is valid, yet one bad entry rejects the whole file, and the error names that
    // entry by its index.
    folder.write("bad.json", R"({"devices": [{"name": "ok"}, {"name": ""}]})");
    AudioSystem other;
    auto fromFile = std::make_unique<SimulatedProvider>(folder.file("bad.json"));
    SimulatedProvider& fileProvider = *fromFile;
    other.addProvider(std::move(fromFile));
    EXPECT_TRUE(other.devices().empty());
    EXPECT_NE(fileProvider.lastError().find("devices[1].name is missing"), std::string::npos);
}

TEST(SimulatedIO, TheShippedExampleDevicesLoad) {
    AudioSystem system;
    auto owned = std::make_unique<SimulatedProvider>(HAL_EXAMPLE_DEVICES);
    SimulatedProvider& provider = *owned;
    system.addProvider(std::move(owned));
    // The example devices file must parse without error and list two devices.
    EXPECT_EQ(provider.lastError(), "");
    EXPECT_EQ(system.devices().size(), 2u);
}
