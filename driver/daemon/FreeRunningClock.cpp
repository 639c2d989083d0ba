#include "FreeRunningClock.h"

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "tavro/driver/TavroAudioDevice.h"

namespace tavro::daemon {

FreeRunningClock::FreeRunningClock() : timerFd(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {}

FreeRunningClock::~FreeRunningClock()
{
    if (timerFd >= 0)
        close(timerFd);
}

std::uint64_t FreeRunningClock::now()
{
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return std::uint64_t(time.tv_sec) * 1000000000u + std::uint64_t(time.tv_nsec);
}

std::uint64_t FreeRunningClock::blockPeriod(const tavro_driver_TavroAudioEngine& engine)
{
    const std::uint64_t rate = engine.getCurrentRate().whole > 0 ? engine.getCurrentRate().whole : 44100;
    return std::uint64_t(engine.getBlockSize()) * 1000000000u / rate;
}

void FreeRunningClock::arm(std::uint64_t at, std::uint64_t interval)
{
    if (timerFd < 0)
        return;
    itimerspec timer{};
    timer.it_value.tv_sec = time_t(at / 1000000000u);
    timer.it_value.tv_nsec = long(at % 1000000000u);
    timer.it_interval.tv_sec = time_t(interval / 1000000000u);
    timer.it_interval.tv_nsec = long(interval % 1000000000u);
    timerfd_settime(timerFd, TFD_TIMER_ABSTIME, &timer, nullptr);
}

std::uint64_t FreeRunningClock::freeRunningDue(const tavro_driver_TavroAudioEngine& engine, std::uint64_t period) const
{
    const std::uint64_t lastFetch = engine.getLastFetchTime();
    if (lastFetch > startedAt)
        return lastFetch + kBlocksWithoutFetch * period;
    const std::uint64_t blocks = startedAt + kBlocksWithoutFetch * period;
    const std::uint64_t start = startedAt + std::uint64_t(kStartMilliseconds) * 1000000u;
    return engine.getControllerWillFetch() && start > blocks ? start : blocks;
}

void FreeRunningClock::engineStarted(const tavro_driver_TavroAudioEngine& engine, std::uint64_t at)
{
    state = State::watching;
    startedAt = at;
    // The first look comes after a few block periods also when a controller
    // declared it will fetch: expired() then waits on, looking every period.
    arm(at + kBlocksWithoutFetch * blockPeriod(engine), 0);
}

void FreeRunningClock::engineStopped()
{
    state = State::idle;
    if (timerFd >= 0) {
        const itimerspec disarmed{};
        timerfd_settime(timerFd, 0, &disarmed, nullptr);
    }
}

bool FreeRunningClock::advanceDue(tavro_driver_TavroAudioEngine& engine, std::uint64_t at, std::uint32_t heldFrames)
{
    const std::uint64_t period = blockPeriod(engine);
    const std::uint32_t blockSize = engine.getBlockSize() > 0 ? engine.getBlockSize() : 1;
    // Blocks that carry something of an application; one at least, so that
    // time goes on while the streams are empty. The block that anchors the
    // clock (the first after a start) consumes nothing.
    std::uint64_t limit = (std::uint64_t(heldFrames) + blockSize - 1) / blockSize;
    if (limit == 0)
        limit = 1;
    if (!engine.isStreamStarted())
        ++limit;
    for (std::uint64_t count = 0; nextBlockAt <= at; ++count) {
        if (count == limit) {
            // The streams ran dry: the blocks due past them are skipped, on the same grid.
            nextBlockAt += ((at - nextBlockAt) / period + 1) * period;
            break;
        }
        if (!engine.advanceUnfetched(nextBlockAt)) {
            engineStopped();
            return false;
        }
        nextBlockAt += period;
    }
    return true;
}

void FreeRunningClock::expired(tavro_driver_TavroAudioEngine& engine, std::uint64_t at, std::uint32_t heldFrames)
{
    std::uint64_t expirations = 0;
    if (timerFd >= 0)
        (void)!read(timerFd, &expirations, sizeof expirations);
    const std::uint64_t period = blockPeriod(engine);
    const std::uint64_t lastFetch = engine.getLastFetchTime();
    switch (state) {
    case State::idle:
        return;
    case State::watching: {
        const std::uint64_t due = freeRunningDue(engine, period);
        if (at < due) {
            // Waiting on a declaration: look again next period, in case it is withdrawn.
            const bool declared = lastFetch <= startedAt && engine.getControllerWillFetch();
            arm(declared && at + period < due ? at + period : due, 0);
            return;
        }
        if (!warned)
            std::fprintf(stderr,
                         "TavroAudioProcessor: WARN: nothing fetches the virtual device's blocks (no output device plays them); "
                         "it keeps time by itself and what applications play is discarded\n");
        warned = true;
        state = State::freeRunning;
        fetchMark = lastFetch;
        // As if the fetches had gone on: from the last one, or from the start
        // (whose first block anchors the clock, as a controller's first fetch does).
        nextBlockAt = lastFetch > startedAt ? lastFetch + period : startedAt;
        break;
    }
    case State::freeRunning:
        if (lastFetch != fetchMark) {
            std::fprintf(stderr, "TavroAudioProcessor: INFO: the controller fetches the virtual device's blocks again\n");
            warned = false;
            state = State::watching;
            arm(lastFetch + kBlocksWithoutFetch * period, 0);
            return;
        }
        break;
    }
    if (advanceDue(engine, at, heldFrames))
        arm(nextBlockAt, period);
}

}  // namespace tavro::daemon
