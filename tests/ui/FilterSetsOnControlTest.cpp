// The filter sets panel on a processor control connected to the real daemon,
// with a simulated output device playing: what the slots select reaches the
// engine, in the coefficient set the slot's operating mode names.
#include "../apc/ApcSupport.h"

#include "FilterSetsSupport.h"

#include <cmath>

namespace {

class FilterSetsOnControlTest : public apctest::ApcFixture, public uitest::PanelHarness
{
protected:
    void SetUp() override
    {
        ApcFixture::SetUp();
        const auto command = juce::String("'" TAVRO_MAKE_FILTERS_PATH "' '") + folder.getFullPathName() + "' >/dev/null";
        ASSERT_EQ(std::system(command.toRawUTF8()), 0);  // "Desk", "Living room", "Studio 5.1"
        addSpeakers("Speakers");
        connectTo("Speakers");
        play();
    }
    tavro::filter::CFIIRFilter& collector() { return apc->impl()->collector; }
    TavroPlayThrough& engine() { return *apc->impl()->playThrough; }

    /// Whether the engine runs, on both channels at 48 kHz, the handles of `table`.
    bool engineRuns(const tavro::filter::FilterTable& table)
    {
        return apctest::waitUntil([&] {
            for (uint32_t channel = 0; channel < 2; ++channel)
                if (engine().CurrentFilter(channel, 48000) != table.at(channel).filters.at(48000))
                    return false;
            return true;
        });
    }
    void storeEntry(FilterSetsComponent& panel, const juce::String& filter, const char* entry)
    {
        panel.GetFilterSettings().setValue(filter, juce::parseXML(entry).get());
    }

    uitest::LookScope lookScope;
};

TEST_F(FilterSetsOnControlTest, AFilterChosenFromTheMenuRunsInTheSlotsOperatingMode)
{
    auto panel = makePanel(apc.get());
    struct Case
    {
        int mode;
        tavro::filter::InstalledKind kind;
    };
    for (const Case& c : { Case { 2, tavro::filter::InstalledKind::MinimumPhase },
                           Case { 1, tavro::filter::InstalledKind::NonMinimumPhase } })
    {
        SCOPED_TRACE(c.mode);
        panel->UnloadSlot(0, false);
        storeEntry(*panel, "Living room", ("<TavroProcessor OperatingMode=\"" + std::to_string(c.mode) + "\"/>").c_str());
        prompts->menuAnswers = { 2 };  // Desk, Living room, Studio 5.1
        panel->SlotClicked(0, false, false);
        ASSERT_EQ(panel->GetSlot(0).GetFilterName(), "Living room");
        EXPECT_EQ(collector().installedKind, c.kind);
        EXPECT_TRUE(engineRuns(c.kind == tavro::filter::InstalledKind::MinimumPhase ? collector().minimumPhaseTable
                                                                                    : collector().nonMinimumPhaseTable));
    }

    // Unloading the selected slot takes the filter out of the processor.
    panel->UnloadSlot(0, false);
    EXPECT_FALSE(engine().HasFilters());
    std::string name = "unchanged";
    bool minimumPhase = true;
    apc->getFilterState(name, minimumPhase);
    EXPECT_EQ(name, "");
}

TEST_F(FilterSetsOnControlTest, StartUpSelectsTheStoredSlotWithItsAdjustments)
{
    setSlotKeys({ "Desk.xml", {}, "Studio 5.1.xml" });
    tavroap::Settings::setSelectedSlot(2);
    auto panel = makePanel(apc.get());
    storeEntry(*panel, "Studio 5.1",
               "<TavroProcessor GainDelayEnabled=\"1\" OperatingMode=\"2\">"
               "<Channel_0 Gain=\"-6\" Delay=\"1.5\"/><Channel_1 Gain=\"-3\" Delay=\"0\"/></TavroProcessor>");
    panel->RestoreSelection();

    EXPECT_EQ(panel->GetSelectedSlot(), 2);
    EXPECT_EQ(events.calls, (std::vector<juce::String> { "changed 2", "selected 2 enabled" }));
    std::string name;
    bool minimumPhase = false;
    apc->getFilterState(name, minimumPhase);
    EXPECT_EQ(name, "Studio 5.1");
    EXPECT_TRUE(minimumPhase);
    EXPECT_TRUE(engineRuns(collector().minimumPhaseTable));
    EXPECT_NEAR(engine().GetChannelGain(0), std::pow(10.0f, -6.0f / 20.0f), 1e-5);
    EXPECT_NEAR(engine().GetChannelGain(1), std::pow(10.0f, -3.0f / 20.0f), 1e-5);
    EXPECT_EQ(engine().GetChannelDelay(0), 1.5f);
    EXPECT_TRUE(engine().IsGainDelayEnabled());
}

TEST_F(FilterSetsOnControlTest, AFilterWithoutTheStreamsRateIsLoadedDisabledAndReplacesTheOldOne)
{
    uitest::PanelHarness::writeFilter("Only44.xml", "Only 44.1", { 44100 });
    setSlotKeys({ "Living room.xml" });
    auto panel = makePanel(apc.get());
    panel->SlotClicked(0, false, false);
    ASSERT_TRUE(engineRuns(collector().nonMinimumPhaseTable));

    // The menu of slot 2: Desk, Living room (in slot 1), Only 44.1, Studio 5.1.
    prompts->menuAnswers = { 3 };
    panel->SlotClicked(1, false, false);
    auto& slot = panel->GetSlot(1);
    ASSERT_EQ(slot.GetFilterName(), "Only 44.1");
    EXPECT_TRUE(slot.IsSelected());
    EXPECT_FALSE(slot.isEnabled());
    EXPECT_EQ(slot.getTooltip(), FilterSlotComponent::UnsupportedRateTooltip(48000));
    EXPECT_EQ(events.calls.back(), "selected 1 disabled");
    // The selected slot's filter is the one in the processor (its 48 kHz plays unfiltered).
    std::string name;
    bool minimumPhase = false;
    apc->getFilterState(name, minimumPhase);
    EXPECT_EQ(name, "Only44");
    EXPECT_TRUE(apctest::waitUntil([&] { return engine().CurrentFilter(0, 48000) == nullptr; }));
}

}  // namespace
