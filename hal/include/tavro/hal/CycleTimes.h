#pragma once
// Where a real-time cycle spends its time: the worst time of each stage over
// a window of cycles and over the whole run, with the stages of the slowest
// cycle of each, kept by the cycle's own thread and read from any other.
//
// Threading: record() on one thread at a time (the IO thread); it allocates
// nothing, takes no lock and makes no system call. window() and run() on any
// thread, lock-free: the published figures sit behind a sequence counter and
// a reader that raced a publish reads again.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tavro::hal {

template <std::size_t Stages>
class CycleTimes {
public:
    /// Figures of a span of cycles; times in nanoseconds.
    struct Report {
        std::uint64_t cycles = 0;                   ///< cycles recorded in the span
        std::array<std::uint64_t, Stages> worst{};  ///< each stage's worst time
        std::uint64_t slowestTotal = 0;             ///< the slowest whole cycle
        std::array<std::uint64_t, Stages> slowest{};  ///< what that cycle spent on each stage
    };

    /// `windowCycles`: cycles per window (94 blocks of 512 frames are about
    /// one second at 48 kHz).
    explicit CycleTimes(std::uint32_t windowCycles = 94) noexcept : windowCycles_(windowCycles == 0 ? 1 : windowCycles) {}
    CycleTimes(const CycleTimes&) = delete;
    CycleTimes& operator=(const CycleTimes&) = delete;

    /// IO thread: one cycle's stage times and its whole time.
    void record(const std::array<std::uint64_t, Stages>& stages, std::uint64_t total) noexcept
    {
        add(current_, stages, total);
        add(whole_, stages, total);
        publish(run_, whole_);
        if (current_.cycles >= windowCycles_) {
            publish(window_, current_);
            current_ = Report{};
        }
    }

    /// The last complete window (all zero before the first one).
    Report window() const noexcept { return read(window_); }
    /// Everything recorded so far.
    Report run() const noexcept { return read(run_); }

private:
    struct Published {
        std::atomic<std::uint32_t> sequence{0};
        std::atomic<std::uint64_t> cycles{0};
        std::array<std::atomic<std::uint64_t>, Stages> worst{};
        std::atomic<std::uint64_t> slowestTotal{0};
        std::array<std::atomic<std::uint64_t>, Stages> slowest{};
    };

    static void add(Report& report, const std::array<std::uint64_t, Stages>& stages, std::uint64_t total) noexcept
    {
        ++report.cycles;
        for (std::size_t s = 0; s < Stages; ++s)
            if (stages[s] > report.worst[s])
                report.worst[s] = stages[s];
        if (total > report.slowestTotal) {
            report.slowestTotal = total;
            report.slowest = stages;
        }
    }

    static void publish(Published& to, const Report& from) noexcept
    {
        // Odd while the figures change; the fence keeps the stores below it.
        const std::uint32_t sequence = to.sequence.load(std::memory_order_relaxed);
        to.sequence.store(sequence + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        to.cycles.store(from.cycles, std::memory_order_relaxed);
        to.slowestTotal.store(from.slowestTotal, std::memory_order_relaxed);
        for (std::size_t s = 0; s < Stages; ++s) {
            to.worst[s].store(from.worst[s], std::memory_order_relaxed);
            to.slowest[s].store(from.slowest[s], std::memory_order_relaxed);
        }
        to.sequence.store(sequence + 2, std::memory_order_release);
    }

    static Report read(const Published& from) noexcept
    {
        Report report;
        for (;;) {
            const std::uint32_t before = from.sequence.load(std::memory_order_acquire);
            report.cycles = from.cycles.load(std::memory_order_relaxed);
            report.slowestTotal = from.slowestTotal.load(std::memory_order_relaxed);
            for (std::size_t s = 0; s < Stages; ++s) {
                report.worst[s] = from.worst[s].load(std::memory_order_relaxed);
                report.slowest[s] = from.slowest[s].load(std::memory_order_relaxed);
            }
            std::atomic_thread_fence(std::memory_order_acquire);
            if ((before & 1u) == 0 && from.sequence.load(std::memory_order_relaxed) == before)
                return report;
        }
    }

    const std::uint32_t windowCycles_;
    // IO thread only.
    Report current_;
    Report whole_;
    // Written by the IO thread, read by anyone.
    Published window_;
    Published run_;
};

}  // namespace tavro::hal
