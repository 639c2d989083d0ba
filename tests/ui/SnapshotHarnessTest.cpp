/*
 * Tests the snapshot helpers themselves. It checks that compareImages counts only pixels beyond
 * the channel tolerance, and that SnapshotFolder::matches writes the snapshot, fails when there is
 * no reference, passes against an identical reference, and writes a diff image on a mismatch.
 */
#include "ComponentSnapshot.h"

#include <gtest/gtest.h>

namespace {

juce::Image filled(int width, int height, juce::Colour colour)
{
    juce::Image image(juce::Image::ARGB, width, height, true, juce::SoftwareImageType());
    image.clear(image.getBounds(), colour);
    return image;
}

TEST(SnapshotHarnessTest, ComparisonCountsPixelsBeyondTheTolerance)
{
    const auto grey = filled(10, 10, juce::Colour(100, 100, 100));
    auto nudged = grey.createCopy();
    nudged.setPixelAt(1, 1, juce::Colour(110, 100, 100));  // within 16
    auto changed = grey.createCopy();
    changed.setPixelAt(2, 3, juce::Colour(100, 100, 140));  // beyond 16
    changed.setPixelAt(4, 5, juce::Colours::transparentBlack);

    const auto same = tavro::test::compareImages(grey, nudged, 16);
    EXPECT_TRUE(same.sameSize);
    EXPECT_EQ(same.differingPixels, 0);
    // largestDifference records the biggest channel change even when no pixel counts as differing.
    EXPECT_EQ(same.largestDifference, 10);

    const auto different = tavro::test::compareImages(grey, changed, 16);
    EXPECT_EQ(different.differingPixels, 2);
    EXPECT_EQ(different.largestDifference, 255);  // the alpha of the cleared pixel
    // Two of 100 pixels gives 0.02.
    EXPECT_DOUBLE_EQ(different.differingFraction, 0.02);

    EXPECT_FALSE(tavro::test::compareImages(grey, filled(10, 11, juce::Colours::grey), 16).sameSize);
    EXPECT_FALSE(tavro::test::compareImages(grey, juce::Image(), 16).sameSize);
}

TEST(SnapshotHarnessTest, MatchesWritesTheSnapshotAndComparesWithTheReference)
{
    // With TAVRO_UPDATE_SNAPSHOTS=1, matches rewrites the reference and succeeds, so the failures
    // below could never happen.
    if (tavro::test::SnapshotFolder::updatingReferences())
        GTEST_SKIP() << "compares only when the references are not being rewritten";
    // The TemporaryFile only supplies a unique path. writePng creates the folders under it, and
    // they are removed at the end.
    const juce::TemporaryFile folder;
    const auto references = folder.getFile().getChildFile("reference");
    const auto outputs = folder.getFile().getChildFile("snapshots");
    const tavro::test::SnapshotFolder snapshots(references, outputs);

    juce::Label label("label", "Filter sets");
    const auto image = tavro::test::renderComponent(label, 80, 20, juce::Colours::white);
    EXPECT_EQ(image.getWidth(), 80);
    EXPECT_EQ(image.getHeight(), 20);

    // No reference yet: a failure that says how to make one, and the snapshot to look at.
    EXPECT_FALSE(snapshots.matches(image, "label"));
    EXPECT_TRUE(outputs.getChildFile("label.png").existsAsFile());

    ASSERT_TRUE(tavro::test::writePng(image, references.getChildFile("label.png")));
    EXPECT_TRUE(snapshots.matches(image, "label"));

    auto other = image.createCopy();
    juce::Graphics(other).fillRect(0, 0, 40, 20);
    EXPECT_FALSE(snapshots.matches(other, "label"));
    EXPECT_TRUE(outputs.getChildFile("label.diff.png").existsAsFile());

    // A different size fails before any pixel is compared.
    EXPECT_FALSE(snapshots.matches(filled(81, 20, juce::Colours::white), "label"));
    folder.getFile().deleteRecursively();
}

}  // namespace
