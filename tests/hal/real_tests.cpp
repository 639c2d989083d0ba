// The real provider against a JACK dummy server that this test starts: the
// server's clients are listed as devices, an IO procedure runs in 512-frame
// cycles paced by the server, and a JACK client of the test receives what it
// wrote. Skipped when jackd cannot start here.
#include "TestSupport.h"
#include "tavro/hal/AudioSystem.h"
#include "tavro/hal/RealProvider.h"
#include "tavro/test/JackServer.h"

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <atomic>
#include <cmath>

using namespace tavro::hal;
using tavro::test::JackServer;

namespace {

// A JACK client with two input ports that keeps what it receives.
class CaptureClient {
public:
    explicit CaptureClient(const char* name) : samples_(48000 * 4 * 2, 0.0f) {
        jack_status_t status{};
        client_ = jack_client_open(name, JackNoStartServer, &status);
        if (client_ == nullptr) return;
        ports_[0] = jack_port_register(client_, "in_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        ports_[1] = jack_port_register(client_, "in_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(client_, &CaptureClient::process, this);
        jack_on_shutdown(client_, [](void* self) { static_cast<CaptureClient*>(self)->serverGone_ = true; }, this);
        jack_activate(client_);
    }
    ~CaptureClient() {
        // libjack crashes when a client of a dead server is closed.
        if (client_ != nullptr && !serverGone_.load()) jack_client_close(client_);
    }
    bool ok() const { return client_ != nullptr; }
    std::size_t frames() const { return written_.load(std::memory_order_acquire); }
    float sample(std::size_t frame, int channel) const { return samples_[frame * 2 + channel]; }

private:
    static int process(jack_nframes_t n, void* self) {
        auto* c = static_cast<CaptureClient*>(self);
        const auto* a = static_cast<const float*>(jack_port_get_buffer(c->ports_[0], n));
        const auto* b = static_cast<const float*>(jack_port_get_buffer(c->ports_[1], n));
        std::size_t at = c->written_.load(std::memory_order_relaxed);
        for (jack_nframes_t i = 0; i < n && (at + 1) * 2 <= c->samples_.size(); ++i, ++at) {
            c->samples_[at * 2] = a[i];
            c->samples_[at * 2 + 1] = b[i];
        }
        c->written_.store(at, std::memory_order_release);
        return 0;
    }
    jack_client_t* client_ = nullptr;
    jack_port_t* ports_[2] = {nullptr, nullptr};
    std::vector<float> samples_;
    std::atomic<std::size_t> written_{0};
    std::atomic<bool> serverGone_{false};
};

// Writes a ramp (channel 0) and its negation (channel 1), 1/1024 per frame.
struct ToneWriter {
    std::atomic<int> calls{0};
    std::atomic<int> wrongSize{0};
    std::atomic<int> badTime{0};
    std::atomic<int> badDeadline{0};
    std::atomic<std::uint64_t> allocationsBetweenCycles{0};
    std::uint64_t allocationsAtReturn = 0;
    std::uint64_t frame = 0;
    std::uint64_t lastHostTime = 0;

    static Status proc(DeviceId, const TimeStamp& now, const TimeStamp& out, BufferList& buffers, void* self) {
        auto* w = static_cast<ToneWriter*>(self);
        // What JUCE, JACK and the layer did on this thread since the last cycle.
        if (w->calls.load(std::memory_order_relaxed) > 1)
            w->allocationsBetweenCycles.fetch_add(haltest::allocationsOnThisThread() - w->allocationsAtReturn);
        if (buffers.count != 1 || buffers.buffers[0].channels != 2 || buffers.buffers[0].byteSize != 512 * 2 * 4)
            w->wrongSize.fetch_add(1);
        if ((out.flags & kTimeStampHostTimeValid) == 0 || now.hostTime < w->lastHostTime) w->badTime.fetch_add(1);
        // Done by the next period's start: at most one period (10.67 ms) after this cycle began.
        if ((now.flags & kTimeStampDeadlineValid) == 0 || now.deadline > now.hostTime + 10666667)
            w->badDeadline.fetch_add(1);
        w->lastHostTime = now.hostTime;
        if (buffers.count >= 1 && buffers.buffers[0].channels == 2) {
            auto* data = static_cast<float*>(buffers.buffers[0].data);
            const std::uint32_t frames = buffers.buffers[0].byteSize / 8;
            for (std::uint32_t f = 0; f < frames; ++f, ++w->frame) {
                const float v = static_cast<float>((w->frame % 1024) + 1) / 1024.0f;
                data[f * 2] = v;
                data[f * 2 + 1] = -v;
            }
        }
        w->calls.fetch_add(1, std::memory_order_release);
        w->allocationsAtReturn = haltest::allocationsOnThisThread();
        return kOk;
    }
};

}  // namespace

TEST(RealProvider, TheDriversOwnPcmNeverCountsAsAnOutput) {
    EXPECT_TRUE(RealProvider::feedsBackIntoProcessor("tavro"));
    EXPECT_TRUE(RealProvider::feedsBackIntoProcessor("Tavro:0"));
    EXPECT_FALSE(RealProvider::feedsBackIntoProcessor("null"));
    EXPECT_FALSE(RealProvider::feedsBackIntoProcessor("no-such-pcm"));
}

TEST(RealProvider, JackDeviceIsListedRunsPacedAndReachesACaptureClient) {
    JackServer server;
    if (!server.ready()) GTEST_SKIP() << "jackd (dummy driver) could not start here";
    CaptureClient capture("TavroCapture");
    ASSERT_TRUE(capture.ok());

    AudioSystem system;
    auto owned = std::make_unique<RealProvider>(RealProvider::Families::JackOnly);
    RealProvider& provider = *owned;
    system.addProvider(std::move(owned));
    const DeviceId id = system.findDevice("jack:TavroCapture");
    ASSERT_NE(id, kNoDevice);
    auto device = system.device(id);
    EXPECT_EQ(device->name(), "TavroCapture (JACK)");
    StreamDescription format;
    ASSERT_EQ(device->physicalFormat(Direction::Output, 0, format), kOk);
    EXPECT_EQ(format, makeFloat32(48000, 2));
    std::vector<RangedFormat> formats;
    device->availablePhysicalFormats(Direction::Output, 0, formats);
    ASSERT_EQ(formats.size(), 1u);
    EXPECT_EQ(formats[0].format.sampleRate, 48000);
    EXPECT_EQ(device->setBufferFrameSize(512), kOk);
    EXPECT_EQ(device->setBufferFrameSize(256), kErrBadArgument);  // JACK runs at its server's period only

    ToneWriter writer;
    IOProcId proc = kNoIOProc;
    ASSERT_EQ(device->createIOProc(&ToneWriter::proc, &writer, proc), kOk);
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(device->start(proc), kOk);
    std::uint32_t running = 0;
    ASSERT_TRUE(haltest::waitUntil([&] { return device->isRunning(running) == kOk && running != 0; }));
    ASSERT_TRUE(haltest::waitUntil([&] { return writer.calls.load() >= 31; }));
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    ASSERT_TRUE(haltest::waitUntil([&] { return capture.frames() >= 40 * 512; }));
    EXPECT_EQ(device->stop(proc), kOk);
    device->isRunning(running);
    EXPECT_EQ(running, 0u);
    EXPECT_EQ(device->destroyIOProc(proc), kOk);

    EXPECT_EQ(writer.wrongSize.load(), 0);
    EXPECT_EQ(writer.badTime.load(), 0);
    EXPECT_EQ(writer.badDeadline.load(), 0);
    EXPECT_EQ(writer.allocationsBetweenCycles.load(), 0u);
    EXPECT_GE(device->ioFigures().cycles, 31u);
    // 30 periods of 10.7 ms lie between the first and the 31st cycle.
    EXPECT_GE(elapsed, std::chrono::milliseconds(250));

    // The capture client heard the ramp: find its first frame, then every
    // later frame continues it (until the device stopped).
    std::size_t first = 0;
    while (first < capture.frames() && capture.sample(first, 0) == 0.0f) ++first;
    ASSERT_LT(first, capture.frames()) << "nothing reached the capture client";
    std::size_t matching = 0;
    float expected = capture.sample(first, 0);
    for (std::size_t f = first; f < capture.frames(); ++f) {
        if (capture.sample(f, 0) != expected || capture.sample(f, 1) != -expected) break;
        ++matching;
        expected = expected == 1.0f ? 1.0f / 1024.0f : expected + 1.0f / 1024.0f;
    }
    EXPECT_GE(matching, 20u * 512);

    // A client that appears later is listed after the next scan; one that goes
    // is dropped.
    {
        CaptureClient late("TavroLate");
        ASSERT_TRUE(late.ok());
        ASSERT_TRUE(haltest::waitUntil([&] { return system.findDevice("jack:TavroLate") != kNoDevice; }));
    }
    ASSERT_TRUE(haltest::waitUntil([&] { return system.findDevice("jack:TavroLate") == kNoDevice; }));
    provider.rescan();
    EXPECT_NE(system.findDevice("jack:TavroCapture"), kNoDevice);

    // The server going away mid-stream: the device is dropped, nothing hangs.
    ToneWriter again;
    ASSERT_EQ(device->createIOProc(&ToneWriter::proc, &again, proc), kOk);
    ASSERT_EQ(device->start(proc), kOk);
    ASSERT_TRUE(haltest::waitUntil([&] { return again.calls.load() >= 5; }));
    server.stop();
    ASSERT_TRUE(haltest::waitUntil([&] { return system.findDevice("jack:TavroCapture") == kNoDevice; }));
    EXPECT_EQ(device->start(proc), kErrUnknownDevice);
}

namespace {

// An ALSA configuration of this test only: the system's, plus a stand-in for
// the driver's PCM, "default" pointed at it, and a listed null PCM.
struct AlsaConfiguration {
    haltest::ScratchFolder folder;
    AlsaConfiguration() {
        folder.write("asoundrc", R"(
pcm.tavro { type null hint { show on description "Tavro stand-in" } }
pcm.!default { type plug slave.pcm "tavro" }
pcm.speakers { type null hint { show on description "Test Speakers" } }
)");
        setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + folder.file("asoundrc")).c_str(), 1);
    }
    ~AlsaConfiguration() { unsetenv("ALSA_CONFIG_PATH"); }
};

}  // namespace

TEST(RealProvider, AlsaDevicesAreListedButNeverTheDriversPcmOrADefaultLeadingToIt) {
    AlsaConfiguration configuration;
    EXPECT_TRUE(RealProvider::feedsBackIntoProcessor("default"));
    EXPECT_FALSE(RealProvider::feedsBackIntoProcessor("speakers"));

    AudioSystem system;
    system.addProvider(std::make_unique<RealProvider>(RealProvider::Families::AlsaOnly));
    EXPECT_EQ(system.findDevice("alsa:tavro"), kNoDevice);
    EXPECT_EQ(system.findDevice("alsa:default"), kNoDevice);
    const DeviceId id = system.findDevice("alsa:speakers");
    ASSERT_NE(id, kNoDevice);
    auto device = system.device(id);
    EXPECT_EQ(device->name(), "Test Speakers");
    std::vector<RangedFormat> formats;
    device->availablePhysicalFormats(Direction::Output, 0, formats);
    EXPECT_FALSE(formats.empty());

    // The null PCM runs unpaced: the cycles come at the buffer size.
    ToneWriter writer;
    IOProcId proc = kNoIOProc;
    ASSERT_EQ(device->createIOProc(&ToneWriter::proc, &writer, proc), kOk);
    ASSERT_EQ(device->start(proc), kOk);
    ASSERT_TRUE(haltest::waitUntil([&] { return writer.calls.load() >= 10; }));
    EXPECT_EQ(device->destroyIOProc(proc), kOk);
    EXPECT_EQ(writer.wrongSize.load(), 0);
}
