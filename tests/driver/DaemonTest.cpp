// The daemon through its real sockets: the connection life cycle a controller
// goes through, what the transport refuses, peers it drops, clients that die,
// the device service, and the daemon's own start and stop.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mman.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "DaemonProcess.h"
#include "WirePeer.h"
#include "tavro/driver/DeviceServiceClient.h"
#include "tavro/driver/PlaybackStream.h"
#include "tavro/driver/RuntimeDirectory.h"
#include "tavro/driver/UserClientConnection.h"

using namespace tavro;
using namespace tavro::service;
using tavro::test::DaemonProcess;
using tavro::test::WirePeer;

namespace {

// Replies are compared word by word with this constant; IOReturn results are compared with it as
// well.
constexpr std::uint32_t kSuccess = 0;

// Waits for a device-service notification of the given event.
bool awaitEvent(driver::DeviceServiceClient& client, EEvent event, ServiceNotification* out = nullptr)
{
    // Notifications of other events are skipped. The function gives up only when
    // receiveNotification returns false, and 3000 is passed to it on each wait.
    ServiceNotification notification{};
    while (client.receiveNotification(notification, 3000))
        if (notification.event == event) {
            if (out != nullptr)
                *out = notification;
            return true;
        }
    return false;
}

std::vector<std::uint8_t> sampleRates(std::vector<std::uint32_t> rates, std::vector<std::uint32_t> channels)
{
    // The counts come from the vector sizes, and the bytes cover the whole structure, so unused
    // array slots go out as zero. The tests send the result as the structure input of method 9.
    _SSampleRates structure{};
    structure.nSampleRates = std::uint32_t(rates.size());
    structure.nChannelCounts = std::uint32_t(channels.size());
    std::copy(rates.begin(), rates.end(), structure.sampleRates);
    std::copy(channels.begin(), channels.end(), structure.channelCounts);
    std::vector<std::uint8_t> bytes(sizeof structure);
    std::memcpy(bytes.data(), &structure, sizeof structure);
    return bytes;
}

// Runs the daemon with these arguments (its stderr discarded) until it ends;
// its exit code, -1 when it did not exit normally.
int runDaemonOnce(std::vector<const char*> arguments)
{
    // The child sends stderr to /dev/null so that expected refusals stay out of the test output,
    // and it exits with 98 if exec fails. The parent blocks until the run ends. This run inherits
    // whatever XDG_RUNTIME_DIR the test set last.
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        arguments.insert(arguments.begin(), TAVRO_DAEMON_PATH);
        arguments.push_back(nullptr);
        execv(TAVRO_DAEMON_PATH, const_cast<char* const*>(arguments.data()));
        _exit(98);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// The device service watches a raw controller through open, buffer registration, IO start and
// stop, unregistration and close. It checks what each side sees at every step, then checks that a
// new controller is admitted.
TEST(DriverDaemon, ControllerConnectionLifeCycle)
{
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.ready);
    driver::DeviceServiceClient service;
    ASSERT_EQ(service.connect(), kSuccess);
    ASSERT_EQ(service.subscribe(kEventMaskAll), kSuccess);
    std::vector<DeviceEntry> devices;
    ASSERT_EQ(service.getDevices(devices), kSuccess);
    EXPECT_TRUE(devices.empty());
    // Before any controller has opened a user client, there is no device to start.
    EXPECT_EQ(service.startIO(), kIOReturnNoDevice);

    WirePeer controller;
    ASSERT_TRUE(controller.connect(daemon.userClientPath()));
    ASSERT_EQ(controller.hello(), kSuccess);
    ASSERT_EQ(controller.registerPort(), kSuccess);
    // Method 0 is the open call; after it, subscribers hear that the device appeared.
    ASSERT_EQ(controller.call(0), std::vector<std::uint32_t>{kSuccess});
    EXPECT_TRUE(awaitEvent(service, kEventDeviceAppeared));
    ASSERT_EQ(service.getDevices(devices), kSuccess);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_STREQ(devices[0].name, "TavroAudioProcessor");
    EXPECT_STREQ(devices[0].uniqueIdentifier, "Tavro_Processor");
    driver::DeviceInfo info;
    ASSERT_EQ(service.getDeviceInfo(info), kSuccess);
    EXPECT_EQ(info.device.present, 1u);
    // These are the defaults reported before anyone has set a format or a volume.
    EXPECT_EQ(info.device.sampleRate, 44100u);
    EXPECT_EQ(info.device.channels, 2u);
    EXPECT_EQ(info.device.volume, 65535u);
    EXPECT_EQ(info.device.decibelsMinimum, -3899392);
    ASSERT_EQ(info.formats.size(), 1u);
    EXPECT_EQ(info.formats[0].sampleRateMinimum, 44100u);
    EXPECT_EQ(info.formats[0].sampleRateMaximum, 96000u);

    driver::SharedIOBuffer buffer;
    ASSERT_TRUE(buffer.allocate());
    // The first sample is marked -1 so that the fetch further down can show the daemon wrote into
    // the shared buffer: the sample reads 0.0 afterwards.
    static_cast<float*>(buffer.data())[0] = -1.0f;
    // Method 7 with the buffer's descriptor registers the buffer. The last scalar, 65536, is the
    // size it must have; the malformed-call test sends the same scalars with a 4096-byte buffer
    // and is refused. Scalars of all zero unregister it further down.
    EXPECT_EQ(controller.call(7, {1, 0, 0, 65536}, {}, buffer.descriptor()), std::vector<std::uint32_t>{kSuccess});
    // While the engine is stopped, method 4 is refused; the refusal still carries two zero output
    // words.
    EXPECT_EQ(controller.call(4, {0, 4096, 0, 1}), (std::vector<std::uint32_t>{0xE00002D8, 0, 0}));

    // An audio-system client starts IO: the engine runs and the controller hears of it.
    ASSERT_EQ(service.startIO(), kSuccess);
    auto started = controller.notification();
    ASSERT_TRUE(started);
    // The controller receives this notification when IO starts. Its word 6 is 0 here and 1 in the
    // stop notification below.
    EXPECT_EQ((*started)[0], 0x13u);
    EXPECT_EQ((*started)[1], 48u);
    EXPECT_EQ((*started)[6], 0u);
    // Method 8 answers success and the running state: 1 after startIO, 0 after stopIO, and an
    // error result once the device is gone.
    EXPECT_EQ(controller.call(8), (std::vector<std::uint32_t>{kSuccess, 1}));
    // With the engine running, the variant whose last scalar is 1 is still refused, while the
    // variant with 2 succeeds with 4 as its first output. Its copy is what turns the marked sample
    // into 0.0.
    EXPECT_EQ(controller.call(4, {0, 4096, 0, 1}), (std::vector<std::uint32_t>{0xE00002E0, 0, 0}));
    EXPECT_EQ(controller.call(4, {0, 4096, 0, 2}), (std::vector<std::uint32_t>{kSuccess, 4, 0}));
    EXPECT_EQ(static_cast<float*>(buffer.data())[0], 0.0f);
    ServiceNotification running{};
    ASSERT_TRUE(awaitEvent(service, kEventRunningChanged, &running));
    EXPECT_EQ(running.values[0], 1u);

    ASSERT_EQ(service.stopIO(), kSuccess);
    auto stopped = controller.notification();
    ASSERT_TRUE(stopped);
    EXPECT_EQ((*stopped)[6], 1u);
    EXPECT_EQ(controller.call(8), (std::vector<std::uint32_t>{kSuccess, 0}));

    // Unregistering removes the virtual device; closing ends the user client.
    EXPECT_EQ(controller.call(7, {0, 0, 0, 0}), std::vector<std::uint32_t>{kSuccess});
    EXPECT_TRUE(awaitEvent(service, kEventDeviceGone));
    ASSERT_EQ(service.getDevices(devices), kSuccess);
    EXPECT_TRUE(devices.empty());
    EXPECT_EQ(controller.call(8), (std::vector<std::uint32_t>{0xE00002C9, 0}));
    EXPECT_EQ(controller.call(1), std::vector<std::uint32_t>{kSuccess});
    controller.disconnect();

    // The next controller may connect.
    driver::UserClientConnection next;
    // A second connection opening the user client makes the device appear again, which shows the
    // closed controller released its exclusive hold.
    EXPECT_EQ(next.open(), kSuccess);
    EXPECT_EQ(next.callMethod(kMethodOpenUserClient, nullptr, 0, nullptr, 0, nullptr, 0), kSuccess);
    EXPECT_TRUE(awaitEvent(service, kEventDeviceAppeared));
}

// Each malformed hello gets exactly one reply word, and then the daemon closes the connection. A
// well-formed hello with connection type 1 is answered with kIOReturnUnsupported rather than a
// bad-argument result.
TEST(DriverDaemon, HellosThatAreRefused)
{
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.ready);
    const struct {
        const char* name;
        std::vector<std::uint32_t> words;
        std::uint32_t expected;
    } cases[] = {
        {"bad magic", {0x12345678, 1, 0}, WirePeer::kBadArgument},
        {"version 2", {WirePeer::kMagic, 2, 0}, WirePeer::kBadArgument},
        {"short", {WirePeer::kMagic, 1}, WirePeer::kBadArgument},
        {"connection type 1", {WirePeer::kMagic, 1, 1}, kIOReturnUnsupported},
    };
    // Every case uses a fresh peer, because the daemon closes each connection after refusing it.
    for (const auto& c : cases) {
        WirePeer peer;
        ASSERT_TRUE(peer.connect(daemon.userClientPath()));
        peer.sendBytes(WirePeer::bytesOf(c.words));
        const auto reply = peer.receive();
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(*reply, std::vector<std::uint32_t>{c.expected}) << c.name;
        EXPECT_TRUE(peer.closedByDaemon()) << c.name;
    }
    // One user client at a time: the device is opened exclusively.
    WirePeer first, second;
    ASSERT_TRUE(first.connect(daemon.userClientPath()));
    ASSERT_EQ(first.hello(), kSuccess);
    ASSERT_TRUE(second.connect(daemon.userClientPath()));
    // While the first peer holds the user client, a second hello is refused with exclusive access.
    EXPECT_EQ(second.hello(), kIOReturnExclusiveAccess);
    first.disconnect();
    WirePeer third;
    ASSERT_TRUE(third.connect(daemon.userClientPath()));
    std::uint32_t result = 0xFFFFFFFF;
    // The daemon notices the first connection's close in its own time.
    for (int attempt = 0; attempt < 50 && result != kSuccess; ++attempt) {
        // Each attempt reconnects so that every hello goes out on a fresh connection. There are up
        // to 50 attempts 20 ms apart, about one second in all.
        ASSERT_TRUE(third.connect(daemon.userClientPath()));
        result = third.hello();
        if (result != kSuccess)
            usleep(20000);
    }
    EXPECT_EQ(result, kSuccess);
}

// Each malformed datagram gets its exact expected reply on one open connection. After each reply,
// method 8 must still show the device served and the engine stopped. At the end, a failed fetch
// with IO running shows that no case managed to register a buffer.
TEST(DriverDaemon, MalformedCallsAreAnsweredAndChangeNothing)
{
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.ready);
    WirePeer peer;
    ASSERT_TRUE(peer.connect(daemon.userClientPath()));
    ASSERT_EQ(peer.hello(), kSuccess);
    ASSERT_EQ(peer.call(0), std::vector<std::uint32_t>{kSuccess});

    // This memfd has the right size but no seals, so the daemon refuses it as a buffer. It also
    // serves as a descriptor that is not a socket for the port cases.
    const int unsealed = memfd_create("unsealed", MFD_CLOEXEC);
    ASSERT_EQ(ftruncate(unsealed, 65536), 0);
    driver::SharedIOBuffer small;
    // This buffer is only 4096 bytes, smaller than the 65536 the buffer cases claim.
    ASSERT_TRUE(small.allocate(4096));

    // The lambda encodes the words and appends extraBytes zero bytes. This yields datagrams whose
    // real length disagrees with, or goes past, the sizes stated in their words.
    auto call = [](std::vector<std::uint32_t> words, std::size_t extraBytes = 0) {
        auto bytes = WirePeer::bytesOf(words);
        bytes.resize(bytes.size() + extraBytes);
        return bytes;
    };
    // As the case names show, the first word picks the message: 1 is a method call (method, scalar
    // count, structure size, then data), 2 is a notification port and 3 is a fetching record. How
    // many words follow the result in a refused method call depends on the method; compare the
    // replies for methods 4, 8 and 10.
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        int descriptor;
        std::vector<std::uint32_t> expected;  // whole reply
    } cases[] = {
        {"3 bytes", {1, 0, 0}, -1, {WirePeer::kBadArgument, 0}},
        {"unknown kind", call({4, 8, 0, 0}), -1, {WirePeer::kBadArgument, 0}},
        {"will fetch", call({3, 1}), -1, {kSuccess}},
        {"will not fetch", call({3, 0}), -1, {kSuccess}},
        {"will fetch 2", call({3, 2}), -1, {WirePeer::kBadArgument}},
        {"fetching record of 12 bytes", call({3, 1, 0}), -1, {WirePeer::kBadArgument}},
        {"fetching record with a descriptor", call({3, 1}), small.descriptor(), {WirePeer::kBadArgument}},
        {"method 10", call({1, 10, 0, 0}), -1, {WirePeer::kBadArgument, 0}},
        {"method 0xffffffff", call({1, 0xFFFFFFFF, 0, 0}), -1, {WirePeer::kBadArgument, 0}},
        {"too many scalars for method 8", call({1, 8, 1, 0, 7}), -1, {WirePeer::kBadArgument, 1, 0}},
        {"scalar count above 16", call({1, 4, 17, 0}, 68), -1, {WirePeer::kBadArgument, 2, 0, 0}},
        {"count says 4, datagram holds 2", call({1, 4, 4, 0, 0, 4096}), -1, {WirePeer::kBadArgument, 2, 0, 0}},
        {"structure above 4096", call({1, 9, 0, 4097}, 4097), -1, {WirePeer::kBadArgument, 0}},
        {"structure of 199 bytes", call({1, 9, 0, 199}, 199), -1, {WirePeer::kBadArgument, 0}},
        {"structure of 201 bytes", call({1, 9, 0, 201}, 201), -1, {WirePeer::kBadArgument, 0}},
        {"oversized datagram", call({1, 9, 0, 200}, 6000), -1, {WirePeer::kBadArgument, 0}},
        {"descriptor with method 8", call({1, 8, 0, 0}), small.descriptor(), {WirePeer::kBadArgument, 1, 0}},
        {"buffer without descriptor", call({1, 7, 4, 0, 1, 0, 0, 65536}), -1, {WirePeer::kBadArgument, 0}},
        {"unsealed buffer", call({1, 7, 4, 0, 1, 0, 0, 65536}), unsealed, {WirePeer::kBadArgument, 0}},
        {"buffer smaller than said", call({1, 7, 4, 0, 1, 0, 0, 65536}), small.descriptor(), {WirePeer::kBadArgument, 0}},
        {"port without descriptor", call({2, 16, 12345}), -1, {WirePeer::kBadArgument}},
        {"port that is no socket", call({2, 16, 12345}), unsealed, {WirePeer::kBadArgument}},
    };
    // The same connection carries every case, so each refusal has to leave the session usable for
    // the next one.
    for (const auto& c : cases) {
        ASSERT_TRUE(peer.sendBytes(c.bytes, c.descriptor)) << c.name;
        const auto reply = peer.receive();
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(*reply, c.expected) << c.name;
        // Still served, the device still there, no buffer registered.
        EXPECT_EQ(peer.call(8), (std::vector<std::uint32_t>{kSuccess, 0})) << c.name;
    }
    close(unsealed);
    driver::DeviceServiceClient service;
    ASSERT_EQ(service.connect(), kSuccess);
    ASSERT_EQ(service.startIO(), kSuccess);
    // Once IO runs, method 4 fails with kIOReturnInternalError instead of the success seen when a
    // buffer is registered. This confirms that none of the buffer cases registered one.
    EXPECT_EQ(peer.call(4, {0, 4096, 0, 1}), (std::vector<std::uint32_t>{kIOReturnInternalError, 0, 0}));
    EXPECT_TRUE(daemon.isRunning());
}

TEST(DriverDaemon, PeersOfAnotherUserAreDropped)
{
    // Only root can start the daemon as another user. The daemon runs as nobody, and this process
    // then counts as a foreign peer on both sockets.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the daemon as another user";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    DaemonProcess::Options options;
    options.runAs = nobody->pw_uid;
    DaemonProcess daemon(options);
    if (!daemon.ready)
        GTEST_SKIP() << "the daemon cannot run as nobody here (build folder not readable?)";
    // This process (root) is another user for that daemon.
    for (const auto& path : {daemon.userClientPath(), daemon.servicePath()}) {
        WirePeer peer;
        ASSERT_TRUE(peer.connect(path));
        peer.sendBytes(WirePeer::bytesOf({WirePeer::kMagic, 1, 0}));
        // The kernel accepts the connection, but the hello gets no reply within 1000 ms, and the
        // daemon keeps running.
        EXPECT_FALSE(peer.receive(1000)) << path;
    }
    EXPECT_TRUE(daemon.isRunning());
}

TEST(DriverDaemon, AControllerKilledMidStreamTakesTheDeviceAway)
{
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.ready);
    driver::DeviceServiceClient service;
    ASSERT_EQ(service.connect(), kSuccess);
    ASSERT_EQ(service.subscribe(kEventMaskAll), kSuccess);

    // The child does the full controller sequence and then keeps fetching every 2 ms until it is
    // killed; it ignores the results. If any setup step fails it exits with 1, and the parent then
    // never sees the device appear.
    const pid_t child = fork();
    if (child == 0) {
        driver::UserClientConnection connection;
        driver::SharedIOBuffer buffer;
        if (connection.open() != kSuccess || connection.setNotificationPort() != kSuccess ||
            connection.callMethod(kMethodOpenUserClient, nullptr, 0, nullptr, 0, nullptr, 0) != kSuccess || !buffer.allocate() ||
            connection.registerIOBuffer(&buffer) != kSuccess)
            _exit(1);
        for (;;) {
            std::uint32_t flags = 0, offset = 0;
            connection.getAudioData(4096, driver::hostTimeNow(), flags, offset);
            usleep(2000);
        }
    }
    ASSERT_TRUE(awaitEvent(service, kEventDeviceAppeared));
    ASSERT_EQ(service.startIO(), kSuccess);
    // The 50 ms pause lets fetches happen while IO runs, so the kill lands in the middle of the
    // stream.
    usleep(50000);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // The daemon must notice the dead peer on its own: the device goes away, its info shows it
    // absent and startIO is refused. A new controller is then admitted.
    EXPECT_TRUE(awaitEvent(service, kEventDeviceGone));
    driver::DeviceInfo info;
    ASSERT_EQ(service.getDeviceInfo(info), kSuccess);
    EXPECT_EQ(info.device.present, 0u);
    EXPECT_EQ(service.startIO(), kIOReturnNoDevice);

    WirePeer next;
    ASSERT_TRUE(next.connect(daemon.userClientPath()));
    EXPECT_EQ(next.hello(), kSuccess);
    EXPECT_EQ(next.call(0), std::vector<std::uint32_t>{kSuccess});
}

TEST(DriverDaemon, DeviceServiceChangesFormatVolumeAndMute)
{
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.ready);
    driver::DeviceServiceClient service;
    ASSERT_EQ(service.connect(), kSuccess);
    // Without a controller, both format and volume changes are refused as kIOReturnNoDevice.
    EXPECT_EQ(service.setFormat(48000, 2), kIOReturnNoDevice);
    EXPECT_EQ(service.setVolume(100), kIOReturnNoDevice);

    WirePeer controller;
    ASSERT_TRUE(controller.connect(daemon.userClientPath()));
    ASSERT_EQ(controller.hello(), kSuccess);
    ASSERT_EQ(controller.registerPort(), kSuccess);
    ASSERT_EQ(controller.call(0), std::vector<std::uint32_t>{kSuccess});
    ASSERT_EQ(service.subscribe(kEventMaskAll), kSuccess);

    // Before method 9 offers formats, 48000 Hz stereo is refused as invalid, while 17 channels is
    // refused as a bad argument.
    EXPECT_EQ(service.setFormat(48000, 2), kIOReturnInvalid);
    EXPECT_EQ(service.setFormat(44100, 17), kIOReturnBadArgument);
    // Offering the rates 44100 and 48000 with the channel counts 2 and 6 yields every pairing: 2 ×
    // 2 = 4 formats.
    ASSERT_EQ(controller.call(9, {}, sampleRates({44100, 48000}, {2, 6})), std::vector<std::uint32_t>{kSuccess});
    EXPECT_TRUE(awaitEvent(service, kEventFormatsChanged));
    driver::DeviceInfo info;
    ASSERT_EQ(service.getDeviceInfo(info), kSuccess);
    EXPECT_EQ(info.formats.size(), 4u);

    ASSERT_EQ(service.setFormat(48000, 6), kSuccess);
    auto changed = controller.notification();
    ASSERT_TRUE(changed);
    // Words 7 and 8 of the controller's notification carry the new rate and channel count.
    EXPECT_EQ(std::vector<std::uint32_t>(changed->begin() + 6, changed->begin() + 10), (std::vector<std::uint32_t>{4, 48000, 6, 0}));
    ServiceNotification format{};
    do  // the formats change above reported the format that was current then
        ASSERT_TRUE(awaitEvent(service, kEventFormatChanged, &format));
    while (format.values[0] == 44100);
    EXPECT_EQ(format.values[0], 48000u);
    EXPECT_EQ(format.values[1], 6u);
    // 96000 is not among the offered rates, so it is refused. Method 3 then reports the current
    // format as rate, 0 and channel count.
    EXPECT_EQ(service.setFormat(96000, 6), kIOReturnInvalid);
    EXPECT_EQ(controller.call(3), (std::vector<std::uint32_t>{kSuccess, 48000, 0, 6}));

    // Volume runs from 0 to 65535: 32768 is accepted, 70000 lies above the range, and 0 dB maps to
    // the full 65535.
    ASSERT_EQ(service.setVolume(32768), kSuccess);
    auto volume = controller.notification();
    ASSERT_TRUE(volume);
    EXPECT_EQ((*volume)[6], 2u);
    EXPECT_EQ((*volume)[7], 32768u);
    EXPECT_EQ(service.setVolume(70000), kIOReturnBadArgument);
    ASSERT_EQ(service.setVolumeDecibels(0.0), kSuccess);
    volume = controller.notification();
    ASSERT_TRUE(volume);
    EXPECT_EQ((*volume)[7], 65535u);
    ASSERT_EQ(service.setMute(true), kSuccess);
    auto mute = controller.notification();
    ASSERT_TRUE(mute);
    // Mute arrives as message 3, with the flag in the low byte of word 7. Setting the same value
    // again sends nothing, which the test checks by waiting 200 for no notification.
    EXPECT_EQ((*mute)[6], 3u);
    EXPECT_EQ((*mute)[7] & 0xFF, 1u);
    EXPECT_EQ(service.setMute(true), kSuccess);  // unchanged: nothing sent
    EXPECT_FALSE(controller.notification(200));
    ASSERT_EQ(service.getDeviceInfo(info), kSuccess);
    EXPECT_EQ(info.device.mute, 1u);
    EXPECT_EQ(info.device.volume, 65535u);
    EXPECT_EQ(info.device.sampleRate, 48000u);
    EXPECT_EQ(info.device.channels, 6u);
}

TEST(DriverDaemon, TheDeviceFollowsTheFirstSourceWhileNobodyElsePlays)
{
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.ready);
    WirePeer controller;
    ASSERT_TRUE(controller.connect(daemon.userClientPath()));
    ASSERT_EQ(controller.hello(), kSuccess);
    ASSERT_EQ(controller.registerPort(), kSuccess);
    ASSERT_EQ(controller.call(0), std::vector<std::uint32_t>{kSuccess});
    ASSERT_EQ(controller.call(9, {}, sampleRates({44100, 48000, 96000}, {2})), std::vector<std::uint32_t>{kSuccess});
    driver::DeviceServiceClient first, second, third;
    ASSERT_EQ(first.connect(), kSuccess);
    ASSERT_EQ(second.connect(), kSuccess);
    ASSERT_EQ(third.connect(), kSuccess);
    ASSERT_EQ(first.setFormat(48000, 2), kSuccess);
    // A failed query yields 0, so it never matches an expected rate.
    auto rateNow = [&] {
        driver::DeviceInfo info;
        return first.getDeviceInfo(info) == kSuccess ? info.device.sampleRate : 0u;
    };
    driver::PlaybackStream a, b, c;
    ASSERT_EQ(a.open(first), kSuccess);
    ASSERT_EQ(b.open(second), kSuccess);

    // Refusals change nothing.
    EXPECT_EQ(a.followSource(88200), kIOReturnInvalid);
    // An unknown stream id and a stream owned by another client are both refused with
    // kIOReturnNotFound. The rate 88200, which was never offered, is refused as invalid.
    EXPECT_EQ(first.request(kOpFollowSource, {999, 44100}), kIOReturnNotFound);
    EXPECT_EQ(first.request(kOpFollowSource, {b.id, 44100}), kIOReturnNotFound);  // another client's stream
    EXPECT_FALSE(a.invalidated());
    EXPECT_EQ(rateNow(), 48000u);

    // The first one is followed; every stream opened at the old rate is invalidated.
    EXPECT_EQ(a.followSource(44100), kSuccess);
    EXPECT_EQ(rateNow(), 44100u);
    EXPECT_TRUE(a.invalidated());
    EXPECT_TRUE(b.invalidated());
    // The controller hears of it as of any format change (the one to 48 kHz came first).
    bool told = false;
    // Notifications are drained until the change to 44100 shows up; the earlier one for 48000 is
    // skipped. The loop also ends when notification() returns nothing, and told then stays false.
    while (auto changed = controller.notification())
        if ((*changed)[6] == MsgType_kEngineFormatChanged && (*changed)[7] == 44100) {
            told = (*changed)[8] == 2;
            break;
        }
    EXPECT_TRUE(told);

    // While it holds the rate (opened, started, playing), nobody else is followed.
    ASSERT_EQ(b.open(second), kSuccess);
    EXPECT_EQ(b.sampleRate, 44100u);
    EXPECT_EQ(b.followSource(48000), kIOReturnBusy);
    ASSERT_EQ(a.open(first), kSuccess);
    const std::vector<float> frames(512 * 2, 0.25f);
    ASSERT_EQ(a.write(frames.data(), 512), 512u);
    ASSERT_EQ(a.start(), kSuccess);
    EXPECT_EQ(b.followSource(48000), kIOReturnBusy);
    EXPECT_EQ(a.followSource(44100), kSuccess) << "its own rate again";
    driver::PlaybackStream sibling;  // the same client's second stream
    ASSERT_EQ(sibling.open(first), kSuccess);
    // Another stream of the same client is also refused while a holds the rate, so the hold is per
    // stream, not per client.
    EXPECT_EQ(sibling.followSource(48000), kIOReturnBusy);
    sibling.close();
    // It stopped: the rate is free again, and the device kept it meanwhile.
    ASSERT_EQ(a.stop(), kSuccess);
    EXPECT_EQ(rateNow(), 44100u);
    EXPECT_EQ(b.followSource(48000), kSuccess);
    EXPECT_EQ(rateNow(), 48000u);

    // Frames waiting in another client's stream count as playing; a client
    // that goes away gives the rate back.
    second.close();
    ASSERT_EQ(a.open(first), kSuccess);
    ASSERT_EQ(a.write(frames.data(), 512), 512u);
    ASSERT_EQ(c.open(third), kSuccess);
    // Stream a has not been started, yet its 512 waiting frames count as playing, so the rate is
    // held.
    EXPECT_EQ(c.followSource(96000), kIOReturnBusy);
    ASSERT_EQ(a.stop(), kSuccess);  // drops the waiting frames
    EXPECT_EQ(c.followSource(96000), kSuccess);
    EXPECT_EQ(rateNow(), 96000u);

    // The setting.
    driver::DeviceInfo info;
    ASSERT_EQ(first.getDeviceInfo(info), kSuccess);
    EXPECT_EQ(info.device.followsSources, 1u);
    // Only 0 and 1 are accepted for the follow setting.
    EXPECT_EQ(first.request(kOpSetFollowSources, {2}), kIOReturnBadArgument);
    ASSERT_EQ(first.setFollowSources(false), kSuccess);
    ASSERT_EQ(first.getDeviceInfo(info), kSuccess);
    EXPECT_EQ(info.device.followsSources, 0u);
    ASSERT_EQ(a.open(first), kSuccess);
    // With following turned off, the request is unsupported and the rate stays at 96000.
    EXPECT_EQ(a.followSource(44100), kIOReturnUnsupported);
    EXPECT_EQ(rateNow(), 96000u);

    // A ring of the size asked for, within bounds.
    driver::PlaybackStream large;
    // A ring of 20000 frames is granted as asked, a request of 100 comes back as
    // kStreamCapacityFrames, and one frame above kMaxStreamCapacityFrames is refused.
    ASSERT_EQ(large.open(first, 20000), kSuccess);
    EXPECT_EQ(large.capacity, 20000u);
    ASSERT_EQ(large.open(first, 100), kSuccess);
    EXPECT_EQ(large.capacity, kStreamCapacityFrames);
    EXPECT_EQ(large.open(first, kMaxStreamCapacityFrames + 1), kIOReturnBadArgument);
}

TEST(DriverDaemon, DeviceServiceRequestsThatAreRefused)
{
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.ready);
    driver::DeviceServiceClient service, other;
    ASSERT_EQ(service.connect(), kSuccess);
    ASSERT_EQ(other.connect(), kSuccess);
    // The other client subscribes only to default-output changes, so the first event it receives
    // should be the one set below.
    ASSERT_EQ(other.subscribe(1u << kEventDefaultOutputChanged), kSuccess);

    std::string uid;
    ASSERT_EQ(service.getDefaultOutput(uid), kSuccess);
    // The default output is empty until someone sets it.
    EXPECT_EQ(uid, "");
    ASSERT_EQ(service.setDefaultOutput("alsa:hw:1,0"), kSuccess);
    EXPECT_TRUE(awaitEvent(other, kEventDefaultOutputChanged));
    ASSERT_EQ(other.getDefaultOutput(uid), kSuccess);
    EXPECT_EQ(uid, "alsa:hw:1,0");
    // A name containing a newline is refused.
    EXPECT_EQ(service.setDefaultOutput("bad\nname"), kIOReturnBadArgument);
    EXPECT_EQ(service.request(static_cast<EOperation>(99), {}), kIOReturnUnsupported);

    // A request of the wrong size is answered; the session goes on.
    const int fd = service.socket();
    // These twelve bytes are shorter than a full request. getDevices on the same socket must still
    // succeed afterwards.
    const std::uint32_t shortRequest[3] = {kOpGetDevices, 77, 0};
    ASSERT_EQ(send(fd, shortRequest, sizeof shortRequest, 0), ssize_t(sizeof shortRequest));
    std::vector<DeviceEntry> devices;
    EXPECT_EQ(service.getDevices(devices), kSuccess);

    // Without hello nothing is served.
    WirePeer raw;
    ASSERT_TRUE(raw.connect(daemon.servicePath()));
    // This is a valid request sent without hello: the reply carries a bad-argument result in word
    // 3, and the daemon closes the connection.
    ServiceRequest request{};
    request.operation = kOpGetDevices;
    std::vector<std::uint8_t> bytes(sizeof request);
    std::memcpy(bytes.data(), &request, sizeof request);
    raw.sendBytes(bytes);
    const auto reply = raw.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)[3], WirePeer::kBadArgument);
    EXPECT_TRUE(raw.closedByDaemon());
}

TEST(DriverDaemon, StartsOncePerUserIgnoresHangUpAndStopsCleanly)
{
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.ready);
    // A closed terminal's SIGHUP leaves it running.
    kill(daemon.pid, SIGHUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(daemon.isRunning());
    // A second instance for the same user refuses to start.
    EXPECT_EQ(runDaemonOnce({"--no-realtime"}), 1);
    EXPECT_TRUE(daemon.isRunning());

    WirePeer controller;
    ASSERT_TRUE(controller.connect(daemon.userClientPath()));
    ASSERT_EQ(controller.hello(), kSuccess);
    ASSERT_EQ(controller.call(0), std::vector<std::uint32_t>{kSuccess});
    // SIGTERM must give exit code 0, close the open controller connection, and remove both sockets
    // and the lock file.
    EXPECT_EQ(daemon.stop(), 0);
    EXPECT_TRUE(controller.closedByDaemon());
    struct stat status {};
    EXPECT_NE(lstat(daemon.userClientPath().c_str(), &status), 0);
    EXPECT_NE(lstat(daemon.servicePath().c_str(), &status), 0);
    EXPECT_NE(lstat((daemon.directory + "/TavroAudioProcessor.lock").c_str(), &status), 0);
}

TEST(DriverDaemon, ARuntimeDirectoryDeletedUnderItComesBackAndAdmitsNoSecondDaemon)
{
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.ready);
    WirePeer controller;
    ASSERT_TRUE(controller.connect(daemon.userClientPath()));
    ASSERT_EQ(controller.hello(), kSuccess);

    // The whole directory, the service socket and the lock file are removed in turn. After each
    // removal, the test waits up to 300 × 10 ms for all three to come back. It then checks that a
    // second daemon is still refused and that a new service client connects.
    for (const std::string& removed : {daemon.directory, daemon.servicePath(), daemon.directory + "/TavroAudioProcessor.lock"}) {
        SCOPED_TRACE(removed);
        // Moved away first: the daemon makes its files again as soon as it
        // sees the first one go, and a plain rm -rf would race it.
        ASSERT_EQ(std::system(("mv '" + removed + "' '" + removed + ".gone' && rm -rf '" + removed + ".gone'").c_str()), 0);
        bool back = false;
        for (int i = 0; i < 300 && !back; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            struct stat status {};
            back = lstat(daemon.userClientPath().c_str(), &status) == 0 && lstat(daemon.servicePath().c_str(), &status) == 0 &&
                   lstat((daemon.directory + "/TavroAudioProcessor.lock").c_str(), &status) == 0;
        }
        ASSERT_TRUE(back);
        EXPECT_EQ(runDaemonOnce({"--no-realtime"}), 1) << "a second daemon started";
        ASSERT_TRUE(daemon.isRunning());
        driver::DeviceServiceClient service;
        EXPECT_EQ(service.connect(), kSuccess);
    }
    // The connection made before still works.
    EXPECT_EQ(controller.call(0), std::vector<std::uint32_t>{kSuccess});
}

// Each of 1000 connections carries four descriptors on an empty datagram. The daemon's
// open-descriptor count must not grow, and a controller must still be admitted afterwards.
TEST(DriverDaemon, DescriptorsSentWithEmptyDatagramsAreClosed)
{
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.ready);
    auto openDescriptors = [&] {
        // Entries in /proc/<pid>/fd are counted, "." and ".." included. Both counts include them,
        // so they cancel out.
        const std::string listing = "/proc/" + std::to_string(daemon.pid) + "/fd";
        std::size_t count = 0;
        if (DIR* directory = opendir(listing.c_str())) {
            while (readdir(directory) != nullptr)
                ++count;
            closedir(directory);
        }
        return count;
    };
    const std::size_t before = openDescriptors();
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    // Each pipe end is sent twice per datagram. The connections alternate between the two sockets.
    const int carried[4] = {pipeEnds[0], pipeEnds[1], pipeEnds[0], pipeEnds[1]};
    for (int i = 0; i < 1000; ++i) {
        const int fd = tavro::test::connectTo(i % 2 == 0 ? daemon.userClientPath() : daemon.servicePath());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(driver::sendDatagram(fd, "", 0, carried, 4), 0);
        // The daemon reads the empty datagram as the end of the connection.
        pollfd entry{fd, POLLIN, 0};
        // The poll has 3 s for the daemon to react; the connection counts as done once it becomes
        // readable.
        ASSERT_EQ(poll(&entry, 1, 3000), 1);
        close(fd);
    }
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    std::size_t after = openDescriptors();
    // The daemon gets up to 100 × 10 ms to close what it received before the final count.
    for (int i = 0; i < 100 && after > before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        after = openDescriptors();
    }
    // Fewer is fine: a descriptor of the daemon's start (the test's readiness
    // probe) may still have been open when the first count was taken. A leak
    // would be thousands (up to 4 per connection).
    EXPECT_LE(after, before);
    // And it still takes a controller.
    WirePeer controller;
    ASSERT_TRUE(controller.connect(daemon.userClientPath()));
    EXPECT_EQ(controller.hello(), kSuccess);
}

TEST(DriverDaemon, ADaemonThatDoesNotAnswerTimesClientsOut)
{
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.ready);
    // SIGSTOP freezes the daemon: it accepts nothing and answers nothing until SIGCONT.
    kill(daemon.pid, SIGSTOP);
    // More connections than its backlog holds: a blocking connect would wait for ever.
    std::vector<int> waiting;
    for (int i = 0; i < 40; ++i) {
        // These connects are non-blocking, so they return at once even after the backlog is full;
        // their results are not needed.
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, daemon.servicePath().c_str(), sizeof address.sun_path - 1);
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        waiting.push_back(fd);
    }
    const auto started = std::chrono::steady_clock::now();
    driver::DeviceServiceClient service;
    EXPECT_EQ(service.connect(), kIOReturnTimeout);
    driver::UserClientConnection connection;
    EXPECT_EQ(connection.open(), kIOReturnTimeout);
    for (const int fd : waiting)
        close(fd);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Both client timeouts together must take less than 30 s.
    EXPECT_LT(seconds, 30.0);
    kill(daemon.pid, SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // it drops the connections given up on

    // Once a call went unanswered, the connection is shut: a late answer can
    // never pass for the next call's.
    ASSERT_EQ(connection.open(), kSuccess);
    // The daemon is frozen after open, so the call times out. After SIGCONT the next call reports
    // kIOReturnNotAttached instead of waiting.
    kill(daemon.pid, SIGSTOP);
    std::uint32_t running = 0;
    EXPECT_EQ(connection.callMethod(kMethodGetEngineState, nullptr, 0, nullptr, 0, &running, 1), kIOReturnTimeout);
    kill(daemon.pid, SIGCONT);
    EXPECT_EQ(connection.callMethod(kMethodGetEngineState, nullptr, 0, nullptr, 0, &running, 1), kIOReturnNotAttached);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // interrupt() ends a call at once and keeps every later one from waiting.
    ASSERT_EQ(connection.open(), kSuccess);
    ASSERT_EQ(connection.setNotificationPort(), kSuccess);
    kill(daemon.pid, SIGSTOP);
    // After 50 ms, the thread interrupts the call that the main thread is blocked in.
    std::thread interrupter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        connection.interrupt();
    });
    EXPECT_EQ(connection.callMethod(kMethodGetEngineState, nullptr, 0, nullptr, 0, &running, 1), kIOReturnAborted);
    interrupter.join();
    NotificationMessage message{};
    // After an interrupt, receiving a notification reports the connection closed, and open keeps
    // returning kIOReturnAborted until clearInterrupt.
    EXPECT_EQ(connection.receiveNotification(message, 1000), driver::NotificationReceive::closed);
    EXPECT_EQ(connection.open(), kIOReturnAborted);
    kill(daemon.pid, SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    connection.clearInterrupt();
    EXPECT_EQ(connection.open(), kSuccess);
}

// Where it may run real-time, the daemon's thread runs SCHED_FIFO, keeps to
// one processor (the controller's render thread joins it there) and has its
// memory locked; with --no-realtime it runs anywhere at normal priority.
TEST(DriverDaemon, RealTimeRightsGiveOneProcessorAndLockedMemory)
{
    // This returns the kilobytes of the VmLck line in the process status, or -1 when there is no
    // such line; std::stol skips the spaces after the label.
    const auto lockedKilobytes = [](pid_t pid) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmLck:", 0) == 0)
                return std::stol(line.substr(6));
        return -1L;
    };
    // This returns how many processors the process may run on, or -1 when the query fails.
    const auto processors = [](pid_t pid) {
        cpu_set_t set;
        CPU_ZERO(&set);
        return sched_getaffinity(pid, sizeof set, &set) == 0 ? CPU_COUNT(&set) : -1;
    };
    cpu_set_t own;
    CPU_ZERO(&own);
    ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);

    // With the default --no-realtime argument, the daemon keeps normal scheduling and the same
    // processor set as the test process.
    DaemonProcess plain;
    ASSERT_TRUE(plain.ready);
    EXPECT_EQ(sched_getscheduler(plain.pid), SCHED_OTHER);
    EXPECT_EQ(processors(plain.pid), CPU_COUNT(&own));
    plain.stop();

    DaemonProcess::Options options;
    // Empty arguments leave out --no-realtime, so the daemon tries real-time scheduling.
    options.arguments = {};
    DaemonProcess realtime(options);
    ASSERT_TRUE(realtime.ready);
    // The returned policy may have SCHED_RESET_ON_FORK set, so that flag is masked off before the
    // comparison with SCHED_FIFO.
    if ((sched_getscheduler(realtime.pid) & ~SCHED_RESET_ON_FORK) != SCHED_FIFO)
        GTEST_SKIP() << "no right to run real-time here";
    EXPECT_EQ(processors(realtime.pid), 1);
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    // (A sanitizer's reserved shadow memory makes the kernel refuse the lock.)
    EXPECT_GT(lockedKilobytes(realtime.pid), 0);
#endif
}

TEST(DriverDaemon, RefusesAnUnsafeRuntimeDirectoryOrConfiguration)
{
    char pattern[] = "/tmp/tavro-test-XXXXXX";
    const std::string base = mkdtemp(pattern);
    setenv("XDG_RUNTIME_DIR", base.c_str(), 1);
    const std::string directory = base + "/tavro";
    ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    // chmod sets exactly 0755 whatever the umask did to mkdir, so the directory is open to group
    // and others.
    chmod(directory.c_str(), 0755);
    const std::string badConfig = base + "/bad.json";
    FILE* file = fopen(badConfig.c_str(), "w");
    // This configuration names a different IOClass, which the daemon must refuse with exit code 1.
    fputs("{\"IOClass\": \"somethingElse\"}", file);
    fclose(file);

    const auto run = runDaemonOnce;
    EXPECT_EQ(run({"--no-realtime"}), 1);  // directory open to others
    chmod(directory.c_str(), 0700);

    // A runtime directory whose socket paths do not fit a socket address: the
    // reason is said (not "Success").
    const std::string longBase = base + "/" + std::string(90, 'x');
    ASSERT_EQ(mkdir(longBase.c_str(), 0700), 0);
    setenv("XDG_RUNTIME_DIR", longBase.c_str(), 1);
    const std::string said = base + "/said.txt";
    // The command runs through the shell so that stderr lands in a file the test can read.
    const std::string command = "'" TAVRO_DAEMON_PATH "' --no-realtime 2>'" + said + "'";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    std::ifstream saidFile(said);
    const std::string text((std::istreambuf_iterator<char>(saidFile)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("too long for a socket"), std::string::npos) << text;
    EXPECT_EQ(text.find("Success"), std::string::npos) << text;
    // Back in the valid directory, a bad configuration exits with 1 and an unknown option with 2.
    setenv("XDG_RUNTIME_DIR", base.c_str(), 1);
    EXPECT_EQ(run({"--no-realtime", "--config", badConfig.c_str()}), 1);
    EXPECT_EQ(run({"--frobnicate"}), 2);
    std::system(("rm -rf '" + base + "'").c_str());
}
