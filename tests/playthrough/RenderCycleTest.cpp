// The render cycle's rules, one cycle at a time: the test calls the IO
// procedure as the output device's IO thread would, with buffers shaped like
// the device's streams, and the fake driver answers GetAudioData as scripted.

#include "Support.h"

#include "tavro/dsp/Fiir.h"
#include "tavro/hal/HostTime.h"

#include <cmath>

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
            std::lock_guard<std::mutex> guard(replyMutex);
            return reply;
        };
    }
    void use(const std::vector<std::string>& streams)
    {
        const hal::DeviceId device = addDevice(deviceJson("sim:out", streams));
        connect();
        ASSERT_EQ(playThrough->SetOutputDevice(device), 0);
    }
    void answer(FakeDriver::AudioReply next)
    {
        std::lock_guard<std::mutex> guard(replyMutex);
        reply = next;
    }
    /// One cycle into buffers of `frames` frames with these channel counts,
    /// prefilled with garbage so that silence must be written.
    std::vector<std::vector<float>> cycle(std::vector<uint32_t> shape, uint32_t frames = 512, bool hostTimeValid = true,
                                          uint64_t hostTime = 1000000)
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
        TavroPlayThrough::RenderProc(playThrough->GetOutputDeviceId(), now, output, list, playThrough.get());
        return data;
    }

    std::mutex replyMutex;
    FakeDriver::AudioReply reply;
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
