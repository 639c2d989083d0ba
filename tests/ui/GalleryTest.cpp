// The gallery program itself: its --snapshots folder holds every state, equal
// to the references, and under a virtual display (Xvfb) it opens one window
// per component.
#include "UiFixture.h"

#include "GalleryScenes.h"

#include <cstdlib>

namespace {

// True when the shell's command -v finds the program; all output is discarded and only the exit
// status counts.
bool onPath(const char* program)
{
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs the gallery with --snapshots pointing at a fresh temporary path, then compares each scene's
// PNG with its reference. The sizes must match and at most half a percent of pixels may differ.
// The test is skipped while the references are being rewritten.
TEST(GalleryTest, SnapshotsFolderHoldsEveryStateAsTheReferencesShowIt)
{
    if (tavro::test::SnapshotFolder::updatingReferences())
        GTEST_SKIP() << "the references are being rewritten";
    // TemporaryFile only supplies an unused path for the snapshots folder, which is deleted
    // recursively at the end.
    const juce::TemporaryFile folder;
    const auto command = juce::String("'" TAVRO_GALLERY_PATH "' --snapshots='") + folder.getFile().getFullPathName() +
                         "' >/dev/null";
    ASSERT_EQ(std::system(command.toRawUTF8()), 0);
    const auto references = juce::File(TAVRO_UI_REFERENCE_DIR);
    for (const auto& scene : tavro::gallery::scenes())
    {
        SCOPED_TRACE(scene.name.toStdString());
        const auto written = juce::ImageFileFormat::loadFrom(folder.getFile().getChildFile(scene.name + ".png"));
        const auto reference = juce::ImageFileFormat::loadFrom(references.getChildFile(scene.name + ".png"));
        ASSERT_TRUE(written.isValid());
        const auto difference = tavro::test::compareImages(written, reference, 16);
        EXPECT_TRUE(difference.sameSize);
        EXPECT_LE(difference.differingFraction, 0.005);
    }
    // An unknown option must make the gallery exit with a non-zero status.
    EXPECT_NE(std::system("'" TAVRO_GALLERY_PATH "' --bogus 2>/dev/null"), 0);
    folder.getFile().deleteRecursively();
}

TEST(GalleryTest, OpensAWindowPerComponentOnADisplay)
{
    if (!onPath("xvfb-run") || !onPath("xdotool"))
        GTEST_SKIP() << "needs xvfb-run and xdotool";
    // Several scenes can share a component, so the names are deduplicated before the script waits
    // for one window each.
    juce::StringArray components;
    for (const auto& scene : tavro::gallery::scenes())
        components.addIfNotAlreadyThere(scene.component);

    // Start the gallery on a virtual display, wait for each window by its
    // title, then end the gallery.
    juce::String script = "'" TAVRO_GALLERY_PATH "' & gallery=$!; status=0; for name in";
    for (const auto& component : components)
        script << " '" << component << "'";
    // Each title must match whole (an anchored pattern) and is polled up to 100 times, 0.1 s
    // apart, about ten seconds. A miss prints its name and sets the exit status, and the gallery
    // is killed and reaped either way.
    script << "; do found=; for try in $(seq 100); do"
              " if xdotool search --name \"^$name\\$\" >/dev/null 2>&1; then found=1; break; fi; sleep 0.1; done;"
              " [ -n \"$found\" ] || { echo \"no window $name\"; status=1; }; done;"
              " kill $gallery; wait $gallery; exit $status";
    const juce::TemporaryFile scriptFile(".sh");
    ASSERT_TRUE(scriptFile.getFile().replaceWithText(script));
    // -a lets xvfb-run pick a free display number.
    const auto command = "xvfb-run -a -s '-screen 0 1280x1024x24' bash '" +
                         scriptFile.getFile().getFullPathName() + "'";
    EXPECT_EQ(std::system(command.toRawUTF8()), 0);
}

}  // namespace
