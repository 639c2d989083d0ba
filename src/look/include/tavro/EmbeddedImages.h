#pragma once
// Images built into the controller as plain image data besides the assets
// archive (byte for byte the archive's entries of the same name), and the
// archive's own bytes.
// Threading: the data is constant; the image loaders use JUCE's image cache
// and belong to the message thread.

#include <juce_graphics/juce_graphics.h>

#include <cstddef>

namespace tavro::embedded {

/// Bytes compiled into the program; valid for the whole run.
struct Data
{
    const void* bytes = nullptr;
    std::size_t size = 0;
};

/// The whole assets archive (a ZIP).
Data assetsArchive();
/// "tavro_horizontal_pms.png": the default header logo, 152x40.
Data defaultLogoPng();
/// "close-button.png": the close button, 36x17.
Data closeButtonPng();
/// "close-button-hover.png": the close button under the mouse, 36x17.
Data closeButtonHoverPng();

/// Decodes `data` through JUCE's image cache; a null image if it is not one.
juce::Image loadImage(Data data);

}  // namespace tavro::embedded
