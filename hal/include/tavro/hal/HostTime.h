#pragma once
// Host time: CLOCK_MONOTONIC in nanoseconds, the clock of IO time stamps and
// of the driver's loop time stamps.
//
// Threading: any thread, including IO threads (no allocation, no lock).

#include <cstdint>

namespace tavro::hal {

/// The current host time in nanoseconds.
std::uint64_t hostTimeNow() noexcept;

/// Sleeps until the host time reaches `deadline` (absolute; returns at once
/// when it has passed). Interrupted sleeps continue.
void sleepUntilHostTime(std::uint64_t deadline) noexcept;

/// Frames -> nanoseconds at a rate (0 for a rate of 0).
std::uint64_t framesToNanoseconds(std::uint64_t frames, double sampleRate) noexcept;

}  // namespace tavro::hal
