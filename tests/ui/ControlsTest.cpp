// The device settings panel, the settings page, the on/off switch and the
// widget listener handlers, without a processor control.
#include "UiFixture.h"

#include "tavro/ui/AdvancedSettingsComponent.h"
#include "tavro/ui/DeviceSettingsComponent.h"
#include "tavro/ui/ListenerHandlers.h"
#include "tavro/ui/OnOffButtonComponent.h"

#include <boost/function.hpp>

#include <vector>

using uitest::UiTest;

namespace {

struct DeviceChoices : DeviceSettingsChangedListener
{
    void deviceSelectionChanged(const juce::String& name) override { seen.push_back(name); }
    std::vector<juce::String> seen;
};

TEST_F(UiTest, DeviceListSelectsOnlyExactNames)
{
    DeviceChoices choices;
    DeviceSettingsComponent panel(&choices);
    EXPECT_EQ(panel.getWidth(), 360);
    EXPECT_EQ(panel.getHeight(), 50);
    auto& list = panel.deviceList();
    EXPECT_EQ(list.getTextWhenNothingSelected(), "Initializing...");
    EXPECT_EQ(list.getTextWhenNoChoicesAvailable(), "(no choices)");
    EXPECT_EQ(list.getNumItems(), 0);  // opened like this, the list shows "(no choices)"
    EXPECT_FALSE(list.isTextEditable());

    for (const char* name : { "Speakers", "Headphones", "USB DAC" })
        panel.addDevice(name);
    EXPECT_EQ(list.getItemId(2), 3);

    struct Case
    {
        const char* name;
        bool found;
        const char* shown;
        const char* told;  // what the listener hears
    };
    const Case cases[] = {
        { "Headphones", true, "Headphones", "Headphones" },
        { "headphones", false, "<None Selected>", "" },
        { "USB DAC", true, "USB DAC", "USB DAC" },
        { "USB DAC ", false, "<None Selected>", "" },
        { "", false, "<None Selected>", nullptr },  // "<None Selected>" already shown: no change, no notice
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        choices.seen.clear();
        EXPECT_EQ(panel.selectDevice(c.name), c.found);
        EXPECT_EQ(panel.getSelectedDevice(), c.shown);
        EXPECT_TRUE(choices.seen.empty()) << "the notice comes asynchronously";
        uitest::pump();
        if (c.told == nullptr)
            EXPECT_TRUE(choices.seen.empty());
        else
            EXPECT_EQ(choices.seen, std::vector<juce::String> { c.told });
    }

    // Selecting the shown device again tells nothing; clearing tells nothing.
    panel.selectDevice("Speakers");
    uitest::pump();
    choices.seen.clear();
    panel.selectDevice("Speakers");
    panel.clearDevices();
    uitest::pump();
    EXPECT_TRUE(choices.seen.empty());
    EXPECT_EQ(list.getNumItems(), 0);

    panel.addDevice("Speakers");
    panel.selectDevice("Speakers");
    panel.showNoneSelected();
    uitest::pump();
    EXPECT_EQ(panel.getSelectedDevice(), "<None Selected>");
    EXPECT_EQ(choices.seen.back(), "") << "no item selected";
}

struct PageClosings : AdvancedSettingsComponentListener
{
    void settingsPageClosed() override { ++count; }
    int count = 0;
};

TEST_F(UiTest, DspGainShowsOneDecimalAndStaysWithinItsRange)
{
    const std::pair<double, const char*> texts[] = {
        { 0.0, "0.0" }, { -8.0, "-8.0" }, { -3.5, "-3.5" }, { -0.04, "0.0" }, { -7.96, "-8.0" }, { -0.3, "-0.3" },
    };
    for (const auto& [gain, text] : texts)
        EXPECT_EQ(AdvancedSettingsComponent::formatGain(gain), text) << gain;

    PageClosings closings;
    AdvancedSettingsComponent page(&closings, nullptr);
    EXPECT_EQ(page.getWidth(), 330);
    EXPECT_EQ(page.getHeight(), 300);
    auto& slider = page.gainSlider();
    EXPECT_EQ(slider.getValue(), 0.0) << "no processor control: 0 dB";
    EXPECT_EQ(page.valueLabel().getText(), "0.0");
    EXPECT_EQ(slider.getInterval(), 0.1);

    const std::pair<double, const char*> moves[] = {
        { -12.0, "-8.0" }, { 3.0, "0.0" }, { -2.04, "-2.0" }, { -5.56, "-5.6" },
    };
    for (const auto& [moved, shown] : moves)
    {
        slider.setValue(moved, juce::sendNotificationSync);  // as a drag delivers it
        EXPECT_EQ(page.valueLabel().getText(), shown) << moved;
        EXPECT_GE(slider.getValue(), -8.0);
        EXPECT_LE(slider.getValue(), 0.0);
    }

    page.backButton().triggerClick();
    uitest::pumpUntil([&] { return closings.count > 0; }, 2000);
    EXPECT_EQ(closings.count, 1);
}

// The switch's knob position after each paint, which is how the 20 ms timer
// drives it (each tick repaints).
std::vector<int> paintSteps(OnOffButtonComponent& button, int paints)
{
    std::vector<int> positions;
    for (int paint = 0; paint < paints; ++paint)
    {
        tavro::test::renderComponent(button, 64, 24);
        positions.push_back(button.getPosition());
    }
    return positions;
}

TEST_F(UiTest, SwitchKnobMovesInFourStepsTowardItsTarget)
{
    OnOffButtonComponent button;
    EXPECT_EQ(button.getName(), "OnOffButtonComponent");
    EXPECT_TRUE(button.getClickingTogglesState());
    button.setBounds(0, 0, 64, 24);

    // Switched on: the first paint starts the timer, the next four move the
    // knob, the one after that stops the timer.
    button.setToggleState(true, juce::dontSendNotification);
    EXPECT_EQ(paintSteps(button, 1), std::vector<int>({ 0 }));
    EXPECT_TRUE(button.isAnimating());
    EXPECT_EQ(paintSteps(button, 5), std::vector<int>({ 1, 2, 3, 4, 4 }));
    EXPECT_FALSE(button.isAnimating());

    // Switched off and on again within 40 ms (two steps): the knob turns back
    // from where it is.
    button.setToggleState(false, juce::dontSendNotification);
    EXPECT_EQ(paintSteps(button, 3), std::vector<int>({ 4, 3, 2 }));
    button.setToggleState(true, juce::dontSendNotification);
    EXPECT_EQ(paintSteps(button, 4), std::vector<int>({ 3, 4, 4, 4 }));
    EXPECT_FALSE(button.isAnimating());

    // Locked: the target is 0 whatever the state; unlocked, it slides back to 4.
    button.setLocked(true);
    EXPECT_FALSE(button.isEnabled());
    EXPECT_EQ(paintSteps(button, 6), std::vector<int>({ 4, 3, 2, 1, 0, 0 }));
    EXPECT_EQ(button.getTarget(), 0);
    button.setLocked(false);
    EXPECT_EQ(paintSteps(button, 6), std::vector<int>({ 0, 1, 2, 3, 4, 4 }));
}

TEST_F(UiTest, SwitchSetOnWhileDisabledKeepsTheKnobAtZero)
{
    OnOffButtonComponent button;
    button.setBounds(0, 0, 64, 24);
    button.setEnabled(false);
    button.setToggleState(true, juce::dontSendNotification);
    EXPECT_EQ(paintSteps(button, 3), std::vector<int>({ 0, 0, 0 }));
    EXPECT_FALSE(button.isAnimating());
    button.setEnabled(true);
    EXPECT_EQ(paintSteps(button, 6), std::vector<int>({ 0, 1, 2, 3, 4, 4 }));
}

TEST_F(UiTest, SwitchClickTogglesAndTellsItsListeners)
{
    struct Clicks : juce::Button::Listener
    {
        void buttonClicked(juce::Button* button) override { states.push_back(button->getToggleState()); }
        std::vector<bool> states;
    } clicks;
    OnOffButtonComponent button;
    button.addListener(&clicks);
    button.triggerClick();
    uitest::pumpUntil([&] { return clicks.states.size() == 1; }, 2000);
    button.triggerClick();
    uitest::pumpUntil([&] { return clicks.states.size() == 2; }, 2000);
    EXPECT_EQ(clicks.states, std::vector<bool>({ true, false }));
    button.removeListener(&clicks);
}

TEST_F(UiTest, ListenerHandlersCallTheFunctionBoundToTheWidget)
{
    juce::TextButton first("first"), second("second"), never("never");
    std::vector<juce::String> calls;
    {
        utility::ButtonListenerHandler handler;
        handler.bind(first, [&] { calls.push_back("first"); });
        handler.bind(second, [&] { calls.push_back("second"); });
        handler.bind(first, [&] { calls.push_back("first again"); });  // replaces, once
        never.addListener(&handler);                                    // heard, but never bound

        for (auto* button : { &first, &second, &never })
            handler.buttonClicked(button);
        EXPECT_EQ(calls, std::vector<juce::String>({ "first again", "second" }));

        handler.unbind(second);
        handler.buttonClicked(&second);
        EXPECT_EQ(calls.size(), 2u);

        // An empty function is a programming error that shows.
        handler.bind(second, utility::ButtonListenerHandler::Callback());
        EXPECT_THROW(handler.buttonClicked(&second), boost::bad_function_call);
        never.removeListener(&handler);
    }
    // The handler has gone and detached itself: clicking reaches nothing.
    first.triggerClick();
    uitest::pump();
    EXPECT_EQ(calls.size(), 2u);

    // A widget that goes first needs no unbinding.
    utility::ComboBoxListenerHandler comboHandler;
    int changes = 0;
    {
        juce::ComboBox box;
        box.addItem("one", 1);
        comboHandler.bind(box, [&] { ++changes; });
        box.setSelectedId(1, juce::sendNotificationSync);
        EXPECT_EQ(changes, 1);
        EXPECT_TRUE(comboHandler.isBound(box));
    }
}

}  // namespace
