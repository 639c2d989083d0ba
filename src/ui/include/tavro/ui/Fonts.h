#pragma once
// The fonts of the controller's layouts. "Verdana" comes from the system (on
// Linux through fontconfig's match, see SystemFonts.h); the Titillium faces
// come from the assets archive through TavroLookAndFeel.

#include <juce_graphics/juce_graphics.h>

namespace tavro::ui {

inline juce::Font verdana(float height, int styleFlags = juce::Font::plain)
{
    return juce::Font("Verdana", height, styleFlags);
}

/// "TitilliumText22L Rg" (regular, bold or italic from the archive).
inline juce::Font titilliumRegular(float height, int styleFlags = juce::Font::plain)
{
    return juce::Font("TitilliumText22L Rg", height, styleFlags);
}

/// "TitilliumText22L Xb", the switch's face.
inline juce::Font titilliumExtraBold(float height)
{
    return juce::Font("TitilliumText22L Xb", height, juce::Font::plain);
}

}  // namespace tavro::ui
