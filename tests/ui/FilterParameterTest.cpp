// The Gain & Delay view of a filter slot without a processor control: the
// row selection, the sliders and typed delays, the operating-mode box, the
// rows the device has, the "Enabled" switch, Reset, and what is kept in
// "filter.settings" when the view is left.
#include "FilterSetsSupport.h"

#include "tavro/ui/FilterParameterComponent.h"

using namespace uitest;
using tavro::gallery::ExampleChannel;

namespace {

// Modifier sets for RowPressed. As the selection cases show, kNone replaces the selection with the
// pressed row, kControl toggles the row in or out, and kShift alone acts like a plain press.
const juce::ModifierKeys kNone;
const juce::ModifierKeys kControl(juce::ModifierKeys::ctrlModifier);
const juce::ModifierKeys kShift(juce::ModifierKeys::shiftModifier);

// Fixture over FilterSetsTest. Its helpers write a four-channel filter, open a slot's parameter
// view on a device of a given size, read every row's labels as one string and type a delay through
// a row's label editor.
class FilterParameterTest : public FilterSetsTest
{
protected:
    /// Four channels with gains -1 ... -4 dB and delays 0.5 ... 2 ms (switch on).
    void writeFourChannels(const juce::String& fileName = "Four.xml", const juce::String& name = "Four")
    {
        // Each channel is name, channel number, gain in dB and delay in ms. So row 2 ("Centre")
        // starts at -3.0 dB and 1.5 ms, the values the selection cases expect for that row.
        writeFilter(fileName, name, {},
                    { { "Left", 1, -1.0f, 0.5f }, { "Right", 2, -2.0f, 1.0f }, { "Centre", 3, -3.0f, 1.5f },
                      { "LFE", 4, -4.0f, 2.0f } });
    }

    /// Selects slot `slot` of `panel` on a device with `outputs` channels and returns its view.
    FilterParameterComponent& open(FilterSetsComponent& panel, int slot, int outputs)
    {
        // Both counts are set before SlotClicked so the returned view's rows already match
        // `outputs`. open is also used later to move to another slot of the same panel.
        panel.SetSlotChannelCount(outputs);
        panel.SetOutputChannelCount(outputs);
        panel.SlotClicked(slot, false, false);
        auto* view = panel.GetSlot(slot).GetParameterComponent();
        // A throw rather than an ASSERT lets this helper return a reference, since gtest's fatal
        // assertions can only be used in functions returning void.
        if (view == nullptr)
            throw std::runtime_error("no view");
        return *view;
    }

    // Builds "gain/delay" pairs for the first `rows` rows joined by spaces, e.g. "-1.0/0.50
    // -2.0/1.00" for two rows of Four.xml, so one comparison checks the text of every row at once.
    static juce::String rowTexts(FilterParameterComponent& view, int rows)
    {
        juce::StringArray texts;
        for (int index = 0; index < rows; ++index)
            texts.add(view.row(index).gainLabel().getText() + "/" + view.row(index).delayLabel().getText());
        return texts.joinIntoString(" ");
    }

    /// Types `text` into row `index`'s delay label as a user does (the editor, then leaving it).
    static void typeDelay(FilterParameterComponent& view, int index, const juce::String& text)
    {
        auto& label = view.row(index).delayLabel();
        // showEditor followed by hideEditor(false) is the path a user's edit takes. The false
        // keeps the typed text instead of discarding it, so the label commits it.
        label.showEditor();
        // In a void helper a failed ASSERT_NE returns from typeDelay only; the calling test
        // records the failure and goes on.
        ASSERT_NE(label.getCurrentTextEditor(), nullptr);
        label.getCurrentTextEditor()->setText(text, false);
        label.hideEditor(false);
    }
};

TEST_F(FilterParameterTest, PressesSelectRowsAndTheSelectionIsNeverEmpty)
{
    writeFourChannels();
    setSlotKeys({ "Four.xml" });
    auto panel = makePanel();
    auto& view = open(*panel, 0, 4);
    // The selection is a bitmask with bit n for row n. A view just opened has row 0 alone, so the
    // mask is 1.
    ASSERT_EQ(view.GetSelection(), 1u);

    struct Press
    {
        int row;
        juce::ModifierKeys modifiers;
    };
    struct Case
    {
        const char* what;
        std::vector<Press> presses;
        // Expected mask after the presses, e.g. 0b1010 for rows 1 and 3.
        uint32_t selection;
        double gain, delay;  // what the sliders show: the lowest selected row
    };
    // Cases run in order on one view, each starting from row 0 alone. Control on the only selected
    // row leaves it selected, so the mask never becomes empty. In the last case the device has
    // four outputs, so the presses on rows 5 and 6 change nothing and the mask stays 0b0010 from
    // row 1.
    const Case cases[] = {
        { "a click selects one row", { { 2, kNone } }, 0b0100, -3.0, 1.5 },
        { "Control adds a row", { { 1, kNone }, { 3, kControl } }, 0b1010, -2.0, 1.0 },
        { "Control on a selected row takes it away", { { 1, kNone }, { 3, kControl }, { 1, kControl } }, 0b1000,
          -4.0, 2.0 },
        { "Control on the only selected row keeps it", { { 2, kNone }, { 2, kControl } }, 0b0100, -3.0, 1.5 },
        { "the sliders show the lowest selected row", { { 3, kNone }, { 0, kControl } }, 0b1001, -1.0, 0.5 },
        { "Shift selects the row alone", { { 1, kNone }, { 3, kShift } }, 0b1000, -4.0, 2.0 },
        { "Shift with Control adds the row", { { 1, kNone }, { 2, kShift.withFlags(juce::ModifierKeys::ctrlModifier) } },
          0b0110, -2.0, 1.0 },
        { "a row the device lacks cannot be selected", { { 1, kNone }, { 5, kNone }, { 6, kControl } }, 0b0010, -2.0,
          1.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Without this reset each case would start from the previous case's selection.
        view.SelectRow(0);
        for (const auto& press : c.presses)
            view.RowPressed(press.row, press.modifiers);
        EXPECT_EQ(view.GetSelection(), c.selection);
        // Every row pressed here has a filter channel, so the sliders stay enabled whatever is
        // selected.
        EXPECT_TRUE(view.gainSlider().isEnabled());
        EXPECT_NEAR(view.gainSlider().getValue(), c.gain, 1e-6);
        EXPECT_NEAR(view.delaySlider().getValue(), c.delay, 1e-6);
    }

    // A press with the mouse anywhere on a row reaches the view: here on row
    // 2's delay label, with Control held.
    view.SelectRow(0);
    auto& label = view.row(2).delayLabel();
    // The event's component is row 2's delay label, not the view, and it carries Control. The view
    // must still find row 2 and add it to row 0, giving 0b0101.
    const juce::MouseEvent press(juce::Desktop::getInstance().getMainMouseSource(), { 5.0f, 5.0f }, kControl,
                                 juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f, &label, &label,
                                 juce::Time::getCurrentTime(), { 5.0f, 5.0f }, juce::Time::getCurrentTime(), 1, false);
    view.mouseDown(press);
    EXPECT_EQ(view.GetSelection(), 0b0101u);
}

TEST_F(FilterParameterTest, SlidersSetEverySelectedRowOfTheFilter)
{
    writeFourChannels();
    writeFilter("Stereo.xml", "Stereo", {}, { { "Left", 1, -1.0f, 0.0f }, { "Right", 2, 0.0f, 0.0f } });
    setSlotKeys({ "Four.xml", "Stereo.xml" });
    auto panel = makePanel();
    auto& view = open(*panel, 0, 4);
    auto& adjustments = panel->GetSlot(0).GetAdjustments();

    auto& gain = view.gainSlider();
    auto& delay = view.delaySlider();
    // Gain spans -20 to 0 dB in 0.1 steps. The delay is continuous over 0 to 20 ms, and a skew of
    // 0.5 gives the low delays more of the slider's travel.
    EXPECT_EQ(gain.getMinimum(), -20.0);
    EXPECT_EQ(gain.getMaximum(), 0.0);
    EXPECT_EQ(gain.getInterval(), 0.1);
    EXPECT_EQ(delay.getMinimum(), 0.0);
    EXPECT_EQ(delay.getMaximum(), 20.0);
    EXPECT_EQ(delay.getInterval(), 0.0);
    EXPECT_EQ(delay.getSkewFactor(), 0.5);
    EXPECT_EQ(gain.getSliderStyle(), juce::Slider::LinearVertical);

    view.RowPressed(0, kNone);
    view.RowPressed(1, kControl);
    // Each value goes to the slider, paired with the text both selected rows should then show.
    // -5.56 snaps to the 0.1 step as -5.6, -25 clamps to -20.0 and 3 clamps to 0.0; row 2, not
    // selected, keeps -3.0.
    const std::pair<double, const char*> gains[] = { { -7.5, "-7.5" }, { -5.56, "-5.6" }, { -25.0, "-20.0" },
                                                     { 3.0, "0.0" } };
    for (const auto& [moved, shown] : gains)
    {
        SCOPED_TRACE(moved);
        gain.setValue(moved, juce::sendNotificationSync);  // as a drag delivers it
        EXPECT_EQ(rowTexts(view, 3), juce::String(shown) + "/0.50 " + shown + "/1.00 -3.0/1.50");
        // The adjustments take the slider's snapped and clamped value as a float, not the value
        // passed to setValue.
        EXPECT_EQ(adjustments.rows[0].gainDb, static_cast<float>(gain.getValue()));
        EXPECT_EQ(adjustments.rows[1].gainDb, static_cast<float>(gain.getValue()));
        EXPECT_EQ(adjustments.rows[2].gainDb, -3.0f);
    }
    // The gain of 0.0 left by the last case stays. 3.333 ms shows as 3.33 in the labels but is
    // kept unrounded in the adjustments and the row delay.
    delay.setValue(3.333, juce::sendNotificationSync);
    EXPECT_EQ(rowTexts(view, 3), "0.0/3.33 0.0/3.33 -3.0/1.50");
    EXPECT_EQ(adjustments.rows[1].delayMs, 3.333f);
    EXPECT_EQ(view.GetRowDelay(0), 3.333f);

    // Rows beyond the filter's channels are not the filter's to adjust.
    auto& stereo = open(*panel, 1, 4);
    stereo.RowPressed(0, kNone);
    stereo.RowPressed(3, kControl);
    // Rows 0 and 3 are selected, but Stereo.xml has channels for rows 0 and 1 only. So -6 dB lands
    // on row 0 while row 3 keeps 0.0 in its label and in the adjustments.
    stereo.gainSlider().setValue(-6.0, juce::sendNotificationSync);
    EXPECT_EQ(rowTexts(stereo, 4), "-6.0/0.00 0.0/0.00 0.0/0.00 0.0/0.00");
    EXPECT_EQ(panel->GetSlot(1).GetAdjustments().rows[3].gainDb, 0.0f);
    // ... and a row without a channel leaves the sliders off.
    stereo.RowPressed(2, kNone);
    EXPECT_FALSE(stereo.gainSlider().isEnabled());
    EXPECT_FALSE(stereo.delaySlider().isEnabled());
}

TEST_F(FilterParameterTest, TypedDelaysAreLimitedAndGoToTheSelectedRows)
{
    writeFourChannels();
    setSlotKeys({ "Four.xml" });
    auto panel = makePanel();
    auto& view = open(*panel, 0, 4);
    auto& label = view.row(1).delayLabel();
    EXPECT_TRUE(label.isEditableOnSingleClick());
    EXPECT_FALSE(label.doesLossOfFocusDiscardChanges());

    // Cases run in order on row 1, so the empty text keeps the 7.50 typed before it. Values clamp
    // to 0 to 20 ms, "abc" and "inf" both give 0.00, "12,5" gives 12.00, and 0.005 ends as 0.01,
    // the value the slider also holds.
    const std::pair<const char*, const char*> typed[] = {
        { "25", "20.00" }, { "-3", "0.00" }, { "7.5", "7.50" }, { "", "7.50" },  // nothing typed: the delay stays
        { " 1.234 ", "1.23" }, { "abc", "0.00" }, { "12,5", "12.00" }, { "inf", "0.00" }, { "0.005", "0.01" },
    };
    view.RowPressed(1, kNone);
    for (const auto& [text, shown] : typed)
    {
        SCOPED_TRACE(text);
        typeDelay(view, 1, text);
        EXPECT_EQ(label.getText(), shown);
        // Formatting the stored row delay must give the same two-decimal text the label shows, so
        // label and stored value agree.
        EXPECT_EQ(FilterChannelComponent::FormatDelay(view.GetRowDelay(1)), shown);
        // The slider follows the typed row because row 1 is the only selection.
        EXPECT_NEAR(view.delaySlider().getValue(), juce::String(shown).getDoubleValue(), 1e-6);
    }

    // With rows 0 and 2 selected, a delay typed into row 2 goes to both, and
    // to the slot's adjustments; the other rows keep theirs.
    view.RowPressed(0, kNone);
    view.RowPressed(2, kControl);
    typeDelay(view, 2, "4.2");
    // Row 1 still holds 0.01 from the last typed case, and row 3 keeps its file value 2.00.
    EXPECT_EQ(rowTexts(view, 4), "-1.0/4.20 -2.0/0.01 -3.0/4.20 -4.0/2.00");
    const auto& adjustments = panel->GetSlot(0).GetAdjustments();
    EXPECT_EQ(adjustments.rows[0].delayMs, 4.2f);
    EXPECT_EQ(adjustments.rows[2].delayMs, 4.2f);
    EXPECT_EQ(adjustments.rows[3].delayMs, 2.0f);
}

TEST_F(FilterParameterTest, TheModeBoxOffersTheFiltersCoefficientSets)
{
    writeFilter("Both.xml", "Both");
    // The two trailing flags choose which coefficient sets a file has. As the cases show, Min.xml
    // offers only Minimum latency, Max.xml only Maximum performance and None.xml neither.
    writeFilter("Min.xml", "Min", {}, {}, false, true);
    writeFilter("Max.xml", "Max", {}, {}, true, false);
    writeFilter("None.xml", "None", {}, {}, false, false);
    setSlotKeys({ "Both.xml", "Min.xml", "Max.xml", "None.xml" });
    auto panel = makePanel();

    struct Case
    {
        int slot;
        const char* storedMode;  // OperatingMode in the entry, or null for none
        const char* items;
        int selected;
        const char* shown;
    };
    // Item ids follow the mode numbers, 1 for Maximum performance and 2 for Minimum latency, even
    // when only one item exists. On Min.xml a stored 1 finds no item and leaves id 0, while on
    // Both.xml a missing, 0 or negative mode falls back to id 1.
    const Case cases[] = {
        { 0, nullptr, "Maximum performance, Minimum latency", 1, "Maximum performance" },
        { 0, "0", "Maximum performance, Minimum latency", 1, "Maximum performance" },
        { 0, "-4", "Maximum performance, Minimum latency", 1, "Maximum performance" },
        { 0, "2", "Maximum performance, Minimum latency", 2, "Minimum latency" },
        { 1, "1", "Minimum latency", 0, "" },  // no item matches: no selection
        { 1, "2", "Minimum latency", 2, "Minimum latency" },
        { 2, "2", "Maximum performance", 0, "" },
        { 3, "1", "", 0, "(no choices)" },  // no coefficient sets of either kind
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String(c.slot) + " " + (c.storedMode != nullptr ? c.storedMode : "none"));
        auto& slot = panel->GetSlot(c.slot);
        // An entry with only an OperatingMode attribute, or none, is stored under the filter's
        // name for the slot to read when opened.
        auto entry = std::make_unique<juce::XmlElement>("TavroProcessor");
        if (c.storedMode != nullptr)
            entry->setAttribute("OperatingMode", c.storedMode);
        panel->GetFilterSettings().setValue(slot.GetFilterName(), entry.get());
        // Deselecting first means open selects the slot again rather than finding it already
        // selected, so each case starts from the entry just stored.
        panel->DeselectAll();
        auto& box = open(*panel, c.slot, 2).operatingModeBox();
        juce::StringArray items;
        for (int index = 0; index < box.getNumItems(); ++index)
            items.add(box.getItemText(index));
        EXPECT_EQ(items.joinIntoString(", "), c.items);
        EXPECT_EQ(box.getSelectedId(), c.selected);
        // With nothing selected the box paints its text for that case.
        EXPECT_EQ(box.getSelectedId() != 0 ? box.getText() : box.getTextWhenNothingSelected(), c.shown);
        // The slot's mode is the box's id, 0 when no item matches.
        EXPECT_EQ(slot.GetOperatingMode(), c.selected);
    }

    // The user's choice is the slot's operating mode.
    panel->DeselectAll();
    auto& view = open(*panel, 0, 2);
    // Synchronous notification updates the slot before the next line reads it.
    view.operatingModeBox().setSelectedId(2, juce::sendNotificationSync);
    EXPECT_EQ(panel->GetSlot(0).GetOperatingMode(), 2);
    EXPECT_EQ(panel->GetSlot(0).GetAdjustments().operatingMode, 2);
}

TEST_F(FilterParameterTest, RowsFollowTheDevicesChannelsAndTheSwitch)
{
    std::vector<ExampleChannel> eight;
    for (int channel = 1; channel <= 8; ++channel)
        eight.push_back({ "Ch " + juce::String(channel), channel, -1.0f, 0.0f });
    writeFilter("Eight.xml", "Eight", {}, eight);
    setSlotKeys({ "Eight.xml" });
    auto panel = makePanel();
    auto& view = open(*panel, 0, 8);
    // One character per row, "1" where the row is enabled. The strings compared below have eight
    // characters, and "11110000" means rows 0 to 3.
    const auto enabledRows = [&] {
        juce::String rows;
        for (int index = 0; index < FilterParameterComponent::kRowCount; ++index)
            rows << (view.row(index).isEnabled() ? "1" : "0");
        return rows;
    };
    ASSERT_TRUE(view.IsStageSwitchOn());
    EXPECT_EQ(enabledRows(), "11111111");

    struct Case
    {
        const char* what;
        std::vector<int> selectedBefore;  // pressed, the first plainly, the others with Control
        int outputs;
        const char* enabled;
        uint32_t selection;
    };
    // When the output count drops, selected rows the device lacks are dropped. If none remain, row
    // 0 is selected, even with no outputs, so the mask is never zero. Sixteen outputs still enable
    // only the eight rows.
    const Case cases[] = {
        { "a selection outside the device's channels moves to row 0", { 6 }, 4, "11110000", 0b0000'0001 },
        { "the rows the device has stay selected", { 6, 2 }, 4, "11110000", 0b0000'0100 },
        { "a mono device", { 3 }, 1, "10000000", 0b0000'0001 },
        { "no device", { 3 }, 0, "00000000", 0b0000'0001 },
        { "more channels than rows", { 7 }, 16, "11111111", 0b1000'0000 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Restoring eight outputs first makes every pressed row available, since presses on rows
        // the device lacks are ignored.
        panel->SetOutputChannelCount(8);
        view.RowPressed(c.selectedBefore.front(), kNone);
        for (std::size_t press = 1; press < c.selectedBefore.size(); ++press)
            view.RowPressed(c.selectedBefore[press], kControl);
        panel->SetOutputChannelCount(c.outputs);
        // The expected mask has the low `outputs` bits set, e.g. 4 gives 0b1111 and 0 gives 0. The
        // >= 32 branch avoids shifting a 32-bit value by its width, which C++ leaves undefined.
        EXPECT_EQ(view.GetAvailableMask(), c.outputs >= 32 ? ~0u : (1u << c.outputs) - 1u);
        EXPECT_EQ(enabledRows(), c.enabled);
        EXPECT_EQ(view.GetSelection(), c.selection);
        EXPECT_NEAR(view.row(7).getAlpha(), view.row(7).isEnabled() ? 1.0f : 0.5f, 0.01) << "a disabled row is half seen";
    }

    // Rows are numbered for the device's channels.
    panel->SetSlotChannelCount(2);
    // Numbering follows the slot's channel count, not the outputs. With two slot channels and the
    // sixteen outputs left by the last case, rows 0 and 1 are numbered and row 2 is not.
    EXPECT_TRUE(view.row(1).IsNumbered());
    EXPECT_FALSE(view.row(2).IsNumbered());

    // The switch off disables every row and both sliders; on, the device's rows come back.
    panel->SetOutputChannelCount(8);
    // The switch reports its new state only after the message loop runs, so events are pumped
    // until it reads off, with 2000 as the limit, before checking.
    view.stageSwitch().triggerClick();
    pumpUntil([&] { return !view.IsStageSwitchOn(); }, 2000);
    EXPECT_EQ(enabledRows(), "00000000");
    EXPECT_FALSE(view.gainSlider().isEnabled());
    EXPECT_FALSE(view.delaySlider().isEnabled());
    EXPECT_FALSE(panel->GetSlot(0).GetAdjustments().gainDelayEnabled);
    // A device change while the switch is off keeps every row disabled. Turning it on then enables
    // just the three rows the new device has.
    panel->SetOutputChannelCount(3);
    EXPECT_EQ(enabledRows(), "00000000") << "a device change while off";
    EXPECT_FALSE(view.gainSlider().isEnabled());
    view.stageSwitch().triggerClick();
    pumpUntil([&] { return view.IsStageSwitchOn(); }, 2000);
    EXPECT_EQ(enabledRows(), "11100000");
    EXPECT_TRUE(view.gainSlider().isEnabled());
    EXPECT_TRUE(panel->GetSlot(0).GetAdjustments().gainDelayEnabled);
}

TEST_F(FilterParameterTest, AFilterWithoutGainsOrDelaysStartsSwitchedOff)
{
    // Channels given only a name and number, with no gain or delay; this is the case that opens
    // the view with the stage off.
    writeFilter("Flat.xml", "Flat", {}, { { "Left", 1 }, { "Right", 2 } });
    setSlotKeys({ "Flat.xml" });
    auto panel = makePanel();
    auto& view = open(*panel, 0, 2);
    EXPECT_FALSE(view.IsStageSwitchOn());
    EXPECT_EQ(view.stageSwitch().getPosition(), 0);
    EXPECT_FALSE(view.row(0).isEnabled());
    EXPECT_FALSE(view.gainSlider().isEnabled());
    // stageEnabled takes the slot's filter info along with the adjustments, and here reports the
    // stage off like the switch.
    EXPECT_FALSE(panel->GetSlot(0).GetAdjustments().stageEnabled(*panel->GetSlot(0).GetInfo()));
}

TEST_F(FilterParameterTest, ResetShowsTheFilesValuesAndStoresNothing)
{
    writeFourChannels();
    setSlotKeys({ "Four.xml" });
    auto panel = makePanel();
    auto& view = open(*panel, 0, 4);
    ASSERT_EQ(view.stageSwitch().getPosition(), OnOffButtonComponent::kStepCount) << "shown at once, not sliding";
    // The entry is captured before any change, so the last check can show that neither the edits
    // nor Reset wrote to "filter.settings".
    const auto stored = panel->GetFilterSettings().getValue("Four");

    view.RowPressed(1, kNone);
    view.RowPressed(3, kControl);
    view.gainSlider().setValue(-12.0, juce::sendNotificationSync);
    view.delaySlider().setValue(9.0, juce::sendNotificationSync);
    view.stageSwitch().triggerClick();
    pumpUntil([&] { return !view.IsStageSwitchOn(); }, 2000);

    // Reset returns to the file's values: every row's gain and delay, row 0 alone selected, and
    // the switch on, which needs the message loop to show.
    view.resetButton().triggerClick();
    pumpUntil([&] { return view.IsStageSwitchOn(); }, 2000);
    EXPECT_EQ(rowTexts(view, 4), "-1.0/0.50 -2.0/1.00 -3.0/1.50 -4.0/2.00");
    EXPECT_EQ(view.GetSelection(), 1u);
    EXPECT_TRUE(view.IsStageSwitchOn());
    EXPECT_TRUE(view.row(3).isEnabled());
    // The gain slider follows row 0, the selection after Reset, so it shows -1.0.
    EXPECT_NEAR(view.gainSlider().getValue(), -1.0, 1e-6);
    const auto& adjustments = panel->GetSlot(0).GetAdjustments();
    EXPECT_EQ(adjustments.rows[3].gainDb, -4.0f);
    EXPECT_TRUE(adjustments.gainDelayEnabled);
    EXPECT_EQ(panel->GetFilterSettings().getValue("Four"), stored) << "stored when the view is left";
}

TEST_F(FilterParameterTest, LeavingTheViewStoresWhatItShowsForTheNextOpeningAndStart)
{
    writeFourChannels();
    writeFilter("Desk.xml", "Desk");
    setSlotKeys({ "Four.xml", "Desk.xml" });
    {
        auto panel = makePanel();
        auto& view = open(*panel, 0, 4);
        // OpenParameters slides to the parameters page, so the checks wait until the slide has
        // ended.
        panel->OpenParameters(0);
        ASSERT_TRUE(pumpUntil([&] { return !panel->IsSliding(); }, 3000));
        ASSERT_EQ(panel->GetPage(), FilterSetsComponent::Page::Parameters);
        EXPECT_TRUE(view.isVisible());
        // The event names the slot index and the filter's name.
        EXPECT_EQ(events.calls.back(), "page opened 0 Four");

        view.RowPressed(2, kNone);
        view.gainSlider().setValue(-9.5, juce::sendNotificationSync);
        typeDelay(view, 2, "6.25");
        view.operatingModeBox().setSelectedId(2, juce::sendNotificationSync);
        view.backButton().triggerClick();
        ASSERT_TRUE(pumpUntil([&] { return panel->GetPage() == FilterSetsComponent::Page::Slots && !panel->IsSliding(); },
                              3000));
        EXPECT_EQ(events.calls.back(), "page closed");
        const auto entry = panel->GetFilterSettings().getXmlValue("Four");
        ASSERT_NE(entry, nullptr);
        // Rows are stored as Channel_n children counted from 0, so row 2 is Channel_2. Numbers are
        // written as plain text such as -9.5 and 6.25.
        EXPECT_EQ(entry->getChildByName("Channel_2")->getStringAttribute("Gain"), "-9.5");
        EXPECT_EQ(entry->getChildByName("Channel_2")->getStringAttribute("Delay"), "6.25");
        EXPECT_EQ(entry->getIntAttribute("OperatingMode"), 2);
        EXPECT_TRUE(entry->getBoolAttribute("GainDelayEnabled"));

        // Reopened: the same values.
        panel->OpenParameters(0);
        ASSERT_TRUE(pumpUntil([&] { return !panel->IsSliding(); }, 3000));
        EXPECT_EQ(rowTexts(*panel->GetSlot(0).GetParameterComponent(), 4), "-1.0/0.50 -2.0/1.00 -9.5/6.25 -4.0/2.00");
        panel->ClosePage();
        ASSERT_TRUE(pumpUntil([&] { return !panel->IsSliding(); }, 3000));

        // Another slot, then back: the view is made again from "filter.settings".
        panel->SlotClicked(1, false, false);
        auto& again = open(*panel, 0, 4);
        EXPECT_EQ(rowTexts(again, 4), "-1.0/0.50 -2.0/1.00 -9.5/6.25 -4.0/2.00");
        EXPECT_EQ(again.GetOperatingMode(), 2);
    }
    // A new start reads them back.
    auto panel = makePanel();
    auto& view = open(*panel, 0, 4);
    EXPECT_EQ(rowTexts(view, 4), "-1.0/0.50 -2.0/1.00 -9.5/6.25 -4.0/2.00");
    EXPECT_EQ(panel->GetSlot(0).GetOperatingMode(), 2);
}

TEST_F(FilterParameterTest, AFilterWithMoreThanEightChannelsShowsAndStoresTheFirstEight)
{
    std::vector<ExampleChannel> ten;
    for (int channel = 1; channel <= 10; ++channel)
        ten.push_back({ "Ch " + juce::String(channel), channel, -static_cast<float>(channel), 0.0f });
    writeFilter("Ten.xml", "Ten", {}, ten);
    setSlotKeys({ "Ten.xml" });
    auto panel = makePanel();
    // The user's own values for channels 8 and 9, kept as they are.
    auto entry = panel->GetFilterSettings().getXmlValue("Ten");
    ASSERT_NE(entry, nullptr);
    // Channel_9 is the tenth channel, which no row shows. Its hand-set -0.5 must survive the save
    // below.
    entry->getChildByName("Channel_9")->setAttribute("Gain", "-0.5");
    panel->GetFilterSettings().setValue("Ten", entry.get());

    // The device has sixteen outputs, but the view has eight rows. So rows 0 to 7 show channels 1
    // to 8, and the adjustments keep eight gains.
    auto& view = open(*panel, 0, 16);
    EXPECT_EQ(view.row(7).GetChannelName(), "Ch 8");
    EXPECT_EQ(rowTexts(view, 8), "-1.0/0.00 -2.0/0.00 -3.0/0.00 -4.0/0.00 -5.0/0.00 -6.0/0.00 -7.0/0.00 -8.0/0.00");
    EXPECT_EQ(panel->GetSlot(0).GetAdjustments().gains(*panel->GetSlot(0).GetInfo()).size(), 8u);

    view.RowPressed(7, kNone);
    view.gainSlider().setValue(-1.0, juce::sendNotificationSync);
    // Saving directly, without leaving the view, stores the current adjustments.
    panel->GetSlot(0).SaveParameters();
    const auto saved = panel->GetFilterSettings().getXmlValue("Ten");
    // Only the shown rows are rewritten: Channel_7 takes -1, while Channel_8 keeps the file's -9
    // and Channel_9 the -0.5 set above. Numbers are written without trailing zeros, "-1" rather
    // than "-1.0".
    EXPECT_EQ(saved->getChildByName("Channel_7")->getStringAttribute("Gain"), "-1");
    EXPECT_EQ(saved->getChildByName("Channel_8")->getStringAttribute("Gain"), "-9");
    EXPECT_EQ(saved->getChildByName("Channel_9")->getStringAttribute("Gain"), "-0.5");
}

}  // namespace
