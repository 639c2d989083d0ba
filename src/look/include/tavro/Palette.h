#pragma once
// The controller's colours, by the role they play on screen. Components take
// their colours from here rather than writing the values again.

#include <juce_graphics/juce_graphics.h>

namespace tavro::palette {

/// Captions, labels, combo-box text, triangle buttons, the device panel caption.
inline const juce::Colour caption { 0xff00577f };
/// Separator lines in the main component.
inline const juce::Colour separator { 0x6400577f };
/// Triangle buttons under the mouse or pressed (the main component darkens it by 0.2).
inline const juce::Colour triangleHighlight { 0xfface7fd };
/// The window's background colour; 50 % over a disabled switch; disabled slider track and thumb.
inline const juce::Colour windowBackground { 0xffd3d3d3 };
inline const juce::Colour disabled { 0xffd3d3d3 };
/// The advanced settings page and the tick-box background.
inline const juce::Colour pageBackground { 0xffededed };
/// The window's background gradient, from windowGradientTop at y = windowGradientTopY
/// to windowGradientBottom at y = windowGradientBottomY.
inline const juce::Colour windowGradientTop { 175, 212, 254 };
inline const juce::Colour windowGradientBottom { 192, 216, 242 };
inline constexpr float windowGradientTopY = 10.0f;
inline constexpr float windowGradientBottomY = 160.0f;
/// The pages' right-hand (and the filter panel's left-hand) strip, a horizontal gradient.
inline const juce::Colour stripLight { 0xffafcbee };
inline const juce::Colour stripDark { 0xff3c80d7 };
/// The linear sliders' thumb.
inline const juce::Colour sliderThumb { 40, 188, 245 };
/// Combo boxes (set on the look and feel).
inline const juce::Colour comboBackground { 0xfff0ffff };
inline const juce::Colour comboText { 0xff00577f };
/// Tooltips (the application sets these on the look and feel).
inline const juce::Colour tooltipBackground { 240, 240, 255 };
inline const juce::Colour tooltipText { 0xff555555 };

}  // namespace tavro::palette
