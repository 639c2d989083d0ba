// tavro_artwork: draws the controller's images (assets/img/*.png).
//
//   tavro_artwork --fonts assets/fonts --output assets/img [--preview sheet.png]
//
// Every image is drawn here from paths, gradients and the Titillium Web
// faces in assets/fonts, so the artwork can be changed and redrawn with
// scripts/draw-artwork. The PNGs are committed; the build only packs them.

#include "tavro/cli/Cli.h"

#include <juce_graphics/juce_graphics.h>

#include <cmath>
#include <cstdio>

namespace {

using juce::Colour;
using juce::ColourGradient;
using juce::Graphics;
using juce::Image;
using juce::Path;
using juce::PathStrokeType;
using juce::Rectangle;

// The palette shared by the images: caption for text, lines and the mark's lower edge, brightBlue
// for its upper edge, accentLight for the enabled bin fill and stripBlue for the subtitle.
const Colour caption { 0xff00577f };
const Colour accentLight { 0xfface7fd };
const Colour brightBlue { 40, 188, 245 };
const Colour stripBlue { 0xff3c80d7 };

// The two faces main loads; main refuses to draw unless both are non-null, since the images with
// text use them.
struct Faces
{
    juce::Typeface::Ptr regular;
    juce::Typeface::Ptr black;
};

// Returns null when the file cannot be read or is empty, which main reports as faces not found.
juce::Typeface::Ptr loadFace(const juce::File& file)
{
    juce::MemoryBlock data;
    if (!file.loadFileAsData(data) || data.getSize() == 0)
        return nullptr;
    return juce::Typeface::createSystemTypefaceFor(data.getData(), data.getSize());
}

juce::Font fontOf(const juce::Typeface::Ptr& face, float height)
{
    return juce::Font(face).withHeight(height);
}

// The Tavro mark: a blue disc holding a wave that settles into a straight
// line, the room's ripple corrected.
void drawMark(Graphics& g, Rectangle<float> area)
{
    // The disc is inset by 2% of the width on every side so the image bounds do not cut its edge;
    // the gradient runs top to bottom from brightBlue to caption.
    const auto disc = area.reduced(area.getWidth() * 0.02f);
    g.setGradientFill(ColourGradient::vertical(brightBlue, disc.getY(), caption, disc.getBottom()));
    g.fillEllipse(disc);

    // The wave spans the disc less 17% at each side, with a peak height of 22% of the disc.
    const float left = disc.getX() + disc.getWidth() * 0.17f;
    const float right = disc.getRight() - disc.getWidth() * 0.17f;
    const float amplitude = disc.getHeight() * 0.22f;
    const float centreY = disc.getCentreY();
    Path wave;
    constexpr int steps = 64;
    for (int i = 0; i <= steps; ++i)
    {
        const float t = static_cast<float>(i) / steps;
        // The damping reaches zero at t = 1/1.35, about 0.74, and the max keeps pow off a negative
        // base, so the last quarter of the wave is a flat line at the centre. The sine runs 1.75
        // cycles across the width.
        const float damping = std::pow(std::max(0.0f, 1.0f - t * 1.35f), 1.6f);
        const float y = centreY - amplitude * damping * std::sin(t * juce::MathConstants<float>::twoPi * 1.75f);
        const float x = left + (right - left) * t;
        if (i == 0)
            wave.startNewSubPath(x, y);
        else
            wave.lineTo(x, y);
    }
    g.setColour(juce::Colours::white);
    // The stroke is 8.5% of the disc width but at least 1.2, so small sizes keep a visible line; a
    // 16-pixel icon's 15.36-pixel disc gets about 1.31.
    g.strokePath(wave, PathStrokeType(std::max(1.2f, disc.getWidth() * 0.085f), PathStrokeType::curved,
                                      PathStrokeType::rounded));
}

Image newImage(int width, int height)
{
    // true clears the pixels, so every image starts fully transparent.
    return Image(Image::ARGB, width, height, true);
}

Image drawLogo(const Faces& faces)
{
    auto image = newImage(152, 40);
    Graphics g(image);
    // The 32-pixel mark at y 4 leaves 4 pixels above and below in the 40-pixel height; the name
    // starts at x 41, right of the mark.
    drawMark(g, { 2.0f, 4.0f, 32.0f, 32.0f });
    g.setColour(caption);
    g.setFont(fontOf(faces.black, 40.0f));
    g.drawText("Tavro", Rectangle<float>(41.0f, 0.0f, 111.0f, 40.0f), juce::Justification::centredLeft, false);
    return image;
}

Image drawEditionLogo(const Faces& faces)
{
    auto image = newImage(152, 40);
    Graphics g(image);
    drawMark(g, { 2.0f, 4.0f, 32.0f, 32.0f });
    g.setColour(caption);
    // The smaller name is raised (y -2 to 28) to make room for the subtitle line from y 26 to 38.
    g.setFont(fontOf(faces.black, 31.0f));
    g.drawText("Tavro", Rectangle<float>(41.0f, -2.0f, 111.0f, 30.0f), juce::Justification::centredLeft, false);
    g.setColour(stripBlue);
    g.setFont(fontOf(faces.regular, 11.0f).withExtraKerningFactor(0.12f));
    g.drawText("KELMAR EDITION", Rectangle<float>(42.0f, 26.0f, 110.0f, 12.0f), juce::Justification::centredLeft,
               false);
    return image;
}

Image drawLogotype()
{
    auto image = newImage(30, 30);
    Graphics g(image);
    drawMark(g, { 0.0f, 0.0f, 30.0f, 30.0f });
    return image;
}

Image drawIcon()
{
    auto image = newImage(16, 16);
    Graphics g(image);
    drawMark(g, { 0.0f, 0.0f, 16.0f, 16.0f });
    return image;
}

// The controller's icon for the desktop (menus, task bar, window list): the
// mark alone, drawn at each size rather than scaled from one picture.
Image drawDesktopIcon(int size)
{
    auto image = newImage(size, size);
    Graphics g(image);
    // Sizes from 32 up get a 6% margin on each side, e.g. 1.92 pixels at 32; smaller icons use the
    // whole square.
    const float margin = size >= 32 ? size * 0.06f : 0.0f;
    drawMark(g, Rectangle<float>(0.0f, 0.0f, float(size), float(size)).reduced(margin));
    return image;
}

Image drawBetaStamp(const Faces& faces)
{
    auto image = newImage(200, 50);
    Graphics g(image);
    const Colour ink = Colour(196, 38, 38).withAlpha(0.85f);
    g.setColour(ink);
    // An outer 3-pixel border and a 1-pixel border 5 pixels inside it, both in translucent red.
    g.drawRoundedRectangle({ 2.0f, 2.0f, 196.0f, 46.0f }, 6.0f, 3.0f);
    g.drawRoundedRectangle({ 7.0f, 7.0f, 186.0f, 36.0f }, 4.0f, 1.0f);
    g.setFont(fontOf(faces.black, 38.0f).withExtraKerningFactor(0.08f));
    g.drawText("BETA", Rectangle<float>(0.0f, 2.0f, 200.0f, 46.0f), juce::Justification::centred, false);
    return image;
}

// LED sprite: the unlit LED on top, the lit one below, each 8x8.
Image drawLed()
{
    auto image = newImage(8, 16);
    Graphics g(image);
    // Draws one 8x8 LED at the given top: a radial gradient (last argument true) from a point
    // up-left of the middle out to the edge colour, a thin ring, then a white highlight whose
    // alpha differs between the two states.
    const auto drawOne = [&g](float top, Colour centre, Colour edge, float highlightAlpha, Colour ring) {
        const Rectangle<float> disc(0.5f, top + 0.5f, 7.0f, 7.0f);
        ColourGradient body(centre, 3.6f, top + 3.4f, edge, 0.5f, top + 7.5f, true);
        g.setGradientFill(body);
        g.fillEllipse(disc);
        g.setColour(ring);
        g.drawEllipse(disc.reduced(0.25f), 0.6f);
        g.setColour(juce::Colours::white.withAlpha(highlightAlpha));
        g.fillEllipse(2.2f, top + 1.6f, 2.4f, 1.8f);
    };
    drawOne(0.0f, Colour(112, 128, 146), Colour(44, 54, 68), 0.35f, Colour(30, 38, 50).withAlpha(0.8f));
    drawOne(8.0f, Colour(150, 222, 255), Colour(0, 104, 222), 0.8f, Colour(0, 70, 150).withAlpha(0.8f));
    return image;
}

Image drawCloseButton(bool hover)
{
    auto image = newImage(36, 17);
    Graphics g(image);
    // The half-pixel inset puts the 1-pixel border on pixel centres so it stays sharp.
    const Rectangle<float> body(0.5f, 0.5f, 35.0f, 16.0f);
    if (hover)
        g.setGradientFill(ColourGradient::vertical(Colour(238, 104, 90), 0.0f, Colour(196, 44, 30), 17.0f));
    else
        g.setGradientFill(ColourGradient::vertical(Colour(244, 247, 251), 0.0f, Colour(204, 216, 232), 17.0f));
    g.fillRoundedRectangle(body, 4.0f);
    g.setColour(hover ? Colour(150, 34, 24) : Colour(143, 185, 239));
    g.drawRoundedRectangle(body, 4.0f, 1.0f);

    // Two separate sub-paths make the cross, an 8x8 square centred on the 36x17 button.
    Path cross;
    cross.startNewSubPath(14.0f, 4.5f);
    cross.lineTo(22.0f, 12.5f);
    cross.startNewSubPath(22.0f, 4.5f);
    cross.lineTo(14.0f, 12.5f);
    g.setColour(hover ? juce::Colours::white : caption);
    g.strokePath(cross, PathStrokeType(1.7f, PathStrokeType::mitered, PathStrokeType::rounded));
    return image;
}

// The unload button of a filter slot: a small bin.
Image drawTrashcan(bool enabled)
{
    auto image = newImage(20, 20);
    Graphics g(image);
    const Colour line = enabled ? caption : Colour(150, 156, 164);
    const Colour fill = enabled ? accentLight : Colour(232, 234, 237);

    // The body is a trapezoid, 10 wide at the top and 8 at the bottom, filled and then outlined.
    Path bin;
    bin.startNewSubPath(5.0f, 6.5f);
    bin.lineTo(15.0f, 6.5f);
    bin.lineTo(14.0f, 18.0f);
    bin.lineTo(6.0f, 18.0f);
    bin.closeSubPath();
    g.setColour(fill);
    g.fillPath(bin);
    g.setColour(line);
    g.strokePath(bin, PathStrokeType(1.2f, PathStrokeType::curved, PathStrokeType::rounded));

    for (float x : { 8.0f, 10.0f, 12.0f })
        g.drawLine(x, 8.5f, x, 16.0f, 1.0f);

    // The lid and its handle take the line colour, still current from the ribs.
    g.fillRoundedRectangle(3.5f, 3.8f, 13.0f, 1.8f, 0.9f);
    g.drawRoundedRectangle(8.0f, 1.8f, 4.0f, 2.4f, 0.8f, 1.0f);
    return image;
}

Image drawArrow(bool up)
{
    auto image = newImage(9, 6);
    Graphics g(image);
    Path arrow;
    if (up)
        arrow.addTriangle(0.5f, 5.5f, 4.5f, 0.5f, 8.5f, 5.5f);
    else
        arrow.addTriangle(0.5f, 0.5f, 8.5f, 0.5f, 4.5f, 5.5f);
    g.setColour(caption);
    g.fillPath(arrow);
    return image;
}

bool writePng(const Image& image, const juce::File& file)
{
    // The old file is deleted first because a JUCE FileOutputStream opens an existing file at its
    // end, which would leave stale bytes around the new PNG.
    file.deleteFile();
    auto stream = file.createOutputStream();
    juce::PNGImageFormat png;
    if (stream == nullptr || !png.writeImageToStream(image, *stream))
    {
        std::fprintf(stderr, "tavro_artwork: cannot write %s\n", file.getFullPathName().toRawUTF8());
        return false;
    }
    // Each written image is reported on stdout with its size; a failure goes to stderr and returns
    // false.
    std::printf("tavro_artwork: %s (%dx%d)\n", file.getFileName().toRawUTF8(), image.getWidth(), image.getHeight());
    return true;
}

// A sheet of every image drawn four times larger, for looking at the artwork.
Image drawPreview(const juce::File& folder)
{
    constexpr int scale = 4;
    // Every PNG in the folder is shown, sorted by name so the order is stable. Each is loaded once
    // to size the sheet and again to draw it.
    auto images = folder.findChildFiles(juce::File::findFiles, false, "*.png");
    images.sort();
    int height = 8;
    for (const auto& file : images)
        height += juce::ImageFileFormat::loadFrom(file).getHeight() * scale + 8;
    // The width fits the 200-pixel beta stamp at four times plus 8-pixel margins. The height is 8
    // plus, per image, its scaled height and 8 more, e.g. 72 for a 16-pixel icon.
    Image sheet(Image::ARGB, 200 * scale + 16, height, true);
    Graphics g(sheet);
    g.fillCheckerBoard(sheet.getBounds().toFloat(), 16.0f, 16.0f, Colour(0xffffffff), Colour(0xffe4e4e4));
    int y = 8;
    for (const auto& file : images)
    {
        const auto image = juce::ImageFileFormat::loadFrom(file);
        // Low resampling quality keeps the enlarged pixels blocky, so single pixels can be seen.
        g.setImageResamplingQuality(Graphics::lowResamplingQuality);
        g.drawImage(image, 8, y, image.getWidth() * scale, image.getHeight() * scale, 0, 0, image.getWidth(),
                    image.getHeight());
        y += image.getHeight() * scale + 8;
    }
    return sheet;
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app("Draws the controller's images into a folder (scripts/draw-artwork runs it).", "tavro_artwork");
    tavro::cli::Configure(app);
    std::string fontFolder, outputFolder, previewFile;
    app.add_option("--fonts", fontFolder, "folder with the Titillium Web faces")->required()->type_name("DIR");
    app.add_option("--output", outputFolder, "folder for the images")->required()->type_name("DIR");
    std::string iconFolder;
    app.add_option("--icons", iconFolder, "also the desktop icons, as a hicolor theme folder")->type_name("DIR");
    app.add_option("--preview", previewFile, "also a contact sheet of every image (PNG)")->type_name("FILE");
    // Parse yields an exit status when main should stop at once; otherwise it is empty and drawing
    // goes on.
    if (auto status = tavro::cli::Parse(app, argc, argv))
        return *status;
    // Relative paths resolve against the working directory. An empty preview option leaves the
    // default File, which is how the preview is skipped below.
    const auto here = juce::File::getCurrentWorkingDirectory();
    const juce::File fonts = here.getChildFile(juce::String::fromUTF8(fontFolder.c_str()));
    const juce::File output = here.getChildFile(juce::String::fromUTF8(outputFolder.c_str()));
    const juce::File preview =
        previewFile.empty() ? juce::File() : here.getChildFile(juce::String::fromUTF8(previewFile.c_str()));

    Faces faces { loadFace(fonts.getChildFile("TitilliumWeb-Regular.ttf")),
                  loadFace(fonts.getChildFile("TitilliumWeb-Black.ttf")) };
    if (faces.regular == nullptr || faces.black == nullptr)
    {
        return tavro::cli::Fail(app, EX_NOINPUT,
                                "Titillium Web faces not found in " + fonts.getFullPathName().toStdString());
    }
    // createDirectory returns a Result, and ! is true only when it failed; a folder that already
    // exists counts as success.
    if (!output.createDirectory())
    {
        return tavro::cli::Fail(app, EX_CANTCREAT, "cannot create " + output.getFullPathName().toStdString());
    }

    // &= still evaluates every writePng, so one failure does not stop the later images, but ok
    // stays false once any fails.
    bool ok = true;
    ok &= writePng(drawBetaStamp(faces), output.getChildFile("beta_stamp_200x50.png"));
    ok &= writePng(drawCloseButton(true), output.getChildFile("close-button-hover.png"));
    ok &= writePng(drawCloseButton(false), output.getChildFile("close-button.png"));
    ok &= writePng(drawTrashcan(false), output.getChildFile("disabled-20x20.png"));
    ok &= writePng(drawArrow(false), output.getChildFile("dsb-arrow-down.png"));
    ok &= writePng(drawArrow(true), output.getChildFile("dsb-arrow-up.png"));
    ok &= writePng(drawTrashcan(true), output.getChildFile("enabled-20x20.png"));
    ok &= writePng(drawEditionLogo(faces), output.getChildFile("kelmar_tavro_logo_152x40.png"));
    ok &= writePng(drawLed(), output.getChildFile("led_blue.png"));
    ok &= writePng(drawLogotype(), output.getChildFile("tavro-logotype.png"));
    ok &= writePng(drawLogo(faces), output.getChildFile("tavro_horizontal_pms.png"));
    ok &= writePng(drawIcon(), output.getChildFile("tavro_icon.png"));
    // Desktop icons are drawn only when every image above was written. Each size goes into an
    // NxN/apps folder of the theme, e.g. 48x48/apps/tavro-apcontroller.png.
    if (ok && !iconFolder.empty())
    {
        const juce::File icons = here.getChildFile(juce::String::fromUTF8(iconFolder.c_str()));
        for (int size : { 16, 24, 32, 48, 64, 128, 256 })
        {
            const juce::File folder = icons.getChildFile(juce::String(size) + "x" + juce::String(size) + "/apps");
            // && skips the write when the folder cannot be created, and that size still counts as
            // a failure.
            ok &= folder.createDirectory().wasOk() &&
                  writePng(drawDesktopIcon(size), folder.getChildFile("tavro-apcontroller.png"));
        }
    }
    // The preview reads back the folder just written, so it runs last and only when everything
    // before it succeeded.
    if (ok && preview != juce::File())
        ok = writePng(drawPreview(output), preview);
    return ok ? 0 : 1;
}
