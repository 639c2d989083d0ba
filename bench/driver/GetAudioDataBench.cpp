// GetAudioData round trip (16 channels, 32,768 bytes) over the daemon's real
// socket, with and without SCHED_FIFO and with and without CPU load. Reports
// p50 and p99 in microseconds, and p99 as a ratio to the p99 of a plain
// SOCK_SEQPACKET echo of the same request and reply sizes plus a 32 KiB copy,
// measured in the same run (the baseline).
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tavro/driver/DeviceServiceClient.h"
#include "tavro/driver/RuntimeDirectory.h"
#include "tavro/driver/UserClientConnection.h"

using namespace tavro;

namespace {

// 16 channels × 4 bytes × 512 frames = 32,768 bytes: the length asked for on each GetAudioData
// call and the size of the echo side's copy.
constexpr std::uint32_t kLength = 16 * 4 * 512;
// Round trips per measurement; the daemon run and the echo baseline each take this many samples.
constexpr int kSamples = 4000;

double percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    return values[std::size_t(fraction * double(values.size() - 1))];
}

// SCHED_OTHER needs priority 0, so the policy and the priority switch together. The result is
// false when the thread may not change policy, and the caller reports that as fifo = 0.
bool setFifo(bool enable)
{
    sched_param parameter{};
    parameter.sched_priority = enable ? 50 : 0;
    return pthread_setschedparam(pthread_self(), enable ? SCHED_FIFO : SCHED_OTHER, &parameter) == 0;
}

// While alive, keeps one spinning thread per hardware thread busy (at least one when the count is
// unknown); the destructor raises stop and joins them all.
struct Load {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    explicit Load(bool enabled)
    {
        if (!enabled)
            return;
        const unsigned count = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < count; ++i)
            threads.emplace_back([this] {
                // Threads inherit the creator's policy; the load must stay at normal priority.
                setFifo(false);
                // volatile keeps the generator loop from being dropped, so each thread really
                // burns CPU.
                volatile std::uint64_t x = 0;
                while (!stop.load(std::memory_order_relaxed))
                    x = x * 6364136223846793005ull + 1;
            });
    }
    ~Load()
    {
        // stop must be set before the joins, or the spinning threads never return.
        stop = true;
        for (auto& thread : threads)
            thread.join();
    }
};

// p99 of an echo over a socketpair: the same datagram sizes, a 32 KiB copy on the far side.
double echoBaselineP99(bool fifo, bool loaded)
{
    int pair[2];
    // SOCK_SEQPACKET keeps message boundaries, so each recv on the far end gets exactly one
    // 32-byte request.
    socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair);
    std::thread echo([&] {
        if (fifo)
            setFifo(true);
        std::vector<std::uint8_t> source(kLength, 1), target(kLength);
        std::uint8_t request[64];
        std::uint8_t reply[16] = {};
        // The loop ends when recv returns 0 after pair[0] is closed below; that is why pair[0]
        // closes before the join and pair[1] only after it.
        while (recv(pair[1], request, sizeof request, 0) > 0) {
            std::memcpy(target.data(), source.data(), kLength);
            benchmark::DoNotOptimize(target.data());
            send(pair[1], reply, sizeof reply, MSG_NOSIGNAL);
        }
    });
    Load load(loaded);
    std::vector<double> times;
    // Same sizes as the daemon exchange is meant to mimic: a 32-byte request and a 16-byte reply.
    std::uint8_t request[32] = {}, reply[16];
    for (int i = 0; i < kSamples; ++i) {
        const auto start = std::chrono::steady_clock::now();
        send(pair[0], request, sizeof request, MSG_NOSIGNAL);
        recv(pair[0], reply, sizeof reply, 0);
        times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    close(pair[0]);
    echo.join();
    close(pair[1]);
    return percentile(times, 0.99);
}

void BM_GetAudioDataRoundTrip(benchmark::State& state)
{
    const bool fifo = state.range(0) != 0;
    const bool loaded = state.range(1) != 0;
    char pattern[] = "/tmp/tavro-bench-XXXXXX";
    // The environment is set before fork, so the daemon child and this process resolve the runtime
    // directory to the same fresh temporary path.
    const std::string base = mkdtemp(pattern);
    setenv("XDG_RUNTIME_DIR", base.c_str(), 1);
    const pid_t daemon = fork();
    if (daemon == 0) {
        if (fifo)
            execl(TAVRO_DAEMON_PATH, TAVRO_DAEMON_PATH, nullptr);
        else
            execl(TAVRO_DAEMON_PATH, TAVRO_DAEMON_PATH, "--no-realtime", nullptr);
        // Reached only when execl fails; _exit leaves the parent's copied state and atexit
        // handlers alone.
        _exit(98);
    }
    driver::UserClientConnection connection;
    // Up to 200 tries 10 ms apart (about 2 s) for the daemon to create its socket.
    for (int i = 0; i < 200 && connection.open() != kIOReturnSuccess; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    driver::DeviceServiceClient service;
    driver::SharedIOBuffer buffer;
    _SSampleRates rates{};
    rates.nSampleRates = 1;
    rates.nChannelCounts = 1;
    rates.sampleRates[0] = 48000;
    rates.channelCounts[0] = 16;
    // Short-circuits at the first failing step, in the order the daemon needs: open the client,
    // accept formats, connect the service, set the format, allocate and register the buffer, then
    // start IO.
    const bool ready = connection.callMethod(kMethodOpenUserClient, nullptr, 0, nullptr, 0, nullptr, 0) == kIOReturnSuccess &&
                       connection.setAcceptedFormats(rates) == kIOReturnSuccess && service.connect() == kIOReturnSuccess &&
                       service.setFormat(48000, 16) == kIOReturnSuccess && buffer.allocate() &&
                       connection.registerIOBuffer(&buffer) == kIOReturnSuccess && service.startIO() == kIOReturnSuccess;
    if (!ready) {
        state.SkipWithError("daemon set-up failed");
    } else {
        const bool fifoGranted = fifo && setFifo(true);
        std::vector<double> times;
        times.reserve(kSamples * 4);
        {
            // Scoped so these load threads are joined before the echo baseline starts its own
            // load.
            Load load(loaded);
            std::uint32_t flags = 0, offset = 0;
            // The first call is not timed.
            connection.getAudioData(kLength, driver::hostTimeNow(), flags, offset);  // anchors the clock
            for (auto _ : state) {
                // Iterations(1) means this body runs once, giving kSamples timings.
                for (int i = 0; i < kSamples; ++i) {
                    const auto start = std::chrono::steady_clock::now();
                    connection.getAudioData(kLength, driver::hostTimeNow(), flags, offset);
                    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
                }
                // Only the flags of the last call are checked.
                if (flags != kAudioDataFlagBlockCopied)
                    state.SkipWithError("blocks were not delivered");
            }
        }
        // The baseline uses the priority actually granted, so both sides are compared under the
        // same policy and load.
        const double baseline = echoBaselineP99(fifoGranted, loaded);
        // Restores normal priority so the next argument set starts from the same state.
        if (fifoGranted)
            setFifo(false);
        state.counters["p50_us"] = percentile(times, 0.5);
        state.counters["p99_us"] = percentile(times, 0.99);
        state.counters["echo_p99_us"] = baseline;
        state.counters["p99_vs_echo"] = percentile(times, 0.99) / baseline;
        state.counters["fifo"] = fifoGranted ? 1 : 0;
    }
    connection.close();
    service.close();
    // SIGTERM then waitpid reaps the daemon before its directory is removed.
    kill(daemon, SIGTERM);
    waitpid(daemon, nullptr, 0);
    std::system(("rm -rf '" + base + "'").c_str());
}

}  // namespace

// Arguments: SCHED_FIFO (daemon and caller), CPU load.
BENCHMARK(BM_GetAudioDataRoundTrip)->Args({1, 0})->Args({1, 1})->Args({0, 0})->Args({0, 1})->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
