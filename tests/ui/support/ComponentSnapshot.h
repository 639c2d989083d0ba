#pragma once
// Snapshot harness for user-interface tests: lay a component out at a given
// size, paint it offscreen into an image (no display needed), write the image
// as a PNG and compare it with a committed reference image within a small
// tolerance.
//
//   tavro::test::SnapshotFolder snapshots(referenceFolder, outputFolder);
//   auto image = tavro::test::renderComponent(button, 120, 28);
//   EXPECT_TRUE(snapshots.matches(image, "text_button_normal"));
//
// Every checked image is written to the output folder (name.png) so that it
// can be looked at; a mismatch also writes name.diff.png with the differing
// pixels in red. With TAVRO_UPDATE_SNAPSHOTS=1 in the environment, matches()
// writes the reference images instead of comparing (review them before
// committing).
//
// Threading: message thread (the test's thread, with JUCE initialised).

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

namespace tavro::test {

/// Sets `component` to width x height at (0, 0) and paints it with its
/// visible children into a new ARGB image of that size, over `background`
/// (transparent by default). The component itself is painted even when it
/// is not visible.
juce::Image renderComponent(juce::Component& component, int width, int height,
                            juce::Colour background = juce::Colours::transparentBlack);

/// Writes `image` as a PNG, replacing `file`; false when it cannot.
bool writePng(const juce::Image& image, const juce::File& file);

/// How two images differ, compared on premultiplied ARGB values.
struct ImageDifference
{
    bool sameSize = false;
    int differingPixels = 0;   ///< pixels with a channel difference above the tolerance
    int largestDifference = 0; ///< the largest channel difference seen (0..255)
    double differingFraction = 0.0;
};

ImageDifference compareImages(const juce::Image& actual, const juce::Image& expected, int channelTolerance);

/// An image of `actual`'s size: differing pixels red, others a faded copy.
juce::Image differenceImage(const juce::Image& actual, const juce::Image& expected, int channelTolerance);

/// Tolerance of a snapshot comparison: a pixel differs when one channel moves
/// by more than channelTolerance; the images match while at most
/// maxDifferingFraction of the pixels differ.
struct SnapshotTolerance
{
    int channelTolerance = 16;
    double maxDifferingFraction = 0.005;
};

class SnapshotFolder
{
public:
    SnapshotFolder(juce::File referenceFolder, juce::File outputFolder);

    /// Writes outputFolder/name.png and compares it with referenceFolder/name.png.
    ::testing::AssertionResult matches(const juce::Image& image, const juce::String& name,
                                       SnapshotTolerance tolerance = {}) const;

    static bool updatingReferences();

private:
    juce::File references;
    juce::File outputs;
};

}  // namespace tavro::test
