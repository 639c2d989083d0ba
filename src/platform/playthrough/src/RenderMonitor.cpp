// TavroPlayThrough: what the control side does for the render cycle's timing.
// The processor the render thread should share with the driver's delivery
// thread (read at Start, taken by the first cycle), and the watch over the
// render cycle's counters: one WARN line per burst of late cycles, failed
// fetches or late device callbacks.
//
// Threading: DriverProcessor on the thread that runs Start; CheckRenderTiming
// on the notification thread only (its state is that thread's).

#include "tavro/TavroPlayThrough.h"

#include "tavro/Log.h"
#include "tavro/hal/HostTime.h"

#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <sstream>

namespace hal = tavro::hal;

namespace {

constexpr uint64_t kMillisecond = 1000000;
/// A burst ends after this long without a new late cycle, failed fetch or late callback.
constexpr uint64_t kBurstQuiet = 2000 * kMillisecond;
/// A burst that goes on is reported at least this often.
constexpr uint64_t kBurstLongest = 10000 * kMillisecond;

double milliseconds(uint64_t nanoseconds) { return double(nanoseconds) / double(kMillisecond); }

}  // namespace

int TavroPlayThrough::DriverProcessor() const
{
    // TAVRO_RENDER_CPU chooses where the render thread runs: "driver" (the
    // default) moves it next to the driver's real-time thread, "any" leaves
    // it where the output device's own thread runs it (for comparing the two
    // under a real-time audio server: bench/jack/late-cycles).
    if (const char* choice = std::getenv("TAVRO_RENDER_CPU"); choice != nullptr && std::strcmp(choice, "any") == 0)
        return -1;
    // The daemon keeps its real-time thread on one processor; a daemon that
    // runs anywhere (no real-time rights) is not followed.
    const pid_t daemon = connection.daemonProcessId();
    cpu_set_t set;
    CPU_ZERO(&set);
    if (daemon <= 0 || sched_getaffinity(daemon, sizeof set, &set) != 0 || CPU_COUNT(&set) != 1)
        return -1;
    for (int processor = 0; processor < CPU_SETSIZE; ++processor)
        if (CPU_ISSET(processor, &set))
            return processor;
    return -1;
}

void TavroPlayThrough::JoinDriverProcessor() noexcept
{
    // Once per start, in the cycle that re-anchors the driver's clock (its
    // block is silent anyway): one system call that moves this thread.
    const int processor = pendingProcessor.exchange(kNoProcessor, std::memory_order_acquire);
    if (processor < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(processor, &set);
    const int result = sched_setaffinity(0, sizeof set, &set) == 0 ? processor : -errno;
    renderProcessor.store(result, std::memory_order_release);
}

void TavroPlayThrough::CheckRenderTiming()
{
    RenderWatch& w = renderWatch;
    const uint64_t now = hal::hostTimeNow();

    const int processor = renderProcessor.exchange(kNoProcessor, std::memory_order_acquire);
    if (processor >= 0)
        TLOG_INFO("The render thread runs on processor " << processor << ", next to the driver");
    else if (processor != kNoProcessor)
        TLOG_INFO("The render thread could not move next to the driver (error " << -processor << ")");

    const RenderCounters counters = GetRenderCounters();
    uint64_t lateCallbacks = w.lateCallbacks;
    {
        // The output device may change under a control thread holding the
        // lock: then its figures wait for the next round.
        std::unique_lock<tavro::CRecursivePIMutex> guard(formatLock, std::try_to_lock);
        if (guard.owns_lock() && outputDevice.id != hal::kNoDevice) {
            if (auto device = system.device(outputDevice.id)) {
                if (device.get() != w.device) {
                    w.device = device.get();
                    w.lateCallbacks = device->ioFigures().lateCallbacks;
                }
                lateCallbacks = device->ioFigures().lateCallbacks;
            }
        }
    }
    const bool changed = counters.lateCycles != w.seen.lateCycles || counters.failedFetches != w.seen.failedFetches ||
                         lateCallbacks != w.lateCallbacks;
    if (changed) {
        if (!w.inBurst) {
            w.inBurst = true;
            w.burstStart = now;
            w.atBurstStart = w.seen;
            w.lateCallbacksAtBurstStart = w.lateCallbacks;
            w.slowest = RenderTimes::Report{};
        }
        w.lastChange = now;
    }
    w.seen = counters;
    w.lateCallbacks = lateCallbacks;
    if (!w.inBurst)
        return;
    const RenderTimes::Report window = renderTimes.window();
    if (window.slowestTotal > w.slowest.slowestTotal)
        w.slowest = window;
    if (now - w.lastChange < kBurstQuiet && now - w.burstStart < kBurstLongest)
        return;

    // When the burst's last late cycle began, so that it can be set beside
    // what the machine did then (bench/stall-canary).
    std::ostringstream lastLate;
    if (counters.lateCycles != w.atBurstStart.lateCycles && counters.lastLateStart != 0 && counters.lastLateStart <= now)
        lastLate << "; the last late cycle began " << std::fixed << std::setprecision(1)
                 << milliseconds(now - counters.lastLateStart) << " ms before this report";
    std::size_t stage = 0;
    for (std::size_t s = 1; s < kRenderStageCount; ++s)
        if (w.slowest.slowest[s] > w.slowest.slowest[stage])
            stage = s;
    TLOG_WARN("Render cycles late: " << counters.lateCycles - w.atBurstStart.lateCycles << " over the block period, "
                                     << counters.failedFetches - w.atBurstStart.failedFetches << " failed fetches, "
                                     << lateCallbacks - w.lateCallbacksAtBurstStart << " late device callbacks in "
                                     << std::fixed << std::setprecision(1) << milliseconds(w.lastChange - w.burstStart) / 1000.0
                                     << " s; slowest cycle " << std::setprecision(2) << milliseconds(w.slowest.slowestTotal)
                                     << " ms, of which " << RenderStageName(stage) << " "
                                     << milliseconds(w.slowest.slowest[stage]) << " ms" << lastLate.str());
    w.inBurst = false;
    if (now - w.lastChange < kBurstQuiet) {
        // Still going: the next report covers what comes after this one.
        w.inBurst = true;
        w.burstStart = now;
        w.atBurstStart = counters;
        w.lateCallbacksAtBurstStart = lateCallbacks;
        w.slowest = RenderTimes::Report{};
    }
}
