// Acts as the controller for tests of the audio path: opens the user client
// with the transport library, offers formats, registers the IO buffer, puts
// the virtual device in a format and fetches blocks with GetAudioData, at
// real-time pace or as fast as the test wants, collecting what arrives.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "tavro/driver/DeviceServiceClient.h"
#include "tavro/driver/RuntimeDirectory.h"
#include "tavro/driver/UserClientConnection.h"

namespace tavro::test {

class ControllerHarness {
public:
    enum class Pace { realTime, fast };

    ~ControllerHarness() { disconnect(); }

    // Connects and makes the device offer exactly rate x channels (and the
    // other rates given), in that format.
    bool connect(std::uint32_t rate = 48000, std::uint32_t channelCount = 2, const std::vector<std::uint32_t>& otherRates = {})
    {
        rateHz = rate;
        channels = channelCount;
        _SSampleRates rates{};
        rates.nSampleRates = 1;
        rates.nChannelCounts = 1;
        rates.sampleRates[0] = rate;
        rates.channelCounts[0] = channelCount;
        for (std::uint32_t other : otherRates)
            rates.sampleRates[rates.nSampleRates++] = other;
        return connection.open() == kIOReturnSuccess && connection.setNotificationPort() == kIOReturnSuccess &&
               connection.callMethod(kMethodOpenUserClient, nullptr, 0, nullptr, 0, nullptr, 0) == kIOReturnSuccess &&
               connection.setAcceptedFormats(rates) == kIOReturnSuccess && service.connect() == kIOReturnSuccess &&
               service.setFormat(rate, channelCount) == kIOReturnSuccess && buffer.allocate() &&
               connection.registerIOBuffer(&buffer) == kIOReturnSuccess;
    }

    void disconnect()
    {
        stopFetching();
        if (connection.isOpen()) {
            connection.registerIOBuffer(nullptr);
            connection.callMethod(kMethodCloseUserClient, nullptr, 0, nullptr, 0, nullptr, 0);
            connection.close();
        }
        service.close();
    }

    void startFetching(Pace pace)
    {
        stopFetching();
        running = true;
        fetcher = std::thread([this, pace] { fetchLoop(pace); });
    }
    void stopFetching()
    {
        running = false;
        if (fetcher.joinable())
            fetcher.join();
    }

    // Everything delivered so far, interleaved.
    std::vector<float> samples()
    {
        std::lock_guard<std::mutex> guard(lock);
        return collected;
    }
    std::size_t blocks()
    {
        std::lock_guard<std::mutex> guard(lock);
        return collected.size() / (std::size_t(channels) * kBlockFrames);
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(lock);
        collected.clear();
    }
    // Waits until at least count blocks arrived.
    bool waitForBlocks(std::size_t count, int timeoutMilliseconds = 10000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
        while (blocks() < count)
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return true;
    }

    driver::UserClientConnection connection;
    driver::DeviceServiceClient service;
    driver::SharedIOBuffer buffer;
    std::uint32_t rateHz = 48000;
    std::uint32_t channels = 2;

private:
    void fetchLoop(Pace pace)
    {
        const auto period = std::chrono::nanoseconds(1000000000ll * kBlockFrames / rateHz);
        auto next = std::chrono::steady_clock::now();
        std::vector<float> block(std::size_t(channels) * kBlockFrames);
        while (running) {
            std::uint32_t flags = 0, offset = 0;
            const IOReturn result = connection.getAudioData(channels * 4 * kBlockFrames, driver::hostTimeNow(), flags, offset);
            if (result == kIOReturnSuccess && (flags & kAudioDataFlagBlockCopied)) {
                std::memcpy(block.data(), buffer.data(), block.size() * sizeof(float));
                std::lock_guard<std::mutex> guard(lock);
                collected.insert(collected.end(), block.begin(), block.end());
            }
            if (pace == Pace::realTime || result != kIOReturnSuccess) {
                next += period;
                const auto now = std::chrono::steady_clock::now();
                if (next < now - period * 4)
                    next = now;  // fell far behind (a loaded machine): do not burst
                std::this_thread::sleep_until(next);
            }
        }
    }

    std::atomic<bool> running{false};
    std::thread fetcher;
    std::mutex lock;
    std::vector<float> collected;
};

}  // namespace tavro::test
