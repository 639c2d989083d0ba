// The Gain & Delay view on a processor control connected to the real daemon,
// with a simulated output device: what the view sets reaches the engine, is
// heard in what the device records (checked against levels and delays worked
// out here in double precision, with an unadjusted channel of the same
// recording as the reference signal), and comes back after the controller
// starts again.
#include "../apc/ApcSupport.h"

#include "FilterSetsSupport.h"

#include "tavro/test/EndToEnd.h"
#include "tavro/ui/FilterParameterComponent.h"

#include <cmath>

namespace {

using tavro::gallery::ExampleChannel;

constexpr uint32_t kRate = 48000;
constexpr std::size_t kBlock = 512;
constexpr double kSineAmplitude = 0.25;  // SinePlayer's
constexpr double kDspGainDb = -8.0;      // the default master gain

double decibelsToGain(double decibels)
{
    return std::pow(10.0, decibels / 20.0);
}

/// What the device recorded: interleaved float samples.
struct Recording
{
    std::vector<float> samples;
    uint32_t channels = 0;

    std::size_t frames() const { return channels != 0 ? samples.size() / channels : 0; }
    double at(std::size_t frame, uint32_t channel) const { return samples[frame * channels + channel]; }
    /// One past the last frame in which channel 0 is not silent.
    std::size_t signalEnd() const
    {
        std::size_t end = frames();
        while (end > 0 && at(end - 1, 0) == 0.0)
            --end;
        return end;
    }
    /// The largest difference between `channel` and gain x channel 0 `lag` frames earlier, over [from, to).
    double worstAgainstReference(uint32_t channel, double gain, std::size_t lag, std::size_t from, std::size_t to) const
    {
        double worst = 0.0;
        for (std::size_t frame = std::max(from, lag); frame < to; ++frame)
            worst = std::max(worst, std::abs(at(frame, channel) - gain * at(frame - lag, 0)));
        return worst;
    }
    /// The level of `channel` against channel 0 over [from, to), in dB.
    double levelAgainstReference(uint32_t channel, std::size_t from, std::size_t to) const
    {
        double power = 0.0, reference = 0.0;
        for (std::size_t frame = from; frame < to; ++frame)
        {
            power += at(frame, channel) * at(frame, channel);
            reference += at(frame, 0) * at(frame, 0);
        }
        return 10.0 * std::log10(power / reference);
    }
    double rms(uint32_t channel, std::size_t from, std::size_t to) const
    {
        double power = 0.0;
        for (std::size_t frame = from; frame < to; ++frame)
            power += at(frame, channel) * at(frame, channel);
        return std::sqrt(power / static_cast<double>(to - from));
    }
};

class FilterParameterOnControlTest : public apctest::ApcFixture, public uitest::PanelHarness
{
protected:
    void TearDown() override
    {
        panel.reset();
        ApcFixture::TearDown();
    }

    std::string capturePath() const { return daemon.base + "/speakers.wav"; }

    /// A simulated output device "Speakers" with `channels` outputs at 48 kHz that records what it plays.
    void addRecordingSpeakers(uint32_t channels)
    {
        const tavro::hal::DeviceId id = provider->addDevice(
            R"({"name": "Speakers", "uniqueIdentifier": "sim:speakers", "streams": [)" +
            apctest::streamJson(kRate, channels) + R"(], "capture": {"file": ")" + capturePath() +
            R"(", "seconds": 30}})");
        ASSERT_NE(id, tavro::hal::kNoDevice) << provider->lastError();
        system.waitForNotifications();
    }

    /// The controller's start: the control connected to the speakers, the
    /// panel with its channel counts, the stored slot selected.
    void startController(uint32_t channels, bool playing)
    {
        if (apc == nullptr)
            apc = std::make_unique<apcontrol::CAPC>(system);
        connectTo("Speakers");
        if (playing)
        {
            play();
            // The engine counts as connected once the notification thread has
            // started it, a moment after the device runs; gains and delays
            // sent before then are dropped (the main component applies them
            // again when the engine starts).
            ASSERT_TRUE(apctest::waitUntil([&] { return engine().IsConnected(); }));
        }
        panel = makePanel(apc.get());
        panel->SetSlotChannelCount(static_cast<int>(channels));
        panel->SetOutputChannelCount(static_cast<int>(channels));
        panel->RestoreSelection();
    }

    /// Ends the controller (the panel, the playing application, the control);
    /// the device stops and writes what it recorded.
    Recording stopController()
    {
        juce::File(capturePath()).deleteFile();
        panel.reset();
        player.reset();
        apc.reset();
        Recording recording;
        apctest::waitUntil([&] {
            recording.samples = tavro::test::readFloatWav(capturePath(), recording.channels);
            return !recording.samples.empty();
        });
        return recording;
    }

    /// A four-channel filter that passes its channels unchanged, the LFE at
    /// -1 dB (so the stage runs), selected on four playing speakers.
    void startWithQuad()
    {
        writeFilter("Quad.xml", "Quad", {},
                    { { "Left", 1 }, { "Right", 2 }, { "Centre", 3 }, { "LFE", 4, -1.0f, 0.0f } });
        setSlotKeys({ "Quad.xml" });
        tavroap::Settings::setSelectedSlot(0);
        addRecordingSpeakers(4);
        startController(4, true);
    }

    FilterParameterComponent& view()
    {
        auto* shown = panel->GetSlot(0).GetParameterComponent();
        if (shown == nullptr)
            throw std::runtime_error("no Gain & Delay view");
        return *shown;
    }
    TavroPlayThrough& engine() { return *apc->impl()->playThrough; }
    tavro::filter::CFIIRFilter& collector() { return apc->impl()->collector; }

    /// Until every channel of the engine runs a filter at 48 kHz, then a while of steady blocks.
    void waitForFilteredBlocks(uint32_t channels, int milliseconds = 300)
    {
        ASSERT_TRUE(apctest::waitUntil([&] {
            for (uint32_t channel = 0; channel < channels; ++channel)
                if (engine().CurrentFilter(channel, kRate) == nullptr)
                    return false;
            return true;
        }));
        apctest::pumpUntil([] { return false; }, milliseconds);
    }

    std::unique_ptr<FilterSetsComponent> panel;
    uitest::LookScope lookScope;
};

TEST_F(FilterParameterOnControlTest, TheViewsControlsReachTheEngine)
{
    // Ten outputs: a filter without gains or delays, the same with a stored
    // switch that is on, and a filter of ten channels.
    writeFilter("Flat.xml", "Flat", {}, { { "A", 1 }, { "B", 2 }, { "C", 3 }, { "D", 4 } });
    writeFilter("Zero.xml", "Zero", {}, { { "A", 1 }, { "B", 2 } });
    std::vector<ExampleChannel> ten;
    for (int channel = 1; channel <= 10; ++channel)
        ten.push_back({ "Ch " + juce::String(channel), channel, -static_cast<float>(channel), 0.1f * channel });
    writeFilter("Ten.xml", "Ten", {}, ten);
    setSlotKeys({ "Flat.xml", "Zero.xml", "Ten.xml" });
    tavroap::Settings::setSelectedSlot(0);
    addRecordingSpeakers(10);
    startController(10, true);

    // Every gain and delay 0 and no entry of the user's: the switch is off and so is the stage.
    auto& flat = view();
    EXPECT_FALSE(flat.IsStageSwitchOn());
    EXPECT_FALSE(engine().IsGainDelayEnabled());

    flat.stageSwitch().triggerClick();
    ASSERT_TRUE(apctest::pumpUntil([&] { return flat.IsStageSwitchOn(); }));
    EXPECT_TRUE(engine().IsGainDelayEnabled()) << "a flip by the user";

    // The gain slider with rows 0 and 1 selected sets channels 0 and 1.
    flat.RowPressed(0, {});
    flat.RowPressed(1, juce::ModifierKeys::ctrlModifier);
    flat.gainSlider().setValue(-7.5, juce::sendNotificationSync);
    flat.delaySlider().setValue(2.0, juce::sendNotificationSync);
    for (uint32_t channel = 0; channel < 3; ++channel)
    {
        SCOPED_TRACE(channel);
        EXPECT_NEAR(engine().GetChannelGain(channel), channel < 2 ? decibelsToGain(-7.5) : 1.0, 1e-6);
        EXPECT_EQ(engine().GetChannelDelay(channel), channel < 2 ? 2.0f : 0.0f);
    }
    // A typed delay goes to the selected rows' channels at once, like the slider.
    flat.row(1).delayLabel().showEditor();
    flat.row(1).delayLabel().getCurrentTextEditor()->setText("25", false);
    flat.row(1).delayLabel().hideEditor(false);
    EXPECT_EQ(engine().GetChannelDelay(0), 20.0f);
    EXPECT_EQ(engine().GetChannelDelay(1), 20.0f);
    EXPECT_EQ(engine().GetChannelDelay(2), 0.0f);

    // The operating mode installs the coefficient set it names.
    flat.operatingModeBox().setSelectedId(2, juce::sendNotificationSync);
    EXPECT_EQ(collector().installedKind, tavro::filter::InstalledKind::MinimumPhase);
    flat.operatingModeBox().setSelectedId(1, juce::sendNotificationSync);
    EXPECT_EQ(collector().installedKind, tavro::filter::InstalledKind::NonMinimumPhase);

    // The switch stored on with nothing to adjust runs the stage off; a slider
    // move is heard at once all the same.
    auto entry = std::make_unique<juce::XmlElement>("TavroProcessor");
    entry->setAttribute("GainDelayEnabled", true);
    panel->GetFilterSettings().setValue("Zero", entry.get());
    panel->SlotClicked(1, false, false);
    auto& zero = *panel->GetSlot(1).GetParameterComponent();
    EXPECT_TRUE(zero.IsStageSwitchOn());
    EXPECT_FALSE(engine().IsGainDelayEnabled());
    zero.gainSlider().setValue(-3.0, juce::sendNotificationSync);
    EXPECT_TRUE(engine().IsGainDelayEnabled());
    EXPECT_NEAR(engine().GetChannelGain(0), decibelsToGain(-3.0), 1e-6);

    // A filter of ten channels applies its first eight; channels 8 and 9 keep theirs.
    panel->SlotClicked(2, false, false);
    for (uint32_t channel = 0; channel < 10; ++channel)
    {
        SCOPED_TRACE(channel);
        EXPECT_NEAR(engine().GetChannelGain(channel), channel < 8 ? decibelsToGain(-1.0 - channel) : 1.0, 1e-6);
        EXPECT_NEAR(engine().GetChannelDelay(channel), channel < 8 ? 0.1 * (channel + 1) : 0.0, 1e-6);
    }
}

TEST_F(FilterParameterOnControlTest, TheGainSliderRampsTheSelectedChannelOverOneBlockAndNoOtherChannel)
{
    startWithQuad();
    ASSERT_TRUE(engine().IsGainDelayEnabled());
    waitForFilteredBlocks(4);

    view().RowPressed(2, {});
    view().gainSlider().setValue(-6.0, juce::sendNotificationSync);
    apctest::pumpUntil([] { return false; }, 300);
    const Recording recording = stopController();
    ASSERT_EQ(recording.channels, 4u);

    // The first frame where channel 2 leaves channel 0 lies in the block that ramps.
    const double target = decibelsToGain(-6.0);
    const std::size_t end = recording.signalEnd();
    std::size_t departs = 0;
    while (departs < end && std::abs(recording.at(departs, 2) - recording.at(departs, 0)) <= 1e-7)
        ++departs;
    ASSERT_LT(departs + 2 * kBlock, end) << "the move was not heard";
    ASSERT_GT(departs, 8 * kBlock) << "the move came before the steady blocks";

    // Channel 2 = g x channel 0 with g 1 before the block, a straight line
    // from 1 to the target across it (the engine's ramp: 1 + i x step), the
    // target after it. Which block: the one that fits.
    const auto modelError = [&](std::size_t blockStart) {
        double worst = 0.0;
        for (std::size_t frame = blockStart - 4 * kBlock; frame < std::min(end, blockStart + 16 * kBlock); ++frame)
        {
            double gain = frame < blockStart ? 1.0 : target;
            if (frame >= blockStart && frame < blockStart + kBlock)
                gain = 1.0 + (target - 1.0) * static_cast<double>(frame - blockStart) / kBlock;
            worst = std::max(worst, std::abs(recording.at(frame, 2) - gain * recording.at(frame, 0)));
        }
        return worst;
    };
    std::size_t rampStart = departs;
    double smallest = modelError(departs);
    for (std::size_t candidate = departs - std::min<std::size_t>(departs, kBlock - 1); candidate < departs; ++candidate)
        if (const double error = modelError(candidate); error < smallest)
        {
            smallest = error;
            rampStart = candidate;
        }
    EXPECT_LT(smallest, 2e-6) << "ramp from frame " << rampStart;
    EXPECT_EQ(rampStart % kBlock, 0u) << "the ramp starts at a block of the device";

    // After the ramp block channel 2 is 6 dB down; channel 1 is channel 0,
    // channel 3 stays 1 dB down, before and after.
    const std::size_t after = rampStart + kBlock;
    EXPECT_NEAR(recording.levelAgainstReference(2, after, end), -6.0, 1e-3);
    const std::size_t from = rampStart - 4 * kBlock;
    EXPECT_LT(recording.worstAgainstReference(1, 1.0, 0, from, end), 1e-7);
    EXPECT_LT(recording.worstAgainstReference(3, decibelsToGain(-1.0), 0, from, end), 1e-6);
    EXPECT_NEAR(recording.levelAgainstReference(3, from, end), -1.0, 1e-3);
    // And channel 0 is the application's sine through the DSP gain.
    EXPECT_NEAR(20.0 * std::log10(recording.rms(0, from, rampStart) / (kSineAmplitude / std::sqrt(2.0))), kDspGainDb,
                0.05);
}

TEST_F(FilterParameterOnControlTest, GainsAndDelaysSetInTheViewAreHeardAndComeBackAfterARestart)
{
    startWithQuad();
    waitForFilteredBlocks(4, 100);

    // Opened, adjusted (the centre 6 dB down, the right 1 ms late, 0.5 ms
    // typed for the LFE) and left.
    panel->OpenParameters(0);
    ASSERT_TRUE(apctest::pumpUntil([&] { return panel->GetPage() == FilterSetsComponent::Page::Parameters &&
                                                !panel->IsSliding(); }));
    view().RowPressed(2, {});
    view().gainSlider().setValue(-6.0, juce::sendNotificationSync);
    view().RowPressed(1, {});
    view().delaySlider().setValue(1.0, juce::sendNotificationSync);
    view().RowPressed(3, {});
    view().row(3).delayLabel().showEditor();
    view().row(3).delayLabel().getCurrentTextEditor()->setText("0.5", false);
    view().row(3).delayLabel().hideEditor(false);
    view().backButton().triggerClick();
    ASSERT_TRUE(apctest::pumpUntil([&] { return panel->GetPage() == FilterSetsComponent::Page::Slots; }));
    apctest::pumpUntil([] { return false; }, 300);

    struct Expected
    {
        double gainDb;
        std::size_t lag;  // frames behind channel 0
    };
    const auto expectHeard = [](const Recording& recording, const std::vector<Expected>& channels) {
        ASSERT_EQ(recording.channels, channels.size());
        // The last 100 ms of sound, all of it after the changes.
        const std::size_t end = recording.signalEnd();
        ASSERT_GT(end, std::size_t(kRate / 5));
        const std::size_t from = end - kRate / 10;
        for (uint32_t channel = 1; channel < channels.size(); ++channel)
        {
            SCOPED_TRACE(channel);
            const auto& expected = channels[channel];
            EXPECT_LT(recording.worstAgainstReference(channel, decibelsToGain(expected.gainDb), expected.lag, from, end),
                      1e-6);
        }
    };
    // 1 ms at 48 kHz is 48 frames, 0.5 ms 24.
    expectHeard(stopController(), { { 0.0, 0 }, { 0.0, 48 }, { -6.0, 0 }, { -1.0, 24 } });

    // The controller starts again: a new control and panel, reading "filter.settings".
    startController(4, true);
    EXPECT_EQ(view().row(1).delayLabel().getText(), "1.00");
    EXPECT_EQ(view().row(2).gainLabel().getText(), "-6.0");
    EXPECT_EQ(view().row(3).delayLabel().getText(), "0.50");
    EXPECT_NEAR(engine().GetChannelGain(2), decibelsToGain(-6.0), 1e-6);
    EXPECT_EQ(engine().GetChannelDelay(1), 1.0f);
    EXPECT_EQ(engine().GetChannelDelay(3), 0.5f);
    waitForFilteredBlocks(4);
    expectHeard(stopController(), { { 0.0, 0 }, { 0.0, 48 }, { -6.0, 0 }, { -1.0, 24 } });
}

}  // namespace
