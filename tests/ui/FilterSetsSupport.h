#pragma once
// Pieces of the filter-set tests: a panel listener that records what it is
// told, prompts that answer from a script, and a fixture with an empty
// Filters folder and cleared slot keys.

#include "UiFixture.h"

#include "GalleryScenes.h"
#include "tavro/Settings.h"
#include "tavro/ui/FilterSetsComponent.h"

#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace uitest {

/// What the panel tells its owner, as text ("selected 2 enabled").
struct PanelEvents : FilterSetsComponentListener
{
    void selectedSlotChanged(int slot) override { calls.push_back("changed " + juce::String(slot)); }
    void slotSelected(int slot, bool switchDisabled) override
    {
        calls.push_back("selected " + juce::String(slot) + (switchDisabled ? " disabled" : " enabled"));
    }
    void slotActivated(int slot) override { calls.push_back("activated " + juce::String(slot)); }
    void slotPageOpened(int slot, const juce::String& title) override
    {
        calls.push_back("page opened " + juce::String(slot) + " " + title);
    }
    void settingsPageOpened() override { calls.push_back("settings opened"); }
    void pageClosed() override { calls.push_back("page closed"); }
    std::vector<juce::String> calls;
};

/// Answers the panel's menu and questions from queues (0 / Cancel when empty)
/// and records what was asked.
struct ScriptedPrompts : FilterSetsPrompts
{
    int showFilterMenu(const juce::PopupMenu& menu, juce::Component&) override
    {
        menus.push_back(describe(menu));
        if (beforeAnswer)
            beforeAnswer();
        return next(menuAnswers, 0);
    }
    bool confirm(const juce::String& title, const juce::String& question) override
    {
        questions.push_back(title + ": " + question);
        return next(confirmAnswers, false);
    }
    void inform(const juce::String& title, const juce::String& message) override
    {
        messages.push_back(title + ": " + message);
    }

    /// The popup menu as indented text ("[x]" ticked, "(off)" disabled).
    static juce::String describe(const juce::PopupMenu& menu, int indent = 0)
    {
        juce::String text;
        for (juce::PopupMenu::MenuItemIterator it(menu); it.next();)
        {
            const auto& item = it.getItem();
            text << juce::String::repeatedString("  ", indent);
            if (item.subMenu != nullptr)
            {
                text << item.text << " >\n" << describe(*item.subMenu, indent + 1);
                continue;
            }
            text << item.itemID << ": " << item.text << (item.isTicked ? " [x]" : "")
                 << (item.isEnabled ? "" : " (off)") << "\n";
        }
        return text;
    }

    template <class T>
    static T next(std::deque<T>& answers, T fallback)
    {
        if (answers.empty())
            return fallback;
        const T answer = answers.front();
        answers.pop_front();
        return answer;
    }

    std::deque<int> menuAnswers;
    std::deque<bool> confirmAnswers;
    std::function<void()> beforeAnswer;
    std::vector<juce::String> menus, questions, messages;
};

/// An empty Filters folder, no slot keys, and panels with scripted prompts.
class PanelHarness
{
public:
    PanelHarness()
    {
        folder = tavroap::getAppFolder(tavroap::EAppFolder::Filters);
        folder.deleteRecursively();
        folder.createDirectory();
        setSlotKeys({});
        tavroap::Settings::setSelectedSlot(-1);
    }

    static void setSlotKeys(const std::vector<juce::String>& fileNames)
    {
        for (int slot = 0; slot < FilterSetsComponent::kSlotCount; ++slot)
            tavroap::Settings::setSlotFile(slot, slot < static_cast<int>(fileNames.size())
                                                     ? fileNames[static_cast<std::size_t>(slot)]
                                                     : juce::String());
    }

    /// A filter file in the Filters folder (two channels and every rate unless told).
    void writeFilter(const juce::String& fileName, const juce::String& projectName,
                     const std::vector<int>& rates = {}, const std::vector<tavro::gallery::ExampleChannel>& channels = {},
                     bool nonMinimumPhase = true, bool minimumPhase = true)
    {
        tavro::gallery::ExampleFilter filter;
        filter.projectName = projectName;
        if (!rates.empty())
            filter.sampleRates = rates;
        if (!channels.empty())
            filter.channels = channels;
        filter.nonMinimumPhase = nonMinimumPhase;
        filter.minimumPhase = minimumPhase;
        ASSERT_TRUE(tavro::gallery::writeExampleFilter(folder.getChildFile(fileName), filter));
    }

    /// A panel with the scripted prompts (kept in `prompts`), on `control`.
    std::unique_ptr<FilterSetsComponent> makePanel(apcontrol::CAPC* control = nullptr)
    {
        auto scripted = std::make_unique<ScriptedPrompts>();
        prompts = scripted.get();
        return std::make_unique<FilterSetsComponent>(&events, control, std::move(scripted));
    }

    juce::File folder;
    PanelEvents events;
    ScriptedPrompts* prompts = nullptr;
};

class FilterSetsTest : public UiTest, public PanelHarness
{
};

}  // namespace uitest
