// The render cycle's rules, one cycle at a time: the test calls the IO
// procedure as the output device's IO thread would, with buffers shaped like
// the device's streams, and the fake driver answers GetAudioData as scripted.

#include "Support.h"

#include "tavro/dsp/Fiir.h"
#include "tavro/hal/HostTime.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

using namespace playthroughtest;

namespace {

/// Sample f of channel c of every delivered block.
float blockSample(uint32_t frame, uint32_t channel) { return float(channel * 1000 + frame + 1); }

class RenderCycle : public PlayThroughFixture {
protected:
    void SetUp() override
    {
        PlayThroughFixture::SetUp();
        driver.audio = [this](std::uint64_t, std::uint32_t length, std::uint64_t, float* buffer) {
            const uint32_t channels = length / (512 * 4);
            for (uint32_t f = 0; f < 512; ++f)
                for (uint32_t c = 0; c < channels; ++c)
                    buffer[f * channels + c] = blockSample(f, c);
            std::unique_lock<std::mutex> guard(replyMutex);
            const FakeDriver::AudioReply next = reply;
            const auto wait = delay;
            guard.unlock();
            std::this_thread::sleep_for(wait);
            return next;
        };
    }
    void use(const std::vector<std::string>& streams)
    {
        const hal::DeviceId device = addDevice(deviceJson("sim:out", streams));
        connect();
        ASSERT_EQ(playThrough->SetOutputDevice(device), 0);
    }
    /// The driver's next answers, each given after `wait`.
    void answer(FakeDriver::AudioReply next, std::chrono::milliseconds wait = std::chrono::milliseconds(0))
    {
        std::lock_guard<std::mutex> guard(replyMutex);
        reply = next;
        delay = wait;
    }
    /// One cycle into buffers of `frames` frames with these channel counts,
    /// prefilled with garbage so that silence must be written.
    /// With a deadline (host time), the device says when the cycle must be done.
    std::vector<std::vector<float>> cycle(std::vector<uint32_t> shape, uint32_t frames = 512, bool hostTimeValid = true,
                                          uint64_t hostTime = 1000000, uint64_t deadline = 0)
    {
        std::vector<std::vector<float>> data;
        hal::BufferList list;
        for (uint32_t n : shape)
            data.emplace_back(std::size_t(n) * frames, 7.0f);
        for (std::size_t b = 0; b < shape.size(); ++b)
            list.buffers[list.count++] = {shape[b], uint32_t(data[b].size() * 4), data[b].data()};
        hal::TimeStamp now, output;
        output.hostTime = hostTime;
        output.flags = hostTimeValid ? hal::kTimeStampHostTimeValid : 0;
        if (deadline != 0) {
            now.deadline = deadline;
            now.flags = hal::kTimeStampDeadlineValid;
        }
        TavroPlayThrough::RenderProc(playThrough->GetOutputDeviceId(), now, output, list, playThrough.get());
        return data;
    }

    std::mutex replyMutex;
    FakeDriver::AudioReply reply;
    std::chrono::milliseconds delay{0};
};

bool allZero(const std::vector<float>& samples)
{
    for (float s : samples)
        if (s != 0.0f)
            return false;
    return true;
}

}  // namespace

TEST_F(RenderCycle, FlagRulesAndBufferSizes)
{
    use({streamJson(48000, 2)});
    struct Case {
        const char* name;
        FakeDriver::AudioReply reply;
        uint32_t frames;
        int firstValidFrame;  // -1: the whole buffer is silent
    } cases[] = {
        {"block copied", {0, 0x04, 0}, 512, 0},
        {"offset of 100 frames", {0, 0x0C, 100 * 8}, 512, 100},
        {"offset beyond the block", {0, 0x0C, 512 * 8}, 512, -1},
        {"nothing copied", {0, 0x00, 0}, 512, -1},
        {"driver failed", {tavro::kIOReturnNotReady, 0x04, 0}, 512, -1},
        {"resynchronise (0x40)", {0, 0x44, 0}, 512, -1},
        {"256-frame buffer", {0, 0x04, 0}, 256, -1},
    };
    for (const auto& c : cases) {
        answer(c.reply);
        const std::uint64_t calls = driver.audioCalls.load();
        const auto out = cycle({2}, c.frames)[0];
        EXPECT_EQ(driver.audioCalls.load(), calls + 1) << c.name;  // one block fetched per cycle, whatever happens
        if (c.firstValidFrame < 0) {
            EXPECT_TRUE(allZero(out)) << c.name;
            continue;
        }
        bool same = true;
        for (uint32_t f = 0; f < 512; ++f)
            for (uint32_t ch = 0; ch < 2; ++ch)
                same = same && out[f * 2 + ch] == (int(f) < c.firstValidFrame ? 0.0f : blockSample(f, ch));
        EXPECT_TRUE(same) << c.name;
    }
}

TEST_F(RenderCycle, ResynchronisationMeasuresANewOffsetAndResetsTheStream)
{
    use({streamJson(48000, 2)});
    answer({0, 0x14, 0});
    EXPECT_TRUE(allZero(cycle({2})[0]));
    EXPECT_EQ(driver.count("m5"), 0u);

    answer({0, 0x04, 0});
    const uint64_t before = hal::hostTimeNow();
    EXPECT_FALSE(allZero(cycle({2}, 512, true, 5000)[0]));
    const uint64_t after = hal::hostTimeNow();
    EXPECT_EQ(driver.count("m5"), 1u);
    cycle({2}, 512, true, 5000 + 10667);  // the device's own clock from here on
    EXPECT_EQ(driver.count("m5"), 1u);
    cycle({2}, 512, false);  // no valid host time: the cycle's own clock
    const uint64_t last = hal::hostTimeNow();
    const auto times = driver.hostTimes();
    ASSERT_GE(times.size(), 4u);
    const uint64_t anchored = times[times.size() - 3];
    EXPECT_GE(anchored, before);
    EXPECT_LE(anchored, after);
    EXPECT_EQ(times[times.size() - 2], anchored + 10667);
    EXPECT_GE(times.back(), after);
    EXPECT_LE(times.back(), last);
}

TEST_F(RenderCycle, ProcessedChannelsAreSpreadOverTheOutputBuffers)
{
    {
        SCOPED_TRACE("two mono buffers");
        use({streamJson(48000, 1), streamJson(48000, 1)});
        EXPECT_EQ(playThrough->GetChannels(), 2u);
        const auto out = cycle({1, 1});
        bool same = true;
        for (uint32_t f = 0; f < 512; ++f)
            same = same && out[0][f] == blockSample(f, 0) && out[1][f] == blockSample(f, 1);
        EXPECT_TRUE(same);
    }
    playThrough.reset();
    provider->removeDevice("sim:out");
    {
        SCOPED_TRACE("2 + 2 channels");
        use({streamJson(48000, 2), streamJson(48000, 2)});
        EXPECT_EQ(playThrough->GetChannels(), 4u);
        const auto out = cycle({2, 2});
        bool same = true;
        for (uint32_t f = 0; f < 512; ++f)
            for (uint32_t k = 0; k < 2; ++k)
                same = same && out[0][f * 2 + k] == blockSample(f, k) && out[1][f * 2 + k] == blockSample(f, 2 + k);
        EXPECT_TRUE(same);
    }
}

TEST_F(RenderCycle, RoutingAndAFilterEventTakeEffectInTheNextCycle)
{
    use({streamJson(48000, 2)});
    ASSERT_EQ(playThrough->SetChannelRouting(1, 0), 0);  // output 0 carries input 1 only
    auto out = cycle({2})[0];
    EXPECT_EQ(out[0], blockSample(0, 1));
    EXPECT_EQ(out[511 * 2], blockSample(511, 1));
    EXPECT_EQ(out[511 * 2 + 1], blockSample(511, 1));
    ASSERT_EQ(playThrough->SetChannelRouting(0, 0), 0);

    FiirHandle half = nullptr;
    const float tap = 0.5f;
    ASSERT_TRUE(FiirCreate(FiirAutoVariant(), &half));
    ASSERT_TRUE(FiirSetTaps(half, &tap, 1));
    ASSERT_TRUE(FiirFinalize(half));
    CDspFilterEvent event;
    event.sampleRate = 48000;
    event.channelIndex = 0;
    event.filterHandle = half;
    ASSERT_TRUE(event::postEvent(event::transport::kRealTime, event));
    // The next cycle hands the filter to the engine before its block is
    // processed; the engine takes it over at that block's end ...
    EXPECT_FALSE(playThrough->HasFilters());
    out = cycle({2})[0];
    EXPECT_TRUE(playThrough->HasFilters());
    EXPECT_EQ(out[511 * 2], blockSample(511, 0));
    // ... fades it in over the following block (dry at its start, filtered at
    // its end; channel 1 untouched) and then runs it.
    out = cycle({2})[0];
    EXPECT_EQ(out[0], blockSample(0, 0));
    EXPECT_NEAR(out[511 * 2], 0.5f * blockSample(511, 0), 0.01f);
    EXPECT_EQ(out[511 * 2 + 1], blockSample(511, 1));
    out = cycle({2})[0];
    EXPECT_EQ(out[0], 0.5f * blockSample(0, 0));

    ASSERT_TRUE(event::postEvent(event::transport::kRealTime, CDspClearAllFiltersEvent{}));
    cycle({2});
    EXPECT_FALSE(playThrough->HasFilters());
    FiirRelease(half);
}

// A daemon that answers late (here after 0.8 s) costs one silent block, on
// time; its late answer is dropped, so the next cycle and a control call get
// their own answers.
TEST_F(RenderCycle, ADriverLateForTheDeadlineGivesOneSilentBlockOnTimeAndItsLateAnswerIsDropped)
{
    std::atomic<uint64_t> slowCall{~0ull};
    driver.audio = [&](std::uint64_t call, std::uint32_t length, std::uint64_t, float* buffer) {
        const uint32_t channels = length / (512 * 4);
        for (uint32_t f = 0; f < 512; ++f)
            for (uint32_t c = 0; c < channels; ++c)
                buffer[f * channels + c] = blockSample(f, c);
        if (call != slowCall.load())
            return FakeDriver::AudioReply{0, 0x04, 0};
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        return FakeDriver::AudioReply{0, 0x0C, 100 * 8};  // an answer that would show as 100 silent frames
    };
    use({streamJson(48000, 2)});
    driver.engineRunning = 1;  // after the set-up, which would start the device
    EXPECT_FALSE(allZero(cycle({2})[0]));

    slowCall = driver.audioCalls.load();
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(allZero(cycle({2}, 512, true, 1000000, hal::hostTimeNow() + 30000000)[0]));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(600));
    EXPECT_EQ(playThrough->GetRenderCounters().failedFetches, 1u);

    // Asked while the late answer is still on its way: waits for its own.
    const auto out = cycle({2}, 512, true, 1000000, hal::hostTimeNow() + 5000000000ull)[0];
    EXPECT_EQ(out[0], blockSample(0, 0));
    EXPECT_EQ(out[511 * 2 + 1], blockSample(511, 1));
    uint32_t running = 0;
    EXPECT_EQ(playThrough->GetEngineState(running), tavro::kIOReturnSuccess);
    EXPECT_EQ(running, 1u);
    const auto counters = playThrough->GetRenderCounters();
    EXPECT_EQ(counters.cycles, 3u);
    EXPECT_EQ(counters.failedFetches, 1u);
}

// Only what loses audio counts: the answer "no frames" of the cycle that
// re-anchors the driver's clock and "not ready" (no engine running) do not.
TEST_F(RenderCycle, CountsFailedFetchesThatLoseAudioAndCyclesOverTheBlockPeriod)
{
    use({streamJson(48000, 2)});
    struct Case {
        const char* name;
        FakeDriver::AudioReply reply;
        uint64_t failed;
    } cases[] = {
        {"resynchronise", {0, 0x14, 0}, 0},
        {"re-anchoring cycle answered no frames", {tavro::kIOReturnNoFrames, 0, 0}, 0},
        {"not ready", {tavro::kIOReturnNotReady, 0, 0}, 0},
        {"error", {tavro::kIOReturnError, 0, 0}, 1},
        {"no frames outside re-anchoring", {tavro::kIOReturnNoFrames, 0, 0}, 1},
        {"block copied", {0, 0x04, 0}, 0},
    };
    for (const auto& c : cases) {
        answer(c.reply);
        const uint64_t before = playThrough->GetRenderCounters().failedFetches;
        cycle({2});
        EXPECT_EQ(playThrough->GetRenderCounters().failedFetches - before, c.failed) << c.name;
    }

    // Without a deadline the cycle waits for a slow driver, and is late; the
    // counters say when the late cycle began.
    answer({0, 0x04, 0}, std::chrono::milliseconds(25));
    const uint64_t late = playThrough->GetRenderCounters().lateCycles;
    const uint64_t before = hal::hostTimeNow();
    EXPECT_FALSE(allZero(cycle({2})[0]));
    const auto counters = playThrough->GetRenderCounters();
    EXPECT_GE(counters.lateCycles, late + 1);
    EXPECT_GE(counters.lastLateStart, before);
    EXPECT_LE(counters.lastLateStart, hal::hostTimeNow() - 25000000u);
    const auto times = playThrough->GetRenderTimes().run();
    EXPECT_GE(times.worst[TavroPlayThrough::kStageFetch], 25000000u);
    EXPECT_GE(times.slowest[TavroPlayThrough::kStageFetch], 25000000u);
}

// The notification thread reports a burst once, after 2 s without news.
TEST_F(RenderCycle, EachBurstOfFailedFetchesIsOneWarning)
{
    LevelLog log;
    use({streamJson(48000, 2)});
    const auto warnings = [&] {
        std::vector<std::string> found;
        for (const auto& line : log.lines())
            if (line.level == log4cplus::WARN_LOG_LEVEL && line.text.rfind("Render cycles late: ", 0) == 0)
                found.push_back(line.text);
        return found;
    };
    answer({tavro::kIOReturnError, 0, 0});
    for (int i = 0; i < 3; ++i)
        cycle({2});
    ASSERT_TRUE(waitUntil([&] { return !warnings().empty(); }));
    EXPECT_EQ(warnings()[0].rfind("Render cycles late: 0 over the block period, 3 failed fetches, 0 late device callbacks in ", 0), 0u)
        << warnings()[0];
    cycle({2});
    ASSERT_TRUE(waitUntil([&] { return warnings().size() >= 2; }));
    EXPECT_EQ(warnings().size(), 2u);
    EXPECT_EQ(warnings()[1].rfind("Render cycles late: 0 over the block period, 1 failed fetches", 0), 0u) << warnings()[1];
}
