/*
 * Turns a saved window origin into the one to restore, pulling a window stored past a lone work
 * area's right or bottom edge back inside it.
 */
#include "tavro/app/WindowPosition.h"

namespace tavroap {

std::optional<juce::Point<int>> restoredWindowPosition(int storedX, int storedY, juce::Point<int> size,
                                                       const std::vector<juce::Rectangle<int>>& workAreas)
{
    if (storedX < 0 || storedY < 0)
        return std::nullopt;
    int x = storedX, y = storedY;
    // With several work areas, or none, the stored origin is returned unchanged.
    if (workAreas.size() == 1) {
        const int right = workAreas.front().getRight();
        const int bottom = workAreas.front().getBottom();
        const int w = size.x, h = size.y;
        if (x + w < 0)
            x = 0;
        if (y + h < 0)
            y = 0;
        // Right edge 1920, width 800, stored x 2000: x becomes 1120, so the window's right edge
        // meets the area's.
        if (x > right)
            x = right - w;
        if (y > bottom)
            y = bottom - h;
    }
    return juce::Point<int>(x, y);
}

}  // namespace tavroap
