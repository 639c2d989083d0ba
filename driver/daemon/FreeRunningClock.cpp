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

std::uint64_t FreeRunningClock::waitBeforeFreeRunning(bool fetched, std::uint64_t period)
{
    const std::uint64_t blocks = kBlocksWithoutFetch * period;
    const std::uint64_t start = kStartMilliseconds * 1000000u;
    return fetched || blocks > start ? blocks : start;
}

void FreeRunningClock::engineStarted(const tavro_driver_TavroAudioEngine& engine, std::uint64_t at)
{
    state = State::watching;
    startedAt = at;
    arm(at + waitBeforeFreeRunning(false, blockPeriod(engine)), 0);
}

void FreeRunningClock::engineStopped()
{
    state = State::idle;
    if (timerFd >= 0) {
        const itimerspec disarmed{};
        timerfd_settime(timerFd, 0, &disarmed, nullptr);
    }
}

bool FreeRunningClock::advanceDue(tavro_driver_TavroAudioEngine& engine, std::uint64_t at)
{
    const std::uint64_t period = blockPeriod(engine);
    for (std::uint32_t count = 0; nextBlockAt <= at; ++count) {
        if (count == kMaxCatchUpBlocks) {
            // Far behind (the daemon itself was held up): start afresh from now.
            nextBlockAt = at + period;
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

void FreeRunningClock::expired(tavro_driver_TavroAudioEngine& engine, std::uint64_t at)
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
        const std::uint64_t last = lastFetch > startedAt ? lastFetch : startedAt;
        const std::uint64_t due = last + waitBeforeFreeRunning(lastFetch > startedAt, period);
        if (at < due) {
            arm(due, 0);
            return;
        }
        if (!warned)
            std::fprintf(stderr,
                         "TavroAudioProcessor: WARN: nothing fetches the virtual device's blocks (no output device plays them); "
                         "it keeps time by itself and what applications play is discarded\n");
        warned = true;
        state = State::freeRunning;
        fetchMark = lastFetch;
        nextBlockAt = last + period;  // as if the fetches had gone on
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
    if (advanceDue(engine, at))
        arm(nextBlockAt, period);
}

}  // namespace tavro::daemon
