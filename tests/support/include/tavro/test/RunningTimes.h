// When the virtual device's engine starts and stops running, as the device
// service reports it (kEventRunningChanged), timed on arrival by a thread of
// its own: an application's stream measured at the device, apart from the
// application's own start-up and exit. Needs tavro_driver_client.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tavro/driver/DeviceServiceClient.h"

namespace tavro::test {

class RunningTimes {
public:
    using Clock = std::chrono::steady_clock;

    /// Connects to the device service of the daemon in XDG_RUNTIME_DIR and subscribes.
    RunningTimes()
    {
        connected = service.connect() == kIOReturnSuccess &&
                    service.subscribe(1u << service::kEventRunningChanged) == kIOReturnSuccess;
        if (connected)
            watcher = std::thread([this] { watch(); });
    }
    ~RunningTimes()
    {
        quit = true;
        if (watcher.joinable())
            watcher.join();
    }
    RunningTimes(const RunningTimes&) = delete;
    RunningTimes& operator=(const RunningTimes&) = delete;

    bool connected = false;

    /// Forgets what was seen so far.
    void clear()
    {
        std::lock_guard<std::mutex> guard(lock);
        starts.clear();
        stops.clear();
    }
    /// The first start seen since clear() (waits up to timeoutMilliseconds).
    std::optional<Clock::time_point> started(int timeoutMilliseconds = 10000) { return first(starts, timeoutMilliseconds); }
    /// The first stop seen since clear() (waits up to timeoutMilliseconds).
    std::optional<Clock::time_point> stopped(int timeoutMilliseconds = 10000) { return first(stops, timeoutMilliseconds); }
    /// Seconds from the first start to the first stop since clear(); -1 when either is missing.
    double runSeconds(int timeoutMilliseconds = 10000)
    {
        const auto start = started(timeoutMilliseconds), stop = stopped(timeoutMilliseconds);
        return start && stop ? std::chrono::duration<double>(*stop - *start).count() : -1.0;
    }

private:
    std::optional<Clock::time_point> first(const std::vector<Clock::time_point>& seen, int timeoutMilliseconds)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(lock);
                if (!seen.empty())
                    return seen.front();
            }
            if (Clock::now() > deadline)
                return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    void watch()
    {
        service::ServiceNotification notification{};
        while (!quit)
            if (service.receiveNotification(notification, 50) && notification.event == service::kEventRunningChanged) {
                const auto now = Clock::now();
                std::lock_guard<std::mutex> guard(lock);
                (notification.values[0] != 0 ? starts : stops).push_back(now);
            }
    }

    driver::DeviceServiceClient service;
    std::thread watcher;
    std::atomic<bool> quit{false};
    std::mutex lock;
    std::vector<Clock::time_point> starts, stops;
};

}  // namespace tavro::test
