/*
 * Implements the snapshot harness. renderComponent paints a component offscreen, and writePng
 * saves an image through a temporary file. compareImages and differenceImage measure per-channel
 * differences, and SnapshotFolder::matches joins these steps. For a valid image, matches first
 * writes it to the output folder. It then either rewrites the reference, when
 * TAVRO_UPDATE_SNAPSHOTS is 1, or loads the reference and fails on a missing file, a size mismatch
 * or too large a share of differing pixels; in that last case it also writes a diff image.
 */
#include "ComponentSnapshot.h"

#include <cstdlib>

namespace tavro::test {

juce::Image renderComponent(juce::Component& component, int width, int height, juce::Colour background)
{
    // The component is painted whether it is visible or not (making it
    // visible here would reset states a test set, such as a button's).
    component.setBounds(0, 0, width, height);
    // The image starts cleared to transparent, so areas the component does not paint stay
    // transparent unless a background is given.
    juce::Image image(juce::Image::ARGB, width, height, true, juce::SoftwareImageType());
    juce::Graphics g(image);
    if (!background.isTransparent())
        g.fillAll(background);
    // Passing true ignores the component's own alpha level, so it paints at full opacity.
    component.paintEntireComponent(g, true);
    return image;
}

bool writePng(const juce::Image& image, const juce::File& file)
{
    if (!file.getParentDirectory().createDirectory())
        return false;
    // The image is written to a temporary file beside the target, which then replaces the target,
    // so a failed write leaves any old file untouched.
    juce::TemporaryFile temporary(file);
    {
        // The stream is closed when this block ends, before the temporary file is moved over the
        // target.
        auto stream = temporary.getFile().createOutputStream();
        juce::PNGImageFormat png;
        if (stream == nullptr || !png.writeImageToStream(image, *stream))
            return false;
    }
    return temporary.overwriteTargetFileWithTemporary();
}

namespace {

int largestChannelDifference(juce::PixelARGB a, juce::PixelARGB b)
{
    // Compares the four 8-bit channels of the packed values and returns the largest absolute
    // difference. For example, alpha 255 against 0 gives 255.
    int largest = 0;
    for (int channel = 0; channel < 4; ++channel)
        largest = juce::jmax(largest, std::abs(static_cast<int>(a.getNativeARGB() >> (channel * 8) & 0xff) -
                                               static_cast<int>(b.getNativeARGB() >> (channel * 8) & 0xff)));
    return largest;
}

juce::PixelARGB premultipliedAt(const juce::Image::BitmapData& data, int x, int y)
{
    // getPixelARGB premultiplies the colour, so fully transparent pixels compare equal whatever
    // their colour channels hold.
    return data.getPixelColour(x, y).getPixelARGB();
}

}  // namespace

ImageDifference compareImages(const juce::Image& actual, const juce::Image& expected, int channelTolerance)
{
    ImageDifference result;
    // Invalid or differently sized images return the default result without comparing any pixel.
    if (!actual.isValid() || !expected.isValid() || actual.getBounds() != expected.getBounds())
        return result;
    result.sameSize = true;
    const juce::Image::BitmapData a(actual, juce::Image::BitmapData::readOnly);
    const juce::Image::BitmapData b(expected, juce::Image::BitmapData::readOnly);
    for (int y = 0; y < actual.getHeight(); ++y)
        for (int x = 0; x < actual.getWidth(); ++x)
        {
            const int difference = largestChannelDifference(premultipliedAt(a, x, y), premultipliedAt(b, x, y));
            result.largestDifference = juce::jmax(result.largestDifference, difference);
            if (difference > channelTolerance)
                ++result.differingPixels;
        }
    // This is the share of all pixels; 2 differing pixels in a 10 x 10 image give 0.02.
    result.differingFraction =
        static_cast<double>(result.differingPixels) / static_cast<double>(actual.getWidth() * actual.getHeight());
    return result;
}

juce::Image differenceImage(const juce::Image& actual, const juce::Image& expected, int channelTolerance)
{
    // The result has the size of actual. Pixels outside expected count as differing, and the &&
    // keeps b from being read there.
    juce::Image result(juce::Image::ARGB, actual.getWidth(), actual.getHeight(), true, juce::SoftwareImageType());
    const juce::Image::BitmapData a(actual, juce::Image::BitmapData::readOnly);
    const juce::Image::BitmapData b(expected, juce::Image::BitmapData::readOnly);
    juce::Image::BitmapData out(result, juce::Image::BitmapData::writeOnly);
    for (int y = 0; y < actual.getHeight(); ++y)
        for (int x = 0; x < actual.getWidth(); ++x)
        {
            const bool inside = x < expected.getWidth() && y < expected.getHeight();
            const bool differs = !inside || largestChannelDifference(premultipliedAt(a, x, y),
                                                                     premultipliedAt(b, x, y)) > channelTolerance;
            // Differing pixels turn solid red. The others keep the actual colour at a quarter of
            // its alpha, so changes stand out against a faint copy of the picture.
            out.setPixelColour(x, y, differs ? juce::Colours::red
                                             : a.getPixelColour(x, y).withMultipliedAlpha(0.25f));
        }
    return result;
}

SnapshotFolder::SnapshotFolder(juce::File referenceFolder, juce::File outputFolder)
    : references(std::move(referenceFolder)), outputs(std::move(outputFolder))
{
}

bool SnapshotFolder::updatingReferences()
{
    // Only the exact value "1" turns updating on.
    const char* value = std::getenv("TAVRO_UPDATE_SNAPSHOTS");
    return value != nullptr && juce::String(value) == "1";
}

::testing::AssertionResult SnapshotFolder::matches(const juce::Image& image, const juce::String& name,
                                                   SnapshotTolerance tolerance) const
{
    if (!image.isValid())
        return ::testing::AssertionFailure() << "snapshot " << name << ": no image";
    // The image is written before any comparison, so a failing test leaves it behind to inspect or
    // to promote to a reference.
    const auto output = outputs.getChildFile(name + ".png");
    if (!writePng(image, output))
        return ::testing::AssertionFailure() << "snapshot " << name << ": cannot write " << output.getFullPathName();

    const auto reference = references.getChildFile(name + ".png");
    // In update mode, the reference is overwritten without any comparison and the check passes.
    if (updatingReferences())
    {
        if (!writePng(image, reference))
            return ::testing::AssertionFailure() << "cannot write the reference " << reference.getFullPathName();
        return ::testing::AssertionSuccess() << "reference " << reference.getFullPathName() << " rewritten";
    }
    if (!reference.existsAsFile())
        return ::testing::AssertionFailure() << "snapshot " << name << ": no reference image "
                                             << reference.getFullPathName()
                                             << " (TAVRO_UPDATE_SNAPSHOTS=1 writes it from " << output.getFullPathName()
                                             << ")";
    const auto expected = juce::ImageFileFormat::loadFrom(reference);
    const auto difference = compareImages(image, expected, tolerance.channelTolerance);
    if (!difference.sameSize)
        return ::testing::AssertionFailure() << "snapshot " << name << ": " << image.getWidth() << "x"
                                             << image.getHeight() << ", reference " << expected.getWidth() << "x"
                                             << expected.getHeight() << " (" << output.getFullPathName() << ")";
    // Pixels beyond channelTolerance are allowed up to maxDifferingFraction of the image; the
    // check fails only above that share.
    if (difference.differingFraction > tolerance.maxDifferingFraction)
    {
        const auto diff = outputs.getChildFile(name + ".diff.png");
        // The diff is written without checking the result; the failure message names its path
        // either way.
        writePng(differenceImage(image, expected, tolerance.channelTolerance), diff);
        return ::testing::AssertionFailure()
               << "snapshot " << name << ": " << difference.differingPixels << " pixels differ (largest channel "
               << "difference " << difference.largestDifference << "); see " << output.getFullPathName() << " and "
               << diff.getFullPathName();
    }
    return ::testing::AssertionSuccess();
}

}  // namespace tavro::test
