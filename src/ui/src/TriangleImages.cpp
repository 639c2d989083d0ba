/*
 * Builds small filled-triangle images and turns them into arrow buttons. triangleImage paints one
 * triangle on a transparent square, and the arrow helpers fix its points on a 16-pixel square.
 * makeArrowButton then passes a caption-coloured image and a highlight-coloured one to
 * setButtonImages.
 */
#include "tavro/ui/TriangleImages.h"

#include "tavro/Palette.h"

namespace tavro::ui {

juce::Image triangleImage(int size, juce::Point<float> a, juce::Point<float> b, juce::Point<float> c,
                          juce::Colour colour)
{
    juce::Image image(juce::Image::ARGB, size, size, true);
    juce::Graphics g(image);
    juce::Path triangle;
    triangle.addTriangle(a, b, c);
    g.setColour(colour);
    g.fillPath(triangle);
    return image;
}

void setButtonImages(juce::ImageButton& button, const juce::Image& normal, const juce::Image& highlighted)
{
    // The button is not resized to the image, and the images scale with it while keeping their
    // proportions. The highlighted image serves both the hover and pressed states, and the
    // transparent overlays leave the colours untinted.
    button.setImages(false, true, true,
                     normal, 1.0f, juce::Colours::transparentBlack,
                     highlighted, 1.0f, juce::Colours::transparentBlack,
                     highlighted, 1.0f, juce::Colours::transparentBlack);
}

juce::Image backArrowImage(juce::Colour colour)
{
    // The apex is at x = 4 and the base at x = 12, running from y = 3 to 13. The arrow is
    // therefore centred vertically on 8 and points left, and forwardArrowImage mirrors it.
    return triangleImage(16, { 12.0f, 3.0f }, { 4.0f, 8.0f }, { 12.0f, 13.0f }, colour);
}

juce::Image forwardArrowImage(juce::Colour colour)
{
    return triangleImage(16, { 4.0f, 3.0f }, { 12.0f, 8.0f }, { 4.0f, 13.0f }, colour);
}

void makeArrowButton(juce::ImageButton& button, bool pointsBack)
{
    const auto draw = pointsBack ? backArrowImage : forwardArrowImage;
    setButtonImages(button, draw(tavro::palette::caption), draw(tavro::palette::triangleHighlight));
}

}  // namespace tavro::ui
