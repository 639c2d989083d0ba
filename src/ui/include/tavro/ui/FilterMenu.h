#pragma once
// The filter menu of a slot, as data first (so that its tree can be checked
// without showing it) and then as a JUCE popup menu.
//
// Items carry ids 1 ... n in the order of the sorted list; an item whose
// filter is loaded in any slot is ticked and disabled; an empty list gives
// the one disabled item "No filters available" (id 100). Runs of names that
// share a prefix ending in a colon are gathered into a submenu: "Room: Music"
// and "Room: Night" become the submenu "Room:" with "Music" and "Night".
//
// The shared prefix of a run is taken up to its last colon and the white
// space after it ("Room: Movie" and "Room: Music" share "Room: ", not
// "Room: M"), so that no item loses the start of its own name.
//
// Threading: message thread only.

#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

namespace tavro::ui {

inline constexpr int kNoFiltersItemId = 100;
inline constexpr const char* kNoFiltersText = "No filters available";

struct FilterMenuEntry
{
    juce::String text;
    int id = 0;  ///< 0 for a submenu
    bool ticked = false;
    bool enabled = true;
    std::vector<FilterMenuEntry> submenu;

    bool isSubmenu() const { return id == 0; }
    bool operator==(const FilterMenuEntry& other) const;
};

/// The menu for `names` (already sorted); loaded[i] says whether name i's
/// filter is in a slot.
std::vector<FilterMenuEntry> buildFilterMenu(const juce::StringArray& names, const std::vector<bool>& loaded);

/// The popup menu of `entries`.
juce::PopupMenu toPopupMenu(const std::vector<FilterMenuEntry>& entries);

/// The prefix that gathers a run starting with `first` and `second`, or the
/// empty text when they start no run.
juce::String runPrefix(const juce::String& first, const juce::String& second);

/// The menu as indented text, one entry a line ("[x]" ticked, "(off)"
/// disabled, "id: text"), for tests and messages.
juce::String describe(const std::vector<FilterMenuEntry>& entries, int indent = 0);

}  // namespace tavro::ui
