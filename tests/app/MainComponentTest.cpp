// The main component in process, painted offscreen: the status table, the
// device panel's toggle, the menu's ticks (and the autostart entry), the key debounce, the LED, and a
// snapshot of the whole component.
#include "ComponentSnapshot.h"

#include "tavro/Settings.h"
#include "tavro/TavroLookAndFeel.h"
#include "tavro/app/MainComponent.h"

#include <gtest/gtest.h>

#include <cstdlib>

using tavroap::Settings;

namespace {

// Fixture for the in-process tests: the constructor installs the application's look and feel
// before any component exists, so every component built by make() paints with it, and the
// destructor undoes it.
struct MainComponentTest : testing::Test {
    MainComponentTest() { juce::LookAndFeel::setDefaultLookAndFeel(&look); }
    ~MainComponentTest() override
    {
        // The component is destroyed first, while the look and feel it was built under is still
        // the default; only then is the default cleared.
        component.reset();
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
    }
    void make()
    {
        MainComponent::Setup setup;
        setup.startProcessorJob = false;
        // No control is set in the setup, so the component runs without a processor. Calling
        // make() again replaces the earlier component, which lets a test check what a fresh window
        // reads back from the stored settings.
        component = std::make_unique<MainComponent>(nullptr, setup);
    }
    // Runs the message loop for the given time, so timers and messages posted by clicks are
    // delivered before the test checks the result.
    static void pump(int milliseconds) { juce::MessageManager::getInstance()->runDispatchLoopUntil(milliseconds); }
    /// The example filter files in the Filters folder, and these in the slots.
    static void fillSlots(std::vector<juce::String> files)
    {
        const auto folder = tavroap::getAppFolder(tavroap::EAppFolder::Filters);
        // A failing ASSERT here returns only from this helper, not from the calling test.
        ASSERT_EQ(std::system(("'" TAVRO_MAKE_FILTERS_PATH "' '" + folder.getFullPathName().toStdString() + "' >/dev/null")
                                  .c_str()),
                  0);
        // Pads with empty names, or cuts the list, to exactly four, so every slot is written: two
        // files given, for example, leave slots 2 and 3 empty.
        files.resize(4);
        for (int i = 0; i < 4; ++i)
            Settings::setSlotFile(i, files[std::size_t(i)]);
        // No slot starts selected, so each test begins from selection -1.
        Settings::setSelectedSlot(-1);
    }
    // Reads the settings file from disk, so the checks see what was actually written rather than a
    // value held in memory.
    static juce::String storedFile() { return Settings::file().getFile().loadFileAsString(); }

    TavroLookAndFeel look;
    std::unique_ptr<MainComponent> component;
};

}  // namespace

TEST_F(MainComponentTest, StatusShowsTheRateAndChannelsByTheExactRate)
{
    make();
    EXPECT_EQ(component->getStatusLabel().getText(), "Disconnected");
    struct Case {
        uint32_t rate, channels;
        const char* label;
        const char* tooltip;
    } cases[] = {
        {0, 0, "Disconnected ", "Sample rate: Disconnected\nNumber of channels: 0"},
        {44100, 2, "Streaming ", "Sample rate: 44.1k\nNumber of channels: 2"},
        {48000, 6, "Streaming ", "Sample rate: 48k\nNumber of channels: 6"},
        {88200, 2, "Streaming ", "Sample rate: 88.2k\nNumber of channels: 2"},
        {96000, 16, "Streaming ", "Sample rate: 96k\nNumber of channels: 16"},
        {22050, 2, "Disconnected ", "Sample rate: unsupported\nNumber of channels: 2"},
        {48001, 2, "Disconnected ", "Sample rate: unsupported\nNumber of channels: 2"},
    };
    // Only the exact rates 44100, 48000, 88200 and 96000 count as streaming; 22050 and 48001 show
    // "unsupported", and rate 0 shows "Disconnected". Each label carries a trailing space.
    for (const auto& c : cases) {
        component->setStatus(c.rate, c.channels);
        EXPECT_EQ(component->getStatusLabel().getText(), c.label) << c.rate;
        EXPECT_EQ(component->getStatusLabel().getTooltip(), c.tooltip) << c.rate;
    }
    // The streaming notices drive the same table and the LED.
    component->onProcessorConnected({44100, 2, 32}, true, 0);
    EXPECT_EQ(component->getStatusLabel().getText(), "Streaming ");
    EXPECT_EQ(component->getLed().getState(), LedComponent::kOn);
    component->onProcessorDisconnected();
    EXPECT_EQ(component->getStatusLabel().getTooltip(), "Sample rate: Disconnected\nNumber of channels: 0");
    EXPECT_EQ(component->getLed().getState(), LedComponent::kOff);
}

TEST_F(MainComponentTest, TogglingThePanelTwiceRestoresTheHeightAndStoresEachTime)
{
    // With the key removed, the panel's default (shown) applies.
    Settings::file().removeValue(tavroap::keys::kShowDeviceSettings);
    make();
    ASSERT_TRUE(component->isDeviceSettingsShown()) << "shown by default";
    const int shownHeight = component->getHeight();
    // Height is 403 for the rest of the window plus the panel's height when the panel is shown.
    EXPECT_EQ(shownHeight, 403 + MainComponent::kDeviceSettingsHeight);

    // triggerClick is posted asynchronously in JUCE, so the pump that follows is needed before the
    // click has any effect.
    component->getDeviceSettingsToggle().triggerClick();
    pump(50);
    EXPECT_FALSE(component->isDeviceSettingsShown());
    EXPECT_EQ(component->getHeight(), shownHeight - MainComponent::kDeviceSettingsHeight);
    // Each toggle is written to the settings file at once, here as 0 and after the next click as
    // 1.
    EXPECT_TRUE(storedFile().contains("name=\"ShowDeviceSettings\" val=\"0\"")) << storedFile();

    component->getDeviceSettingsToggle().triggerClick();
    pump(50);
    EXPECT_TRUE(component->isDeviceSettingsShown());
    EXPECT_EQ(component->getHeight(), shownHeight);
    EXPECT_TRUE(storedFile().contains("name=\"ShowDeviceSettings\" val=\"1\"")) << storedFile();

    // A new window starts as it was left.
    component->getDeviceSettingsToggle().triggerClick();
    // The third click hides the panel again; the new component made next must start hidden at
    // height 403.
    pump(50);
    make();
    EXPECT_FALSE(component->isDeviceSettingsShown());
    EXPECT_EQ(component->getHeight(), 403);
}

TEST_F(MainComponentTest, MenuTickFollowsTheStartupSetting)
{
    // Removing the key leaves the default, which the expected table shows ticked.
    Settings::file().removeValue(tavroap::keys::kSetTapAsDefaultDevice);
    make();
    // Builds the menu afresh on each call, so the ticks reflect the settings at that moment rather
    // than a cached menu.
    auto itemsOf = [&] {
        std::vector<std::tuple<int, juce::String, bool>> items;
        const juce::PopupMenu menu = component->getMenuForIndex(0, "Settings");
        for (juce::PopupMenu::MenuItemIterator it(menu); it.next();) {
            const auto& item = it.getItem();
            items.emplace_back(item.itemID, item.text, item.isTicked);
        }
        return items;
    };
    EXPECT_EQ(component->getMenuBarNames(), juce::StringArray("Settings"));
    using Item = std::tuple<int, juce::String, bool>;
    // Expected items in menu order with their IDs; ID 0 with empty text is the separator.
    const std::vector<Item> ticked{Item{2, "Set TAP as Default Device", false},
                                   Item{1, "Set TAP as Default Device on Startup", true},
                                   Item{4, "Start with the desktop", false}, Item{0, "", false},
                                   Item{3, "About Tavro Audio Processor...", false}};
    EXPECT_EQ(itemsOf(), ticked);

    // Each selection flips the setting and stores it; two selections bring back the ticked state.
    component->menuItemSelected(MainComponent::kSetTapAsDefaultOnStartup, 0);
    EXPECT_FALSE(Settings::setTapAsDefaultDevice());
    EXPECT_TRUE(storedFile().contains("name=\"setTapAsDefaultDevice\" val=\"0\""));
    EXPECT_FALSE(std::get<2>(itemsOf()[1]));

    component->menuItemSelected(MainComponent::kSetTapAsDefaultOnStartup, 0);
    EXPECT_TRUE(Settings::setTapAsDefaultDevice());
    EXPECT_TRUE(std::get<2>(itemsOf()[1]));

    // Without a control, "Set TAP as Default Device" does nothing.
    component->menuItemSelected(MainComponent::kSetTapAsDefault, 0);

    // "Start with the desktop" writes and removes the user's autostart entry, and its tick follows.
    const juce::File entry = juce::File(std::getenv("XDG_CONFIG_HOME")).getChildFile("autostart").getChildFile("tavro-apcontroller.desktop");
    // The first selection writes the entry under the autostart folder of XDG_CONFIG_HOME, the
    // second removes it; item 2's tick follows the file.
    component->menuItemSelected(MainComponent::kStartWithDesktop, 0);
    EXPECT_TRUE(entry.existsAsFile());
    EXPECT_TRUE(entry.loadFileAsString().contains("--hidden")) << entry.loadFileAsString();
    EXPECT_TRUE(std::get<2>(itemsOf()[2]));
    component->menuItemSelected(MainComponent::kStartWithDesktop, 0);
    EXPECT_FALSE(entry.exists());
    EXPECT_FALSE(std::get<2>(itemsOf()[2]));
}

TEST_F(MainComponentTest, KeysActAgainOnceTheDebounceRunsOut)
{
    make();
    EXPECT_EQ(component->getKeyDebounce(), 0);
    EXPECT_TRUE(component->keyPressed(juce::KeyPress('1')));
    // A handled key sets the debounce counter to 2, and a key pressed while it is nonzero is still
    // reported as consumed.
    EXPECT_EQ(component->getKeyDebounce(), 2);
    EXPECT_TRUE(component->keyPressed(juce::KeyPress('2'))) << "consumed while debouncing";
    // The 100 ms timer lowers it whether or not the calibration-tool link runs.
    const auto end = juce::Time::getMillisecondCounter() + 2000;
    // Waits up to 2 s, pumping 20 ms at a time, for the timer to count the debounce down to 0.
    while (component->getKeyDebounce() != 0 && juce::Time::getMillisecondCounter() < end)
        pump(20);
    EXPECT_EQ(component->getKeyDebounce(), 0);
    EXPECT_TRUE(component->keyPressed(juce::KeyPress('3')));
    EXPECT_EQ(component->getKeyDebounce(), 2);
}

TEST_F(MainComponentTest, KeysMoveBetweenLoadedSlotsAndPages)
{
    // Four slots with filters (no processor control: selecting only shows).
    fillSlots({"Living room.xml", "Desk.xml", "Studio 5.1.xml", "Living room.xml"});
    make();
    auto& sets = component->getFilterSets();
    using Page = FilterSetsComponent::Page;
    // One key after another, as a user types (each waits out the debounce
    // and any slide the one before started).
    auto press = [&](int key) {
        // Each press first waits out the debounce and any slide, then waits for the slide its own
        // key started, with up to 3 s for each wait.
        const auto end = juce::Time::getMillisecondCounter() + 3000;
        while ((component->getKeyDebounce() != 0 || sets.IsSliding()) && juce::Time::getMillisecondCounter() < end)
            pump(10);
        EXPECT_TRUE(component->keyPressed(juce::KeyPress(key)));
        while (sets.IsSliding() && juce::Time::getMillisecondCounter() < end + 3000)
            pump(10);
    };
    // One expected state per key: the selected slot index (-1 for none), the page shown, and the
    // page title.
    struct Step {
        int key;
        int selected;
        Page page;
        const char* title;
    } steps[] = {
        {juce::KeyPress::upKey, -1, Page::Slots, "Filter sets"},      // no slot: nothing
        {juce::KeyPress::downKey, -1, Page::Slots, "Filter sets"},
        {juce::KeyPress::rightKey, -1, Page::Slots, "Filter sets"},   // no slot: no detail page
        {'1', 0, Page::Slots, "Filter sets"},
        {juce::KeyPress::upKey, 0, Page::Slots, "Filter sets"},       // first slot: nothing
        {juce::KeyPress::downKey, 1, Page::Slots, "Filter sets"},
        {'4', 3, Page::Slots, "Filter sets"},
        {juce::KeyPress::downKey, 3, Page::Slots, "Filter sets"},     // last slot: nothing
        {juce::KeyPress::upKey, 2, Page::Slots, "Filter sets"},
        {juce::KeyPress::leftKey, 2, Page::Settings, "Settings"},     // the settings page
        {juce::KeyPress::leftKey, 2, Page::Settings, "Settings"},     // already there
        {'2', 1, Page::Settings, "Settings"},                          // slots still answer
        {juce::KeyPress::rightKey, 1, Page::Slots, "Filter sets"},    // closes it
        {juce::KeyPress::rightKey, 1, Page::Parameters, "Desk"},      // the slot's Gain & Delay view
        {'3', 1, Page::Parameters, "Desk"},                            // slots keep still there
        {juce::KeyPress::downKey, 1, Page::Parameters, "Desk"},
        {juce::KeyPress::rightKey, 1, Page::Parameters, "Desk"},
        {juce::KeyPress::leftKey, 1, Page::Slots, "Filter sets"},     // back
    };
    for (const auto& step : steps) {
        press(step.key);
        EXPECT_EQ(sets.GetSelectedSlot(), step.selected) << "after key " << step.key;
        EXPECT_EQ(sets.GetPage(), step.page) << "after key " << step.key;
        EXPECT_EQ(component->getPageTitleLabel().getText(), step.title) << "after key " << step.key;
        // The output device stays put while a filter's channels are adjusted.
        EXPECT_EQ(component->getDeviceSettings().isEnabled(), step.page != Page::Parameters) << "after key " << step.key;
        if (step.page == Page::Parameters)
            EXPECT_TRUE(sets.GetSlot(step.selected).GetParameterView()->isVisible()) << "after key " << step.key;
    }
    // A slot's switch is usable once a slot is selected.
    EXPECT_TRUE(component->getOnOffSwitch().isEnabled());

    // An empty slot is not selected by its key (a click would open the menu).
    Settings::setSlotFile(2, "");
    // Slot 2, which key '3' selects, is now empty; rebuilding the component makes it read the
    // changed slot list.
    make();
    press('3');
    EXPECT_EQ(component->getFilterSets().GetSelectedSlot(), -1);
}

TEST(LedComponent, ShowsTheLitHalfOnlyWhenOnOrInTheLitBlinkPhase)
{
    LedComponent led;
    EXPECT_EQ(led.getName(), "LedComponent");
    EXPECT_EQ(led.getWidth(), 8);
    // Samples the centre pixel of an 8 by 8 render, so on and off can be compared as plain
    // colours.
    auto centre = [&] { return tavro::test::renderComponent(led, 8, 8).getPixelAt(4, 4); };
    const auto off = centre();
    led.setState(LedComponent::kOn);
    const auto on = centre();
    EXPECT_NE(off, on);
    led.setState(LedComponent::kBlinking);
    // Blinking starts out drawn like on.
    EXPECT_EQ(centre(), on);
    const auto end = juce::Time::getMillisecondCounter() + 3000;
    // Waits up to 3 s for the blink phase to flip; once it is true the LED draws like off, and
    // switching back to kOn resets the phase to false.
    while (!led.getBlinkPhase() && juce::Time::getMillisecondCounter() < end)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(20);
    ASSERT_TRUE(led.getBlinkPhase());
    EXPECT_EQ(centre(), off);
    led.setState(LedComponent::kOn);
    EXPECT_FALSE(led.getBlinkPhase());
    EXPECT_EQ(centre(), on);
}

TEST_F(MainComponentTest, Snapshot)
{
    // With the key removed, the snapshot shows the device panel in its default shown state.
    Settings::file().removeValue(tavroap::keys::kShowDeviceSettings);
    fillSlots({"Living room.xml", "Desk.xml"});
    make();
    // Over the window's background, as the window paints it.
    juce::Image image(juce::Image::ARGB, 360, component->getHeight() + 26, true);
    {
        juce::Graphics g(image);
        // A vertical gradient from y 10 to y 160 fills the whole image first, so transparent parts
        // of the component show it once the component is drawn on top.
        g.setGradientFill(juce::ColourGradient(juce::Colour(175, 212, 254), 0, 10, juce::Colour(192, 216, 242), 0,
                                               160, false));
        g.fillAll();
    }
    const auto content = tavro::test::renderComponent(*component, 360, component->getHeight() + 26);
    juce::Graphics(image).drawImageAt(content, 0, 0);
    // Compares the composed image with the reference image named "main_component" in the reference
    // folder; the snapshot folder is given as the second argument.
    const tavro::test::SnapshotFolder snapshots(juce::File(TAVRO_UI_REFERENCE_DIR), juce::File(TAVRO_UI_SNAPSHOT_DIR));
    EXPECT_TRUE(snapshots.matches(image, "main_component"));
}
