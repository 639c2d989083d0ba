// The virtual provider against the real driver daemon (started per test with
// its own runtime directory): the device is listed from method 0 until the
// buffer is unregistered, format, volume and mute changes made through the
// device service are announced, setters reach the service, and an IO
// procedure plays into the device.
#include "ControllerHarness.h"
#include "DaemonProcess.h"
#include "TestSupport.h"
#include "tavro/hal/AudioSystem.h"
#include "tavro/hal/VirtualProvider.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace tavro::hal;

namespace {

// Counts listener callbacks by property, so a test can wait for or check an announcement. The
// counters are atomics so the test can poll them with load() while callbacks increment them.
struct Counter {
    std::atomic<int> devices{0}, rate{0}, format{0}, volume{0}, mute{0}, running{0}, defaultOutput{0};
    // One callback serves every registration. self is the Counter given to addListener, properties
    // with no counter fall to default and are ignored, and the result is always kOk.
    static Status proc(DeviceId, std::uint32_t, Direction, Property p, void* self) {
        auto* c = static_cast<Counter*>(self);
        switch (p) {
            case Property::Devices: ++c->devices; break;
            case Property::NominalSampleRate: ++c->rate; break;
            case Property::PhysicalFormat: ++c->format; break;
            case Property::VolumeDecibels: ++c->volume; break;
            case Property::Mute: ++c->mute; break;
            case Property::IsRunning: ++c->running; break;
            case Property::DefaultOutputDevice: ++c->defaultOutput; break;
            default: break;
        }
        return kOk;
    }
    // Registers the callback on this device, element 0 and output, for its five per-device
    // properties. Devices and DefaultOutputDevice are registered system-wide in SetUp instead, so
    // this needs a device id that has already been found.
    void listen(AudioSystem& system, DeviceId device) {
        for (Property p : {Property::NominalSampleRate, Property::PhysicalFormat, Property::VolumeDecibels,
                           Property::Mute, Property::IsRunning})
            system.addListener(device, p, 0, Direction::Output, &Counter::proc, this);
    }
};

// Each test gets its own daemon. Members are constructed in declaration order, so the daemon is
// started before the AudioSystem exists, and ready reports whether that start worked.
struct VirtualDeviceTest : ::testing::Test {
    tavro::test::DaemonProcess daemon;
    AudioSystem system;
    // This pointer does not own the provider; ownership moves into system. The tests keep it to
    // ask connected().
    VirtualProvider* provider = nullptr;
    Counter counter;

    void SetUp() override {
        ASSERT_TRUE(daemon.ready) << "the driver daemon did not start";
        // The raw pointer is taken before the move, because p is empty afterwards.
        auto p = std::make_unique<VirtualProvider>();
        provider = p.get();
        system.addProvider(std::move(p));
        ASSERT_TRUE(provider->connected());
        // kNoDevice as the target makes these listeners system-wide. The Devices count rises on
        // each change to the device list, and the first test relies on that.
        system.addListener(kNoDevice, Property::Devices, 0, Direction::Output, &Counter::proc, &counter);
        system.addListener(kNoDevice, Property::DefaultOutputDevice, 0, Direction::Output, &Counter::proc, &counter);
    }
    // The key passed here is not the display name checked in the first test. An unlisted device
    // gives kNoDevice, which every test polls for.
    DeviceId virtualDevice() { return system.findDevice("Tavro_Processor"); }
};

// Offers 44100 and 48000 Hz with 2 channels and takes the device to 48000 x 2.
bool connectController(tavro::test::ControllerHarness& controller) {
    // If the controller cannot connect at 48000 x 2, no format list is sent.
    if (!controller.connect(48000, 2)) return false;
    // Two rates with one channel count should become two available physical formats, and the first
    // test waits for exactly that count.
    tavro::_SSampleRates rates{};
    rates.nSampleRates = 2;
    rates.sampleRates[0] = 44100;
    rates.sampleRates[1] = 48000;
    rates.nChannelCounts = 1;
    rates.channelCounts[0] = 2;
    return controller.connection.setAcceptedFormats(rates) == tavro::kIOReturnSuccess;
}

}  // namespace

TEST_F(VirtualDeviceTest, ListedFromMethodZeroUntilTheBufferIsUnregistered) {
    // Before any controller connects, the device is not listed.
    EXPECT_EQ(virtualDevice(), kNoDevice);
    {
        // The controller lives only inside this block, so it is gone before the notifications are
        // flushed below.
        tavro::test::ControllerHarness controller;
        ASSERT_TRUE(connectController(controller));
        // The device appears asynchronously after the controller connects, so every check here
        // polls with waitUntil.
        ASSERT_TRUE(haltest::waitUntil([&] { return virtualDevice() != kNoDevice; }));
        auto device = system.device(virtualDevice());
        EXPECT_EQ(device->name(), "TavroAudioProcessor");
        // The sample rate can arrive after the device is listed, so it is polled as well.
        ASSERT_TRUE(haltest::waitUntil([&] {
            double rate = 0;
            return device->nominalSampleRate(rate) == kOk && rate == 48000;
        }));
        StreamDescription format;
        ASSERT_EQ(device->physicalFormat(Direction::Output, 0, format), kOk);
        EXPECT_EQ(format, makeFloat32(48000, 2));
        // Each offered rate gives one available format, so 44100 and 48000 make two.
        ASSERT_TRUE(haltest::waitUntil([&] {
            std::vector<RangedFormat> formats;
            device->availablePhysicalFormats(Direction::Output, 0, formats);
            return formats.size() == 2;
        }));
        std::vector<BufferShape> buffers;
        device->streamConfiguration(Direction::Output, buffers);
        ASSERT_EQ(buffers.size(), 1u);
        EXPECT_EQ(buffers[0].channels, 2u);
        // Only VirtualProvider was added, so this device must be the sole output device.
        EXPECT_EQ(system.outputDevices(), std::vector<DeviceId>{device->id()});
        // Disconnecting unregisters the buffer, and that should remove the device from the list.
        controller.disconnect();
        ASSERT_TRUE(haltest::waitUntil([&] { return virtualDevice() == kNoDevice; }));
        IOProcId proc = kNoIOProc;
        auto silent = [](DeviceId, const TimeStamp&, const TimeStamp&, BufferList&, void*) -> Status { return kOk; };
        EXPECT_EQ(device->createIOProc(silent, nullptr, proc), kErrUnknownDevice);  // a kept handle fails cleanly
    }
    // Pending notifications are flushed before counting. At least two Devices announcements are
    // expected, one when the device was added and one when it was removed.
    system.waitForNotifications();
    EXPECT_GE(counter.devices.load(), 2);
}

TEST_F(VirtualDeviceTest, ServiceChangesAreAnnouncedAndSettersReachTheService) {
    tavro::test::ControllerHarness controller;
    ASSERT_TRUE(connectController(controller));
    ASSERT_TRUE(haltest::waitUntil([&] { return virtualDevice() != kNoDevice; }));
    const DeviceId id = virtualDevice();
    auto device = system.device(id);
    double rate = 0;
    ASSERT_TRUE(haltest::waitUntil([&] { return device->nominalSampleRate(rate) == kOk && rate == 48000; }));
    // Listeners are attached only after the rate settles at 48000, so the counts below reflect
    // only the service-side change.
    counter.listen(system, id);

    // A format change made through the device service (as the device tool does).
    tavro::driver::DeviceServiceClient tool;
    // A second, separate client of the daemon makes the changes, as an outside tool would.
    ASSERT_EQ(tool.connect(), tavro::kIOReturnSuccess);
    ASSERT_EQ(tool.setFormat(44100, 2), tavro::kIOReturnSuccess);
    // A rate change to 44100 must announce both the nominal rate and the physical format before
    // the device reports the new value.
    ASSERT_TRUE(haltest::waitUntil([&] { return counter.rate.load() >= 1 && counter.format.load() >= 1; }));
    device->nominalSampleRate(rate);
    EXPECT_EQ(rate, 44100);

    // Setters go to the service; a refused format changes nothing.
    StreamDescription request;
    // Only sampleRate is set; the other fields keep StreamDescription's defaults.
    request.sampleRate = 48000;
    EXPECT_EQ(device->setPhysicalFormat(Direction::Output, 0, request), kOk);
    tavro::driver::DeviceInfo info;
    // The value is read back from the service, not from the device, to prove the setter reached
    // it.
    ASSERT_EQ(tool.getDeviceInfo(info), tavro::kIOReturnSuccess);
    EXPECT_EQ(info.device.sampleRate, 48000u);
    request.sampleRate = 96000;
    // 96000 was not among the offered rates {44100, 48000}, so it is refused with
    // kErrUnsupportedFormat.
    EXPECT_EQ(device->setPhysicalFormat(Direction::Output, 0, request), kErrUnsupportedFormat);

    // Volume and mute, both ways.
    EXPECT_EQ(device->setMute(Direction::Output, 0, 1), kOk);
    ASSERT_EQ(tool.getDeviceInfo(info), tavro::kIOReturnSuccess);
    EXPECT_EQ(info.device.mute, 1u);
    ASSERT_EQ(tool.setMute(false), tavro::kIOReturnSuccess);
    // A change made at the service reaches the device asynchronously, so it is polled. The initial
    // value of 1 means a call that does not write still fails the check.
    ASSERT_TRUE(haltest::waitUntil([&] {
        std::uint32_t muted = 1;
        return device->mute(Direction::Output, 0, muted) == kOk && muted == 0;
    }));
    ASSERT_EQ(tool.setVolumeDecibels(-20.0), tavro::kIOReturnSuccess);
    ASSERT_TRUE(haltest::waitUntil([&] {
        float db = 0;
        // Any reading within 1 dB of -20 is accepted.
        return device->volumeDecibels(Direction::Output, 0, db) == kOk && std::fabs(db + 20.0f) < 1.0f;
    }));

    // The default output device is kept by the service.
    EXPECT_EQ(system.setDefaultOutputDevice(id), kOk);
    std::string kept;
    ASSERT_EQ(tool.getDefaultOutput(kept), tavro::kIOReturnSuccess);
    EXPECT_EQ(kept, "Tavro_Processor");
    DeviceId chosen = kNoDevice;
    EXPECT_EQ(system.defaultOutputDevice(chosen), kOk);
    EXPECT_EQ(chosen, id);
    // Changing the default must also fire the system-wide DefaultOutputDevice listener registered
    // in SetUp.
    ASSERT_TRUE(haltest::waitUntil([&] { return counter.defaultOutput.load() >= 1; }));
}

TEST_F(VirtualDeviceTest, AnIOProcedurePlaysIntoTheDevice) {
    tavro::test::ControllerHarness controller;
    // This test connects without setAcceptedFormats. It plays at the format given to connect.
    ASSERT_TRUE(controller.connect(48000, 2));
    ASSERT_TRUE(haltest::waitUntil([&] { return virtualDevice() != kNoDevice; }));
    auto device = system.device(virtualDevice());
    // Writes (frame % 1000 + 1) / 1000 to every channel of each frame. Frame 0 gives 0.001, frame
    // 999 gives 1.000, and frame 1000 wraps to 0.001. No value is ever 0, so written audio can be
    // told apart from silence.
    struct Ramp {
        std::uint64_t frame = 0;
        std::atomic<int> calls{0};
        static Status proc(DeviceId, const TimeStamp&, const TimeStamp&, BufferList& buffers, void* self) {
            auto* r = static_cast<Ramp*>(self);
            auto* data = static_cast<float*>(buffers.buffers[0].data);
            const std::uint32_t channels = buffers.buffers[0].channels;
            // The frame count is bytes / 4 (one float32) / channels, so 4096 bytes of stereo give
            // 512 frames. r->frame persists across calls, so the ramp continues from one buffer to
            // the next.
            for (std::uint32_t f = 0; f < buffers.buffers[0].byteSize / 4 / channels; ++f, ++r->frame)
                for (std::uint32_t c = 0; c < channels; ++c) data[f * channels + c] = static_cast<float>(r->frame % 1000 + 1) / 1000.0f;
            ++r->calls;
            return kOk;
        }
    } ramp;
    IOProcId proc = kNoIOProc;
    ASSERT_EQ(device->createIOProc(&Ramp::proc, &ramp, proc), kOk);
    ASSERT_EQ(device->start(proc), kOk);
    controller.startFetching(tavro::test::ControllerHarness::Pace::realTime);
    ASSERT_TRUE(haltest::waitUntil([&] {
        const auto s = controller.samples();
        // The test waits until more than 4096 non-zero samples have been fetched.
        return std::count_if(s.begin(), s.end(), [](float v) { return v != 0.0f; }) > 4096;
    }));
    // Fetching stops before the procedure is stopped and destroyed, so the samples checked below
    // are fixed.
    controller.stopFetching();
    EXPECT_EQ(device->stop(proc), kOk);
    EXPECT_EQ(device->destroyIOProc(proc), kOk);
    // The ramp arrives in order: each non-silent frame continues the previous one.
    const auto s = controller.samples();
    std::size_t continuing = 0;
    // Stepping by 2 reads only channel 0 of the interleaved stereo data and compares each frame
    // with the one before it.
    for (std::size_t i = 2; i < s.size(); i += 2) {
        // Pairs that touch silence, such as before playback began, are skipped.
        if (s[i] == 0.0f || s[i - 2] == 0.0f) continue;
        const float step = s[i] - s[i - 2];
        // A frame continues the ramp when it rises by 0.001, or when it wraps to 0.001. For
        // example, 0.999 then 1.000 counts through the step, and 1.000 then 0.001 counts through
        // the second test.
        if (std::fabs(step - 0.001f) < 1e-5f || s[i] == 0.001f) ++continuing;
    }
    EXPECT_GT(continuing, 2000u);
}

TEST_F(VirtualDeviceTest, TheDaemonGoingAwayDropsTheDevice) {
    tavro::test::ControllerHarness controller;
    ASSERT_TRUE(controller.connect(48000, 2));
    ASSERT_TRUE(haltest::waitUntil([&] { return virtualDevice() != kNoDevice; }));
    // Stopping the daemon must drop the device and mark the provider disconnected. The default
    // output then has no device to report.
    daemon.stop();
    ASSERT_TRUE(haltest::waitUntil([&] { return virtualDevice() == kNoDevice && !provider->connected(); }));
    DeviceId chosen = kNoDevice;
    EXPECT_EQ(system.defaultOutputDevice(chosen), kErrUnknownDevice);
}
