/*
 * Builds the filter menu as plain entries, so it can be compared and printed before it becomes a
 * popup menu. Adjacent names that share a prefix up to a colon go into one submenu named after
 * that prefix. Each item's id is its index plus one, and an item that is already loaded is ticked
 * and disabled. toPopupMenu turns the entries into a juce::PopupMenu, and describe prints them as
 * indented text.
 */
#include "tavro/ui/FilterMenu.h"

namespace tavro::ui {

bool FilterMenuEntry::operator==(const FilterMenuEntry& other) const
{
    return text == other.text && id == other.id && ticked == other.ticked && enabled == other.enabled &&
           submenu == other.submenu;
}

juce::String runPrefix(const juce::String& first, const juce::String& second)
{
    // The common start is cut back to its last colon plus any whitespace after it, so "Room: A"
    // and "Room: B" give "Room: ", while "Room A" and "Room B" give an empty string.
    int common = 0;
    const int shorter = juce::jmin(first.length(), second.length());
    while (common < shorter && first[common] == second[common])
        ++common;
    const auto prefix = first.substring(0, common);
    const int colon = prefix.lastIndexOfChar(':');
    if (colon < 0)
        return {};
    int end = colon + 1;
    while (end < prefix.length() && juce::CharacterFunctions::isWhitespace(prefix[end]))
        ++end;
    return prefix.substring(0, end);
}

std::vector<FilterMenuEntry> buildFilterMenu(const juce::StringArray& names, const std::vector<bool>& loaded)
{
    std::vector<FilterMenuEntry> menu;
    if (names.isEmpty())
    {
        menu.push_back({ kNoFiltersText, kNoFiltersItemId, false, false, {} });
        return menu;
    }
    const auto item = [&](int index, const juce::String& text) {
        // A loaded list shorter than names counts the missing flags as not loaded.
        const bool inSlot = index < static_cast<int>(loaded.size()) && loaded[static_cast<std::size_t>(index)];
        return FilterMenuEntry { text, index + 1, inSlot, !inSlot, {} };
    };
    for (int index = 0; index < names.size();)
    {
        // Only the next name decides whether a run begins; the run then takes every following name
        // that starts with the prefix.
        const auto prefix = index + 1 < names.size() ? runPrefix(names[index], names[index + 1]) : juce::String();
        if (prefix.isEmpty())
        {
            menu.push_back(item(index, names[index]));
            ++index;
            continue;
        }
        // One character is dropped, so "Room: " names the submenu "Room:", and "Room:" with no
        // trailing space names it "Room"; a submenu has id 0.
        FilterMenuEntry submenu { prefix.dropLastCharacters(1), 0, false, true, {} };
        while (index < names.size() && names[index].startsWith(prefix))
        {
            // A name that is the prefix alone keeps its whole text.
            const auto rest = names[index].substring(prefix.length()).trim();
            submenu.submenu.push_back(item(index, rest.isEmpty() ? names[index] : rest));
            ++index;
        }
        menu.push_back(std::move(submenu));
    }
    return menu;
}

juce::PopupMenu toPopupMenu(const std::vector<FilterMenuEntry>& entries)
{
    juce::PopupMenu menu;
    for (const auto& entry : entries)
    {
        if (entry.isSubmenu())
            menu.addSubMenu(entry.text, toPopupMenu(entry.submenu));
        else
            menu.addItem(entry.id, entry.text, entry.enabled, entry.ticked);
    }
    return menu;
}

juce::String describe(const std::vector<FilterMenuEntry>& entries, int indent)
{
    juce::String text;
    for (const auto& entry : entries)
    {
        text << juce::String::repeatedString("  ", indent);
        if (entry.isSubmenu())
        {
            text << entry.text << " >\n" << describe(entry.submenu, indent + 1);
            continue;
        }
        // A loaded filter prints as, for example, "3: Name [x] (off)", since it is both ticked and
        // disabled.
        text << entry.id << ": " << entry.text << (entry.ticked ? " [x]" : "") << (entry.enabled ? "" : " (off)")
             << "\n";
    }
    return text;
}

}  // namespace tavro::ui
