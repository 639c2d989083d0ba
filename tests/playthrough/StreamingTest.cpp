// Streaming on a running (freewheeling) simulated output device: the render
// cycle allocates nothing and takes no lock but the registry lock of
// transport 0, over many cycles while filters (direct and partitioned) change.

#include "Support.h"

#include "../hal/TestSupport.h"
#include "tavro/dsp/Fiir.h"

#include <cmath>
#include <vector>

using namespace playthroughtest;

namespace {

/// A second IO procedure on the output device, called right after the render
/// cycle on the same thread: the counters' growth between two of its calls is
/// what one render cycle (and the device's own loop) did.
struct Probe {
    static hal::Status proc(hal::DeviceId, const hal::TimeStamp&, const hal::TimeStamp&, hal::BufferList&, void* data)
    {
        auto* probe = static_cast<Probe*>(data);
        const uint64_t allocations = haltest::allocationsOnThisThread(), locks = haltest::locksOnThisThread();
        if (probe->primed) {
            probe->allocations.fetch_add(allocations - probe->lastAllocations);
            probe->locks.fetch_add(locks - probe->lastLocks);
            probe->cycles.fetch_add(1);
        }
        probe->primed = true;
        probe->lastAllocations = allocations;
        probe->lastLocks = locks;
        return hal::kOk;
    }
    std::atomic<uint64_t> cycles{0}, allocations{0}, locks{0};
    uint64_t lastAllocations = 0, lastLocks = 0;
    bool primed = false;
};

FiirHandle makeGain(float gain)
{
    FiirHandle handle = nullptr;
    FiirCreate(FiirAutoVariant(), &handle);
    const float taps[4] = {gain, 0.1f, -0.05f, 0.01f};
    FiirSetTaps(handle, taps, 4);
    FiirAddSection(handle, -0.5f, 0.1f, 0.2f, 0.1f);
    FiirFinalize(handle);
    return handle;
}

/// A long filter that runs partitioned (its tail in the frequency domain).
FiirHandle makeLong()
{
    FiirHandle handle = nullptr;
    FiirCreate(Partitioned, &handle);
    std::vector<float> taps(4000);
    for (std::size_t k = 0; k < taps.size(); ++k)
        taps[k] = 0.3f * std::exp(-0.002f * float(k)) * (k % 2 ? 1.0f : -1.0f);
    FiirSetTaps(handle, taps.data(), uint32_t(taps.size()));
    FiirAddSection(handle, -0.5f, 0.1f, 0.2f, 0.1f);
    FiirFinalize(handle);
    return handle;
}

}  // namespace

TEST_F(PlayThroughFixture, TheRenderCycleAllocatesAndLocksNothingWhileFiltersChange)
{
    tavro::logging::setRootLevel(log4cplus::ERROR_LOG_LEVEL);  // no DEBUG lines are built
    ConnectedStates states;
    const hal::DeviceId speakers = addDevice(deviceJson("sim:speakers", {streamJson(48000, 16, {16})}));
    driver.audio = [](std::uint64_t, std::uint32_t length, std::uint64_t, float* buffer) {
        for (uint32_t i = 0; i < length / 4; ++i)
            buffer[i] = float(i % 97) / 97.0f - 0.5f;
        return FakeDriver::AudioReply{};
    };
    // Made before the device starts: the event ring's two mappings of one
    // shared-memory object hide its ordering from ThreadSanitizer, the start
    // of the IO thread does not.
    FiirHandle filters[2] = {makeGain(0.5f), makeLong()};
    connect();
    ASSERT_EQ(playThrough->SetOutputDevice(speakers), 0);
    ASSERT_EQ(playThrough->GetChannels(), 16u);
    ASSERT_TRUE(driver.notify(tavro::MsgType_kEngineStarted));
    ASSERT_TRUE(states.waitFor(1));
    ASSERT_TRUE(playThrough->IsRunning());

    auto device = system.device(speakers);
    Probe probe;
    hal::IOProcId probeId = hal::kNoIOProc;
    ASSERT_EQ(device->createIOProc(&Probe::proc, &probe, probeId), hal::kOk);
    ASSERT_EQ(device->start(probeId), hal::kOk);

    uint64_t posted = 0;
    while (probe.cycles.load() < 2000) {
        CDspFilterEvent event;
        event.sampleRate = 48000;
        event.channelIndex = int32_t(posted % 16);
        event.filterHandle = filters[(posted / 16) % 2];
        posted += event::postEvent(event::transport::kRealTime, event) ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    ASSERT_TRUE(event::postEvent(event::transport::kRealTime, CDspClearAllFiltersEvent{}));
    ASSERT_TRUE(waitUntil([&] { return !playThrough->HasFilters(); }));
    device->destroyIOProc(probeId);

    EXPECT_GT(posted, 100u);
    EXPECT_EQ(probe.allocations.load(), 0u);
    if (haltest::locksCounted()) {
        EXPECT_LE(probe.locks.load(), posted + 1);  // one registry lock per record dispatched
    }
    EXPECT_GE(driver.audioCalls.load(), probe.cycles.load());

    ASSERT_TRUE(driver.notify(tavro::MsgType_kEngineStopped));
    ASSERT_TRUE(states.waitFor(2));
    EXPECT_FALSE(playThrough->IsRunning());
    playThrough.reset();
    FiirRelease(filters[0]);
    FiirRelease(filters[1]);
}
