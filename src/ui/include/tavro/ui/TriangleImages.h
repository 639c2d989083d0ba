#pragma once
// The small triangle images of the controller's navigation buttons (back,
// settings, parameters) and the way an image button shows them.
//
// Threading: message thread only.

#include <juce_gui_basics/juce_gui_basics.h>

namespace tavro::ui {

/// A size x size image with alpha holding one filled triangle through the
/// three points, in `colour`.
juce::Image triangleImage(int size, juce::Point<float> a, juce::Point<float> b, juce::Point<float> c,
                          juce::Colour colour);

/// Gives `button` the normal image and the image shown under the mouse and
/// while pressed, at full opacity without overlay, rescaled with the button
/// with their proportions kept.
void setButtonImages(juce::ImageButton& button, const juce::Image& normal, const juce::Image& highlighted);

/// The left-pointing triangle of the back buttons, 16 x 16: (12, 3), (4, 8), (12, 13).
juce::Image backArrowImage(juce::Colour colour);
/// The right-pointing triangle of the settings and parameters buttons, 16 x 16:
/// (4, 3), (12, 8), (4, 13).
juce::Image forwardArrowImage(juce::Colour colour);

/// An image button showing a triangle in the caption colour, 0xFFACE7FD under
/// the mouse and pressed.
void makeArrowButton(juce::ImageButton& button, bool pointsBack);

}  // namespace tavro::ui
