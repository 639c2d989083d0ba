// Shared pieces of the play-through tests: a log capture with levels, the
// setup-callback recorder, the consumer of the connected-state records on
// channel 2, and a fixture with an audio system of simulated devices, the
// fake driver and a stand-in for the virtual device (a simulated device with
// the virtual device's identifier that the fake driver lists from method 0
// until the buffer is unregistered, as the daemon does).
#pragma once

#include "FakeDriver.h"

#include "events/EventChannel.h"
#include "events/Events.h"
#include "tavro/Log.h"
#include "tavro/TavroPlayThrough.h"
#include "tavro/hal/SimulatedProvider.h"

#include <gtest/gtest.h>
#include <log4cplus/appender.h>
#include <log4cplus/spi/loggingevent.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace playthroughtest {

namespace hal = tavro::hal;

/// Every log line (level, text) while it exists; root level TRACE.
class LevelLog {
public:
    // One captured log event: the log4cplus level number and the message text exactly as logged.
    struct Line {
        int level;
        std::string text;
    };
    // The appender is created here and handed to a reference-counted SharedAppenderPtr, which owns
    // it. The raw pointer is kept so the captured lines can be read back. Setting the root level
    // to TRACE lets every level reach the appender.
    LevelLog()
    {
        tavro::logging::initialiseLibrary();
        raw_ = new Appender();
        appender_ = log4cplus::SharedAppenderPtr(raw_);
        tavro::logging::rootLogger().addAppender(appender_);
        tavro::logging::setRootLevel(log4cplus::TRACE_LOG_LEVEL);
    }
    // Detaches the capture and leaves the root logger at ERROR. The appender itself is freed when
    // appender_ drops the last reference to it.
    ~LevelLog()
    {
        tavro::logging::rootLogger().removeAppender(appender_);
        tavro::logging::setRootLevel(log4cplus::ERROR_LOG_LEVEL);
    }
    // Copies the lines under the appender's mutex. Callers then iterate a snapshot while other
    // threads may still be logging.
    std::vector<Line> lines() const
    {
        std::lock_guard<std::mutex> guard(raw_->mutex);
        return raw_->lines;
    }
    // Counts lines whose whole message equals text; a line that merely contains text does not
    // count. Each call takes a fresh snapshot.
    std::size_t count(const std::string& text) const
    {
        std::size_t n = 0;
        for (const auto& line : lines())
            n += line.text == text ? 1 : 0;
        return n;
    }
    // Compares against log4cplus level numbers, e.g. log4cplus::WARN_LOG_LEVEL.
    std::size_t countAtLevel(int level) const
    {
        std::size_t n = 0;
        for (const auto& line : lines())
            n += line.level == level ? 1 : 0;
        return n;
    }
    // Polls every 2 ms until at least `times` identical lines exist, and gives up with false after
    // `milliseconds` (8 s by default). For example, waitFor("x", 2) returns true only once a
    // second "x" has been logged.
    bool waitFor(const std::string& text, std::size_t times = 1, int milliseconds = 8000) const
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (count(text) < times) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

private:
    // Stores each event's level and message, with the mutex held. close has nothing to release,
    // and destructorImpl runs while the derived members still exist.
    struct Appender : log4cplus::Appender {
        ~Appender() override { destructorImpl(); }
        void close() override {}
        void append(const log4cplus::spi::InternalLoggingEvent& event) override
        {
            std::lock_guard<std::mutex> guard(mutex);
            lines.push_back({event.getLogLevel(), event.getMessage()});
        }
        // Guards lines between append on logging threads and lines() on the test thread.
        mutable std::mutex mutex;
        std::vector<Line> lines;
    };
    log4cplus::SharedAppenderPtr appender_;
    // Non-owning alias of the object held by appender_, valid for as long as appender_ keeps it.
    Appender* raw_;
};

// Records each setupChanged call as {rate, channels, bits}, in call order, under a mutex so seen()
// can be read while calls still arrive.
struct SetupRecorder : apcontrol::ISetupChangedCallback {
    void setupChanged(uint32_t rate, uint32_t channels, uint32_t bits) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        calls.push_back({rate, channels, bits});
    }
    // Returns a copy, taken under the lock.
    std::vector<std::vector<uint32_t>> seen()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return calls;
    }
    std::mutex mutex;
    std::vector<std::vector<uint32_t>> calls;
};

/// The worker side of channel 2: collects the connected-state records.
struct ConnectedStates : event::CEventHandler<CTavroDeviceConnectedState, event::transport::kWorker> {
    // Reads from the consumer end of the worker channel. It drains and then clears whatever
    // records were already queued, so seen holds only records posted after construction.
    ConnectedStates()
    {
        auto* channel = event::getChannel(event::transport::kWorker, event::CEventChannel::kConsumer);
        reader = {&channel->ring(), event::transport::kWorker};
        drain();
        seen.clear();
    }
    // Dispatched connected-state records arrive here, and their connected value is appended in
    // dispatch order.
    void handle(const CTavroDeviceConnectedState& state) override { seen.push_back(state.connected); }
    // Dispatches until the ring reports kEmpty, so every record queued at the time of the call has
    // been handled before seen is returned.
    const std::vector<int>& drain()
    {
        while (event::dispatchNext(reader) != event::kEmpty) {
        }
        return seen;
    }
    // Waits until seen holds at least `records` entries in total, counting earlier ones, draining
    // on each 2 ms poll; returns false on timeout.
    bool waitFor(std::size_t records, int milliseconds = 8000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (drain().size() < records) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    // Position of this consumer in the channel's ring, set by the constructor.
    event::CRingReader reader;
    std::vector<int> seen;
};

// Polls condition every 2 ms and returns true as soon as it holds, or false once the deadline
// passes.
inline bool waitUntil(const std::function<bool()>& condition, int milliseconds = 8000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

/// A float32 stream's JSON: current rate and channels, available at every
/// channel count in `channelCounts` over 44100..96000 Hz.
inline std::string streamJson(double rate, uint32_t channels, std::vector<uint32_t> channelCounts = {})
{
    // With no counts given, the stream offers only its current channel count.
    if (channelCounts.empty())
        channelCounts = {channels};
    std::string available;
    // Adds one float32 entry per channel count, comma-separated, each with a sample-rate range of
    // 44100 to 96000 Hz.
    for (uint32_t count : channelCounts)
        available += std::string(available.empty() ? "" : ",") + R"({"channels": )" + std::to_string(count) +
                     R"(, "bitsPerChannel": 32, "float": true, "sampleRate": 0, "sampleRateMinimum": 44100, "sampleRateMaximum": 96000})";
    // The rate is truncated to an integer. For example, streamJson(48000, 2) gives format 48000 Hz
    // with 2 channels and a single available entry with 2 channels.
    return R"({"format": {"sampleRate": )" + std::to_string(int(rate)) + R"(, "channels": )" + std::to_string(channels) +
           R"(, "bitsPerChannel": 32, "float": true}, "availableFormats": [)" + available + "]}";
}

// The id serves as both name and uniqueIdentifier. Streams are joined with commas, and extra is
// inserted verbatim as further members after "streams", so it must be text such as "\"key\":
// value".
inline std::string deviceJson(const std::string& id, const std::vector<std::string>& streams, const std::string& extra = {})
{
    std::string list;
    for (const auto& s : streams)
        list += (list.empty() ? "" : ",") + s;
    return R"({"name": ")" + id + R"(", "uniqueIdentifier": ")" + id + R"(", "pacing": "freewheel", "streams": [)" + list + "]" +
           (extra.empty() ? "" : ", " + extra) + "}";
}

// The virtual device's identifier, with one 48000 Hz two-channel stream that is also available at
// every count from 1 to 16 channels.
inline std::string virtualDeviceJson()
{
    std::vector<uint32_t> counts;
    for (uint32_t c = 1; c <= 16; ++c)
        counts.push_back(c);
    return deviceJson("Tavro_Processor", {streamJson(48000, 2, counts)});
}

class PlayThroughFixture : public ::testing::Test {
protected:
    // The system takes ownership of the provider, and the raw pointer stays usable while system
    // lives. The driver callback adds the virtual device on method 0 and removes it on method 7
    // when the first input is 0.
    void SetUp() override
    {
        auto owned = std::make_unique<hal::SimulatedProvider>();
        provider = owned.get();
        system.addProvider(std::move(owned));
        driver.onCall = [this](uint32_t method, const std::vector<uint32_t>& inputs) {
            if (method == 0)
                provider->addDevice(virtualDeviceJson());
            if (method == 7 && !inputs.empty() && inputs[0] == 0)
                provider->removeDevice("Tavro_Processor");
        };
    }
    // Ends the play-through before the fixture's devices, driver and recorder are destroyed.
    void TearDown() override { playThrough.reset(); }

    // Uses EXPECT rather than ASSERT, so a failed add is reported with the provider's error but
    // kNoDevice is still returned and the test goes on.
    hal::DeviceId addDevice(const std::string& json)
    {
        const hal::DeviceId id = provider->addDevice(json);
        EXPECT_NE(id, hal::kNoDevice) << provider->lastError();
        return id;
    }
    // The ASSERT leaves only this helper; the calling test keeps running unless it checks
    // HasFatalFailure().
    void connect()
    {
        playThrough = std::make_unique<TavroPlayThrough>(&setup, system);
        ASSERT_EQ(playThrough->Init(), 0);
    }
    // Reads the output direction, stream 0.
    hal::StreamDescription physicalFormat(hal::DeviceId id)
    {
        hal::StreamDescription format;
        system.device(id)->physicalFormat(hal::Direction::Output, 0, format);
        return format;
    }

    FakeDriver driver;
    hal::AudioSystem system;
    hal::SimulatedProvider* provider = nullptr;
    SetupRecorder setup;
    // Declared last, so it is destroyed before the setup recorder, system and driver it was given.
    std::unique_ptr<TavroPlayThrough> playThrough;
};

}  // namespace playthroughtest
