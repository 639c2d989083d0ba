// The filter sets panel and its slots without a processor control: the
// filter menu (as data), loading, replacing and unloading slots, the slot
// keys, the rates and their support, "filter.settings", the filter folder's
// cache and the page slides.
#include "FilterSetsSupport.h"

#include "tavro/ui/FilterMenu.h"

#include <fstream>

using namespace uitest;
using tavro::ui::FilterMenuEntry;

namespace {

// Table of folder names against the menu text they must give: IDs count the names from 1 in the
// order given, a run of adjacent names with the same text before a colon becomes one submenu, and
// the run ends at the first name without that prefix.
TEST(FilterMenuTest, RunsOfColonPrefixedNamesBecomeSubmenus)
{
    // One case: a trace label, the names in menu order, per-name loaded flags (empty when nothing
    // is loaded) and the expected text from describe.
    struct Case
    {
        const char* what;
        juce::StringArray names;
        std::vector<bool> loaded;
        const char* menu;
    };
    // As the cases show, the submenu title keeps the colon ("Room:") when the run's names use ":
    // ", and drops it ("Room") when a name lacks the space. A name that is only the prefix keeps
    // its whole text as the item, and an empty list gives one disabled placeholder item.
    const Case cases[] = {
        { "empty folder", {}, {}, "100: No filters available (off)\n" },
        { "a run at the end", { "Desk", "Living room", "Room: Music", "Room: Night" }, {},
          "1: Desk\n2: Living room\nRoom: >\n  3: Music\n  4: Night\n" },
        { "a run at the start, then a single name", { "A: one", "A: two", "B" }, {},
          "A: >\n  1: one\n  2: two\n3: B\n" },
        { "no colon, no run", { "Studio A", "Studio B" }, {}, "1: Studio A\n2: Studio B\n" },
        { "colon without space", { "Room:Music", "Room:Night" }, {}, "Room >\n  1: Music\n  2: Night\n" },
        { "names sharing letters after the colon keep them", { "Room: Movie", "Room: Music", "Room: Night" }, {},
          "Room: >\n  1: Movie\n  2: Music\n  3: Night\n" },
        { "a name that is only the prefix keeps its text", { "Room:", "Room: Night" }, {},
          "Room >\n  1: Room:\n  2: Night\n" },
        { "loaded filters are ticked and disabled, in submenus too", { "Desk", "Room: Music", "Room: Night" },
          { true, false, true }, "1: Desk [x] (off)\nRoom: >\n  2: Music\n  3: Night [x] (off)\n" },
    };
    // SCOPED_TRACE labels any failure with the case's description.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tavro::ui::describe(tavro::ui::buildFilterMenu(c.names, c.loaded)), c.menu);
    }
    // Three names give two top-level popup items: the "Room:" submenu counts as one, and Z is the
    // other.
    const auto popup = tavro::ui::toPopupMenu(tavro::ui::buildFilterMenu({ "Room: Music", "Room: Night", "Z" }, {}));
    EXPECT_EQ(popup.getNumItems(), 2);
}

// Of the nine folder entries written here, only four reach the menu. Shadowed.xml is hidden by
// Shadowed.filter, Notes.txt has an extension that is not loaded, Nameless.xml has an empty
// project name, Broken.xml is cut off mid-element, and Folder.xml is a directory. The four are
// sorted by project name ignoring case, so "kitchen" comes before "Living room".
TEST_F(FilterSetsTest, MenuListsTheFolderFilesThatReadAsFiltersSortedWithoutRegardToCase)
{
    writeFilter("b.xml", "bedroom");
    writeFilter("Living.filter", "Living room");
    writeFilter("Kitchen.xml", "kitchen");
    writeFilter("Shadowed.filter", "Shadow (filter)");
    writeFilter("Shadowed.xml", "Shadow (xml)");  // "Shadowed" loads the .filter file
    writeFilter("Notes.txt", "Text file");        // not a name the processor control loads
    writeFilter("Nameless.xml", "");              // no project name
    // Written by hand rather than through writeFilter, so the XML stays unterminated.
    std::ofstream((folder.getFullPathName() + "/Broken.xml").toStdString()) << "<Tavro><Kesta ProjectName=\"Broken\">";
    folder.getChildFile("Folder.xml").createDirectory();

    auto panel = makePanel();
    // files is filled in menu order, so menu ID n maps to files[n - 1]: ID 3 ("Living room") is
    // files[2].
    std::vector<tavro::ui::FilterCatalogue::Entry> files;
    EXPECT_EQ(tavro::ui::describe(panel->BuildFilterMenu(0, &files)),
              "1: bedroom\n2: kitchen\n3: Living room\n4: Shadow (filter)\n");
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(files[2].file.getFileName(), "Living.filter");
}

// Slot 0 holds Desk, so slot 1's menu shows Desk ticked and disabled. Answering its ID anyway must
// still leave slot 1 empty.
TEST_F(FilterSetsTest, AFilterInOneSlotIsTickedAndDisabledInAnotherSlotsMenu)
{
    writeFilter("Desk.xml", "Desk");
    writeFilter("Living room.xml", "Living room");
    setSlotKeys({ "Desk.xml" });
    auto panel = makePanel();
    EXPECT_EQ(tavro::ui::describe(panel->BuildFilterMenu(1)), "1: Desk [x] (off)\n2: Living room\n");

    // Chosen anyway (a menu would not let it be): nothing happens.
    prompts->menuAnswers = { 1 };
    panel->SlotClicked(1, false, false);
    EXPECT_TRUE(panel->GetSlot(1).IsEmpty());
}

// Walks one slot through load, replace and dismiss, checking the slot's labels, its stored key,
// the stored selection and the listener calls in order.
TEST_F(FilterSetsTest, ChoosingFromTheMenuLoadsSelectsAndStoresTheSlot)
{
    writeFilter("Desk.xml", "Desk");
    writeFilter("Living room.xml", "Living room", { 44100, 48000 });
    auto panel = makePanel();
    ASSERT_TRUE(panel->GetSlot(2).IsEmpty());
    EXPECT_FALSE(panel->GetUnloadButton(2).isEnabled());

    // A press on an empty slot shows the menu.
    prompts->menuAnswers = { 2 };
    // Answer 2 picks "Living room", the second entry in sorted order.
    panel->SlotClicked(2, false, false);
    ASSERT_EQ(prompts->menus.size(), 1u);
    EXPECT_EQ(prompts->menus[0], "1: Desk\n2: Living room\n");
    auto& slot = panel->GetSlot(2);
    EXPECT_EQ(slot.GetFilterName(), "Living room");
    // The two rates given to writeFilter are shown in kilohertz; the default filter has two
    // channels.
    EXPECT_EQ(slot.ratesLabel().getText(), "44.1 & 48KHz");
    EXPECT_EQ(slot.channelCountLabel().getText(), "2");
    EXPECT_TRUE(slot.IsSelected());
    EXPECT_EQ(panel->GetSelectedSlot(), 2);
    EXPECT_TRUE(panel->GetUnloadButton(2).isEnabled());
    EXPECT_EQ(tavroap::Settings::slotFile(2), "Living room.xml");
    EXPECT_EQ(tavroap::Settings::selectedSlot(), 2);
    // A first load reports the activation before the selection.
    EXPECT_EQ(events.calls, (std::vector<juce::String> { "activated 2", "selected 2 enabled" }));
    EXPECT_TRUE(prompts->questions.empty());

    // Right-click on the loaded slot: another filter replaces it without a question.
    events.calls.clear();
    prompts->menuAnswers = { 1 };
    // Replacing reports the slot disabled first, then activated, then enabled again.
    panel->SlotClicked(2, false, true);
    // The slot's current filter is ticked and disabled, so only Desk (ID 1) can be chosen.
    EXPECT_EQ(prompts->menus.back(), "1: Desk\n2: Living room [x] (off)\n");
    EXPECT_EQ(slot.GetFilterName(), "Desk");
    EXPECT_TRUE(prompts->questions.empty());
    EXPECT_EQ(tavroap::Settings::slotFile(2), "Desk.xml");
    EXPECT_EQ(events.calls,
              (std::vector<juce::String> { "selected 2 disabled", "activated 2", "selected 2 enabled" }));

    // Dismissing the menu changes nothing.
    prompts->menuAnswers = { 0 };
    // 0 is the answer for a dismissed menu; ScriptedPrompts also returns it when its queue is
    // empty.
    panel->SlotClicked(2, false, true);
    EXPECT_EQ(slot.GetFilterName(), "Desk");
}

TEST_F(FilterSetsTest, UnloadAsksAndCancelChangesNothing)
{
    writeFilter("Desk.xml", "Desk");
    setSlotKeys({ {}, "Desk.xml" });
    auto panel = makePanel();
    // A plain click on a loaded slot selects it; the calls this makes are cleared so that only the
    // unload's calls are checked.
    panel->SlotClicked(1, false, false);
    ASSERT_TRUE(panel->GetSlot(1).IsSelected());
    events.calls.clear();

    prompts->confirmAnswers = { false };
    panel->GetUnloadButton(1).triggerClick();
    // triggerClick delivers the click through the message loop, so messages are pumped until the
    // question has been asked.
    pumpUntil([&] { return !prompts->questions.empty(); }, 2000);
    ASSERT_EQ(prompts->questions.size(), 1u);
    // The slot is index 1 in code but is numbered 2 in the question text.
    EXPECT_EQ(prompts->questions[0], "Tavro Audio Processor: Are you sure you want to unload slot 2 (Desk) ?");
    EXPECT_EQ(panel->GetSlot(1).GetFilterName(), "Desk");
    EXPECT_TRUE(panel->GetSlot(1).IsSelected());
    EXPECT_EQ(tavroap::Settings::slotFile(1), "Desk.xml");
    EXPECT_TRUE(events.calls.empty());

    prompts->confirmAnswers = { true };
    // With a yes queued, UnloadSlot empties the slot, clears its key and reports the selection
    // disabled.
    panel->UnloadSlot(1, true);
    EXPECT_TRUE(panel->GetSlot(1).IsEmpty());
    EXPECT_FALSE(panel->GetSlot(1).IsSelected());
    EXPECT_TRUE(panel->GetSlot(1).clickToLoadLabel().isVisible());
    EXPECT_FALSE(panel->GetSlot(1).parametersButton().isEnabled());
    EXPECT_FALSE(panel->GetUnloadButton(1).isEnabled());
    EXPECT_EQ(tavroap::Settings::slotFile(1), "");
    EXPECT_EQ(events.calls, (std::vector<juce::String> { "selected 1 disabled" }));
}

TEST_F(FilterSetsTest, AFileThatFailsToLoadLeavesTheSlotEmptyWithAMessage)
{
    writeFilter("Desk.xml", "Desk");
    writeFilter("Living room.xml", "Living room");
    setSlotKeys({ "Desk.xml" });
    auto panel = makePanel();
    // The chosen file breaks between the menu's listing and the load.
    prompts->menuAnswers = { 2 };
    // The hook runs inside showFilterMenu, after the menu has been described and before answer 2
    // ("Living room") is returned.
    prompts->beforeAnswer = [&] {
        folder.getChildFile("Living room.xml").replaceWithText("<Tavro><Kesta>");
    };
    // A right-click on slot 0, which holds Desk. The slot is emptied before the new file is read,
    // so the failure leaves it empty with its key cleared and shows one message.
    panel->SlotClicked(0, false, true);
    EXPECT_EQ(prompts->messages, (std::vector<juce::String> { "Tavro Audio Processor: Selected filter failed to load" }));
    EXPECT_TRUE(panel->GetSlot(0).IsEmpty()) << "emptied first, and stays empty";
    EXPECT_EQ(tavroap::Settings::slotFile(0), "");
}

TEST_F(FilterSetsTest, SlotKeysRestoreTheSlotsAndAVanishedFileLeavesItsKey)
{
    writeFilter("Desk.xml", "Desk");
    writeFilter("Studio.xml", "Studio 5.1");
    setSlotKeys({ "Desk.xml", "Gone.xml", "../Outside.xml", "Studio.xml" });
    // The file really exists before the panel reads the keys, so the empty slot 2 is caused by the
    // folder rule and not by a missing file.
    writeFilter("../Outside.xml", "Outside");
    auto panel = makePanel();
    EXPECT_EQ(panel->GetSlot(0).GetFilterName(), "Desk");
    EXPECT_TRUE(panel->GetSlot(1).IsEmpty());
    EXPECT_TRUE(panel->GetSlot(2).IsEmpty()) << "only files in the Filters folder";
    EXPECT_EQ(panel->GetSlot(3).GetFilterName(), "Studio 5.1");
    EXPECT_EQ(tavroap::Settings::slotFile(1), "Gone.xml") << "the key is kept";
    EXPECT_FALSE(panel->GetUnloadButton(1).isEnabled());
    EXPECT_TRUE(panel->GetUnloadButton(3).isEnabled());

    // Each case pairs a stored selection with the selection RestoreSelection must apply and the
    // last listener call. None (-1), an empty slot (1) and 7 all end with no selection, reported
    // disabled. Loaded slot 3 is selected and reported enabled.
    struct Case
    {
        int stored;
        int selected;
        const char* told;
    };
    const Case cases[] = { { -1, -1, "selected -1 disabled" }, { 1, -1, "selected -1 disabled" },
                           { 7, -1, "selected -1 disabled" }, { 3, 3, "selected 3 enabled" } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.stored);
        events.calls.clear();
        // Each case starts with nothing selected, so the restore alone decides the result.
        panel->DeselectAll();
        tavroap::Settings::setSelectedSlot(c.stored);
        panel->RestoreSelection();
        EXPECT_EQ(panel->GetSelectedSlot(), c.selected);
        ASSERT_FALSE(events.calls.empty());
        EXPECT_EQ(events.calls.back(), c.told);
    }
}

// FormatRates sorts the rates and writes each in kilohertz without trailing zeros (22050 gives
// 22.05, 48000 gives 48). It joins all but the last with commas, puts " & " before the last, and
// writes the unit once.
TEST_F(FilterSetsTest, RatesAreShownInKilohertzAndAMissingRateDisablesTheSlot)
{
    const std::pair<std::vector<int32_t>, const char*> texts[] = {
        { { 44100, 48000 }, "44.1 & 48KHz" },     { { 44100, 48000, 96000 }, "44.1, 48 & 96KHz" },
        { { 96000, 88200 }, "88.2 & 96KHz" },     { { 22050 }, "22.05KHz" },
        { { 48000 }, "48KHz" },                   { { 44100, 48000, 88200, 96000 }, "44.1, 48, 88.2 & 96KHz" },
    };
    for (const auto& [rates, text] : texts)
        EXPECT_EQ(FilterSlotComponent::FormatRates(rates), text);

    // Slot 0 supports only 44.1 and 48 kHz; slot 2 supports every rate.
    writeFilter("Living room.xml", "Living room", { 44100, 48000 });
    writeFilter("All.xml", "All rates");
    setSlotKeys({ "Living room.xml", {}, "All.xml" });
    auto panel = makePanel();
    // Selects slot 0, so SampleRateChanged reports on it.
    panel->SlotClicked(0, false, false);
    auto& slot = panel->GetSlot(0);

    // Per rate: whether slot 0 stays enabled and what SampleRateChanged returns. 96000 and 88200
    // are not in its list, 48000 is, and 0 leaves the slot enabled too.
    struct Case
    {
        uint32_t rate;
        bool enabled;
        bool result;
    };
    const Case cases[] = { { 96000, false, false }, { 48000, true, true }, { 88200, false, false }, { 0, true, true } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.rate);
        events.calls.clear();
        EXPECT_EQ(panel->SampleRateChanged(c.rate), c.result);
        EXPECT_EQ(slot.isEnabled(), c.enabled);
        // A disabled slot's tooltip names the rate; an enabled slot has no tooltip.
        EXPECT_EQ(slot.getTooltip(), c.enabled ? juce::String() : FilterSlotComponent::UnsupportedRateTooltip(c.rate));
        EXPECT_TRUE(panel->GetSlot(2).isEnabled()) << "the other filter has every rate";
        // Every rate change reports the selected slot once, as enabled or disabled to match the
        // rate.
        EXPECT_EQ(events.calls, std::vector<juce::String> { c.enabled ? "selected 0 enabled" : "selected 0 disabled" });
    }
    EXPECT_EQ(FilterSlotComponent::UnsupportedRateTooltip(96000),
              "Filter does not support current sample rate 96000 Hz. \n\nUse 'tavro-devctl set-format' to change "
              "sample rate of Tavro Audio Processor");

    // With nothing selected, the call returns false whatever the rate.
    panel->DeselectAll();
    EXPECT_FALSE(panel->SampleRateChanged(48000)) << "no slot selected";
}

// Loading stores a TavroProcessor entry under the project name, with zero-based Channel_n children
// copying each channel's gain and delay from the file. GainDelayEnabled is false when every value
// is zero (Flat) and true otherwise (Tuned).
TEST_F(FilterSetsTest, LoadingCreatesTheFiltersEntryOnce)
{
    writeFilter("Flat.xml", "Flat", {}, { { "Left", 1, 0.0f, 0.0f }, { "Right", 2, 0.0f, 0.0f } });
    writeFilter("Tuned.xml", "Tuned", {}, { { "Left", 1, -1.5f, 0.0f }, { "Right", 2, 0.0f, 0.25f } });
    setSlotKeys({ "Flat.xml", "Tuned.xml" });
    {
        // This panel lives only inside the block; the panel made after it must find the changed
        // entry from the file on disk.
        auto panel = makePanel();
        auto& settings = panel->GetFilterSettings();
        const auto flat = settings.getXmlValue("Flat");
        ASSERT_NE(flat, nullptr);
        EXPECT_EQ(flat->getTagName(), "TavroProcessor");
        EXPECT_FALSE(flat->getBoolAttribute("GainDelayEnabled", true));
        const auto tuned = settings.getXmlValue("Tuned");
        ASSERT_NE(tuned, nullptr);
        EXPECT_TRUE(tuned->getBoolAttribute("GainDelayEnabled"));
        ASSERT_NE(tuned->getChildByName("Channel_1"), nullptr);
        EXPECT_EQ(tuned->getChildByName("Channel_0")->getStringAttribute("Gain"), "-1.5");
        EXPECT_EQ(tuned->getChildByName("Channel_1")->getStringAttribute("Delay"), "0.25");

        // A stored entry is the user's: loading again leaves it.
        auto changed = std::make_unique<juce::XmlElement>(*tuned);
        // OperatingMode 2 marks the entry as changed, and the second panel's load must not
        // overwrite it.
        changed->setAttribute("OperatingMode", 2);
        settings.setValue("Tuned", changed.get());
    }
    ASSERT_TRUE(folder.getChildFile("filter.settings").existsAsFile()) << "written at once";
    auto panel = makePanel();
    EXPECT_EQ(panel->GetFilterSettings().getXmlValue("Tuned")->getIntAttribute("OperatingMode"), 2);
}

// Each case stores an entry (or keeps the one made on loading), rebuilds the view, then checks row
// 0, the switch, the stage and the mode. Values missing from an entry fall back to the file: an
// entry with only OperatingMode keeps -1.5 and 0.5 with the switch off. In these cases the stage
// is on only when the switch is on and some value is non-zero, so all-zero rows leave it off.
TEST_F(FilterSetsTest, AdjustmentsComeFromTheFileAndTheStoredEntry)
{
    writeFilter("Both.xml", "Both", {}, { { "Left", 1, -1.5f, 0.5f }, { "Right", 2, 0.0f, 0.0f } });
    // MinOnly has only the minimum-phase flag set; per the cases, a stored mode 1 becomes 0 for it
    // while a stored mode 2 is kept.
    writeFilter("MinOnly.xml", "MinOnly", {}, {}, false, true);
    setSlotKeys({ "Both.xml", "MinOnly.xml" });
    auto panel = makePanel();

    struct Case
    {
        int slot;
        const char* entry;  // stored under the project name, or null for none
        float gain0, delay0;
        bool switchOn, stageOn;
        int mode;
    };
    const Case cases[] = {
        { 0, nullptr, -1.5f, 0.5f, true, true, 1 },  // the entry made on loading
        { 0, "<TavroProcessor OperatingMode=\"0\"/>", -1.5f, 0.5f, false, false, 1 },
        { 0, "<TavroProcessor GainDelayEnabled=\"1\" OperatingMode=\"2\"><Channel_0 Gain=\"-6\" Delay=\"2\"/></TavroProcessor>",
          -6.0f, 2.0f, true, true, 2 },
        { 0, "<TavroProcessor GainDelayEnabled=\"1\"><Channel_0 Gain=\"0\" Delay=\"0\"/></TavroProcessor>", 0.0f, 0.0f,
          true, false, 1 },
        { 1, "<TavroProcessor OperatingMode=\"1\"/>", 0.0f, 0.0f, false, false, 0 },  // no matching mode
        { 1, "<TavroProcessor OperatingMode=\"2\"/>", 0.0f, 0.0f, false, false, 2 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.entry != nullptr ? c.entry : "made on loading");
        auto& slot = panel->GetSlot(c.slot);
        // Stored under the slot's filter name, which is the project name.
        if (c.entry != nullptr)
            panel->GetFilterSettings().setValue(slot.GetFilterName(), juce::parseXML(c.entry).get());
        // The adjustments are read when the view is made, so each case rebuilds the view after
        // changing the entry.
        slot.MakeParameterView();
        const auto& adjustments = slot.GetAdjustments();
        EXPECT_EQ(adjustments.rows[0].gainDb, c.gain0);
        EXPECT_EQ(adjustments.rows[0].delayMs, c.delay0);
        EXPECT_EQ(adjustments.gainDelayEnabled, c.switchOn);
        EXPECT_EQ(adjustments.stageEnabled(*slot.GetInfo()), c.stageOn);
        EXPECT_EQ(slot.GetOperatingMode(), c.mode);
    }

    // Saved, reset, saved: the entry follows.
    auto& slot = panel->GetSlot(0);
    slot.GetAdjustments().rows[1].gainDb = -3.0f;
    // Saving writes the edited row 1 (-3) and the current mode 1 into the "Both" entry.
    slot.SaveParameters();
    auto entry = panel->GetFilterSettings().getXmlValue("Both");
    EXPECT_EQ(entry->getChildByName("Channel_1")->getStringAttribute("Gain"), "-3");
    EXPECT_EQ(entry->getIntAttribute("OperatingMode"), 1);
    // Reset restores the file's values (row 0 at -1.5, row 1 at 0, switch on) in the adjustments
    // only; the stored entry still holds -3.
    slot.ResetParameters();
    EXPECT_EQ(slot.GetAdjustments().rows[1].gainDb, 0.0f);
    EXPECT_EQ(slot.GetAdjustments().rows[0].gainDb, -1.5f);
    EXPECT_TRUE(slot.GetAdjustments().gainDelayEnabled);
    EXPECT_EQ(panel->GetFilterSettings().getXmlValue("Both")->getChildByName("Channel_1")->getStringAttribute("Gain"),
              "-3")
        << "nothing is stored until the view is left";
}

// filesRead counts the files parsed. The background refresh reads both files, and a later list
// reuses them because neither file's time or size changed. Rewriting Two and adding Three costs
// two more reads (4 in all), "Two, changed" lists third, and a deleted file drops out of the next
// list.
TEST_F(FilterSetsTest, FolderSummariesAreCachedByTimeAndSize)
{
    writeFilter("One.xml", "One");
    writeFilter("Two.xml", "Two");
    tavro::ui::FilterCatalogue catalogue(folder);
    catalogue.refreshInBackground();
    // Blocks until the background read finishes, so the count is stable.
    catalogue.waitForRefresh();
    EXPECT_EQ(catalogue.filesRead(), 2) << "read off the message thread";
    EXPECT_EQ(catalogue.list().size(), 2u);
    EXPECT_EQ(catalogue.filesRead(), 2) << "the menu finds them read";

    writeFilter("Two.xml", "Two, changed", { 48000 });
    writeFilter("Three.xml", "Three");
    const auto entries = catalogue.list();
    EXPECT_EQ(catalogue.filesRead(), 4) << "the changed and the new file only";
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[2].projectName, "Two, changed");
    folder.getChildFile("One.xml").deleteFile();
    EXPECT_EQ(catalogue.list().size(), 2u);
}

TEST_F(FilterSetsTest, PagesSlideInAndOut)
{
    // SlideOffset eases along a half cosine over an elapsed time of 300: distance × (1 −
    // cos(π·t/300)) / 2. So 75 gives 330 × (1 − cos π/4) / 2 ≈ 48.3, 150 gives half (165), and any
    // time from 300 on stays at 330.
    const std::pair<double, float> offsets[] = { { 0.0, 0.0f }, { 150.0, 165.0f }, { 300.0, 330.0f }, { 900.0, 330.0f } };
    for (const auto& [elapsed, offset] : offsets)
        EXPECT_NEAR(FilterSetsComponent::SlideOffset(elapsed, 330), offset, 1e-3) << elapsed;
    EXPECT_NEAR(FilterSetsComponent::SlideOffset(75.0, 330), 330.0f * (1.0f - std::cos(juce::MathConstants<float>::pi / 4)) / 2,
                1e-3);

    writeFilter("Desk.xml", "Desk");
    setSlotKeys({ "Desk.xml" });
    auto panel = makePanel();
    // The click is delivered through the message loop, so the page change is awaited; the slide is
    // still running when the page switches.
    panel->GetSettingsButton().triggerClick();
    ASSERT_TRUE(pumpUntil([&] { return panel->GetPage() == FilterSetsComponent::Page::Settings; }, 2000));
    EXPECT_TRUE(panel->IsSliding());
    EXPECT_EQ(events.calls, (std::vector<juce::String> { "settings opened" }));
    EXPECT_FALSE(panel->GetSlot(0).isVisible());
    // Made during the slide; slot 0 being unselected afterwards shows the call was dropped.
    panel->OpenParameters(0);  // ignored while sliding
    ASSERT_TRUE(pumpUntil([&] { return !panel->IsSliding(); }, 3000));
    auto* settingsPage = panel->GetSettingsPage();
    ASSERT_NE(settingsPage, nullptr);
    EXPECT_TRUE(settingsPage->isVisible());
    EXPECT_FALSE(panel->GetSlot(0).isVisible());
    EXPECT_FALSE(panel->GetSlot(0).IsSelected());

    settingsPage->backButton().triggerClick();
    ASSERT_TRUE(pumpUntil([&] { return panel->GetPage() == FilterSetsComponent::Page::Slots && !panel->IsSliding(); },
                          3000));
    EXPECT_TRUE(panel->GetSlot(0).isVisible());
    EXPECT_FALSE(settingsPage->isVisible());
    EXPECT_EQ(events.calls.back(), "page closed");

    // Made once and kept.
    panel->OpenSettingsPage();
    EXPECT_EQ(panel->GetSettingsPage(), settingsPage);
    ASSERT_TRUE(pumpUntil([&] { return !panel->IsSliding(); }, 3000));
    panel->ClosePage();
    ASSERT_TRUE(pumpUntil([&] { return !panel->IsSliding(); }, 3000));

    // The parameters of a slot that is not selected: it is selected and its
    // Gain & Delay view slides in; ClosePage saves it and slides back.
    events.calls.clear();
    // On an unselected slot, the slot is selected first (changed, then selected) before the page
    // opens with the filter's name.
    panel->OpenParameters(0);
    EXPECT_TRUE(panel->GetSlot(0).IsSelected());
    EXPECT_EQ(panel->GetPage(), FilterSetsComponent::Page::Parameters);
    EXPECT_EQ(events.calls, (std::vector<juce::String> { "changed 0", "selected 0 enabled", "page opened 0 Desk" }));
    ASSERT_TRUE(pumpUntil([&] { return !panel->IsSliding(); }, 3000));
    auto* view = panel->GetSlot(0).GetParameterView();
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(view->isVisible());
    EXPECT_FALSE(panel->GetSlot(0).isVisible());
    // The entry is removed, so its return proves that ClosePage saved the view.
    panel->GetFilterSettings().removeValue("Desk");
    panel->ClosePage();
    EXPECT_NE(panel->GetFilterSettings().getXmlValue("Desk"), nullptr) << "saved on leaving";
    ASSERT_TRUE(pumpUntil([&] { return !panel->IsSliding(); }, 3000));
    EXPECT_FALSE(view->isVisible());
    EXPECT_EQ(events.calls.back(), "page closed");
}

}  // namespace
