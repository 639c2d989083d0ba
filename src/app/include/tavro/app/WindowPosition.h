#pragma once
// Where the main window goes at start-up, from the stored "PosX" and "PosY".
//
// Only a position with both coordinates 0 or more is restored. With exactly
// one display the window is kept on it: a window entirely left of or above
// the display comes to its edge, one that starts right of or below the work
// area (the display without panels) is moved so that its right or bottom edge
// meets the work area's. With several displays the stored position is used as
// it is (a display arrangement the program cannot see may make it right).
//
// Threading: any (pure function).

#include <juce_graphics/juce_graphics.h>

#include <optional>
#include <vector>

namespace tavroap {

/// The top-left corner for a window of `size` stored at (storedX, storedY),
/// given the work areas of the displays; none when nothing is to be restored.
std::optional<juce::Point<int>> restoredWindowPosition(int storedX, int storedY, juce::Point<int> size,
                                                       const std::vector<juce::Rectangle<int>>& workAreas);

}  // namespace tavroap
