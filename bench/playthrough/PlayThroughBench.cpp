// The render cycle's cost per 512-frame block at 48 kHz x 16 channels, as a
// percentage of the block period (10.67 ms), against the real daemon:
//   RenderCycle/dry          no filters (routing, copies, the driver call)
//   RenderCycle/filtered     16 channels x 4096 taps
//   ProcessChannels/filtered the 16 ProcessChannel calls alone (same filters)
//   GetAudioData             the driver round trip alone
// "everything but ProcessChannel" = RenderCycle/filtered - ProcessChannels/filtered;
// the target is at most 3 % of the block period. (Google Benchmark prints the
// inverted counter block_% with a stray "s".)
//
// Measured here (2 shared cores, RelWithDebInfo): dry 0.82 %, GetAudioData
// 0.28 %, filtered 4.24 %, ProcessChannels 3.22 %: everything but
// ProcessChannel 1.0 % of the block period.
//
// The output device is a simulated device that refuses to start, so the
// daemon's engine runs (a device-service client started its IO) while only
// this benchmark calls the render cycle.

#include "tavro/Log.h"
#include "tavro/TavroPlayThrough.h"
#include "tavro/driver/DeviceServiceClient.h"
#include "tavro/hal/HostTime.h"
#include "tavro/hal/SimulatedProvider.h"
#include "tavro/hal/VirtualProvider.h"

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace hal = tavro::hal;

namespace {

constexpr uint32_t kChannels = 16;
constexpr uint32_t kFrames = 512;
constexpr double kBlockSeconds = kFrames / 48000.0;

struct Rig {
    pid_t daemon = -1;
    std::string base;
    hal::AudioSystem system;
    std::unique_ptr<TavroPlayThrough> playThrough;
    tavro::driver::DeviceServiceClient service;
    std::vector<FiirHandle> filters;
    std::vector<float> output = std::vector<float>(kChannels * kFrames);
    hal::BufferList list;
    uint64_t hostTime = 1000000000;

    bool setUp()
    {
        char pattern[] = "/tmp/tavro-ptbench-XXXXXX";
        base = mkdtemp(pattern);
        setenv("XDG_RUNTIME_DIR", base.c_str(), 1);
        daemon = fork();
        if (daemon == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the benchmark
            execl(TAVRO_DAEMON_PATH, TAVRO_DAEMON_PATH, nullptr);  // SCHED_FIFO where allowed
            _exit(98);
        }
        for (int i = 0; i < 200 && !std::filesystem::exists(base + "/tavro/Tavro_Processor"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        system.addProvider(std::make_unique<hal::VirtualProvider>());
        auto simulated = std::make_unique<hal::SimulatedProvider>();
        hal::SimulatedProvider& provider = *simulated;
        system.addProvider(std::move(simulated));
        const hal::DeviceId device = provider.addDevice(
            R"({"name": "Bench", "streams": [{"format": {"sampleRate": 48000, "channels": 16}}],
                "faults": {"refuseStart": 1000000000}})");
        playThrough = std::make_unique<TavroPlayThrough>(nullptr, system);
        if (playThrough->Init() != 0 || playThrough->SetOutputDevice(device) != 0 || playThrough->GetChannels() != kChannels)
            return false;
        if (service.connect() != tavro::kIOReturnSuccess || service.startIO() != tavro::kIOReturnSuccess)
            return false;
        list.count = 1;
        list.buffers[0] = {kChannels, uint32_t(output.size() * 4), output.data()};
        for (int i = 0; i < 8; ++i)
            cycle();
        return true;
    }
    void tearDown()
    {
        service.close();
        playThrough.reset();
        for (FiirHandle handle : filters)
            FiirRelease(handle);
        if (daemon > 0) {
            kill(daemon, SIGTERM);
            waitpid(daemon, nullptr, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(base, ignored);
    }
    void cycle()
    {
        hal::TimeStamp now, output;
        output.hostTime = hostTime += 10666667;
        output.flags = hal::kTimeStampHostTimeValid;
        TavroPlayThrough::RenderProc(1, now, output, list, playThrough.get());
    }
    void installFilters()
    {
        if (!filters.empty())
            return;
        std::mt19937 random(7);
        std::normal_distribution<float> tap(0.0f, 0.01f);
        std::vector<float> taps(4096);
        for (uint32_t c = 0; c < kChannels; ++c) {
            for (auto& t : taps)
                t = tap(random);
            taps[0] = 1.0f;
            FiirHandle handle = nullptr;
            FiirCreate(FiirAutoVariant(), &handle);
            FiirSetTaps(handle, taps.data(), uint32_t(taps.size()));
            FiirFinalize(handle);
            filters.push_back(handle);
            CDspFilterEvent event;
            event.sampleRate = 48000;
            event.channelIndex = int32_t(c);
            event.filterHandle = handle;
            event::postEvent(event::transport::kRealTime, event);
        }
        for (int i = 0; i < 4; ++i)  // taken over, faded in, running
            cycle();
    }
};

Rig* rig = nullptr;

void percentOfBlock(benchmark::State& state)
{
    state.counters["block_%"] = benchmark::Counter(kBlockSeconds / 100.0,
                                                   benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_RenderCycle(benchmark::State& state)
{
    if (state.range(0) != 0)
        rig->installFilters();
    for (auto _ : state)
        rig->cycle();
    percentOfBlock(state);
}

void BM_GetAudioData(benchmark::State& state)
{
    uint32_t flags = 0, offset = 0;
    for (auto _ : state) {
        rig->hostTime += 10666667;
        rig->playThrough->GetAudioData(kChannels * kFrames * 4, rig->hostTime, flags, offset);
    }
    if (flags != tavro::kAudioDataFlagBlockCopied)
        state.SkipWithError("no block delivered");
    percentOfBlock(state);
}

void BM_ProcessChannels(benchmark::State& state)
{
    rig->installFilters();
    std::vector<float> block(kChannels * kFrames, 0.25f);
    for (auto _ : state)
        for (uint32_t c = 0; c < kChannels; ++c)
            rig->playThrough->ProcessChannel(block.data(), block.data(), kFrames, c, kChannels, nullptr);
    percentOfBlock(state);
}

}  // namespace

int main(int argc, char** argv)
{
    tavro::logging::initialiseLibrary();
    tavro::logging::setRootLevel(log4cplus::OFF_LOG_LEVEL);
    benchmark::Initialize(&argc, argv);
    Rig instance;
    rig = &instance;
    if (!instance.setUp()) {
        std::fprintf(stderr, "tavro_playthrough_bench: set-up against the daemon failed\n");
        instance.tearDown();
        return 1;
    }
    // In this order: the filtered runs install the filters.
    benchmark::RegisterBenchmark("RenderCycle/dry", BM_RenderCycle)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("GetAudioData", BM_GetAudioData)->UseRealTime()->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("RenderCycle/filtered", BM_RenderCycle)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("ProcessChannels/filtered", BM_ProcessChannels)->UseRealTime()->Unit(benchmark::kMicrosecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    instance.tearDown();
    return 0;
}
