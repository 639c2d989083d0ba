/*
 * Wraps the monotonic clock as one nanosecond count, sleeps until an absolute point on that count,
 * and converts frame counts to nanoseconds at a sample rate.
 */
#include "tavro/hal/HostTime.h"

#include <cerrno>
#include <cmath>
#include <ctime>

namespace tavro::hal {

std::uint64_t hostTimeNow() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

void sleepUntilHostTime(std::uint64_t deadline) noexcept {
    timespec when{};
    when.tv_sec = static_cast<time_t>(deadline / 1000000000ull);
    when.tv_nsec = static_cast<long>(deadline % 1000000000ull);
    // An absolute deadline lets a sleep cut short by a signal resume with the same target, so
    // retries do not drift.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr) == EINTR) {
    }
}

std::uint64_t framesToNanoseconds(std::uint64_t frames, double sampleRate) noexcept {
    if (!(sampleRate > 0)) return 0;
    // Rounded to the nearest nanosecond: 512 frames at 48000 Hz give 10666667; a rate that is not
    // above 0, NaN included, gives 0.
    return static_cast<std::uint64_t>(std::llround(static_cast<double>(frames) * 1e9 / sampleRate));
}

}  // namespace tavro::hal
