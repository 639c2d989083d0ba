// CDeviceEvents on simulated devices: which changes reach which operation,
// the log lines, re-registration after device-list changes, removal.
#include "TestSupport.h"
#include "tavro/DeviceEvents.h"
#include "tavro/hal/SimulatedProvider.h"

#include <gtest/gtest.h>

using namespace tavro::hal;

namespace {

// Per-device properties a listener registers for. The tests expect exactly one registration of
// each for every listed device.
const Property kDeviceProperties[] = {Property::NominalSampleRate, Property::StreamConfiguration,
                                      Property::PhysicalFormat, Property::Streams};
// Properties registered on the system object, addressed as kNoDevice, rather than on any device.
const Property kSystemProperties[] = {Property::Devices, Property::IsInitingOrExiting,
                                      Property::SleepingIsAllowed, Property::UnloadingIsAllowed};

struct Calls : tavro::CDeviceEvents {
    // Listening starts only after this derived object is fully built, so a callback cannot reach a
    // Calls whose overrides are not yet in place. The destructor stops listening before the mutex
    // and log go away, for the same reason.
    explicit Calls(AudioSystem& system) : CDeviceEvents(system, EListen::Later) { startListening(); }
    ~Calls() override { stopListening(); }

    // Each operation appends one text line. to_string prints the bools as 0 or 1, which is the
    // form the expected vectors use.
    void onDevicesChanged(bool changed) override {
        std::lock_guard<std::mutex> lock(mutex);
        log.push_back("devices " + std::to_string(changed));
    }
    void onDeviceSampleRateChanged(DeviceId device, bool isInput) override {
        std::lock_guard<std::mutex> lock(mutex);
        log.push_back("rate " + std::to_string(device) + " " + std::to_string(isInput));
    }
    void onDeviceFormatChanged(DeviceId device, bool isInput) override {
        std::lock_guard<std::mutex> lock(mutex);
        log.push_back("format " + std::to_string(device) + " " + std::to_string(isInput));
    }
    // Takes the collected lines out under the lock, so the next take sees only lines that arrive
    // later.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::move(log);
    }
    std::mutex mutex;
    std::vector<std::string> log;
};

// Members are built in order: the capture first, so it outlives the system, and the system is
// destroyed before it.
struct DeviceEvents : ::testing::Test {
    haltest::LogCapture logs;
    AudioSystem system;
    SimulatedProvider* provider = nullptr;
    DeviceId a = kNoDevice, b = kNoDevice;

    void SetUp() override {
        auto p = std::make_unique<SimulatedProvider>();
        provider = p.get();
        system.addProvider(std::move(p));
        // Two devices exist before each test. waitForNotifications lets the announcements of these
        // additions go out, and clear drops their log lines, so each test sees only its own.
        a = provider->addDevice(R"({"name": "A", "uniqueIdentifier": "a"})");
        b = provider->addDevice(R"({"name": "B", "uniqueIdentifier": "b"})");
        system.waitForNotifications();
        logs.clear();
    }
    std::string id(DeviceId d) { return std::to_string(d); }
};

}  // namespace

TEST_F(DeviceEvents, RateAndFormatChangesReachTheirOperationsWithTheirLogLines) {
    Calls calls(system);
    ASSERT_TRUE(provider->changeSampleRate("b", 44100));
    system.waitForNotifications();
    // The rate change also changes the physical format on channel 0.
    EXPECT_EQ(calls.take(), (std::vector<std::string>{"rate " + id(b) + " 0", "format " + id(b) + " 0"}));
    // Each listener procedure logs its property, device and channel once per change; the counts of
    // 1 show there is no double registration.
    EXPECT_EQ(logs.count("DeviceListenerProc: kAudioDevicePropertyNominalSampleRate, inDevice " + id(b) + ", inChannel = 0"), 1u);
    EXPECT_EQ(logs.count("DeviceListenerProc: kAudioStreamPropertyPhysicalFormat, inDevice " + id(b) + ", inChannel = 0"), 1u);

    // Physical format on channel 2: logged, no call; on channel 0: a call.
    provider->announce("a", Property::PhysicalFormat, 2);
    system.waitForNotifications();
    // A format change on channel 2 is logged but reaches no operation; only channel 0 forwards to
    // onDeviceFormatChanged.
    EXPECT_TRUE(calls.take().empty());
    EXPECT_EQ(logs.count("DeviceListenerProc: kAudioStreamPropertyPhysicalFormat, inDevice " + id(a) + ", inChannel = 2"), 1u);
    provider->announce("a", Property::PhysicalFormat, 0);
    system.waitForNotifications();
    EXPECT_EQ(calls.take(), std::vector<std::string>{"format " + id(a) + " 0"});

    // The nominal rate is reported whatever the channel.
    provider->announce("a", Property::NominalSampleRate, 3);
    system.waitForNotifications();
    // The call line reports isInput 0, even though the change was announced on channel 3.
    EXPECT_EQ(calls.take(), std::vector<std::string>{"rate " + id(a) + " 0"});

    // Stream configuration and stream list are heard but do nothing; the IO
    // format is not registered for.
    logs.clear();
    for (Property p : {Property::StreamConfiguration, Property::Streams, Property::StreamFormat})
        provider->announce("a", p, 0);
    system.waitForNotifications();
    EXPECT_TRUE(calls.take().empty());
    // logs.lines() being empty shows that the registered stream properties write no log line
    // either, and that StreamFormat reaches no procedure at all.
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(DeviceEvents, OtherSystemPropertiesCallNothingAndLogNothing) {
    Calls calls(system);
    // Three of these are registered system properties, yet none produces a call or a log line. The
    // default output device is not among the registered properties at all.
    system.setSystemValue(Property::SleepingIsAllowed, 0);
    system.setSystemValue(Property::UnloadingIsAllowed, 0);
    system.setSystemValue(Property::IsInitingOrExiting, 1);
    system.setDefaultOutputDevice(b);
    system.waitForNotifications();
    EXPECT_TRUE(calls.take().empty());
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(DeviceEvents, HotPlugCallsDevicesChangedAndTheNewDeviceIsHeardOncePerProperty) {
    Calls calls(system);
    // Adding C changes the device list, which gives one onDevicesChanged(true) and one hardware
    // log line.
    const DeviceId c = provider->addDevice(R"({"name": "C", "uniqueIdentifier": "c"})");
    system.waitForNotifications();
    EXPECT_EQ(calls.take(), std::vector<std::string>{"devices 1"});
    EXPECT_EQ(logs.count("HardwareListenerProc: kAudioHardwarePropertyDevices"), 1u);

    // The rebuild after the hot-plug registered the new device, so its rate change arrives.
    provider->announce("c", Property::NominalSampleRate, 0);
    system.waitForNotifications();
    EXPECT_EQ(calls.take(), std::vector<std::string>{"rate " + id(c) + " 0"});

    // More rebuilds: unplug A, plug D; every listed device keeps exactly one
    // registration per property.
    provider->removeDevice("a");
    const DeviceId d = provider->addDevice(R"({"name": "D", "uniqueIdentifier": "d"})");
    system.waitForNotifications();
    // The removal and the addition each change the list, which gives two device-list calls.
    EXPECT_EQ(calls.take(), (std::vector<std::string>{"devices 1", "devices 1"}));
    for (DeviceId device : {b, c, d})
        for (Property p : kDeviceProperties) EXPECT_EQ(system.listenerCount(device, p), 1u) << propertyName(p);
    // System registrations stay at one after several rebuilds, rather than one more per rebuild.
    for (Property p : kSystemProperties) EXPECT_EQ(system.listenerCount(kNoDevice, p), 1u);
    provider->announce("b", Property::NominalSampleRate, 0);
    system.waitForNotifications();
    EXPECT_EQ(calls.take(), std::vector<std::string>{"rate " + id(b) + " 0"});
}

TEST_F(DeviceEvents, ConstructionRegistersAndDestructionRemovesEverything) {
    {
        // The base class with its default listen mode registers inside its own constructor, unlike
        // Calls.
        tavro::CDeviceEvents calls(system);  // registering in the constructor itself
        for (DeviceId device : {a, b})
            for (Property p : kDeviceProperties) EXPECT_EQ(system.listenerCount(device, p), 1u);
        for (Property p : kSystemProperties) EXPECT_EQ(system.listenerCount(kNoDevice, p), 1u);
    }
    for (DeviceId device : {a, b})
        for (Property p : kDeviceProperties) EXPECT_EQ(system.listenerCount(device, p), 0u);
    for (Property p : kSystemProperties) EXPECT_EQ(system.listenerCount(kNoDevice, p), 0u);
    // Changes after destruction reach nobody.
    provider->changeSampleRate("a", 44100);
    provider->addDevice(R"({"name": "E", "uniqueIdentifier": "e"})");
    system.waitForNotifications();
    // No registration remains, so neither the rate change nor the hot-plug writes any log line.
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(DeviceEvents, DestroyingWhileDevicesComeAndGoIsSafe) {
    // Device-list changes race with construction and destruction of listeners.
    std::atomic<bool> done{false};
    // Fifty add/remove pairs give a hundred list changes while the main thread builds and destroys
    // listeners.
    std::thread plugger([&] {
        for (int i = 0; i < 50; ++i) {
            provider->addDevice(R"({"name": "Z", "uniqueIdentifier": "z"})");
            provider->removeDevice("z");
        }
        done = true;
    });
    while (!done) {
        // Each pass registers everything on construction and removes it on destruction,
        // overlapping with the plugger's rebuilds.
        Calls calls(system);
        std::this_thread::yield();
    }
    plugger.join();
    system.waitForNotifications();
    // Once the last listener is gone and notifications have drained, no system registration is
    // left behind by a rebuild that raced with a destruction.
    for (Property p : kSystemProperties) EXPECT_EQ(system.listenerCount(kNoDevice, p), 0u);
}
