#pragma once
// System fonts by the names the controller's layouts use. JUCE on Linux finds
// a system typeface only by its exact family name among the font files it
// scans; a name that no installed family carries ("Verdana" on a Debian
// desktop) would draw nothing. Such a name is resolved the way every other
// Linux program resolves it, through fontconfig's substitution and matching
// ("Verdana" becomes "DejaVu Sans" with fonts-dejavu-core), keeping the
// font's weight and slant.
//
// Threading: message thread only (the answers are cached without locking).

#include <juce_graphics/juce_graphics.h>

namespace tavro::fonts {

/// The installed family and style that stand in for `font`'s typeface name
/// and bold/italic flags. A family JUCE already knows is kept as it is.
/// When fontconfig finds nothing, the font is returned unchanged.
juce::Font resolveSystemFont(const juce::Font& font);

}  // namespace tavro::fonts
