// Playback streams of the device service through the real daemon: mixing,
// clients that stop or die, format changes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cmath>

#include "ControllerHarness.h"
#include "DaemonProcess.h"
#include "tavro/driver/PlaybackStream.h"

using namespace tavro;
using namespace tavro::service;
using tavro::test::ControllerHarness;
using tavro::test::DaemonProcess;

namespace {

// A client that keeps its stream full of one constant value.
class ConstantWriter {
public:
    explicit ConstantWriter(float value) : value(value) {}
    // Joining the writer thread on destruction keeps it from touching the stream after the members
    // are gone.
    ~ConstantWriter() { stop(); }
    bool start()
    {
        // The stream is filled before it starts, so the mixer finds data from the first cycle.
        if (service.connect() != kIOReturnSuccess || stream.open(service) != kIOReturnSuccess)
            return false;
        fill();
        if (stream.start() != kIOReturnSuccess)
            return false;
        // running must be set before the thread launches, or the loop could see false and exit at
        // once.
        running = true;
        thread = std::thread([this] {
            while (running) {
                fill();
                // The wait is bounded, so the running flag is rechecked even when no room frees
                // up.
                stream.waitForRoom(20);
            }
        });
        return true;
    }
    void stop()
    {
        // Only the writer thread stops here; the stream stays open and started until the caller
        // stops or closes it.
        running = false;
        if (thread.joinable())
            thread.join();
    }
    void fill()
    {
        // Each chunk is 512 frames interleaved over the stream's channels; for example, 2 channels
        // give 1024 copies of value.
        std::vector<float> chunk(std::size_t(stream.channels) * 512, value);
        // Writing continues while 512 frames fit and each write is taken whole, and stops at the
        // first partial write.
        while (stream.room() >= 512 && stream.write(chunk.data(), 512) == 512) {
        }
    }
    driver::DeviceServiceClient service;
    driver::PlaybackStream stream;

private:
    float value;
    std::atomic<bool> running{false};
    std::thread thread;
};

bool allEqual(const std::vector<float>& samples, float value)
{
    for (float sample : samples)
        if (sample != value)
            return false;
    // An empty sample set counts as not matching, so a harness that received no audio cannot pass.
    return !samples.empty();
}

// Waits until ten consecutive fresh blocks all carry the value.
bool settlesOn(ControllerHarness& harness, float value)
{
    // Clearing first drops blocks mixed before the change; this gives up after 20 tries, or at
    // once if blocks stop arriving.
    for (int attempt = 0; attempt < 20; ++attempt) {
        harness.clear();
        if (!harness.waitForBlocks(10))
            return false;
        if (allEqual(harness.samples(), value))
            return true;
    }
    return false;
}

}  // namespace

TEST(DriverMixer, StreamsAreSummedAndStopIndependently)
{
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.ready);
    ControllerHarness harness;
    ASSERT_TRUE(harness.connect(48000, 2));
    harness.startFetching(ControllerHarness::Pace::realTime);

    ConstantWriter quarter(0.25f), half(0.5f);
    ASSERT_TRUE(quarter.start());
    ASSERT_TRUE(half.start());
    EXPECT_EQ(quarter.stream.channels, 2u);
    EXPECT_EQ(quarter.stream.sampleRate, 48000u);
    // Both streams are summed: 0.25 + 0.5 = 0.75.
    EXPECT_TRUE(settlesOn(harness, 0.75f));

    half.stop();
    ASSERT_EQ(half.stream.stop(), kIOReturnSuccess);
    EXPECT_TRUE(settlesOn(harness, 0.25f));
    driver::DeviceInfo info;
    ASSERT_EQ(half.service.getDeviceInfo(info), kIOReturnSuccess);
    // With one stream still playing, the device still reports running.
    EXPECT_EQ(info.device.running, 1u);

    quarter.stop();
    ASSERT_EQ(quarter.stream.stop(), kIOReturnSuccess);
    ASSERT_EQ(half.service.getDeviceInfo(info), kIOReturnSuccess);
    // Once the last stream stops, running drops to 0.
    EXPECT_EQ(info.device.running, 0u);
}

TEST(DriverMixer, AKilledClientDoesNotDisturbTheOther)
{
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.ready);
    ControllerHarness harness;
    ASSERT_TRUE(harness.connect(48000, 2));
    // Running-state changes are subscribed to as a bit mask, so the engine stop can be observed
    // later.
    ASSERT_EQ(harness.service.subscribe(1u << kEventRunningChanged), kIOReturnSuccess);
    harness.startFetching(ControllerHarness::Pace::realTime);

    const pid_t child = fork();
    // The child never returns from this branch: it exits with status 1 if setup fails, and
    // otherwise writes until it is killed.
    if (child == 0) {
        // No threads in the forked child: it writes on its main thread until killed.
        ConstantWriter quarter(0.25f);
        if (quarter.service.connect() != kIOReturnSuccess || quarter.stream.open(quarter.service) != kIOReturnSuccess)
            _exit(1);
        quarter.fill();
        if (quarter.stream.start() != kIOReturnSuccess)
            _exit(1);
        for (;;) {
            quarter.fill();
            quarter.stream.waitForRoom(20);
        }
    }
    ConstantWriter half(0.5f);
    ASSERT_TRUE(half.start());
    ASSERT_TRUE(settlesOn(harness, 0.75f));
    // SIGKILL gives the child no chance to stop or close its stream, so the daemon must notice the
    // death by itself.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(settlesOn(harness, 0.5f));

    // The last stream going stops the engine.
    half.stop();
    half.stream.close();
    bool stopped = false;
    ServiceNotification notification{};
    // Notifications are read until a running-changed event with value 0 arrives or a receive times
    // out after 3000.
    while (!stopped && harness.service.receiveNotification(notification, 3000))
        stopped = notification.event == kEventRunningChanged && notification.values[0] == 0;
    EXPECT_TRUE(stopped);
}

TEST(DriverMixer, SamplesThatAreNotFiniteAreMixedAsSilence)
{
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.ready);
    ControllerHarness harness;
    ASSERT_TRUE(harness.connect(48000, 2));
    harness.startFetching(ControllerHarness::Pace::realTime);

    // The NaN and negative-infinity writers should add nothing, leaving the mix at 0.25.
    ConstantWriter quarter(0.25f), notANumber(std::nanf("")), infinite(-INFINITY);
    ASSERT_TRUE(quarter.start());
    ASSERT_TRUE(notANumber.start());
    ASSERT_TRUE(infinite.start());
    EXPECT_TRUE(settlesOn(harness, 0.25f));
    EXPECT_GT(notANumber.stream.nonFiniteSamples(), 0u);
    EXPECT_GT(infinite.stream.nonFiniteSamples(), 0u);
    EXPECT_EQ(quarter.stream.nonFiniteSamples(), 0u);
    notANumber.stop();
    infinite.stop();
    ASSERT_EQ(notANumber.stream.stop(), kIOReturnSuccess);
    ASSERT_EQ(infinite.stream.stop(), kIOReturnSuccess);
    EXPECT_TRUE(settlesOn(harness, 0.25f));

    // Finite samples whose sum is not: the clipping leaves silence, not infinity.
    ConstantWriter huge(3e38f), huger(3e38f);
    ASSERT_TRUE(huge.start());
    ASSERT_TRUE(huger.start());
    EXPECT_TRUE(settlesOn(harness, 0.0f));
    huge.stop();
    huger.stop();
    ASSERT_EQ(huge.stream.stop(), kIOReturnSuccess);
    ASSERT_EQ(huger.stream.stop(), kIOReturnSuccess);
    EXPECT_TRUE(settlesOn(harness, 0.25f));
    quarter.stop();
}

TEST(DriverMixer, AFormatChangeInvalidatesStreams)
{
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.ready);
    ControllerHarness harness;
    ASSERT_TRUE(harness.connect(48000, 2));
    driver::DeviceServiceClient client;
    ASSERT_EQ(client.connect(), kIOReturnSuccess);
    driver::PlaybackStream stream;
    ASSERT_EQ(stream.open(client), kIOReturnSuccess);
    ASSERT_EQ(stream.start(), kIOReturnSuccess);
    EXPECT_FALSE(stream.invalidated());

    // Narrowing the accepted formats to 48000 and 44100 Hz at 2 channels is the format change that
    // should invalidate the open stream.
    _SSampleRates rates{};
    rates.nSampleRates = 2;
    rates.nChannelCounts = 1;
    rates.sampleRates[0] = 48000;
    rates.sampleRates[1] = 44100;
    rates.channelCounts[0] = 2;
    ASSERT_EQ(harness.connection.setAcceptedFormats(rates), kIOReturnSuccess);
    // The wait is expected to return true once the invalidation reaches the stream.
    EXPECT_TRUE(stream.waitForRoom(3000));
    EXPECT_TRUE(stream.invalidated());
    // An invalidated stream refuses to start with kIOReturnNotReady; it must be closed and
    // reopened.
    EXPECT_EQ(stream.start(), kIOReturnNotReady);
    stream.close();
    // After the client selects 44100 Hz, reopening gives a valid stream at the new rate.
    ASSERT_EQ(client.setFormat(44100, 2), kIOReturnSuccess);
    ASSERT_EQ(stream.open(client), kIOReturnSuccess);
    EXPECT_EQ(stream.sampleRate, 44100u);
    EXPECT_FALSE(stream.invalidated());
}
