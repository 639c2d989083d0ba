// Keeps the virtual device's time while nobody fetches its blocks.
//
// The controller's GetAudioData calls are the device's clock. Without them
// (no controller's output device runs: none present, unplugged, or one that
// refuses to start) the mixer would consume nothing and every application
// playing to the device would wait for ever. So, while the engine runs and no
// GetAudioData has clocked it for kBlocksWithoutFetch block periods, the
// daemon advances the clock itself in real time, as if the fetches had gone
// on from the last one (or from the engine's start): the blocks due since
// then at once, then one per block period. Those blocks are mixed and dropped
// (the applications' positions and pacing carry on, the sound reaches
// nobody). The first GetAudioData that clocks the device again takes over
// from the next block on.
//
// A controller that declared it will fetch (it has an output device that
// starts when the engine runs) gets longer after the engine's start,
// kStartMilliseconds: starting an output device and matching its format takes
// that long, and keeping time meanwhile would drop the start of what
// applications play. Without that declaration (no controller, one without an
// output device, a stand-in that never fetches) the few block periods apply
// from the start, and the catch-up makes the application's timing exact.
// While it waits on a declaration the clock looks again every block period,
// so a declaration withdrawn (the output device refused to start) ends the
// wait at once.
//
// A catch-up consumes no more blocks than the fullest started stream holds
// (the blocks past that would reach no application): the rest are skipped.
// The mixer never consumes more than a stream wrote, so no application sees
// an xrun either way.
//
// One WARN line on stderr when the daemon starts doing so (once until a
// controller's fetches take over), one INFO line when they do.
//
// Threading: the daemon's loop thread only (the timer is one of its watches).
#pragma once

#include <cstdint>

class tavro_driver_TavroAudioEngine;

namespace tavro::daemon {

class FreeRunningClock {
public:
    static constexpr std::uint32_t kBlocksWithoutFetch = 8;
    static constexpr std::uint32_t kStartMilliseconds = 500;

    FreeRunningClock();
    ~FreeRunningClock();
    FreeRunningClock(const FreeRunningClock&) = delete;
    FreeRunningClock& operator=(const FreeRunningClock&) = delete;

    // The timer descriptor (readable when expired() is due); -1 when the
    // system gave none (then the device only runs while it is fetched).
    int descriptor() const { return timerFd; }

    // The engine started or stopped running (now: CLOCK_MONOTONIC, ns).
    void engineStarted(const tavro_driver_TavroAudioEngine& engine, std::uint64_t now);
    void engineStopped();

    // The timer expired: checks for fetches, advances the clock when due.
    // heldFrames: what the fullest started stream holds, in the device's frames.
    void expired(tavro_driver_TavroAudioEngine& engine, std::uint64_t now, std::uint32_t heldFrames);

    bool freeRunning() const { return state == State::freeRunning; }

    static std::uint64_t now();

private:
    enum class State { idle, watching, freeRunning };

    static std::uint64_t blockPeriod(const tavro_driver_TavroAudioEngine& engine);
    // When the clock starts keeping time by itself, unless a fetch comes first.
    std::uint64_t freeRunningDue(const tavro_driver_TavroAudioEngine& engine, std::uint64_t period) const;
    // Advances the blocks due by now that a stream holds frames for (at least
    // one), skips the rest; false when the engine stopped.
    bool advanceDue(tavro_driver_TavroAudioEngine& engine, std::uint64_t now, std::uint32_t heldFrames);
    void arm(std::uint64_t at, std::uint64_t interval);

    int timerFd = -1;
    State state = State::idle;
    std::uint64_t startedAt = 0;      // the engine's start
    std::uint64_t nextBlockAt = 0;    // free-running: the next block's time
    std::uint64_t fetchMark = 0;      // free-running: the last fetch seen when it began
    bool warned = false;              // a WARN line was written and no fetch took over since
};

}  // namespace tavro::daemon
